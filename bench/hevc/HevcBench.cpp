// The HEVC stream as the product runs it, against FFmpeg's own screen grab and
// libx265: 24 frames a second asked, on a screen of text scrolling at 60 Hz.
//
// On an Xvfb of its own per size (1920 x 1080 and 2560 x 1600 unless
// PIVRA_BENCH_HEVC_SIZES lists others, as "WxH,WxH"), with a page of text-like
// content scrolled by 3 pixels every 1/60 s by a child process, a phone's full
// view of the screen (coded at most 1920 pixels on its long side: ours scales
// the grab down to the plan's size, FFmpeg to the same size) at the local
// route's bit rate (16,000,000 bit/s):
//   - ours: ScreenCapture on the X11 stream (damage, MIT-SHM grab and the
//     BT.709 conversion on the capture thread), the capture output in HEVC mode
//     and VideoEncoder (libx265 ultrafast, zero latency), at the stream's own
//     interval (1/24 s), a video credit granted for every frame as soon as it
//     reaches the loop thread (a phone that acknowledges at once);
//   - theirs: `ffmpeg -f x11grab -framerate 24 ... -c:v libx265 -preset
//     ultrafast -tune zerolatency` at the same size, bit rate, buffer and
//     colour description, coding 4:2:0 (Main profile) as ours does. Its
//     libx265 picks its own frame threads (3 on 8 processors: up to three
//     pictures coded at once, each coming out pictures later than it went
//     in), where ours codes one picture at a time for the latency (the frame
//     in flight; slices would hold a picture back as well). Where one
//     picture's wavefronts cannot keep the processors busy (a larger picture,
//     a loaded machine) FFmpeg's rate is higher for that reason, at the cost
//     of that latency;
//   - FFmpeg once more with `frame-threads=1`: one picture at a time, as ours.
// Both quiet, then both again beside four processes that keep four cores busy.
// Each condition runs the sides in turns, three runs each (ours, FFmpeg,
// FFmpeg with one frame thread, ours, ...), and takes each side's median, so a
// change of machine load weighs on both sides alike. A turn that gives no
// measurement (the capture failed, FFmpeg exited early or reported nothing) is
// reported with its reason and run again, at most three times more per side;
// it never enters a median, and the count of such turns is printed.
//
// Both sides count frames the same way: by the frames' own times. The first
// frame after the same warm-up of 10 frames opens the measured time; the later
// frames whose own times lie within the next 5 s are counted, at most one per
// 1/24 s step of it (the step nearest each frame's time), and the rate is that
// count over the time from the first frame to the last counted one. A frame's
// own time is its grab: for ours the moment the capture output took the
// picture, for FFmpeg the picture's time stamp from x11grab (read from its
// per-frame statistics file). So a side that delivers every frame asked reads
// 24 fps, and less by the frames it dropped: counting as frames come out, or
// every grab, would credit a side that catches up on ticks it missed (x11grab
// grabs them back to back once it runs late, pictures a few milliseconds
// apart). Processor time is taken meanwhile, per frame coded: all of this
// process's threads for ours (from the warm-up's last frame to the last
// counted frame), the ffmpeg process for theirs (between its progress
// reports, every 0.1 s); the X server's copy is in neither.
//
// Prints the load average at the start and end of each condition, per size and
// condition the frame rates, processor time per frame and cores used, the
// turns left out, our capture-to-encoded latency (buffer arrival to the
// encoded frame on the loop thread) and encode time, p50 and p99, then always
//   ratio hevc_fps_moving            FFmpeg's fps / ours, quiet, the worst size
//   ratio hevc_cpu_per_frame_moving  ours / FFmpeg's, quiet, the worst size
//   ratio hevc_fps_loaded            the same with four cores busy
//   ratio hevc_cpu_per_frame_loaded
//   ratio hevc_fps_loaded_one_frame_thread  FFmpeg with one frame thread / ours, loaded
// Lower is better; at most 1.0 means at least FFmpeg's rate at no more
// processor time per frame. A ratio that no size could measure on both sides
// reads nan, and the line before it says which side had no measurement where;
// the program then exits with 1, after every ratio line.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/CaptureBenchRun.h"
#include "bench/support/CpuLoad.h"
#include "bench/support/FfmpegHevc.h"
#include "capture/CaptureViewportGeometry.h"
#include "platform/media/X265Encoder.h"

extern char** environ;

using namespace kiv;
using bench::now;

namespace {

constexpr std::int64_t kBitRate = 16'000'000;
constexpr double kSeconds = 5;  // each run's measured time, after the warm-up
constexpr int kWarmUpFrames = 10;
constexpr int kAskedFps = 24;
constexpr int kRunsPerSide = 3;
// Turns run again in place of failed ones, at most, per side and condition.
constexpr int kExtraTurnsPerSide = 3;
// How long after the measured time ours waits for the frames grabbed within
// it (their encoding and delivery come later on a busy machine).
constexpr double kLateFrameSeconds = 3;
// The longest a turn of either side runs: a side too slow to pass the warm-up
// within it gives no measurement.
constexpr double kTurnLimitSeconds = kSeconds + 20;
constexpr int kLoadProcesses = 4;

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Processor seconds of this process (every thread).
double ownCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Processor seconds of another process, from /proc (user and system time);
// negative when it cannot be read.
double processCpuSeconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  long long utime = -1, stime = -1;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::atoll(field.c_str());
    if (index == 15) stime = std::atoll(field.c_str());
  }
  if (utime < 0 || stime < 0) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Processor seconds of this process's threads, summed by thread name (a
// profile of where the time goes: the capture queue, the conversion helpers,
// the encode queue, libx265's pool, the loop).
std::map<std::string, double> threadCpuSeconds() {
  std::map<std::string, double> result;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream file(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
      if (index == 14) utime = std::atoll(field.c_str());
      if (index == 15) stime = std::atoll(field.c_str());
    }
    result[text.substr(open + 1, close - open - 1)] += static_cast<double>(utime + stime) / tick;
  }
  return result;
}

struct Run {
  double fps = 0;
  double cpuPerFrame = 0;  // seconds
  double cores = 0;
  // Empty when the turn measured; otherwise why not.
  std::string failure;
  bool measured() const { return failure.empty() && fps > 0; }
};

struct OurRun : Run {
  std::vector<double> latencies;
  std::vector<double> encodeDurations;
  int frames = 0;
  int keyFrames = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::map<std::string, double> cpuPerFrameByThread;  // seconds
};

// The frames counted of those with own times `times` after a measured time
// that opened at `openedAt` (see the top of the file), and the last counted
// frame's time.
struct Counted {
  int frames = 0;
  double last = 0;
};
Counted countFrames(const std::vector<double>& times, double openedAt) {
  Counted result{0, openedAt};
  std::vector<long> steps;
  for (double time : times) {
    if (time <= openedAt || time - openedAt > kSeconds) continue;
    const long step = std::lround((time - openedAt) * kAskedFps);
    if (std::find(steps.begin(), steps.end(), step) != steps.end()) continue;
    steps.push_back(step);
    ++result.frames;
    result.last = std::max(result.last, time);
  }
  return result;
}

// A phone's full view of the screen, as large as a phone asks.
KivViewportRequest fullView(const bench::BenchScreen& screen) {
  return fullDisplayViewport(std::max(screen.width, screen.height));
}

OurRun runOurs(const bench::BenchScreen& screen) {
  bench::BenchCapture::Options options;
  options.label = "bench hevc";
  options.displayName = screen.name;
  options.displayID = screen.displayID;
  options.viewport = fullView(screen);
  options.videoBitRate = kBitRate;
  bench::BenchCapture capture(std::move(options));

  OurRun result;
  // The measured time opens with the warm-up's last frame (its own time is
  // `openedAt`, its delivery `deliveredFrom`); a frame counts when its own
  // time lies within kSeconds after that.
  double openedAt = 0, deliveredFrom = 0, deliveredLast = 0, cpuFrom = 0, cpuAtLast = 0;
  bool pastWindow = false;
  std::map<std::string, double> threadsFrom;
  std::vector<double> times;  // own times of the frames within the measured time
  const bool ran = capture.run(
      [&](const CapturedFrame& frame) {
        const double delivered = now();
        capture.capture().grantVideoCredit();
        const KivVideoFrame* video = frame.video();
        if (!video) {
          std::fprintf(stderr, "bench hevc: a JPEG frame came: no HEVC encoder\n");
          result.failure = "a JPEG frame came";
          return false;
        }
        ++result.frames;
        result.width = video->width;
        result.height = video->height;
        if (video->isKeyFrame) ++result.keyFrames;
        if (result.frames == kWarmUpFrames) {
          openedAt = frame.capturedAt;
          deliveredFrom = delivered;
          cpuFrom = ownCpuSeconds();
          threadsFrom = threadCpuSeconds();
        } else if (result.frames > kWarmUpFrames && frame.capturedAt > openedAt) {
          if (frame.capturedAt - openedAt > kSeconds) {
            pastWindow = true;
            return true;
          }
          times.push_back(frame.capturedAt);
          deliveredLast = delivered;
          cpuAtLast = ownCpuSeconds();
          result.latencies.push_back(delivered - frame.capturedAt);
          result.encodeDurations.push_back(frame.encodeDuration);
        }
        return true;
      },
      [&] {
        return pastWindow ||
               (deliveredFrom > 0 && now() - deliveredFrom >= kSeconds + kLateFrameSeconds);
      },
      kTurnLimitSeconds);
  if (!ran && result.failure.empty()) result.failure = "the capture failed";
  if (result.failure.empty() && deliveredFrom <= 0) {
    result.failure = std::to_string(result.frames) + " frames, not past the warm-up";
  }
  const Counted counted = countFrames(times, openedAt);
  if (result.failure.empty() && (counted.frames == 0 || counted.last <= openedAt)) {
    result.failure = "no frame within the measured time";
  }
  if (result.failure.empty()) {
    // Processor time per frame coded (every one costs), the rate as counted.
    const double coded = static_cast<double>(times.size());
    const double cpu = cpuAtLast - cpuFrom;
    result.fps = counted.frames / (counted.last - openedAt);
    result.cpuPerFrame = cpu / coded;
    result.cores = deliveredLast > deliveredFrom ? cpu / (deliveredLast - deliveredFrom) : 0;
    for (const auto& [name, total] : threadCpuSeconds()) {
      result.cpuPerFrameByThread[name] = (total - threadsFrom[name]) / coded;
    }
  }
  capture.stop(0.2);
  return result;
}

// The frames FFmpeg coded, by their own time: the per-frame statistics file
// (-vstats_file) has a line per coded picture with its frame number
// ("frame=") and its time stamp in seconds ("time="). Lines that do not read
// are skipped.
std::vector<double> ffmpegFrameTimes(const std::string& path) {
  std::vector<double> times;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    const auto at = line.find(" time=");
    if (at == std::string::npos) continue;
    char* end = nullptr;
    const double time = std::strtod(line.c_str() + at + 6, &end);
    if (end != line.c_str() + at + 6 && std::isfinite(time)) times.push_back(time);
  }
  return times;
}

// FFmpeg's run of the same work: x11grab at 24 frames a second, scaled to the
// size ours codes (a full view is at most 1920 pixels on its long side) and
// converted to 4:2:0 with the BT.709 matrix in limited range, libx265 with the same preset,
// tune, bit rate, buffer (one second at 1.5 times the rate) and colour
// description as ours; `frameThreads` 0 lets libx265 choose. Its rate counts
// the coded frames by their own time stamps (see the top of the file); its
// processor time is read as its progress reports arrive, from the report that
// first passes the warm-up to the last within the measured time after it.
Run runFfmpeg(const bench::BenchScreen& screen, int frameThreads) {
  // Input for as long as our turn may take; it is stopped (SIGINT, after
  // which it finishes its output) once the measured time and the allowance
  // for late frames are over, as our turn is.
  const std::string inputSeconds = std::to_string(static_cast<int>(kTurnLimitSeconds));
  // The picture size ours codes: the plan of a phone's full view of the screen.
  const auto plan =
      CaptureViewportGeometry::makePlan(fullView(screen), screen.width, screen.height, 1);
  char statsTemplate[] = "/tmp/pivra-bench-hevc-vstats-XXXXXX";
  const int statsFd = mkstemp(statsTemplate);
  Run result;
  if (statsFd < 0) {
    result.failure = "no statistics file";
    return result;
  }
  close(statsFd);
  const std::string statsPath = statsTemplate;
  std::vector<std::string> args = {"ffmpeg",    "-nostdin", "-hide_banner",
                                   "-loglevel", "error",    "-y"};
  const auto append = [&args](std::vector<std::string> more) {
    args.insert(args.end(), more.begin(), more.end());
  };
  append(bench::ffmpegScreenInput(screen.name, 0, 0, screen.width, screen.height, plan.pixelWidth,
                                  plan.pixelHeight));
  append({"-t", inputSeconds});
  append(bench::ffmpegHevcEncoder(kBitRate, frameThreads));
  append({"-enc_time_base", "-1", "-vstats_file", statsPath, "-stats_period", "0.1", "-progress",
          "pipe:1", "-f", "null", "-"});
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    std::remove(statsPath.c_str());
    result.failure = "no pipe";
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const bool spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  // Each report is a block of key=value lines ending with "progress=".
  long frame = 0, startFrame = -1, endFrame = -1;
  double startTime = 0, endTime = 0, startCpu = 0, endCpu = 0;
  bool stopped = false;
  std::string pending;
  char chunk[4096];
  for (ssize_t got; spawned && (got = read(fds[0], chunk, sizeof chunk)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const double arrived = now();
    pending.append(chunk, static_cast<std::size_t>(got));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.rfind("frame=", 0) == 0) frame = std::atol(line.c_str() + 6);
      if (line.rfind("progress=continue", 0) != 0) continue;  // the end report times the exit
      if (startFrame < 0 && frame >= kWarmUpFrames) {
        startFrame = frame;
        startTime = arrived;
        startCpu = processCpuSeconds(pid);
      } else if (startFrame >= 0 && arrived - startTime <= kSeconds) {
        endFrame = frame;
        endTime = arrived;
        endCpu = processCpuSeconds(pid);
      } else if (startFrame >= 0 && !stopped &&
                 arrived - startTime >= kSeconds + kLateFrameSeconds) {
        stopped = kill(pid, SIGINT) == 0;
      }
    }
  }
  close(fds[0]);
  int status = -1;
  // Stopped by SIGINT, it ends with 255 (or by the signal, when it came early).
  const bool reaped = spawned && waitpid(pid, &status, 0) == pid;
  const bool exited = reaped && ((WIFEXITED(status) && (WEXITSTATUS(status) == 0 ||
                                                        (stopped && WEXITSTATUS(status) == 255))) ||
                                 (stopped && WIFSIGNALED(status) && WTERMSIG(status) == SIGINT));
  const std::vector<double> times = ffmpegFrameTimes(statsPath);
  std::remove(statsPath.c_str());
  if (!spawned) {
    result.failure = "ffmpeg did not start";
    return result;
  }
  if (!exited) {
    result.failure = WIFEXITED(status) ? "ffmpeg exited with " + std::to_string(WEXITSTATUS(status))
                                       : "ffmpeg ended by a signal";
    return result;
  }
  // The frames by their own times, as ours are counted.
  if (times.size() <= static_cast<std::size_t>(kWarmUpFrames)) {
    result.failure = std::to_string(times.size()) + " frames, not past the warm-up";
    return result;
  }
  const double openedAt = times[kWarmUpFrames - 1];
  const Counted counted =
      countFrames(std::vector<double>(times.begin() + kWarmUpFrames, times.end()), openedAt);
  if (counted.frames == 0 || counted.last <= openedAt) {
    result.failure = "no frame within the measured time";
    return result;
  }
  if (startFrame < 0 || endFrame <= startFrame || endTime <= startTime || startCpu < 0 ||
      endCpu < 0) {
    result.failure = "no progress reports to time its processor use";
    return result;
  }
  result.fps = counted.frames / (counted.last - openedAt);
  const double cpuFrames = static_cast<double>(endFrame - startFrame);
  result.cpuPerFrame = (endCpu - startCpu) / cpuFrames;
  result.cores = (endCpu - startCpu) / (endTime - startTime);
  return result;
}

// The sides in turns, kRunsPerSide measured runs each (a failed turn is run
// again, up to kExtraTurnsPerSide times); each figure the median of a side's
// measured runs.
struct Comparison {
  std::vector<OurRun> ours;  // measured turns only
  std::vector<Run> theirs;
  std::vector<Run> theirsOneThread;
  int oursFailed = 0, theirsFailed = 0, theirsOneThreadFailed = 0;

  static Run medianOf(const std::vector<Run>& runs) {
    std::vector<double> fps, cpu, cores;
    for (const Run& run : runs) {
      fps.push_back(run.fps);
      cpu.push_back(run.cpuPerFrame);
      cores.push_back(run.cores);
    }
    Run result{median(fps), median(cpu), median(cores), {}};
    if (runs.empty()) result.failure = "no measured turn";
    return result;
  }
  Run ourMedian() const { return medianOf(std::vector<Run>(ours.begin(), ours.end())); }
  Run theirMedian() const { return medianOf(theirs); }
  Run theirOneThreadMedian() const { return medianOf(theirsOneThread); }
};

// Whether one more turn of a side is due: fewer than kRunsPerSide measured,
// and no more than kExtraTurnsPerSide turns beyond them.
bool due(std::size_t measured, int failed) {
  const auto runs = static_cast<std::size_t>(kRunsPerSide);
  return measured < runs && measured + static_cast<std::size_t>(failed) < runs + kExtraTurnsPerSide;
}

Comparison compare(const bench::BenchScreen& screen, const std::string& label) {
  Comparison result;
  const auto report = [&](const char* side, int turn, const Run& run) {
    if (run.measured()) {
      std::fprintf(stderr, "bench hevc: %s turn %d: %s %.1f fps\n", label.c_str(), turn, side,
                   run.fps);
    } else {
      std::fprintf(stderr, "bench hevc: %s turn %d: %s gave no measurement (%s); left out\n",
                   label.c_str(), turn, side, run.failure.c_str());
    }
  };
  // A side's next turn, when one is due: a measured run joins the side's runs,
  // a failed one only its count. True when the turn ran.
  const auto take = [&](int turn, const char* side, auto& runs, int& failed, auto run) {
    if (!due(runs.size(), failed)) return false;
    auto made = run();
    report(side, turn, made);
    if (made.measured()) {
      runs.push_back(std::move(made));
    } else {
      ++failed;
    }
    return true;
  };
  for (int turn = 1;; ++turn) {
    const bool ours =
        take(turn, "ours", result.ours, result.oursFailed, [&] { return runOurs(screen); });
    const bool theirs = take(turn, "ffmpeg", result.theirs, result.theirsFailed,
                             [&] { return runFfmpeg(screen, 0); });
    const bool oneThread = take(turn, "ffmpeg one frame thread", result.theirsOneThread,
                                result.theirsOneThreadFailed, [&] { return runFfmpeg(screen, 1); });
    if (!ours && !theirs && !oneThread) break;
  }
  return result;
}

std::string listed(const std::vector<double>& values, double scale = 1) {
  std::string text;
  for (double value : values) {
    char number[32];
    std::snprintf(number, sizeof number, "%s%.1f", text.empty() ? "" : " ", value * scale);
    text += number;
  }
  return text;
}

// "load average 1 min, 5 min, 15 min" from /proc/loadavg.
std::string loadAverage() {
  std::ifstream file("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  if (!(file >> one >> five >> fifteen)) return "load average unknown";
  char text[96];
  std::snprintf(text, sizeof text, "load average %.2f %.2f %.2f", one, five, fifteen);
  return text;
}

std::string side(const char* name, const std::vector<double>& fps, const Run& median, int failed) {
  char text[256];
  if (fps.empty()) {
    std::snprintf(text, sizeof text, "%s no measurement (%d turns failed)", name, failed);
  } else {
    std::snprintf(text, sizeof text,
                  "%s %.1f fps (runs %s, %d left out), %.1f ms cpu/frame, %.2f cores", name,
                  median.fps, listed(fps).c_str(), failed, median.cpuPerFrame * 1000, median.cores);
  }
  return text;
}

void print(const std::string& label, const Comparison& c) {
  std::vector<double> ourFps, theirFps, oneThreadFps;
  for (const auto& run : c.ours) ourFps.push_back(run.fps);
  for (const auto& run : c.theirs) theirFps.push_back(run.fps);
  for (const auto& run : c.theirsOneThread) oneThreadFps.push_back(run.fps);
  std::printf("%s: %s; %s; %s\n", label.c_str(),
              side("ours", ourFps, c.ourMedian(), c.oursFailed).c_str(),
              side("ffmpeg", theirFps, c.theirMedian(), c.theirsFailed).c_str(),
              side("ffmpeg one frame thread", oneThreadFps, c.theirOneThreadMedian(),
                   c.theirsOneThreadFailed)
                  .c_str());
  if (c.ours.empty()) return;
  std::vector<double> latencies, encodes;
  int frames = 0, keyFrames = 0;
  for (const auto& run : c.ours) {
    latencies.insert(latencies.end(), run.latencies.begin(), run.latencies.end());
    encodes.insert(encodes.end(), run.encodeDurations.begin(), run.encodeDurations.end());
    frames += run.frames;
    keyFrames += run.keyFrames;
  }
  std::printf("%s: picture %lldx%lld\n", label.c_str(),
              static_cast<long long>(c.ours.front().width),
              static_cast<long long>(c.ours.front().height));
  std::printf(
      "%s: ours %d frames (%d key), capture_to_encoded_ms p50 %.1f p99 %.1f, encode_ms p50 %.1f "
      "p99 %.1f\n",
      label.c_str(), frames, keyFrames, percentile(latencies, 0.5) * 1000,
      percentile(latencies, 0.99) * 1000, percentile(encodes, 0.5) * 1000,
      percentile(encodes, 0.99) * 1000);
  // The profile by thread of our median run (by frame rate).
  std::vector<OurRun> sorted = c.ours;
  std::sort(sorted.begin(), sorted.end(),
            [](const OurRun& a, const OurRun& b) { return a.fps < b.fps; });
  std::string profile;
  for (const auto& [name, seconds] : sorted[sorted.size() / 2].cpuPerFrameByThread) {
    if (seconds * 1000 < 0.05) continue;
    char part[96];
    std::snprintf(part, sizeof part, " %s %.1f", name.c_str(), seconds * 1000);
    profile += part;
  }
  std::printf("%s: ours cpu ms/frame by thread:%s\n", label.c_str(), profile.c_str());
}

// One ratio over the sizes: the worst (highest) of those where both sides
// measured; the sizes where a side did not are named.
struct Ratio {
  explicit Ratio(const char* name) : name(name) {}
  const char* name;
  double worst = -1;
  std::vector<std::string> missing;

  void add(const std::string& size, const Run& numerator, const char* numeratorSide,
           const Run& denominator, const char* denominatorSide, double value) {
    if (!numerator.measured() || !denominator.measured()) {
      std::string what = size + ": no measurement of ";
      if (!numerator.measured()) what += numeratorSide;
      if (!numerator.measured() && !denominator.measured()) what += " nor ";
      if (!denominator.measured()) what += denominatorSide;
      missing.push_back(what);
      return;
    }
    worst = std::max(worst, value);
  }
  // Prints the ratio line, preceded by what was missing; false when there is
  // no value at all.
  bool print() const {
    if (!missing.empty()) {
      std::string text;
      for (const auto& what : missing) text += (text.empty() ? "" : "; ") + what;
      std::printf("%s: %s%s\n", name, text.c_str(),
                  worst < 0 ? " (no size measured both sides)" : " (left out of the ratio)");
    }
    if (worst < 0) {
      std::printf("ratio %s nan\n", name);
      return false;
    }
    std::printf("ratio %s %.3f\n", name, worst);
    return true;
  }
};

std::vector<std::pair<int, int>> sizes() {
  const char* listed = std::getenv("PIVRA_BENCH_HEVC_SIZES");
  std::vector<std::pair<int, int>> result;
  std::istringstream text(listed && *listed ? listed : "1920x1080,2560x1600");
  for (std::string item; std::getline(text, item, ',');) {
    int width = 0, height = 0;
    if (std::sscanf(item.c_str(), "%dx%d", &width, &height) == 2 && width >= 64 && height >= 64 &&
        width <= 4096 && height <= 4096 && width % 2 == 0 && height % 2 == 0) {
      result.emplace_back(width, height);
    } else {
      std::fprintf(stderr, "bench hevc: size %s ignored (even, 64...4096)\n", item.c_str());
    }
  }
  return result;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Ratio fpsQuiet{"hevc_fps_moving"}, cpuQuiet{"hevc_cpu_per_frame_moving"},
      fpsLoaded{"hevc_fps_loaded"}, cpuLoaded{"hevc_cpu_per_frame_loaded"},
      fpsOneThread{"hevc_fps_loaded_one_frame_thread"};
  const std::array<Ratio*, 5> ratios = {&fpsQuiet, &cpuQuiet, &fpsLoaded, &cpuLoaded,
                                        &fpsOneThread};
  const auto finish = [&] {
    bool all = true;
    for (const Ratio* ratio : ratios) {
      all = ratio->print() && all;
    }
    return all ? 0 : 1;
  };
  // Every screen and its scrolling text first: the scrolling forks, which is
  // best done before the captures start threads.
  struct Screen {
    std::unique_ptr<bench::BenchScreen> screen;
    std::unique_ptr<bench::ScrollingText> text;
    std::string size;
  };
  std::vector<Screen> screens;
  for (const auto& [width, height] : sizes()) {
    Screen s;
    s.size = std::to_string(width) + "x" + std::to_string(height);
    s.screen = std::make_unique<bench::BenchScreen>(width, height);
    if (!s.screen->error.empty()) {
      std::fprintf(stderr, "bench hevc: %s\n", s.screen->error.c_str());
      for (Ratio* ratio : ratios) {
        ratio->missing.push_back(s.size + ": no screen (" + s.screen->error + ")");
      }
      continue;
    }
    s.text = std::make_unique<bench::ScrollingText>(s.screen->name, width, height);
    s.text->pause();
    screens.push_back(std::move(s));
  }

  std::printf("24 fps asked, text scrolling at 60 Hz, %lld bit/s, x265 pool threads %d\n",
              static_cast<long long>(kBitRate), X265Encoder::poolThreads());
  for (Screen& s : screens) {
    s.text->resume();
    if (!s.text->running()) {
      std::fprintf(stderr, "bench hevc: the scrolling text at %s ended\n", s.size.c_str());
      for (Ratio* ratio : ratios) {
        ratio->missing.push_back(s.size + ": the scrolling text ended");
      }
      continue;
    }
    std::printf("%s quiet: %s at the start\n", s.size.c_str(), loadAverage().c_str());
    const Comparison quiet = compare(*s.screen, s.size + " quiet");
    std::printf("%s quiet: %s at the end\n", s.size.c_str(), loadAverage().c_str());
    Comparison loaded;
    {
      bench::CpuLoad load(kLoadProcesses);
      std::printf("%s loaded: %s at the start\n", s.size.c_str(), loadAverage().c_str());
      loaded = compare(*s.screen, s.size + " loaded");
      std::printf("%s loaded: %s at the end\n", s.size.c_str(), loadAverage().c_str());
    }
    s.text->pause();
    print(s.size + " quiet", quiet);
    print(s.size + " loaded (4 busy processes)", loaded);
    const Run ours = quiet.ourMedian(), theirs = quiet.theirMedian();
    const Run oursLoaded = loaded.ourMedian(), theirsLoaded = loaded.theirMedian(),
              oneThreadLoaded = loaded.theirOneThreadMedian();
    fpsQuiet.add(s.size, theirs, "ffmpeg", ours, "ours", theirs.fps / ours.fps);
    cpuQuiet.add(s.size, ours, "ours", theirs, "ffmpeg", ours.cpuPerFrame / theirs.cpuPerFrame);
    fpsLoaded.add(s.size, theirsLoaded, "ffmpeg", oursLoaded, "ours",
                  theirsLoaded.fps / oursLoaded.fps);
    cpuLoaded.add(s.size, oursLoaded, "ours", theirsLoaded, "ffmpeg",
                  oursLoaded.cpuPerFrame / theirsLoaded.cpuPerFrame);
    fpsOneThread.add(s.size, oneThreadLoaded, "ffmpeg one frame thread", oursLoaded, "ours",
                     oneThreadLoaded.fps / oursLoaded.fps);
  }
  return finish();
}
