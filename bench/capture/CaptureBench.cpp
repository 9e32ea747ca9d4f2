// The JPEG capture path on X11, end to end, against the work it cannot avoid.
//
// On an Xvfb of its own (1920 x 1080; DISPLAY when Xvfb cannot be started) with a
// pattern that moves all the time:
//   - ours: from the start of the capture-queue task that grabs (a damage wake or
//     the interval's end) to `onFrame` on the loop thread, through
//     ScreenCapture, the X11 stream (damage check, MIT-SHM grab, scale) and the
//     capture output (encode thread, newest-frame hand-off), at the normal interval;
//   - direct: MIT-SHM grab + libyuv scale + TurboJPEG called directly on the
//     same screen, same sizes, same JPEG settings: one round right after each of
//     our frames (same moment, same machine load), and, for reference, a run of
//     rounds back to back after ours;
//   - frames per second delivered at the 1/24 s interval;
//   - resident memory after 100 and after 1,000 frames (a faster interval there,
//     so the run stays short; the per-frame work is the same).
//   - resident memory over 50 capture sessions back to back (each a new
//     capture start on the same screen, streaming until 36 frames came or 3 s
//     passed, then stopped), alternating HEVC and JPEG and a 1920 x 1080 and a
//     1280 x 720 picture, as phones that connect one after another: after the
//     first session, after every tenth, and the growth per session. A session
//     gives back what it used when it ends, so the last reads like the first.
//     The same sessions run first in a child process of this program that
//     keeps the C library's default allocator policy (configureProcessMemory
//     not called), on an Xvfb of its own: the old way beside ours, same
//     machine, same load.
//   - the first HEVC frame after a viewport change: one running capture whose
//     viewport a thread changes every 1.0-1.4 s (whenever the encoder happens
//     to be), back and forth between the whole screen at 1920 pixels and a
//     quarter of it at 1280, on a still screen and then on the moving one:
//     from the call of `updateViewport` to the plan in force, the first
//     picture of the new size reaching the output, its encoder made (and how
//     long making it took), and its first frame on the loop thread (and how
//     long that frame's encode took; a key frame); the old encoder's closing
//     is shown per change on standard error. Beside it FFmpeg, which has no
//     way to change its size in place, started anew at the same views: from
//     its start to its first coded bytes.
// Ends with `ratio jpeg_path <ours / direct>` (medians, against the interleaved
// rounds; lower is better), `ratio jpeg_path_back_to_back`,
// `ratio capture_sessions_rss <resident after 50 sessions / after the first>`
// (1.0 is flat), `ratio capture_sessions_spread <ours / default policy>`
// (the largest minus the smallest resident size after a session; lower is
// better) and `ratio viewport_first_frame_still` and `_moving` <ours /
// FFmpeg started anew> (medians). PIVRA_BENCH_ONLY=sessions runs only the
// sessions, PIVRA_BENCH_ONLY=viewport only the viewport changes.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <libyuv/scale_argb.h>
#include <limits.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/CaptureBenchRun.h"
#include "bench/support/FfmpegHevc.h"
#include "platform/media/TurboJpegEncoder.h"
#include "platform/system/ProcessMemory.h"

using namespace kiv;
using bench::kScreenHeight;
using bench::kScreenWidth;
using bench::now;

namespace {

// The phone's viewport: the whole display at 1600 pixels, so the picture is scaled.
const KivViewportRequest kViewport{{0, 0, 1, 1}, 1600, 1600};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

long residentKb() {
  long pages = 0, resident = 0;
  FILE* file = std::fopen("/proc/self/statm", "r");
  if (!file) return 0;
  if (std::fscanf(file, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(file);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Grab + scale + TurboJPEG called directly, with nothing around them: one
// round per call, on the caller's thread, over a connection of its own.
class DirectPath {
 public:
  DirectPath(const std::string& name, int width, int height, int quality)
      : width_(width), height_(height), quality_(quality) {
    display_ = XOpenDisplay(name.c_str());
    if (!display_) return;
    root_ = DefaultRootWindow(display_);
    image_ = XShmCreateImage(display_, DefaultVisual(display_, 0), DefaultDepth(display_, 0),
                             ZPixmap, nullptr, &info_, kScreenWidth, kScreenHeight);
    info_.shmid = shmget(IPC_PRIVATE, image_->bytes_per_line * image_->height, IPC_CREAT | 0600);
    info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    info_.readOnly = False;
    XShmAttach(display_, &info_);
    XSync(display_, False);
    shmctl(info_.shmid, IPC_RMID, nullptr);
    scaled_.resize(static_cast<std::size_t>(width) * height * 4);
    jpeg_ = tjInitCompress();
    capacity_ = tjBufSize(width, height, TJSAMP_420);
    out_ = tjAlloc(static_cast<int>(capacity_));
  }
  ~DirectPath() {
    if (!display_) return;
    tjFree(out_);
    tjDestroy(jpeg_);
    XShmDetach(display_, &info_);
    XSync(display_, False);
    image_->data = nullptr;
    XDestroyImage(image_);
    shmdt(info_.shmaddr);
    XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  // One round; records its time and the grab + scale part of it.
  void round() {
    const double start = now();
    XShmGetImage(display_, root_, image_, 0, 0, AllPlanes);
    libyuv::ARGBScale(reinterpret_cast<std::uint8_t*>(image_->data), image_->bytes_per_line,
                      kScreenWidth, kScreenHeight, scaled_.data(), width_ * 4, width_, height_,
                      libyuv::kFilterBilinear);
    grabParts.push_back(now() - start);
    unsigned long size = capacity_;
    tjCompress2(jpeg_, scaled_.data(), width_, width_ * 4, height_, TJPF_BGRX, &out_, &size,
                TJSAMP_420, quality_, TJFLAG_NOREALLOC | TJFLAG_FASTDCT);
    times.push_back(now() - start);
  }

  std::vector<double> times;      // grab + scale + TurboJPEG
  std::vector<double> grabParts;  // grab + scale

 private:
  const int width_, height_, quality_;
  Display* display_ = nullptr;
  Window root_ = 0;
  XShmSegmentInfo info_{};
  XImage* image_ = nullptr;
  std::vector<std::uint8_t> scaled_;
  tjhandle jpeg_ = nullptr;
  unsigned long capacity_ = 0;
  unsigned char* out_ = nullptr;
};

struct PathResult {
  std::vector<double> latencies;
  std::vector<double> grabParts;    // tick start to the picture reaching the output
  std::vector<double> encodeParts;  // the JPEG encode itself
  int frames = 0;
  double seconds = 0;
  long rssAfter100 = 0;
  long rssAfter1000 = 0;
};

// Runs the capture session until `frames` frames arrived (or 120 s passed).
// With `direct`, one direct round runs on the loop thread right after each
// measured frame (the capture threads are idle then until the next tick), so
// both sides meet the same screen and the same machine load.
PathResult runPath(const std::string& name, std::uint32_t displayID, double interval, int frames,
                   DirectPath* direct = nullptr) {
  // When the current capture tick started, and when each complete sample arrived.
  auto tickStart = std::make_shared<std::atomic<double>>(0);
  struct Sample {
    double tick, arrived;
  };
  auto samples = std::make_shared<std::pair<std::mutex, std::deque<Sample>>>();

  bench::BenchCapture::Options options;
  options.label = "bench capture";
  options.displayName = name;
  options.displayID = displayID;
  options.viewport = kViewport;
  options.frameInterval = interval;
  options.wrapSink = [=](ScreenStreamSink sink) {
    auto original = sink.onSample;
    sink.onSample = [=](const ScreenSample& sample) {
      if (sample.status == ScreenFrameStatus::complete) {
        std::lock_guard lock(samples->first);
        samples->second.push_back({tickStart->load(), now()});
        if (samples->second.size() > 64) samples->second.pop_front();
      }
      original(sample);
    };
    return sink;
  };
  // Every task of the capture queue notes when it starts (the watchdog aside):
  // the grab happens in one of them (a damage wake, the interval's end, a tick).
  options.adjustEnvironment = [=](CaptureOutput::Environment environment) {
    auto schedule = environment.captureQueue.schedule;
    auto async = environment.captureQueue.async;
    environment.captureQueue.schedule = [=](double delay, double every, TaskQueue::Task task) {
      if (every >= 0.5) return schedule(delay, every, std::move(task));
      return schedule(delay, every, [tickStart, task] {
        tickStart->store(now());
        task();
      });
    };
    environment.captureQueue.async = [=](TaskQueue::Task task) {
      async([tickStart, task = std::move(task)] {
        tickStart->store(now());
        task();
      });
    };
    return environment;
  };
  bench::BenchCapture capture(std::move(options));

  PathResult result;
  double firstAt = 0;
  capture.run(
      [&](const CapturedFrame& frame) {
        const double delivered = now();
        ++result.frames;
        if (result.frames == 1) firstAt = delivered;
        if (result.frames == 100) result.rssAfter100 = residentKb();
        if (result.frames == 1000) result.rssAfter1000 = residentKb();
        std::lock_guard lock(samples->first);
        for (auto it = samples->second.rbegin(); it != samples->second.rend(); ++it) {
          if (it->arrived <= frame.capturedAt + 1e-6) {
            if (result.frames > 10) {
              result.latencies.push_back(delivered - it->tick);
              result.grabParts.push_back(it->arrived - it->tick);
              result.encodeParts.push_back(frame.encodeDuration);
              if (direct) capture.post([direct] { direct->round(); });
            }
            break;
          }
        }
        return true;
      },
      [&] { return result.frames >= frames; }, 120);
  result.seconds = now() - firstAt;
  capture.stop(0.1);
  return result;
}

struct SessionsResult {
  std::vector<long> rssKb;         // after each session
  std::vector<double> inUseMb;     // the C library allocator's bytes in use, after each
  std::vector<double> heldFreeMb;  // and the freed bytes it still holds
  int streamed = 0;                // sessions that delivered frames
};

// Capture sessions one after another, each on a capture of its own (as each
// phone's session starts one), alternating HEVC and JPEG, 1080p and 720p.
SessionsResult runSessions(const std::string& name, std::uint32_t displayID, int count) {
  SessionsResult result;
  for (int i = 0; i < count; ++i) {
    const bool hevc = i % 2 == 0;
    const bool large = (i / 2) % 2 == 0;
    bench::BenchCapture::Options options;
    options.label = "bench capture sessions";
    options.displayName = name;
    options.displayID = displayID;
    options.viewport = large ? KivViewportRequest{{0, 0, 1, 1}, 1920, 1920}
                             : KivViewportRequest{{0, 0, 1, 1}, 1280, 1280};
    if (hevc) options.videoBitRate = 16'000'000;
    // The session's end gives its memory back on the encode queue, a moment
    // after the capture stopped; the count is read once that was done.
    auto released = std::make_shared<std::promise<void>>();
    std::future<void> releasedOnce = released->get_future();
    auto once = std::make_shared<std::once_flag>();
    options.adjustEnvironment = [released, once](CaptureOutput::Environment environment) {
      environment.releaseFreedMemory = [release = environment.releaseFreedMemory, released, once] {
        if (release) release();
        std::call_once(*once, [&] { released->set_value(); });
      };
      return environment;
    };
    bench::BenchCapture capture(std::move(options));
    int frames = 0;
    const double start = now();
    capture.run(
        [&](const CapturedFrame&) {
          if (hevc) capture.capture().grantVideoCredit();
          ++frames;
          return true;
        },
        [&] { return frames >= 36 || now() - start >= 3; }, 10);
    capture.stop(0.2);
    if (frames > 0) ++result.streamed;
    if (releasedOnce.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      std::fprintf(stderr, "bench capture: session %d gave no memory back\n", i + 1);
    }
    result.rssKb.push_back(residentKb());
    const struct mallinfo2 info = mallinfo2();
    result.inUseMb.push_back(static_cast<double>(info.uordblks + info.hblkhd) / 1e6);
    result.heldFreeMb.push_back(static_cast<double>(info.fordblks) / 1e6);
  }
  return result;
}

// One viewport change of a running HEVC capture, in seconds from the call of
// `updateViewport` (loop thread) to each step.
struct ViewportChange {
  double applied = -1;       // the new plan in force (the update's completion)
  double grabbed = -1;       // the first picture of the new size reached the output
  double encoderOpen = -1;   // the new size's encoder was made (-1: none made)
  double openSeconds = 0;    // of which making it took
  double frame = -1;         // its first frame reached the loop thread
  double encodeSeconds = 0;  // submission to result of that frame
  double closed = -1;        // the old size's encoder was closed
  double closeSeconds = 0;   // of which closing it took
};

// Changes the viewport of one running HEVC capture back and forth between the
// whole screen at 1920 pixels and a quarter of it at 1280 pixels, `changes`
// times, each after a second of streaming; a credit is granted for every frame
// as soon as it reaches the loop thread.
std::vector<ViewportChange> runViewportChanges(const std::string& name, std::uint32_t displayID,
                                               int changes, std::vector<double>& steadyEncodes) {
  const KivViewportRequest views[2] = {{{0, 0, 1, 1}, 1920, 1920},
                                       {{0.25, 0.25, 0.5, 0.5}, 1280, 1280}};
  struct Shared {
    std::mutex mutex;
    double changedAt = 0;
    int wantedWidth = 0;
    ViewportChange current;
  };
  auto shared = std::make_shared<Shared>();
  bench::BenchCapture::Options options;
  options.label = "bench capture viewport";
  options.displayName = name;
  options.displayID = displayID;
  options.viewport = views[0];
  options.videoBitRate = 16'000'000;
  options.wrapSink = [shared](ScreenStreamSink sink) {
    auto original = sink.onSample;
    sink.onSample = [shared, original](const ScreenSample& sample) {
      if (sample.status == ScreenFrameStatus::complete && sample.buffer) {
        std::lock_guard lock(shared->mutex);
        if (shared->current.grabbed < 0 && sample.buffer->width == shared->wantedWidth &&
            shared->changedAt > 0) {
          shared->current.grabbed = now() - shared->changedAt;
        }
      }
      original(sample);
    };
    return sink;
  };
  options.adjustEnvironment = [shared](CaptureOutput::Environment environment) {
    environment.makeVideoEncoder = [make = environment.makeVideoEncoder, shared](
                                       std::int64_t width, std::int64_t height,
                                       std::int64_t bitRate) {
      const double start = now();
      std::shared_ptr<VideoEncoder> made = make(width, height, bitRate);
      const double end = now();
      // Notes when (after a change) and for how long the encoder was closed.
      std::shared_ptr<VideoEncoder> encoder(made.get(), [made, shared](VideoEncoder*) mutable {
        const double closeStart = now();
        made.reset();
        const double closeEnd = now();
        std::lock_guard lock(shared->mutex);
        if (shared->changedAt > 0 && shared->current.closed < 0) {
          shared->current.closed = closeEnd - shared->changedAt;
          shared->current.closeSeconds = closeEnd - closeStart;
        }
      });
      if (!made) encoder.reset();
      std::lock_guard lock(shared->mutex);
      if (shared->changedAt > 0 && width == shared->wantedWidth) {
        shared->current.encoderOpen = end - shared->changedAt;
        shared->current.openSeconds = end - start;
      }
      return encoder;
    };
    return environment;
  };
  bench::BenchCapture capture(std::move(options));
  std::vector<ViewportChange> result;
  int view = 0;
  bool waiting = false;
  const auto planWidth = [](const KivViewportRequest& viewport) {
    return static_cast<int>(
        CaptureViewportGeometry::makePlan(viewport, kScreenWidth, kScreenHeight, 1).pixelWidth);
  };
  // The changes come at moments of their own (a phone's gesture does not wait
  // for the encoder): a thread asks for one every 1.0 to 1.4 s.
  const auto change = [&] {
    if (waiting) return;
    view = 1 - view;
    {
      std::lock_guard lock(shared->mutex);
      shared->current = {};
      shared->wantedWidth = planWidth(views[view]);
      shared->changedAt = now();
    }
    waiting = true;
    capture.capture().updateViewport(views[view], [shared](bool applied, std::exception_ptr) {
      std::lock_guard lock(shared->mutex);
      if (applied) shared->current.applied = now() - shared->changedAt;
    });
  };
  std::atomic<bool> finished{false};
  std::thread ticker([&] {
    std::mt19937 random(7);
    while (!finished) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000 + random() % 400));
      if (!finished) capture.post(change);
    }
  });
  capture.run(
      [&](const CapturedFrame& frame) {
        capture.capture().grantVideoCredit();
        const KivVideoFrame* video = frame.video();
        if (!video) return true;
        std::lock_guard lock(shared->mutex);
        if (!waiting || video->width != shared->wantedWidth) {
          if (!waiting) steadyEncodes.push_back(frame.encodeDuration);
          return true;
        }
        shared->current.frame = now() - shared->changedAt;
        shared->current.encodeSeconds = frame.encodeDuration;
        result.push_back(shared->current);
        waiting = false;
        return true;
      },
      [&] { return static_cast<int>(result.size()) >= changes; }, 120);
  finished = true;
  ticker.join();
  capture.stop(0.2);
  return result;
}

// FFmpeg cannot change the size of its picture in place: its way to a new
// viewport is a new process at the new size. The time from starting
// `ffmpeg -f x11grab ... -c:v libx265 -preset ultrafast -tune zerolatency`
// (one frame thread, as ours codes one picture at a time; the same bit rate,
// buffer and colour description) at the views ours alternates between, to
// its first coded bytes on its output, `changes` times. Empty when it could
// not run.
std::vector<double> runFfmpegRestarts(const std::string& name, int changes) {
  const KivViewportRequest views[2] = {{{0.25, 0.25, 0.5, 0.5}, 1280, 1280},
                                       {{0, 0, 1, 1}, 1920, 1920}};
  constexpr std::int64_t kBitRate = 16'000'000;
  std::vector<double> result;
  for (int i = 0; i < changes; ++i) {
    const auto plan =
        CaptureViewportGeometry::makePlan(views[i % 2], kScreenWidth, kScreenHeight, 1);
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error"};
    const auto append = [&args](std::vector<std::string> more) {
      args.insert(args.end(), more.begin(), more.end());
    };
    append(bench::ffmpegScreenInput(
        name, std::lround(plan.sourceRect.x), std::lround(plan.sourceRect.y),
        std::lround(plan.sourceRect.width), std::lround(plan.sourceRect.height), plan.pixelWidth,
        plan.pixelHeight));
    append(bench::ffmpegHevcEncoder(kBitRate, 1));
    append({"-flush_packets", "1", "-f", "hevc", "pipe:1"});
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const double start = now();
    const bool spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    char byte;
    ssize_t got = -1;
    while (spawned && (got = read(fds[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    const double firstBytes = now();
    close(fds[0]);
    if (spawned) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (!spawned || got != 1) {
      std::fprintf(stderr, "bench capture: ffmpeg gave no frame\n");
      return {};
    }
    result.push_back(firstBytes - start);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return result;
}

void printViewportChanges(const char* screen, const std::vector<ViewportChange>& changes,
                          const std::vector<double>& steadyEncodes,
                          const std::vector<double>& ffmpegRestarts) {
  std::vector<double> applied, grabbed, opened, openSeconds, frame, encode;
  for (const auto& change : changes) {
    std::fprintf(stderr,
                 "bench capture: viewport change (%s): first frame %.0f ms, applied %.0f, grab "
                 "%.0f, encoder %.0f (opening %.0f), encode %.0f, old encoder closed %.0f "
                 "(closing %.0f)\n",
                 screen, change.frame * 1000, change.applied * 1000, change.grabbed * 1000,
                 change.encoderOpen * 1000, change.openSeconds * 1000, change.encodeSeconds * 1000,
                 change.closed * 1000, change.closeSeconds * 1000);
    applied.push_back(change.applied);
    grabbed.push_back(change.grabbed);
    opened.push_back(change.encoderOpen);
    openSeconds.push_back(change.openSeconds);
    frame.push_back(change.frame);
    encode.push_back(change.encodeSeconds);
  }
  const auto worst = [](std::vector<double> values) {
    return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
  };
  std::printf(
      "viewport_change_%s_ms first_frame median %.0f worst %.0f; plan_applied %.0f, "
      "first_grab %.0f, encoder_made %.0f (opening %.0f), first_encode %.0f (medians, %zu "
      "changes); other frames' encode %.0f\n",
      screen, median(frame) * 1000, worst(frame) * 1000, median(applied) * 1000,
      median(grabbed) * 1000, median(opened) * 1000, median(openSeconds) * 1000,
      median(encode) * 1000, changes.size(), median(steadyEncodes) * 1000);
  if (ffmpegRestarts.empty()) {
    std::printf("viewport_change_%s_ffmpeg_restart_ms no measurement\n", screen);
  } else {
    std::printf(
        "viewport_change_%s_ffmpeg_restart_ms first_frame median %.0f worst %.0f (%zu "
        "starts)\n",
        screen, median(ffmpegRestarts) * 1000, worst(ffmpegRestarts) * 1000, ffmpegRestarts.size());
  }
  const double theirs = median(ffmpegRestarts);
  std::printf("ratio viewport_first_frame_%s %.3f\n", screen,
              theirs > 0 && !frame.empty() ? median(frame) / theirs : 0.0);
}

// The sessions under the C library's default allocator policy, in a child
// process (the policy cannot be put back once set): its result lines.
std::string runDefaultPolicySessions() {
  char self[PATH_MAX] = {};
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return {};
  const std::string command =
      std::string("PIVRA_BENCH_ONLY=sessions PIVRA_BENCH_POLICY=default '") +
      std::string(self, static_cast<std::size_t>(length)) + "'";
  FILE* child = popen(command.c_str(), "r");
  if (!child) return {};
  std::string output;
  char chunk[512];
  while (std::fgets(chunk, sizeof chunk, child)) output += chunk;
  pclose(child);
  return output;
}

// The number after `key ` on the line that starts with `line`; absent when none.
std::optional<double> resultValue(const std::string& output, const std::string& line,
                                  const std::string& key) {
  const std::size_t start = output.find(line);
  if (start == std::string::npos) return std::nullopt;
  const std::size_t end = output.find('\n', start);
  const std::string text = output.substr(start, end == std::string::npos ? end : end - start);
  const std::size_t at = text.find(" " + key + " ");
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(text.c_str() + at + key.size() + 2, nullptr);
}

}  // namespace

int main() {
  const char* policy = std::getenv("PIVRA_BENCH_POLICY");
  const bool defaultPolicy = policy && std::string(policy) == "default";
  // Before any thread of this process starts.
  const char* only = std::getenv("PIVRA_BENCH_ONLY");
  const bool sessionsOnly = only && std::string(only) == "sessions";
  const bool viewportOnly = only && std::string(only) == "viewport";
  const std::string defaultSessions =
      defaultPolicy || viewportOnly ? std::string() : runDefaultPolicySessions();
  if (!defaultPolicy && !configureProcessMemory()) {
    std::fprintf(stderr, "bench capture: the allocator policy was refused\n");
  }

  bench::BenchScreen screen;
  if (!screen.error.empty()) {
    std::fprintf(stderr, "bench capture: %s\n", screen.error.c_str());
    return 1;
  }
  const std::string& name = screen.name;
  const std::uint32_t displayID = screen.displayID;
  const auto plan = CaptureViewportGeometry::makePlan(kViewport, kScreenWidth, kScreenHeight, 1);

  constexpr int kViewportChanges = 10;
  std::vector<ViewportChange> stillChanges, movingChanges;
  std::vector<double> stillEncodes, movingEncodes, stillRestarts, movingRestarts;
  if (!sessionsOnly) {
    stillChanges = runViewportChanges(name, displayID, kViewportChanges, stillEncodes);
    stillRestarts = runFfmpegRestarts(name, kViewportChanges);
    bench::MovingPattern moving(name);
    movingChanges = runViewportChanges(name, displayID, kViewportChanges, movingEncodes);
    movingRestarts = runFfmpegRestarts(name, kViewportChanges);
  }
  if (viewportOnly) {
    printViewportChanges("still", stillChanges, stillEncodes, stillRestarts);
    printViewportChanges("moving", movingChanges, movingEncodes, movingRestarts);
    return 0;
  }
  bench::MovingPattern pattern(name);
  constexpr int kSessions = 50;
  const auto printSessions = [&](const SessionsResult& sessions) {
    std::string listed;
    std::string allocator;
    for (std::size_t i = 0; i < sessions.rssKb.size(); i = i == 0 ? 9 : i + 10) {
      if (i > 0) {
        listed +=
            " after_" + std::to_string(i + 1) + " " + std::to_string(sessions.rssKb[i] / 1024);
      }
      char part[96];
      std::snprintf(part, sizeof part, " after_%zu %.1f/%.1f", i + 1, sessions.inUseMb[i],
                    sessions.heldFreeMb[i]);
      allocator += part;
    }
    const double first = static_cast<double>(sessions.rssKb.front());
    const double last = static_cast<double>(sessions.rssKb.back());
    const auto [least, most] = std::minmax_element(sessions.rssKb.begin(), sessions.rssKb.end());
    const double spreadMb = static_cast<double>(*most - *least) / 1024;
    std::printf(
        "sessions_rss_mb after_1 %ld%s growth_mb_per_session %.2f spread_mb %.1f (%d of %zu "
        "streamed)\n",
        sessions.rssKb.front() / 1024, listed.c_str(),
        (last - first) / 1024 / static_cast<double>(sessions.rssKb.size() - 1), spreadMb,
        sessions.streamed, sessions.rssKb.size());
    std::printf("sessions_allocator_mb in_use/held_free%s\n", allocator.c_str());
    if (defaultPolicy) return;
    // The child's lines, under the default policy.
    for (const char* line : {"sessions_rss_mb", "sessions_allocator_mb"}) {
      const std::size_t start = defaultSessions.find(line);
      if (start == std::string::npos) continue;
      std::printf("default_policy_%s\n",
                  defaultSessions.substr(start, defaultSessions.find('\n', start) - start).c_str());
    }
    std::printf("ratio capture_sessions_rss %.3f\n", first > 0 ? last / first : 0.0);
    const std::optional<double> defaultSpread =
        resultValue(defaultSessions, "sessions_rss_mb", "spread_mb");
    if (!defaultSpread) {
      std::printf("sessions under the default allocator policy gave no result\n");
    }
    std::printf("ratio capture_sessions_spread %.3f\n",
                defaultSpread && *defaultSpread > 0 ? spreadMb / *defaultSpread : 0.0);
  };
  if (sessionsOnly) {
    printSessions(runSessions(name, displayID, kSessions));
    return 0;
  }
  const int width = static_cast<int>(plan.pixelWidth), height = static_cast<int>(plan.pixelHeight);
  const int quality = TurboJpegEncoder::turboQuality(plan.jpegQuality);
  DirectPath interleaved(name, width, height, quality);
  DirectPath backToBack(name, width, height, quality);
  if (!interleaved.ok() || !backToBack.ok()) {
    std::fprintf(stderr, "bench capture: the direct path has no X connection\n");
    return 1;
  }
  const PathResult paced =
      runPath(name, displayID, ScreenCapture::kFrameInterval, 150, &interleaved);
  const PathResult memory = runPath(name, displayID, 1.0 / 200, 1000);
  const SessionsResult sessions = runSessions(name, displayID, kSessions);
  for (int i = 0; i < 150; ++i) {
    backToBack.round();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // let the pattern move
  }

  const double ours = median(paced.latencies);
  const double baseline = median(interleaved.times);
  const double baselineBackToBack = median(backToBack.times);
  std::printf("picture %lldx%lld from 1920x1080, quality %.2f\n",
              static_cast<long long>(plan.pixelWidth), static_cast<long long>(plan.pixelHeight),
              plan.jpegQuality);
  std::printf("capture_to_onframe_ms median %.2f (%zu frames)\n", ours * 1000,
              paced.latencies.size());
  std::printf("  of which task_to_picture_ms median %.2f (damage check, grab, scale)\n",
              median(paced.grabParts) * 1000);
  std::printf("  of which encode_ms median %.2f (TurboJPEG on the encode thread)\n",
              median(paced.encodeParts) * 1000);
  std::printf("direct_grab_scale_jpeg_ms median %.2f (%zu rounds, one after each of our frames)\n",
              baseline * 1000, interleaved.times.size());
  std::printf("  of which grab_scale_ms median %.2f\n", median(interleaved.grabParts) * 1000);
  std::printf("direct_back_to_back_ms median %.2f (%zu rounds 10 ms apart, after our runs)\n",
              baselineBackToBack * 1000, backToBack.times.size());
  std::printf("fps_at_1_24_interval %.1f\n",
              paced.seconds > 0 ? (paced.frames - 1) / paced.seconds : 0.0);
  std::printf("rss_kb after_100 %ld after_1000 %ld growth_percent %.2f\n", memory.rssAfter100,
              memory.rssAfter1000,
              memory.rssAfter100 > 0
                  ? 100.0 * (memory.rssAfter1000 - memory.rssAfter100) / memory.rssAfter100
                  : 0.0);
  std::printf("ratio jpeg_path %.3f\n", baseline > 0 ? ours / baseline : 0.0);
  std::printf("ratio jpeg_path_back_to_back %.3f\n",
              baselineBackToBack > 0 ? ours / baselineBackToBack : 0.0);
  printViewportChanges("still", stillChanges, stillEncodes, stillRestarts);
  printViewportChanges("moving", movingChanges, movingEncodes, movingRestarts);
  printSessions(sessions);
  return 0;
}
