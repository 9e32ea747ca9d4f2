#pragma once

// What the capture benchmarks share: the screen they measure on, a pattern that
// keeps it changing, and one ScreenCapture run on the X11 stream.
//
// `BenchScreen`: an Xvfb of the benchmark's own, 1920 x 1080 unless told
// (DISPLAY when Xvfb cannot be started), and the id of its monitor of that size.
// `MovingPattern`: coloured bars moved across the whole screen every 5 ms by a
// thread of its own, on a connection of its own, until it is destroyed.
// `ScrollingText`: a page of text-like content (TextPage.h) scrolled by 3
// pixels 60 times a second, by a child process (so its processor time is not
// the benchmark's) on a connection of its own, until it is destroyed; make it
// before the benchmark starts threads (it forks).
// `BenchCapture`: a main loop and a capture on it. `run` starts capture and
// dispatches the loop (on the calling thread) until `done` holds, a frame says
// stop, the capture fails or the time limit passes; `stop` ends it and lets the
// stream wind down. Frames reach `onFrame` on the loop thread; capture errors
// come from a capture thread and are posted to the loop. `post` queues work on
// the loop thread (it runs in a later round of `run`, or while `stop` drains).
//
// Times are seconds on SerialQueue's uptime clock.

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/TextPage.h"

#include "capture/ScreenCapture.h"
#include "platform/loop/MainLoop.h"
#include "platform/loop/SerialQueue.h"
#include "platform/x11/capture/X11ScreenCapture.h"
#include "platform/x11/display/X11DisplayList.h"
#include "tests/support/PrivateXvfb.h"

namespace kiv::bench {

constexpr int kScreenWidth = 1920, kScreenHeight = 1080;

inline double now() {
  return SerialQueue::uptime();
}

struct BenchScreen {
  int width = kScreenWidth, height = kScreenHeight;
  test::PrivateXvfb own;
  std::string name;
  std::uint32_t displayID = 0;
  std::string error;  // empty when the screen is ready

  explicit BenchScreen(int width = kScreenWidth, int height = kScreenHeight)
      : width(width),
        height(height),
        own(std::to_string(width) + "x" + std::to_string(height) + "x24") {
    name = own.started() ? own.name() : "";
    if (name.empty()) {
      const char* env = std::getenv("DISPLAY");
      if (!env || !*env) {
        error = "no Xvfb and no DISPLAY";
        return;
      }
      name = env;
    }
    auto opened = X11DisplayList::open(name);
    if (auto* failure = std::get_if<std::string>(&opened)) {
      error = *failure;
      return;
    }
    for (const auto& display : std::get<0>(opened)->list().displays) {
      if (display.width == width && display.height == height) displayID = display.id;
    }
    if (!displayID)
      error = "no " + std::to_string(width) + " x " + std::to_string(height) + " monitor";
  }
};

class MovingPattern {
 public:
  explicit MovingPattern(const std::string& name) {
    thread_ = std::thread([this, name] {
      Display* display = XOpenDisplay(name.c_str());
      if (!display) return;
      Window root = DefaultRootWindow(display);
      GC gc = XCreateGC(display, root, 0, nullptr);
      for (int step = 0; !stop_; ++step) {
        XSetForeground(display, gc, 0x203040 + (step % 64));
        XFillRectangle(display, root, gc, 0, 0, kScreenWidth, kScreenHeight);
        for (int bar = 0; bar < 12; ++bar) {
          XSetForeground(
              display, gc,
              0x10000u * ((bar * 37 + step) % 256) + 0x100u * (bar * 19) + (255 - bar * 20));
          XFillRectangle(display, root, gc, (step * 7 + bar * 160) % kScreenWidth, bar * 90, 140,
                         80);
        }
        XSync(display, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      XFreeGC(display, gc);
      XCloseDisplay(display);
    });
  }
  ~MovingPattern() {
    stop_ = true;
    thread_.join();
  }
  MovingPattern(const MovingPattern&) = delete;
  MovingPattern& operator=(const MovingPattern&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ScrollingText {
 public:
  ScrollingText(const std::string& name, int width, int height) {
    // Made before the fork: the child draws, sleeps and nothing else.
    const std::vector<TextStroke> strokes = textPageStrokes(width, 2 * height);
    // The child says when it is connected and its page drawn: stopped earlier
    // (`pause`), in the middle of its connection's setup, it would find the
    // connection closed when it goes on, since the server drops a client that
    // does not finish its setup within a minute.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ != 0) {
      close(ready[1]);
      pollfd p{ready[0], POLLIN, 0};
      char byte;
      if (pid_ < 0 || poll(&p, 1, 10'000) != 1 || read(ready[0], &byte, 1) != 1) {
        std::fprintf(stderr, "bench: the scrolling text on %s did not start\n", name.c_str());
      }
      close(ready[0]);
      return;
    }
    close(ready[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Stopped between runs, it would be hung up (and end) when the shell that
    // started the benchmark goes away: its process group is then orphaned.
    signal(SIGHUP, SIG_IGN);
    Display* display = nullptr;
    for (int attempt = 0; !display && attempt < 50; ++attempt) {
      display = XOpenDisplay(name.c_str());
      if (!display) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!display) _exit(1);
    // An error of one request does not end the scrolling.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const Window root = DefaultRootWindow(display);
    // The page, twice the screen's height, drawn once into a pixmap.
    const Pixmap page = XCreatePixmap(display, root, static_cast<unsigned>(width),
                                      static_cast<unsigned>(2 * height), 24);
    GC gc = XCreateGC(display, root, 0, nullptr);
    XSetForeground(display, gc, kPageRgb);
    XFillRectangle(display, page, gc, 0, 0, static_cast<unsigned>(width),
                   static_cast<unsigned>(2 * height));
    for (const TextStroke& s : strokes) {
      XSetForeground(display, gc, s.rgb);
      XFillRectangle(display, page, gc, s.x, s.y, static_cast<unsigned>(s.width),
                     static_cast<unsigned>(s.height));
    }
    XSync(display, False);
    if (write(ready[1], "r", 1) != 1) _exit(1);
    close(ready[1]);
    for (int step = 0;; ++step) {
      const int offset = (step * 3) % height;
      XCopyArea(display, page, root, gc, 0, offset, static_cast<unsigned>(width),
                static_cast<unsigned>(height), 0, 0);
      XSync(display, False);
      std::this_thread::sleep_for(std::chrono::microseconds(16'667));
    }
  }
  ~ScrollingText() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  ScrollingText(const ScrollingText&) = delete;
  ScrollingText& operator=(const ScrollingText&) = delete;

  // Holds the scrolling still and lets it go on (the process is made once,
  // before the benchmark has threads, and kept for every run on its screen).
  void pause() {
    if (pid_ > 0) kill(pid_, SIGSTOP);
  }
  void resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
  }
  // Whether the scrolling process still runs.
  bool running() {
    int status = 0;
    if (pid_ <= 0) return false;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    if (WIFSIGNALED(status)) {
      std::fprintf(stderr, "bench: the scrolling text was ended by signal %d\n", WTERMSIG(status));
    } else {
      std::fprintf(stderr, "bench: the scrolling text exited with %d\n", WEXITSTATUS(status));
    }
    pid_ = -1;
    return false;
  }

 private:
  pid_t pid_ = -1;
};

class BenchCapture {
 public:
  struct Options {
    std::string label;  // the benchmark's name, for error lines
    std::string displayName;
    std::uint32_t displayID = 0;
    KivViewportRequest viewport;
    std::optional<std::int64_t> videoBitRate;              // present: HEVC
    double frameInterval = ScreenCapture::kFrameInterval;  // the stream's shortest interval
    // Optional: wraps the stream's sink (its calls come on the capture thread).
    std::function<ScreenStreamSink(ScreenStreamSink)> wrapSink;
    // Optional: changes each capture output's environment.
    std::function<CaptureOutput::Environment(CaptureOutput::Environment)> adjustEnvironment;
  };

  explicit BenchCapture(Options options) : options_(std::move(options)) {
    auto post = [poster = loop_.poster()](std::function<void()> task) {
      poster.post(std::move(task));
    };
    auto opened = X11DisplayList::open(options_.displayName);
    std::shared_ptr<X11DisplayList> list = std::move(std::get<0>(opened));
    ScreenCapture::Platform platform;
    platform.screen = makeX11ScreenCapturePort(list, options_.displayName, post);
    auto makeStream = platform.screen.makeStream;
    platform.screen.makeStream =
        [makeStream, interval = options_.frameInterval, wrap = options_.wrapSink](
            const ScreenDisplay& display, const ScreenStreamConfiguration& configuration,
            TaskQueue queue, ScreenStreamSink sink) {
          auto paced = configuration;
          paced.minimumFrameInterval = interval;
          return makeStream(display, paced, std::move(queue), wrap ? wrap(std::move(sink)) : sink);
        };
    platform.outputEnvironment = [post, adjust = options_.adjustEnvironment] {
      auto environment = CaptureOutput::Environment::threaded(post);
      return adjust ? adjust(std::move(environment)) : environment;
    };
    platform.post = post;
    capture_ = ScreenCapture::make(platform);
  }
  ~BenchCapture() { stop(0.1); }
  BenchCapture(const BenchCapture&) = delete;
  BenchCapture& operator=(const BenchCapture&) = delete;

  // `onFrame` returns false to stop the run as failed. True when nothing failed.
  bool run(std::function<bool(const CapturedFrame&)> onFrame, const std::function<bool()>& done,
           double limitSeconds) {
    failed_ = false;
    onFrame_ = std::move(onFrame);
    capture_->start(
        options_.displayID, options_.viewport, false, options_.videoBitRate,
        [this](const CapturedFrame& frame) {
          if (onFrame_ && !onFrame_(frame)) failed_ = true;
        },
        [this, label = options_.label, poster = loop_.poster()](const std::string& text) {
          // a capture thread
          std::fprintf(stderr, "%s: capture failed: %s\n", label.c_str(), text.c_str());
          poster.post([this] { failed_ = true; });
        },
        [this](std::exception_ptr error) {
          if (!error) return;
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: capture did not start: %s\n", options_.label.c_str(),
                         e.what());
          }
          failed_ = true;
        });
    loop_.runUntil([&] { return failed_ || done(); }, limitSeconds);
    return !failed_;
  }

  // Ends capture and runs the loop for `drainSeconds` while the stream winds down;
  // frames from then on are not passed on.
  void stop(double drainSeconds) {
    if (!capture_) return;
    onFrame_ = nullptr;
    capture_->stop();
    loop_.runUntil([] { return false; }, drainSeconds);
    capture_.reset();
  }

  // Runs `task` on the loop thread in a later round.
  void post(std::function<void()> task) { loop_.post(std::move(task)); }

  ScreenCapture& capture() { return *capture_; }

 private:
  Options options_;
  MainLoop loop_;
  bool failed_ = false;
  std::function<bool(const CapturedFrame&)> onFrame_;
  std::shared_ptr<ScreenCapture> capture_;
};

}  // namespace kiv::bench
