// The X11 screen backend against a real server: the display list from RandR
// monitors, grabs of a drawn pattern through the whole capture path, damage-
// driven idle samples, the forced first grab, the cursor, edge repeat past the
// monitor, and the failures (missing extensions, a removed monitor, a lost server).
//
// Each test has an Xvfb of its own (1920 x 1080), split into two monitors with
// RandR's SetMonitor request (what `xrandr --setmonitor` sends).

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/ScreenCapture.h"
#include "platform/loop/MainLoop.h"
#include "platform/loop/SerialQueue.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/capture/X11CaptureStream.h"
#include "platform/x11/capture/X11ScreenCapture.h"
#include "platform/x11/display/X11DisplayList.h"
#include "tests/support/X11TestServer.h"

// Xlib's macros (None, Bool, Status) clash with GoogleTest: include it last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

namespace kiv {
namespace {

constexpr std::uint32_t kRed = 0xff0000, kGreen = 0x00ff00, kBlue = 0x0000ff, kGray = 0x808080;

// Draws on the root window and defines monitors, over a connection of its own.
class Desktop {
 public:
  explicit Desktop(const std::string& name = {}) {
    // A server whose last client just left resets and refuses connections for a
    // moment; try a few times.
    for (int attempt = 0; attempt < 50 && !connection_; ++attempt) {
      auto opened = X11Connection::open(name);
      if (auto* c = std::get_if<std::unique_ptr<X11Connection>>(&opened)) {
        connection_ = std::move(*c);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (connection_) {
      display_ = connection_->display();
      root_ = DefaultRootWindow(display_);
      gc_ = XCreateGC(display_, root_, 0, nullptr);
    }
  }
  ~Desktop() {
    for (Atom atom : monitors_) XRRDeleteMonitor(display_, root_, atom);
    if (gc_) XFreeGC(display_, gc_);
    if (display_) XSync(display_, False);
  }
  bool ok() const { return connection_ != nullptr; }

  void fill(int x, int y, int width, int height, std::uint32_t rgb) {
    XSetForeground(display_, gc_, rgb);
    XFillRectangle(display_, root_, gc_, x, y, width, height);
    XSync(display_, False);
  }
  std::uint32_t addMonitor(const std::string& name, int x, int y, int width, int height) {
    XRRMonitorInfo* info = XRRAllocateMonitor(display_, 0);
    info->name = XInternAtom(display_, name.c_str(), False);
    info->x = x;
    info->y = y;
    info->width = width;
    info->height = height;
    info->mwidth = width / 4;
    info->mheight = height / 4;
    XRRSetMonitor(display_, root_, info);
    const Atom atom = info->name;
    XRRFreeMonitors(info);
    XSync(display_, False);
    monitors_.push_back(atom);
    return static_cast<std::uint32_t>(atom);
  }
  void removeMonitor(std::uint32_t id) {
    XRRDeleteMonitor(display_, root_, id);
    XSync(display_, False);
    std::erase(monitors_, static_cast<Atom>(id));
  }
  void movePointer(int x, int y) {
    XWarpPointer(display_, None, root_, 0, 0, 0, 0, x, y);
    XSync(display_, False);
  }
  // As a pointing device moves it (the remote input's way), not a warp.
  void movePointerByDevice(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XSync(display_, False);
  }

 private:
  std::unique_ptr<X11Connection> connection_;
  Display* display_ = nullptr;
  Window root_ = 0;
  GC gc_ = nullptr;
  std::vector<Atom> monitors_;
};

std::optional<ScreenDisplay> findDisplay(std::uint32_t id, const std::string& name = {}) {
  auto opened = X11DisplayList::open(name);
  if (!std::holds_alternative<std::unique_ptr<X11DisplayList>>(opened)) return std::nullopt;
  return std::get<std::unique_ptr<X11DisplayList>>(opened)->find(id);
}

struct Decoded {
  int width = 0, height = 0;
  std::vector<std::uint8_t> bgrx;
  std::uint32_t rgb(int x, int y) const {
    const std::uint8_t* p = &bgrx[(static_cast<std::size_t>(y) * width + x) * 4];
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
  }
};

std::optional<Decoded> decode(const Bytes& jpeg) {
  tjhandle handle = tjInitDecompress();
  Decoded out;
  int subsampling = 0, colorspace = 0;
  bool ok = tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &out.width, &out.height,
                                &subsampling, &colorspace) == 0;
  if (ok) {
    out.bgrx.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    ok = tjDecompress2(handle, jpeg.data(), jpeg.size(), out.bgrx.data(), out.width, 0, out.height,
                       TJPF_BGRX, 0) == 0;
  }
  tjDestroy(handle);
  if (!ok) return std::nullopt;
  return out;
}

// Close to a colour, within what JPEG changes.
bool near(std::uint32_t actual, std::uint32_t expected, int tolerance = 40) {
  for (int shift : {0, 8, 16}) {
    const int a = (actual >> shift) & 0xff, e = (expected >> shift) & 0xff;
    if (std::abs(a - e) > tolerance) return false;
  }
  return true;
}

// A stream of the X11 backend with its samples recorded.
class StreamProbe {
 public:
  explicit StreamProbe(MainLoop& loop) : loop_(loop), queue_(SerialQueue::make("capture")) {}
  ~StreamProbe() {
    if (stream_) call([this](ScreenCompletion done) { stream_->stop(std::move(done)); });
  }

  std::optional<std::string> make(const ScreenDisplay& display,
                                  const ScreenStreamConfiguration& configuration,
                                  const std::string& name = {}) {
    ScreenStreamSink sink;
    sink.onSample = [this](const ScreenSample& sample) {
      std::lock_guard lock(mutex_);
      samples_.push_back(sample);
      times_.push_back(now());
    };
    sink.canTake = [this] { return ready.load(); };
    sink.onStopped = [this](ScreenStreamStop reason) {
      std::lock_guard lock(mutex_);
      stopped_ = reason;
    };
    auto made =
        X11CaptureStream::make(name, display, configuration, SerialQueue::port(queue_), sink,
                               [this](std::function<void()> task) { loop_.post(std::move(task)); });
    if (auto* error = std::get_if<std::string>(&made)) return *error;
    stream_ = std::get<std::shared_ptr<ScreenStream>>(made);
    return std::nullopt;
  }
  std::optional<std::string> start() {
    return call([this](ScreenCompletion done) { stream_->start(std::move(done)); });
  }
  void wake() { stream_->wake(); }
  // Monotonic seconds.
  static double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  // The arrival time of sample `index`.
  double timeOf(std::size_t index) {
    std::lock_guard lock(mutex_);
    return times_.at(index);
  }
  // The index of the first complete sample at or after `from`, waiting for it.
  std::optional<std::size_t> nextCompleteIndex(std::size_t from, double seconds = 20) {
    std::optional<std::size_t> found;
    loop_.runUntil(
        [&] {
          std::lock_guard lock(mutex_);
          for (std::size_t i = from; i < samples_.size(); ++i) {
            if (samples_[i].status == ScreenFrameStatus::complete) {
              found = i;
              return true;
            }
          }
          return false;
        },
        seconds);
    return found;
  }
  std::shared_ptr<const PixelBuffer> buffer(std::size_t index) {
    std::lock_guard lock(mutex_);
    return samples_.at(index).buffer;
  }
  // Lets the loop run (real time) until `deadline` (monotonic seconds).
  void runUntilTime(double deadline) {
    loop_.runUntil([&] { return now() >= deadline; }, deadline - now() + 5);
  }

  // What the sink's `canTake` answers.
  std::atomic<bool> ready{true};

  std::optional<std::string> update(const ScreenStreamConfiguration& configuration) {
    return call([this, configuration](ScreenCompletion done) {
      stream_->update(configuration, std::move(done));
    });
  }

  // Waits (bounded) until `count` samples arrived after index `from`.
  bool waitSamples(std::size_t from, std::size_t count) {
    return loop_.runUntil([&] { return size() >= from + count; }, 20);
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }
  // The first complete sample at or after `from`, waiting for it.
  std::shared_ptr<const PixelBuffer> nextComplete(std::size_t from) {
    std::shared_ptr<const PixelBuffer> found;
    loop_.runUntil(
        [&] {
          std::lock_guard lock(mutex_);
          for (std::size_t i = from; i < samples_.size(); ++i) {
            if (samples_[i].status == ScreenFrameStatus::complete) {
              found = samples_[i].buffer;
              return true;
            }
          }
          return false;
        },
        20);
    return found;
  }
  std::vector<ScreenFrameStatus> statuses(std::size_t from, std::size_t to) {
    std::lock_guard lock(mutex_);
    std::vector<ScreenFrameStatus> out;
    for (std::size_t i = from; i < to && i < samples_.size(); ++i) {
      out.push_back(samples_[i].status);
    }
    return out;
  }
  std::optional<ScreenStreamStop> waitStopped() {
    loop_.runUntil(
        [&] {
          std::lock_guard lock(mutex_);
          return stopped_.has_value();
        },
        20);
    std::lock_guard lock(mutex_);
    return stopped_;
  }

 private:
  std::optional<std::string> call(std::function<void(ScreenCompletion)> operation) {
    bool done = false;
    std::optional<std::string> result;
    operation([&](std::optional<std::string> error) {
      done = true;
      result = error;
    });
    if (!loop_.runUntil([&] { return done; }, 20)) return std::string("no answer");
    return result;
  }

  MainLoop& loop_;
  std::shared_ptr<SerialQueue> queue_;
  std::shared_ptr<ScreenStream> stream_;
  std::mutex mutex_;
  std::vector<ScreenSample> samples_;
  std::vector<double> times_;
  std::optional<ScreenStreamStop> stopped_;
};

std::uint32_t pixel(const PixelBuffer& buffer, int x, int y) {
  const std::uint8_t* p = buffer.row(y) + x * 4;
  return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

ScreenStreamConfiguration sourceRect(double x, double y, int width, int height,
                                     bool showsCursor = false) {
  ScreenStreamConfiguration configuration;
  configuration.sourceX = x;
  configuration.sourceY = y;
  configuration.sourceWidth = width;
  configuration.sourceHeight = height;
  configuration.width = width;
  configuration.height = height;
  configuration.showsCursor = showsCursor;
  return configuration;
}

class X11ScreenCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_X_SERVER();
    // A server of the test's own: tests run in parallel and draw on the whole screen.
    server =
        std::make_unique<test::PrivateXvfb>("1920x1080x24", std::vector<std::string>{"-noreset"});
    ASSERT_TRUE(server->started());
    name = server->name();
    desktop = std::make_unique<Desktop>(name);
    ASSERT_TRUE(desktop->ok());
    // Two monitors side by side over the 1920 x 1080 screen.
    const std::string suffix = std::to_string(getpid());
    leftID = desktop->addMonitor("PivraLeft" + suffix, 0, 0, 960, 1080);
    rightID = desktop->addMonitor("PivraRight" + suffix, 960, 0, 960, 1080);
    left = findDisplay(leftID, name);
    right = findDisplay(rightID, name);
    ASSERT_TRUE(left && right);
  }

  void TearDown() override { desktop.reset(); }

  // Starts a stream on the left monitor with ticks 2 s apart and runs past the
  // tick that follows its first picture (the next one is ~1.8 s away). The
  // first picture's index; none, with the reason reported, when it failed.
  std::optional<std::size_t> startPastFirstTick(StreamProbe& probe,
                                                ScreenStreamConfiguration configuration) {
    configuration.minimumFrameInterval = 2;
    if (auto error = probe.make(*left, configuration, name)) {
      ADD_FAILURE() << *error;
      return std::nullopt;
    }
    if (auto error = probe.start()) {
      ADD_FAILURE() << *error;
      return std::nullopt;
    }
    auto first = probe.nextCompleteIndex(0);
    if (first) probe.runUntilTime(probe.timeOf(*first) + 2.2);
    return first;
  }

  MainLoop loop;
  std::unique_ptr<test::PrivateXvfb> server;
  std::string name;
  std::unique_ptr<Desktop> desktop;
  std::uint32_t leftID = 0, rightID = 0;
  std::optional<ScreenDisplay> left, right;
};

TEST_F(X11ScreenCaptureTest, ListsTheMonitorsWithOneMainDisplay) {
  auto opened = X11DisplayList::open(name);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<X11DisplayList>>(opened));
  auto& list = *std::get<std::unique_ptr<X11DisplayList>>(opened);
  auto listed = list.list();
  ASSERT_FALSE(listed.error);
  int mains = 0;
  for (const auto& display : listed.displays) mains += display.isMain ? 1 : 0;
  EXPECT_EQ(mains, 1);
  EXPECT_EQ(left->name, "PivraLeft" + std::to_string(getpid()));
  EXPECT_EQ((std::vector<double>{right->x, right->y, right->width, right->height}),
            (std::vector<double>{960, 0, 960, 1080}));
  EXPECT_EQ(right->pointPixelScale, 1);
  // The server's own monitor is shown by a CRTC in the screen's mode; the
  // monitors made here have no output, so no mode.
  for (const auto& display : listed.displays) {
    if (display.id == leftID || display.id == rightID) continue;
    EXPECT_EQ(list.modeSize(display.id), (std::pair<std::int64_t, std::int64_t>{1920, 1080}));
  }
  EXPECT_FALSE(list.modeSize(leftID));
  EXPECT_FALSE(list.modeSize(12345));
  desktop->removeMonitor(rightID);
  EXPECT_FALSE(list.find(rightID)) << "a removed monitor is no longer available";
  EXPECT_TRUE(list.find(leftID));
}

TEST_F(X11ScreenCaptureTest, APatternIsGrabbedInItsRegionAndDecodedInPlace) {
  desktop->fill(960, 0, 960, 1080, kBlue);
  desktop->fill(1200, 300, 200, 150, kRed);  // global; inside the right monitor
  auto displays = X11DisplayList::open(name);
  std::shared_ptr<X11DisplayList> list = std::move(std::get<0>(displays));
  auto post = [this](std::function<void()> task) { loop.post(std::move(task)); };
  ScreenCapture::Platform platform;
  platform.screen = makeX11ScreenCapturePort(list, name, post);
  platform.outputEnvironment = [post] { return CaptureOutput::Environment::threaded(post); };
  platform.post = post;
  auto capture = ScreenCapture::make(platform);

  std::vector<CapturedFrame> frames;
  std::vector<std::string> errors;
  bool started = false;
  std::exception_ptr startError;
  // Monitor-local region 192...576 x 216...648: the red box sits at 48...248 x 84...234.
  capture->start(
      rightID, {{0.2, 0.2, 0.4, 0.4}, 4096, 4096}, false, std::nullopt,
      [&](const CapturedFrame& frame) { frames.push_back(frame); },
      // onError comes on a capture thread; the owner carries it to the loop.
      [&](const std::string& text) { loop.post([&errors, text] { errors.push_back(text); }); },
      [&](std::exception_ptr error) {
        started = true;
        startError = error;
      });
  ASSERT_TRUE(loop.runUntil([&] { return started; }, 20));
  ASSERT_FALSE(startError);
  ASSERT_TRUE(loop.runUntil([&] { return !frames.empty(); }, 20)) << "the forced first grab";
  const KivFrame& frame = *frames[0].jpeg();
  EXPECT_EQ(frame.width, 384);
  EXPECT_EQ(frame.height, 432);
  EXPECT_EQ(frame.canvasWidth, 960);
  EXPECT_DOUBLE_EQ(frame.region->x, 0.2);
  EXPECT_DOUBLE_EQ(frame.region->y, 0.2);
  EXPECT_NEAR(frame.region->width, 0.4, 0.002);  // widened outwards to whole pixels
  EXPECT_NEAR(frame.region->height, 0.4, 0.002);
  auto picture = decode(frame.jpeg);
  ASSERT_TRUE(picture);
  ASSERT_EQ(picture->width, 384);
  struct Probe {
    int x, y;
    std::uint32_t rgb;
  };
  for (auto probe : {Probe{148, 159, kRed}, Probe{52, 88, kRed}, Probe{244, 230, kRed},
                     Probe{20, 20, kBlue}, Probe{42, 159, kBlue}, Probe{254, 159, kBlue},
                     Probe{148, 240, kBlue}, Probe{380, 428, kBlue}}) {
    EXPECT_TRUE(near(picture->rgb(probe.x, probe.y), probe.rgb))
        << probe.x << "," << probe.y << " is " << std::hex << picture->rgb(probe.x, probe.y);
  }

  // An in-place update to the whole monitor, scaled down to 480 x 540.
  bool updated = false, applied = false;
  capture->updateViewport({{0, 0, 1, 1}, 540, 540}, [&](bool ok, std::exception_ptr) {
    updated = true;
    applied = ok;
  });
  ASSERT_TRUE(loop.runUntil([&] { return updated; }, 20));
  EXPECT_TRUE(applied);
  ASSERT_TRUE(loop.runUntil([&] { return frames.back().jpeg()->width == 480; }, 20))
      << "the forced grab after the plan change";
  auto whole = decode(frames.back().jpeg()->jpeg);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->height, 540);
  EXPECT_TRUE(near(whole->rgb(150, 187), kRed));  // (1200 + 100 - 960) / 2, (300 + 75) / 2
  EXPECT_TRUE(near(whole->rgb(50, 50), kBlue));

  // The monitor goes away while capturing.
  desktop->removeMonitor(rightID);
  ASSERT_TRUE(loop.runUntil([&] { return !errors.empty(); }, 20));
  EXPECT_EQ(errors, std::vector<std::string>{
                        std::string(description(ScreenCapture::CaptureError::displayUnavailable))});
  capture->stop();
  loop.runUntil([] { return false; }, 0.05);  // let the background stop run
  // Starting it again now fails the same way.
  bool again = false;
  std::exception_ptr againError;
  capture->start(
      rightID, {{0, 0, 1, 1}, 1920, 1920}, false, std::nullopt, [](const CapturedFrame&) {},
      [](const std::string&) {},
      [&](std::exception_ptr error) {
        again = true;
        againError = error;
      });
  ASSERT_TRUE(loop.runUntil([&] { return again; }, 20));
  EXPECT_THROW(std::rethrow_exception(againError), ScreenCapture::CaptureException);
}

TEST_F(X11ScreenCaptureTest, DamageDecidesBetweenCompleteAndIdleSamples) {
  desktop->fill(0, 0, 960, 1080, kGray);
  StreamProbe probe(loop);
  ASSERT_FALSE(probe.make(*left, sourceRect(100, 100, 200, 100), name));
  ASSERT_FALSE(probe.start());
  // The first sample after a start is a picture, even of a still screen.
  ASSERT_TRUE(probe.waitSamples(0, 1));
  EXPECT_EQ(probe.statuses(0, 1), std::vector<ScreenFrameStatus>{ScreenFrameStatus::complete});
  ASSERT_TRUE(probe.waitSamples(1, 3));
  EXPECT_EQ(probe.statuses(1, 4), std::vector<ScreenFrameStatus>(3, ScreenFrameStatus::idle));

  // Drawing elsewhere changes nothing here; drawing inside does.
  std::size_t mark = probe.size();
  desktop->fill(600, 600, 50, 50, kRed);
  ASSERT_TRUE(probe.waitSamples(mark, 3));
  for (auto status : probe.statuses(mark, mark + 3)) {
    EXPECT_EQ(status, ScreenFrameStatus::idle);
  }
  mark = probe.size();
  desktop->fill(150, 120, 20, 20, kGreen);
  auto changed = probe.nextComplete(mark);
  ASSERT_TRUE(changed);
  EXPECT_EQ(pixel(*changed, 55, 25), kGreen);
  EXPECT_EQ(pixel(*changed, 10, 10), kGray);
  // The same area drawn again is announced again: the server's damaged area
  // was emptied after the first announcement.
  ASSERT_TRUE(probe.waitSamples(probe.size(), 2));
  mark = probe.size();
  desktop->fill(150, 120, 20, 20, kRed);
  auto again = probe.nextComplete(mark);
  ASSERT_TRUE(again);
  EXPECT_EQ(pixel(*again, 55, 25), kRed);

  // An update grabs the new rectangle at once, though nothing changed on screen.
  ASSERT_TRUE(probe.waitSamples(probe.size(), 2));
  mark = probe.size();
  ASSERT_FALSE(probe.update(sourceRect(140, 110, 40, 40)));
  auto updated = probe.nextComplete(mark);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->width, 40);
  EXPECT_EQ(pixel(*updated, 15, 15), kRed);
}

// A change is grabbed when it happens, not at the next tick: the interval only
// bounds how often pictures go out. A change within the interval of the last
// grab waits for the interval's end; while the receiver cannot take a picture
// nothing is grabbed, and its wake grabs the change kept back. Another view's
// first picture does not wait for the interval.
TEST_F(X11ScreenCaptureTest, ChangesAreGrabbedWhenTheyHappenAtMostOncePerInterval) {
  desktop->fill(0, 0, 960, 1080, kGray);
  StreamProbe probe(loop);
  auto first = startPastFirstTick(probe, sourceRect(100, 100, 200, 100));
  ASSERT_TRUE(first);

  // Drawn 1.5 s after the next picture was due (the interval is 2 s).
  probe.runUntilTime(probe.timeOf(*first) + 3.5);
  desktop->fill(150, 120, 20, 20, kGreen);
  const double drawnAt = StreamProbe::now();
  auto seen = probe.nextCompleteIndex(*first + 1);
  ASSERT_TRUE(seen);
  EXPECT_LT(probe.timeOf(*seen) - drawnAt, 1.0) << "grabbed when drawn, not at the next tick";
  EXPECT_EQ(pixel(*probe.buffer(*seen), 55, 25), kGreen);

  // Drawn again at once: it waits for the pace, which makes up for the late
  // picture (due two intervals after the first), yet never comes less than half
  // an interval after it (so here 4.5 s after the first). A late picture that
  // set the pace would come 5.5 s after the first; one without the floor, 0.5 s
  // after the late one.
  desktop->fill(150, 120, 20, 20, kRed);
  auto later = probe.nextCompleteIndex(*seen + 1);
  ASSERT_TRUE(later);
  const double afterLate = probe.timeOf(*later) - probe.timeOf(*seen);
  const double afterFirst = probe.timeOf(*later) - probe.timeOf(*first);
  std::printf("pace: %.3f s after the late picture, %.3f s after the first\n", afterLate,
              afterFirst);
  EXPECT_GE(afterLate, 0.9) << "closer than half an interval";
  EXPECT_LT(afterFirst, 5.0) << "the late picture set the pace";
  EXPECT_EQ(pixel(*probe.buffer(*later), 55, 25), kRed);

  // The receiver has no room: nothing is grabbed, ticks or not.
  probe.ready = false;
  probe.runUntilTime(probe.timeOf(*later) + 2.1);
  desktop->fill(150, 120, 20, 20, kBlue);
  const std::size_t mark = probe.size();
  probe.runUntilTime(StreamProbe::now() + 2.5);
  EXPECT_FALSE(probe.nextCompleteIndex(mark, 0));
  probe.ready = true;
  const double wokenAt = StreamProbe::now();
  probe.wake();
  auto woken = probe.nextCompleteIndex(mark);
  ASSERT_TRUE(woken);
  EXPECT_LT(probe.timeOf(*woken) - wokenAt, 1.0);
  EXPECT_EQ(pixel(*probe.buffer(*woken), 55, 25), kBlue);

  // Another view goes out at once, not at the end of the last picture's interval.
  auto view = sourceRect(140, 110, 40, 40);
  view.minimumFrameInterval = 2;
  const std::size_t beforeView = probe.size();
  const double viewAt = StreamProbe::now();
  ASSERT_FALSE(probe.update(view));
  auto shown = probe.nextCompleteIndex(beforeView);
  ASSERT_TRUE(shown);
  EXPECT_EQ(probe.buffer(*shown)->width, 40);
  EXPECT_LT(probe.timeOf(*shown) - viewAt, 1.0) << "the new view waited for the old interval";
}

// The pointer is drawn into the pictures, and its moves bring no damage:
// a move is still grabbed when it happens, not at the next tick.
TEST_F(X11ScreenCaptureTest, APointerMoveIsGrabbedWhenItHappens) {
  desktop->fill(0, 0, 960, 1080, kGray);
  desktop->movePointerByDevice(700, 700);
  StreamProbe probe(loop);
  auto first = startPastFirstTick(probe, sourceRect(100, 100, 200, 200, true));
  ASSERT_TRUE(first);

  desktop->movePointerByDevice(200, 200);
  const double movedAt = StreamProbe::now();
  auto seen = probe.nextCompleteIndex(*first + 1);
  ASSERT_TRUE(seen);
  EXPECT_LT(probe.timeOf(*seen) - movedAt, 1.0) << "grabbed when moved, not at the next tick";
  int differing = 0;
  for (int y = 90; y < 130; ++y) {
    for (int x = 90; x < 130; ++x) differing += pixel(*probe.buffer(*seen), x, y) != kGray;
  }
  EXPECT_GT(differing, 20) << "the pointer is in the picture";
}

// For a video receiver the stream hands over planar 4:2:0 pictures (BT.709,
// limited range), converted straight from the grab at equal size and after
// scaling otherwise.
TEST_F(X11ScreenCaptureTest, PlanarPicturesAtEqualAndSmallerSize) {
  desktop->fill(0, 0, 960, 1080, kGray);
  desktop->fill(100, 100, 100, 100, kGreen);
  for (const int scale : {1, 2}) {
    SCOPED_TRACE(scale);
    StreamProbe probe(loop);
    auto configuration = sourceRect(100, 100, 200, 100);
    configuration.width = 200 / scale;
    configuration.height = 100 / scale;
    configuration.pixelFormat = ScreenPixelFormat::i420;
    ASSERT_FALSE(probe.make(*left, configuration, name));
    ASSERT_FALSE(probe.start());
    auto picture = probe.nextComplete(0);
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->format, PixelBuffer::Format::i420);
    EXPECT_EQ(picture->width, 200 / scale);
    EXPECT_EQ(picture->height, 100 / scale);
    ASSERT_EQ(picture->bytes.size(), picture->lumaSize() * 3 / 2);
    const auto luma = [&](int x, int y) {
      return picture->planeY()[static_cast<std::size_t>(y) * picture->width + x];
    };
    EXPECT_NEAR(luma(20 / scale, 50 / scale), 172, 2) << "green";
    EXPECT_NEAR(luma(20 / scale, 98 / scale), 172, 2) << "green, in the last rows";
    EXPECT_NEAR(luma(150 / scale, 50 / scale), 126, 2) << "gray";
    const std::size_t chroma = static_cast<std::size_t>(25 / scale) * (picture->width / 2);
    EXPECT_NEAR(picture->planeU()[chroma + 10 / scale], 42, 3) << "green's blue difference";
    EXPECT_NEAR(picture->planeU()[chroma + 75 / scale], 128, 2);
  }
}

TEST_F(X11ScreenCaptureTest, PastTheMonitorEdgeThePixelsRepeatTheEdge) {
  // The left monitor's last columns are green; the right monitor beside it is red.
  desktop->fill(0, 0, 960, 1080, kGray);
  desktop->fill(950, 0, 10, 1080, kGreen);
  desktop->fill(960, 0, 960, 1080, kRed);
  StreamProbe probe(loop);
  ASSERT_FALSE(
      probe.make(*left, sourceRect(900, 1000, 120, 120), name));  // 60 past right and bottom
  ASSERT_FALSE(probe.start());
  auto picture = probe.nextComplete(0);
  ASSERT_TRUE(picture);
  ASSERT_EQ(picture->width, 120);
  EXPECT_EQ(pixel(*picture, 10, 10), kGray);
  EXPECT_EQ(pixel(*picture, 55, 10), kGreen);
  EXPECT_EQ(pixel(*picture, 59, 10), kGreen);
  EXPECT_EQ(pixel(*picture, 60, 10), kGreen) << "repeated edge, not the neighbour";
  EXPECT_EQ(pixel(*picture, 119, 119), kGreen);
  EXPECT_EQ(pixel(*picture, 10, 119), kGray);
}

TEST_F(X11ScreenCaptureTest, TheCursorIsDrawnExactlyWhenAsked) {
  desktop->fill(0, 0, 960, 1080, kGray);
  desktop->movePointer(400, 400);
  for (bool showsCursor : {false, true}) {
    SCOPED_TRACE(showsCursor);
    StreamProbe probe(loop);
    ASSERT_FALSE(probe.make(*left, sourceRect(350, 350, 100, 100, showsCursor), name));
    ASSERT_FALSE(probe.start());
    auto picture = probe.nextComplete(0);
    ASSERT_TRUE(picture);
    int differing = 0;
    for (int y = 0; y < 100; ++y) {
      for (int x = 0; x < 100; ++x) differing += pixel(*picture, x, y) != kGray ? 1 : 0;
    }
    if (showsCursor) {
      EXPECT_GT(differing, 20);
    } else {
      EXPECT_EQ(differing, 0);
    }
  }
}

TEST(X11ScreenCaptureFailures, MissingServerOrExtensionsAreErrorsNotCrashes) {
  SKIP_WITHOUT_X_SERVER();
  auto none = X11DisplayList::open(":4095");
  ASSERT_TRUE(std::holds_alternative<std::string>(none));
  EXPECT_NE(std::get<std::string>(none).find("X11"), std::string::npos);
  {
    // A capture start without a server fails with the platform's sentence.
    MainLoop loop;
    auto post = [&loop](std::function<void()> task) { loop.post(std::move(task)); };
    ScreenCapture::Platform platform;
    platform.screen = makeX11ScreenCapturePort(nullptr, ":4095", post);
    platform.outputEnvironment = [post] { return CaptureOutput::Environment::threaded(post); };
    platform.post = post;
    auto capture = ScreenCapture::make(platform);
    std::exception_ptr error;
    bool done = false;
    capture->start(
        1, {{0, 0, 1, 1}, 1920, 1920}, true, std::nullopt, [](const CapturedFrame&) {},
        [](const std::string&) {},
        [&](std::exception_ptr e) {
          done = true;
          error = e;
        });
    ASSERT_TRUE(loop.runUntil([&] { return done; }, 10));
    EXPECT_THROW(std::rethrow_exception(error), ScreenPlatformError);
    EXPECT_FALSE(capture->hasStream());
  }

  struct Case {
    const char* extension;
    std::string listError;    // from the display list
    std::string streamError;  // from making a stream
  };
  const Case cases[] = {
      {"MIT-SHM", "", kX11NoShmText},
      {"DAMAGE", "", kX11NoDamageText},
      {"RANDR", kX11NoRandrText, kX11NoRandrText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension);
    test::PrivateXvfb server("320x240x24", {"-noreset", "-extension", c.extension});
    ASSERT_TRUE(server.started());
    auto opened = X11DisplayList::open(server.name());
    if (!c.listError.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(opened));
      EXPECT_EQ(std::get<std::string>(opened), c.listError);
    }
    ScreenDisplay display{1, "screen", 0, 0, 320, 240, 1, true};
    MainLoop loop;
    StreamProbe probe(loop);
    EXPECT_EQ(probe.make(display, sourceRect(0, 0, 100, 100), server.name()), c.streamError);
  }
}

TEST(X11ScreenCaptureFailures, ALostServerStopsTheStream) {
  SKIP_WITHOUT_X_SERVER();
  test::PrivateXvfb server("320x240x24");
  ASSERT_TRUE(server.started());
  auto opened = X11DisplayList::open(server.name());
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<X11DisplayList>>(opened));
  auto listed = std::get<std::unique_ptr<X11DisplayList>>(opened)->list();
  ASSERT_FALSE(listed.displays.empty());
  MainLoop loop;
  StreamProbe probe(loop);
  ASSERT_FALSE(probe.make(listed.displays[0], sourceRect(0, 0, 64, 64), server.name()));
  ASSERT_FALSE(probe.start());
  ASSERT_TRUE(probe.waitSamples(0, 1));
  server.stop();
  EXPECT_EQ(probe.waitStopped(), ScreenStreamStop::failed);
}

}  // namespace
}  // namespace kiv
