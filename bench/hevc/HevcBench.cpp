// The HEVC capture path on X11 against FFmpeg's own screen grab and libx265.
//
// On an Xvfb of its own (1920 x 1080; DISPLAY when Xvfb cannot be started) with a
// pattern that moves all the time, one after the other, same screen, same
// output size (1920 x 1080) and the same bit rate (16,000,000 bit/s):
//   - ours: ScreenCapture on the X11 stream (damage, MIT-SHM grab and the
//     BT.709 conversion on the capture thread), the capture output in HEVC mode
//     and VideoEncoder (libx265 ultrafast, zero latency), the stream's
//     interval lowered so that the encoder sets the pace, and a video credit
//     granted for every frame as soon as it reaches the loop thread (a phone
//     that acknowledges at once);
//   - theirs: `ffmpeg -f x11grab ... -c:v libx265 -preset ultrafast -tune
//     zerolatency` at the same size, bit rate, buffer and colour description,
//     asked for 240 frames a second, coding 4:2:0 (Main profile) as ours does,
//     held to one frame at a time (`frame-threads=1`) as ours is.
// Both quiet, then both again beside four processes that keep four cores busy.
// Each condition runs the two sides in turns, three runs each (ours, FFmpeg,
// ours, ...), and takes each side's median run, so a change of machine load
// weighs on both sides alike. Each side's frame rate counts the frames after
// the same warm-up of 10 frames, over the same measured time: FFmpeg's from its
// progress reports as they arrive (every 0.1 s), not from its start.
// Prints our capture-to-encoded latency (buffer arrival to the encoded frame on
// the loop thread) and encode time, p50 and p99, the frame rates, our resident
// memory before the first encoder and after the last one closed, and ends with
// `ratio hevc_fps_one_frame_at_a_time <their fps / our fps>` and
// `ratio hevc_fps_loaded` (the same under load); lower is better.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/CaptureBenchRun.h"
#include "platform/media/X265Encoder.h"

extern char** environ;

using namespace kiv;
using bench::now;

namespace {

constexpr std::int64_t kBitRate = 16'000'000;
constexpr double kSeconds = 4;  // each run's measured time, after the warm-up
constexpr int kWarmUpFrames = 10;
constexpr int kRunsPerSide = 3;
constexpr int kLoadProcesses = 4;
const KivViewportRequest kViewport{{0, 0, 1, 1}, 1920, 1920};

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

struct OurResult {
  std::vector<double> latencies;
  std::vector<double> encodeDurations;
  int frames = 0;
  int keyFrames = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  double fps = 0;
  int measured = 0;  // frames after the warm-up, over `seconds`
  double seconds = 0;
};

OurResult runOurs(const std::string& name, std::uint32_t displayID, double seconds) {
  bench::BenchCapture::Options options;
  options.label = "bench hevc";
  options.displayName = name;
  options.displayID = displayID;
  options.viewport = kViewport;
  options.videoBitRate = kBitRate;
  options.frameInterval = 1.0 / 240;
  bench::BenchCapture capture(std::move(options));

  OurResult result;
  double measureFrom = 0;
  int framesAtStart = 0;
  const int warmUp = kWarmUpFrames;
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
        if (result.frames == warmUp) {
          measureFrom = delivered;
          framesAtStart = result.frames;
        }
        if (result.frames > warmUp) {
          result.latencies.push_back(delivered - frame.capturedAt);
          result.encodeDurations.push_back(frame.encodeDuration);
        }
        return true;
      },
      [&] { return measureFrom > 0 && now() - measureFrom >= seconds; }, seconds + 60);
  if (measureFrom > 0) {
    result.seconds = now() - measureFrom;
    result.measured = result.frames - framesAtStart;
    result.fps = result.measured / result.seconds;
  }
  capture.stop(0.2);
  return result;
}

// FFmpeg's frame rate for the same work: x11grab, converted to 4:2:0 with the
// BT.709 matrix in limited range, libx265 with the same preset, tune, bit rate,
// buffer (one second at 1.5 times the rate) and colour description as ours,
// held to one frame at a time (`frame-threads=1`) as ours is: its default of
// several frames in parallel holds each picture back, which the
// one-frame-per-credit rule forbids. Its progress reports come through a pipe
// and are timed as they arrive: the rate counts the frames from the report that
// first passes the warm-up to the last within `seconds` after it.
double runFfmpeg(const std::string& name, double seconds) {
  const std::string limit = std::to_string((kBitRate / 8 + kBitRate / 16) * 8 / 1000);
  const std::string x265Params = "log-level=none:fps=24:frame-threads=1:vbv-maxrate=" + limit +
                                 ":vbv-bufsize=" + limit +
                                 ":colorprim=bt709:transfer=bt709:colormatrix=bt709:range=limited";
  // Enough input for its start, the warm-up and the measured time.
  const std::string inputSeconds = std::to_string(static_cast<int>(seconds) + 6);
  std::vector<std::string> args = {"ffmpeg",
                                   "-nostdin",
                                   "-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-y",
                                   "-f",
                                   "x11grab",
                                   "-framerate",
                                   "240",
                                   "-video_size",
                                   "1920x1080",
                                   "-draw_mouse",
                                   "0",
                                   "-i",
                                   name + "+0,0",
                                   "-t",
                                   inputSeconds,
                                   "-vf",
                                   "scale=out_color_matrix=bt709:out_range=tv",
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
                                   "-stats_period",
                                   "0.1",
                                   "-progress",
                                   "pipe:1",
                                   "-f",
                                   "null",
                                   "-"};
  int fds[2];
  if (pipe(fds) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const bool spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  // Each report is a block of key=value lines ending with "progress=".
  long frame = 0, startFrame = -1, endFrame = -1;
  double startTime = 0, endTime = 0;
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
      } else if (startFrame >= 0 && arrived - startTime <= seconds) {
        endFrame = frame;
        endTime = arrived;
      }
    }
  }
  close(fds[0]);
  int status = -1;
  if (!spawned || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench hevc: ffmpeg failed\n");
  }
  if (startFrame < 0 || endFrame <= startFrame || endTime <= startTime) return 0;
  return static_cast<double>(endFrame - startFrame) / (endTime - startTime);
}

// Processes that keep `count` cores busy until destroyed: the busy machine
// (other programs, a build) a stream must keep its pace on.
class CpuLoad {
 public:
  explicit CpuLoad(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        volatile std::uint64_t x = 0;
        for (;;) x = x * 6364136223846793005ULL + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~CpuLoad() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// Resident memory of this process, megabytes.
double residentMegabytes() {
  std::ifstream file("/proc/self/statm");
  long pages = 0, resident = 0;
  file >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

// The two sides in turns, kRunsPerSide runs each; each side's median run.
struct Comparison {
  OurResult ours;  // the runs' latencies and frames together; `fps` the median run's
  double theirs = 0;
  std::vector<double> oursRuns, theirRuns;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

Comparison compare(const std::string& name, std::uint32_t displayID) {
  Comparison result;
  OurResult& ours = result.ours;
  for (int run = 0; run < kRunsPerSide; ++run) {
    const OurResult one = runOurs(name, displayID, kSeconds);
    ours.latencies.insert(ours.latencies.end(), one.latencies.begin(), one.latencies.end());
    ours.encodeDurations.insert(ours.encodeDurations.end(), one.encodeDurations.begin(),
                                one.encodeDurations.end());
    ours.frames += one.frames;
    ours.keyFrames += one.keyFrames;
    ours.width = one.width;
    ours.height = one.height;
    result.oursRuns.push_back(one.fps);
    result.theirRuns.push_back(runFfmpeg(name, kSeconds));
  }
  ours.fps = median(result.oursRuns);
  result.theirs = median(result.theirRuns);
  return result;
}

std::string listed(const std::vector<double>& values) {
  std::string text;
  for (double value : values) {
    char number[32];
    std::snprintf(number, sizeof number, "%s%.1f", text.empty() ? "" : " ", value);
    text += number;
  }
  return text;
}

void print(const char* label, const Comparison& c) {
  std::printf(
      "%s: ours %.1f fps (median of %s; %d frames, %d key frames), ffmpeg one frame at a time "
      "%.1f fps (median of %s)\n",
      label, c.ours.fps, listed(c.oursRuns).c_str(), c.ours.frames, c.ours.keyFrames, c.theirs,
      listed(c.theirRuns).c_str());
  std::printf("%s: capture_to_encoded_ms p50 %.2f p99 %.2f, encode_ms p50 %.2f p99 %.2f\n", label,
              percentile(c.ours.latencies, 0.5) * 1000, percentile(c.ours.latencies, 0.99) * 1000,
              percentile(c.ours.encodeDurations, 0.5) * 1000,
              percentile(c.ours.encodeDurations, 0.99) * 1000);
}

}  // namespace

int main() {
  bench::BenchScreen screen;
  if (!screen.error.empty()) {
    std::fprintf(stderr, "bench hevc: %s\n", screen.error.c_str());
    return 1;
  }
  const std::string& name = screen.name;
  const std::uint32_t displayID = screen.displayID;

  bench::MovingPattern pattern(name);
  const double residentBefore = residentMegabytes();
  const Comparison quiet = compare(name, displayID);
  const double residentAfter = residentMegabytes();
  Comparison loaded;
  {
    CpuLoad load(kLoadProcesses);
    loaded = compare(name, displayID);
  }
  if (quiet.ours.fps <= 0 || quiet.theirs <= 0 || loaded.ours.fps <= 0 || loaded.theirs <= 0) {
    std::fprintf(stderr, "bench hevc: no measurement (ours %.1f/%.1f, ffmpeg %.1f/%.1f fps)\n",
                 quiet.ours.fps, loaded.ours.fps, quiet.theirs, loaded.theirs);
    return 1;
  }
  std::printf("picture %lldx%lld from 1920x1080 at %lld bit/s, x265 pool threads %d\n",
              static_cast<long long>(quiet.ours.width), static_cast<long long>(quiet.ours.height),
              static_cast<long long>(kBitRate), X265Encoder::poolThreads());
  print("quiet", quiet);
  print("loaded (4 busy processes)", loaded);
  std::printf("resident_mb before the first encoder %.0f, after the last closed %.0f\n",
              residentBefore, residentAfter);
  std::printf("ratio hevc_fps_one_frame_at_a_time %.3f\n", quiet.theirs / quiet.ours.fps);
  std::printf("ratio hevc_fps_loaded %.3f\n", loaded.theirs / loaded.ours.fps);
  return 0;
}
