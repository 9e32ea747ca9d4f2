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
//     of that latency.
// Both quiet, then both again beside four processes that keep four cores busy.
// Each condition runs the two sides in turns, three runs each (ours, FFmpeg,
// ours, ...), and takes each side's median, so a change of machine load weighs
// on both sides alike. A run counts the frames after the same warm-up of 10
// frames over the same measured time (FFmpeg's from its progress reports as
// they arrive, every 0.1 s), and the processor time spent meanwhile: all of
// this process's threads for ours, the ffmpeg process for theirs (the X
// server's copy is in neither).
//
// Prints per size and condition the frame rates, processor time per frame and
// cores used, our capture-to-encoded latency (buffer arrival to the encoded
// frame on the loop thread) and encode time, p50 and p99, then
//   ratio hevc_fps_moving            FFmpeg's fps / ours, quiet, the worst size
//   ratio hevc_cpu_per_frame_moving  ours / FFmpeg's, quiet, the worst size
//   ratio hevc_fps_loaded            the same with four cores busy
//   ratio hevc_cpu_per_frame_loaded
// Lower is better; at most 1.0 means at least FFmpeg's rate at no more
// processor time per frame.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include "capture/CaptureViewportGeometry.h"
#include "platform/media/X265Encoder.h"

extern char** environ;

using namespace kiv;
using bench::now;

namespace {

constexpr std::int64_t kBitRate = 16'000'000;
constexpr double kSeconds = 5;  // each run's measured time, after the warm-up
constexpr int kWarmUpFrames = 10;
constexpr int kRunsPerSide = 3;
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
  double measureFrom = 0, cpuFrom = 0, lastDelivered = 0, cpuAtLast = 0;
  std::map<std::string, double> threadsFrom;
  int framesAtStart = 0;
  capture.run(
      [&](const CapturedFrame& frame) {
        const double delivered = now();
        capture.capture().grantVideoCredit();
        const KivVideoFrame* video = frame.video();
        if (!video) {
          std::fprintf(stderr, "bench hevc: a JPEG frame came: no HEVC encoder\n");
          return false;
        }
        ++result.frames;
        result.width = video->width;
        result.height = video->height;
        if (video->isKeyFrame) ++result.keyFrames;
        if (result.frames == kWarmUpFrames) {
          measureFrom = delivered;
          cpuFrom = ownCpuSeconds();
          threadsFrom = threadCpuSeconds();
          framesAtStart = result.frames;
        }
        if (result.frames > kWarmUpFrames) {
          lastDelivered = delivered;
          cpuAtLast = ownCpuSeconds();
          result.latencies.push_back(delivered - frame.capturedAt);
          result.encodeDurations.push_back(frame.encodeDuration);
        }
        return true;
      },
      [&] { return measureFrom > 0 && now() - measureFrom >= kSeconds; }, kSeconds + 20);
  if (measureFrom > 0 && lastDelivered > measureFrom) {
    // The frames over the time they took to come, and the processor time
    // meanwhile: from the warm-up's last frame to the last one counted, as
    // FFmpeg's side counts from one report to another (the end of the run
    // comes at some moment after that frame: counting to it would add a part
    // of an interval without its frame).
    const double seconds = lastDelivered - measureFrom;
    const double cpu = cpuAtLast - cpuFrom;
    const int measured = result.frames - framesAtStart;
    result.fps = measured / seconds;
    result.cpuPerFrame = measured > 0 ? cpu / measured : 0;
    result.cores = cpu / seconds;
    for (const auto& [name, total] : threadCpuSeconds()) {
      if (measured > 0) result.cpuPerFrameByThread[name] = (total - threadsFrom[name]) / measured;
    }
  }
  capture.stop(0.2);
  return result;
}

// FFmpeg's run of the same work: x11grab at 24 frames a second, scaled to the
// size ours codes (a full view is at most 1920 pixels on its long side) and
// converted to 4:2:0 with the BT.709 matrix in limited range, libx265 with the same preset,
// tune, bit rate, buffer (one second at 1.5 times the rate) and colour
// description as ours. Its progress reports come through a pipe and are timed
// as they arrive: the rate counts the frames from the report that first passes
// the warm-up to the last within the measured time after it, and its processor
// time is read at those two reports.
Run runFfmpeg(const bench::BenchScreen& screen) {
  const std::string limit = std::to_string((kBitRate / 8 + kBitRate / 16) * 8 / 1000);
  const std::string x265Params = "log-level=none:vbv-maxrate=" + limit + ":vbv-bufsize=" + limit +
                                 ":colorprim=bt709:transfer=bt709:colormatrix=bt709:range=limited";
  // Enough input for its start, the warm-up and the measured time.
  const std::string inputSeconds = std::to_string(static_cast<int>(kSeconds) + 6);
  const std::string size = std::to_string(screen.width) + "x" + std::to_string(screen.height);
  // The picture size ours codes: the plan of a phone's full view of the screen.
  const auto plan =
      CaptureViewportGeometry::makePlan(fullView(screen), screen.width, screen.height, 1);
  const std::string scale = "scale=" + std::to_string(plan.pixelWidth) + ":" +
                            std::to_string(plan.pixelHeight) +
                            ":flags=bilinear:out_color_matrix=bt709:out_range=tv";
  std::vector<std::string> args = {"ffmpeg",
                                   "-nostdin",
                                   "-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-y",
                                   "-f",
                                   "x11grab",
                                   "-framerate",
                                   "24",
                                   "-video_size",
                                   size,
                                   "-draw_mouse",
                                   "0",
                                   "-i",
                                   screen.name + "+0,0",
                                   "-t",
                                   inputSeconds,
                                   "-vf",
                                   scale,
                                   "-pix_fmt",
                                   "yuv420p",
                                   "-c:v",
                                   "libx265",
                                   "-preset",
                                   "ultrafast",
                                   "-tune",
                                   "zerolatency",
                                   "-b:v",
                                   std::to_string(kBitRate),
                                   "-x265-params",
                                   x265Params,
                                   "-enc_time_base",
                                   "-1",
                                   "-stats_period",
                                   "0.1",
                                   "-progress",
                                   "pipe:1",
                                   "-f",
                                   "null",
                                   "-"};
  Run result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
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
      }
    }
  }
  close(fds[0]);
  int status = -1;
  if (!spawned || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench hevc: ffmpeg failed\n");
  }
  if (startFrame < 0 || endFrame <= startFrame || endTime <= startTime || startCpu < 0 ||
      endCpu < 0) {
    return result;
  }
  const double frames = static_cast<double>(endFrame - startFrame);
  const double seconds = endTime - startTime;
  result.fps = frames / seconds;
  result.cpuPerFrame = (endCpu - startCpu) / frames;
  result.cores = (endCpu - startCpu) / seconds;
  return result;
}

// The two sides in turns, kRunsPerSide runs each; each figure the median of a
// side's runs.
struct Comparison {
  std::vector<OurRun> ours;
  std::vector<Run> theirs;

  static Run medianOf(const std::vector<Run>& runs) {
    std::vector<double> fps, cpu, cores;
    for (const Run& run : runs) {
      fps.push_back(run.fps);
      cpu.push_back(run.cpuPerFrame);
      cores.push_back(run.cores);
    }
    return {median(fps), median(cpu), median(cores)};
  }
  Run ourMedian() const { return medianOf(std::vector<Run>(ours.begin(), ours.end())); }
  Run theirMedian() const { return medianOf(theirs); }
  bool measured() const {
    return ourMedian().fps > 0 && theirMedian().fps > 0 && theirMedian().cpuPerFrame > 0;
  }
  double fpsRatio() const { return theirMedian().fps / ourMedian().fps; }
  double cpuRatio() const { return ourMedian().cpuPerFrame / theirMedian().cpuPerFrame; }
};

Comparison compare(const bench::BenchScreen& screen) {
  Comparison result;
  for (int run = 0; run < kRunsPerSide; ++run) {
    result.ours.push_back(runOurs(screen));
    result.theirs.push_back(runFfmpeg(screen));
    std::fprintf(stderr, "bench hevc: %dx%d run %d: ours %.1f fps, ffmpeg %.1f fps\n", screen.width,
                 screen.height, run + 1, result.ours.back().fps, result.theirs.back().fps);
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

void print(const std::string& label, const Comparison& c) {
  std::vector<double> ourFps, theirFps;
  for (const auto& run : c.ours) ourFps.push_back(run.fps);
  for (const auto& run : c.theirs) theirFps.push_back(run.fps);
  const Run ours = c.ourMedian(), theirs = c.theirMedian();
  std::printf(
      "%s: ours %.1f fps (runs %s), %.1f ms cpu/frame, %.2f cores; ffmpeg %.1f fps (runs %s), "
      "%.1f ms cpu/frame, %.2f cores\n",
      label.c_str(), ours.fps, listed(ourFps).c_str(), ours.cpuPerFrame * 1000, ours.cores,
      theirs.fps, listed(theirFps).c_str(), theirs.cpuPerFrame * 1000, theirs.cores);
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
  // Every screen and its scrolling text first: the scrolling forks, which is
  // best done before the captures start threads.
  struct Screen {
    std::unique_ptr<bench::BenchScreen> screen;
    std::unique_ptr<bench::ScrollingText> text;
  };
  std::vector<Screen> screens;
  for (const auto& [width, height] : sizes()) {
    Screen s;
    s.screen = std::make_unique<bench::BenchScreen>(width, height);
    if (!s.screen->error.empty()) {
      std::fprintf(stderr, "bench hevc: %s\n", s.screen->error.c_str());
      return 1;
    }
    s.text = std::make_unique<bench::ScrollingText>(s.screen->name, width, height);
    s.text->pause();
    screens.push_back(std::move(s));
  }
  if (screens.empty()) return 1;

  std::printf("24 fps asked, text scrolling at 60 Hz, %lld bit/s, x265 pool threads %d\n",
              static_cast<long long>(kBitRate), X265Encoder::poolThreads());
  double worstFps = 0, worstCpu = 0, worstFpsLoaded = 0, worstCpuLoaded = 0;
  for (Screen& s : screens) {
    const std::string size =
        std::to_string(s.screen->width) + "x" + std::to_string(s.screen->height);
    s.text->resume();
    if (!s.text->running()) {
      std::fprintf(stderr, "bench hevc: the scrolling text at %s ended\n", size.c_str());
      return 1;
    }
    const Comparison quiet = compare(*s.screen);
    Comparison loaded;
    {
      bench::CpuLoad load(kLoadProcesses);
      loaded = compare(*s.screen);
    }
    s.text->pause();
    print(size + " quiet", quiet);
    print(size + " loaded (4 busy processes)", loaded);
    if (!quiet.measured() || !loaded.measured()) {
      std::fprintf(stderr, "bench hevc: no measurement at %s\n", size.c_str());
      return 1;
    }
    worstFps = std::max(worstFps, quiet.fpsRatio());
    worstCpu = std::max(worstCpu, quiet.cpuRatio());
    worstFpsLoaded = std::max(worstFpsLoaded, loaded.fpsRatio());
    worstCpuLoaded = std::max(worstCpuLoaded, loaded.cpuRatio());
  }
  std::printf("ratio hevc_fps_moving %.3f\n", worstFps);
  std::printf("ratio hevc_cpu_per_frame_moving %.3f\n", worstCpu);
  std::printf("ratio hevc_fps_loaded %.3f\n", worstFpsLoaded);
  std::printf("ratio hevc_cpu_per_frame_loaded %.3f\n", worstCpuLoaded);
  return 0;
}
