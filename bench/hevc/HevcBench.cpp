// The HEVC capture path on X11 against FFmpeg's own screen grab and libx265.
//
// On an Xvfb of its own (1920 x 1080; DISPLAY when Xvfb cannot be started) with a
// pattern that moves all the time, one after the other, same screen, same
// output size (1920 x 1080) and the same bit rate (16,000,000 bit/s):
//   - ours: MacScreenCapture on the X11 stream (damage check, MIT-SHM grab),
//     the capture output in HEVC mode and MacVideoEncoder (BT.709 conversion,
//     libx265 ultrafast, zero latency), the stream's interval lowered so that
//     the encoder sets the pace, and a video credit granted for every frame as
//     soon as it reaches the loop thread (a phone that acknowledges at once);
//   - theirs: `ffmpeg -f x11grab ... -c:v libx265 -preset ultrafast -tune
//     zerolatency` at the same size and bit rate, asked for 240 frames a second,
//     coding 4:2:0 (Main profile) as ours does: left to itself FFmpeg hands
//     x11grab's BGR0 to libx265 as 4:4:4, which is more work than ours (that run
//     is printed too); its libx265 keeps its own thread choice (several frames
//     in parallel, which delays each picture; ours codes one picture at a time,
//     one in, one out).
// Ours runs half before and half after FFmpeg's runs, so a change of machine
// load during the run weighs on both sides alike.
// Prints our capture-to-encoded latency (buffer arrival to the encoded frame on
// the loop thread) p50 and p99, the frame rates, and ends with
// `ratio hevc_fps <their fps / our fps>` (lower is better), the same ratio
// against FFmpeg held to one frame at a time (`frame-threads=1`), and against
// FFmpeg's own 4:4:4 choice.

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

// FFmpeg's frame rate for the same work, from its progress report. `x265Params`
// go to its libx265 as they stand.
// `pixelFormat` empty: FFmpeg's own choice.
double runFfmpeg(const std::string& name, const std::string& x265Params,
                 const std::string& pixelFormat) {
  char pattern[] = "/tmp/pivra-hevc-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 0;
  const std::string directory = pattern;
  const std::string progress = directory + "/progress.txt";
  std::vector<std::string> args = {"ffmpeg",       "-nostdin",
                                   "-hide_banner", "-loglevel",
                                   "error",        "-y",
                                   "-f",           "x11grab",
                                   "-framerate",   "240",
                                   "-video_size",  "1920x1080",
                                   "-draw_mouse",  "0",
                                   "-i",           name + "+0,0",
                                   "-t",           std::to_string(static_cast<int>(kSeconds)),
                                   "-c:v",         "libx265",
                                   "-preset",      "ultrafast",
                                   "-tune",        "zerolatency",
                                   "-b:v",         std::to_string(kBitRate),
                                   "-x265-params", x265Params,
                                   "-progress",    progress};
  if (!pixelFormat.empty()) args.insert(args.end(), {"-pix_fmt", pixelFormat});
  args.insert(args.end(), {"-f", "null", "-"});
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
  OurResult ours = runOurs(name, displayID, kSeconds / 2);
  // FFmpeg tells libx265 the grab rate (240 frames a second), so each of its
  // pictures would get a tenth of the bits ours gets at 24: it is told 24 too,
  // so both spend the same bits on a picture.
  const double theirs = runFfmpeg(name, "log-level=none:fps=24", "yuv420p");
  // Like for like: FFmpeg's libx265 held to one frame at a time, as ours is.
  const double theirsOneFrame = runFfmpeg(name, "log-level=none:fps=24:frame-threads=1", "yuv420p");
  const double theirsOwnFormat = runFfmpeg(name, "log-level=none:fps=24", "");
  const OurResult later = runOurs(name, displayID, kSeconds / 2);
  ours.latencies.insert(ours.latencies.end(), later.latencies.begin(), later.latencies.end());
  ours.encodeDurations.insert(ours.encodeDurations.end(), later.encodeDurations.begin(),
                              later.encodeDurations.end());
  ours.frames += later.frames;
  ours.keyFrames += later.keyFrames;
  ours.fps = ours.seconds + later.seconds > 0
                 ? (ours.measured + later.measured) / (ours.seconds + later.seconds)
                 : 0;
  if (ours.fps <= 0 || theirs <= 0) {
    std::fprintf(stderr, "bench hevc: no measurement (ours %.1f, ffmpeg %.1f fps)\n", ours.fps,
                 theirs);
    return 1;
  }
  std::printf("picture %lldx%lld from 1920x1080 at %lld bit/s, x265 pool threads %d\n",
              static_cast<long long>(ours.width), static_cast<long long>(ours.height),
              static_cast<long long>(kBitRate), X265Encoder::poolThreads());
  std::printf("ours_fps %.1f (%d frames, %d key frames)\n", ours.fps, ours.frames, ours.keyFrames);
  std::printf("ffmpeg_x11grab_libx265_fps %.1f (4:2:0), %.1f (its own choice, 4:4:4)\n", theirs,
              theirsOwnFormat);
  std::printf("capture_to_encoded_ms p50 %.2f p99 %.2f (%zu frames)\n",
              percentile(ours.latencies, 0.5) * 1000, percentile(ours.latencies, 0.99) * 1000,
              ours.latencies.size());
  std::printf("encode_ms p50 %.2f p99 %.2f (conversion and libx265)\n",
              percentile(ours.encodeDurations, 0.5) * 1000,
              percentile(ours.encodeDurations, 0.99) * 1000);
  std::printf("ffmpeg_one_frame_at_a_time_fps %.1f\n", theirsOneFrame);
  std::printf("ratio hevc_fps %.3f\n", theirs / ours.fps);
  std::printf("ratio hevc_fps_one_frame_at_a_time %.3f\n", theirsOneFrame / ours.fps);
  std::printf("ratio hevc_fps_ffmpeg_own_format %.3f\n", theirsOwnFormat / ours.fps);
  return 0;
}
