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
// Ours runs half before and half after FFmpeg's run, so a change of machine
// load weighs on both sides alike.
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
constexpr double kSeconds = 8;  // each FFmpeg run, and ours in two halves
constexpr int kLoadProcesses = 4;
const KivViewportRequest kViewport{{0, 0, 1, 1}, 1920, 1920};

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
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
  const int warmUp = 10;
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

// FFmpeg's frame rate for the same work, from its progress report: x11grab,
// converted to 4:2:0 with the BT.709 matrix in limited range, libx265 with the
// same preset, tune, bit rate, buffer (one second at 1.5 times the rate) and
// colour description as ours, held to one frame at a time (`frame-threads=1`)
// as ours is: its default of several frames in parallel holds each picture
// back, which the one-frame-per-credit rule forbids.
double runFfmpeg(const std::string& name) {
  char pattern[] = "/tmp/pivra-hevc-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 0;
  const std::string directory = pattern;
  const std::string progress = directory + "/progress.txt";
  const std::string limit = std::to_string((kBitRate / 8 + kBitRate / 16) * 8 / 1000);
  const std::string x265Params = "log-level=none:fps=24:frame-threads=1:vbv-maxrate=" + limit +
                                 ":vbv-bufsize=" + limit +
                                 ":colorprim=bt709:transfer=bt709:colormatrix=bt709:range=limited";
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
                                   std::to_string(static_cast<int>(kSeconds)),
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
                                   "-progress",
                                   progress,
                                   "-f",
                                   "null",
                                   "-"};
  const pid_t pid = spawn(args);
  int status = -1;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench hevc: ffmpeg failed\n");
  }
  double fps = 0;
  std::ifstream file(progress);
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("fps=", 0) == 0) fps = std::atof(line.c_str() + 4);
  }
  std::remove(progress.c_str());
  rmdir(directory.c_str());
  return fps;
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

// Ours in two halves around FFmpeg's run, so a change of machine load during
// the run weighs on both sides alike.
struct Comparison {
  OurResult ours;
  double theirs = 0;
};

Comparison compare(const std::string& name, std::uint32_t displayID) {
  Comparison result;
  result.ours = runOurs(name, displayID, kSeconds / 2);
  result.theirs = runFfmpeg(name);
  const OurResult later = runOurs(name, displayID, kSeconds / 2);
  OurResult& ours = result.ours;
  ours.latencies.insert(ours.latencies.end(), later.latencies.begin(), later.latencies.end());
  ours.encodeDurations.insert(ours.encodeDurations.end(), later.encodeDurations.begin(),
                              later.encodeDurations.end());
  ours.frames += later.frames;
  ours.keyFrames += later.keyFrames;
  ours.fps = ours.seconds + later.seconds > 0
                 ? (ours.measured + later.measured) / (ours.seconds + later.seconds)
                 : 0;
  return result;
}

void print(const char* label, const Comparison& c) {
  std::printf("%s: ours %.1f fps (%d frames, %d key frames), ffmpeg one frame at a time %.1f fps\n",
              label, c.ours.fps, c.ours.frames, c.ours.keyFrames, c.theirs);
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
