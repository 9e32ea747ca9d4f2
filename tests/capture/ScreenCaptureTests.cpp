/*
 * Takes ScreenCapture through starts, viewport updates and stops against a simulated screen whose
 * answers the tests give by hand. A start asks for the display list, then makes a stream and
 * starts it: completeShareable() answers the list, and complete() answers one pending request of a
 * stream, be it a start, an update or a stop. Callbacks travel as tasks on a virtual-time loop, so
 * a test chooses which event overtakes which by when it answers and when it runs the loop. Frames
 * and errors collect in the fixture.
 */
#include "capture/ScreenCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/screen/SimulatedScreen.h"
#include "protocol/KivProtocolError.h"
#include "tests/capture/CaptureTestSupport.h"

namespace kiv {
namespace {

using Plan = CaptureViewportGeometry::Plan;

const KivViewportRequest kWhole{{0, 0, 1, 1}, 1920, 1920};
// The middle half of each axis. On display 7 that is 0.5 × 1920 = 960 pixels wide, on display 9 it
// is 640 × 512, which is how the tests below tell the plans apart.
const KivViewportRequest kZoomed{{0.25, 0.25, 0.5, 0.5}, 1920, 1920};

// Filled in by the completion of a start. It is shared with that completion, so one that runs late
// still writes to live memory. Done without an error also covers a start that was overtaken.
struct StartOutcome {
  bool done = false;
  std::exception_ptr error;
  // The text of an exception_ptr can only be reached by rethrowing it. No error gives an empty
  // string; an exception not derived from std::exception would pass on to the caller.
  std::string errorText() const {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }
};

// Three endings are told apart: applied, refused with an error, and neither, which means that no
// stream ran or that a stop or restart came first.
struct UpdateOutcome {
  bool done = false;
  bool applied = false;
  std::exception_ptr error;
};

class ScreenCaptureTest : public ::testing::Test {
 protected:
  ScreenCaptureTest() {
    // The displays lie side by side: 9 begins at x = 1920, where 7 ends. Their sizes differ, so a
    // plan's width shows which display it was made for.
    screen.displays = {{7, "DP-1", 0, 0, 1920, 1080, 1, true},
                       {9, "HDMI-1", 1920, 0, 1280, 1024, 1, false}};
    // Requests to the screen stay pending until a test completes them.
    screen.manual = true;
    ScreenCapture::Platform platform;
    platform.screen = screen.port();
    platform.outputEnvironment = [this] { return env.make(); };
    platform.post = [this](std::function<void()> task) { loop.post(std::move(task)); };
    capture = ScreenCapture::make(std::move(platform));
  }

  // Runs the loop but answers nothing from the screen, so on return the start is usually still
  // waiting: for the display list, or first for the stop of a stream it replaces. A viewport that
  // is not allowed throws from here and never reaches the completion.
  std::shared_ptr<StartOutcome> start(std::uint32_t display = 7,
                                      const KivViewportRequest& viewport = kWhole,
                                      bool showsCursor = true) {
    auto outcome = std::make_shared<StartOutcome>();
    capture->start(
        display, viewport, showsCursor, std::nullopt,
        [this](const CapturedFrame& frame) { frames.push_back(frame); },
        [this](const std::string& text) { errors.push_back(text); },
        [outcome](std::exception_ptr error) {
          EXPECT_FALSE(outcome->done) << "completion ran twice";
          outcome->done = true;
          outcome->error = error;
        });
    loop.runUntilIdle();
    return outcome;
  }
  // An update that needs a new plan returns with the outcome not done; the test then completes the
  // stream's request. One that needs no change is already done on return.
  std::shared_ptr<UpdateOutcome> update(const KivViewportRequest& viewport) {
    auto outcome = std::make_shared<UpdateOutcome>();
    capture->updateViewport(viewport, [outcome](bool applied, std::exception_ptr error) {
      EXPECT_FALSE(outcome->done) << "completion ran twice";
      *outcome = {true, applied, error};
    });
    loop.runUntilIdle();
    return outcome;
  }
  // Answers the display list and the new stream's start.
  SimulatedScreen::Stream& runToStream() {
    screen.completeShareable();
    auto& stream = *screen.streams.back();
    screen.complete(stream);
    loop.runUntilIdle();
    return stream;
  }
  void settle() { env.settle(); }

  // The order matters: env and screen work through the loop, and capture through all three, so
  // capture is declared after them and destroyed before them.
  MainLoop loop{MainLoop::Mode::virtualTime};
  test::ManualEnvironment env{loop};
  SimulatedScreen screen{[this](std::function<void()> task) { loop.post(std::move(task)); }};
  std::shared_ptr<ScreenCapture> capture;
  std::vector<CapturedFrame> frames;
  std::vector<std::string> errors;
};

TEST_F(ScreenCaptureTest, ViewportPixelSizesAreChecked) {
  struct Case {
    std::int64_t width, height;
    bool valid;
  };
  // Each side is tried just outside its range, at 0 and 4097, and both together on the limits, 1
  // and 4096.
  for (auto c : {Case{0, 100, false}, Case{4097, 100, false}, Case{100, 0, false},
                 Case{100, 4097, false}, Case{1, 1, true}, Case{4096, 4096, true}}) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    const KivViewportRequest viewport{{0, 0, 1, 1}, c.width, c.height};
    if (!c.valid) {
      // Taken before the calls to show that a refused viewport is thrown out before the session
      // changes anything.
      const Uuid before = capture->generation();
      EXPECT_THROW(start(7, viewport), KivProtocolException);
      EXPECT_THROW(update(viewport), KivProtocolException);
      EXPECT_EQ(capture->generation(), before) << "nothing changes";
      continue;
    }
    auto outcome = start(7, viewport);
    // From the second valid size on, the stream of the previous round still runs and has to stop
    // before the new start goes on.
    if (!screen.streams.empty()) screen.complete(*screen.streams.back());  // the old stream stops
    loop.runUntilIdle();
    runToStream();
    EXPECT_TRUE(outcome->done && !outcome->error);
    // The viewport is the one just started with, so the update is done without an answer from the
    // stream.
    EXPECT_TRUE(update(viewport)->applied);
  }
  // The pixel size is fine here, but the region is not: 0.5 + 0.6 = 1.1 runs past the right edge.
  EXPECT_THROW(start(7, {{0.5, 0.5, 0.6, 0.2}, 100, 100}), KivProtocolException);
}

TEST_F(ScreenCaptureTest, StartsAStreamOfThePlannedRegionAndDeliversItsFrames) {
  auto outcome = start(9, kZoomed, false);
  auto& stream = runToStream();
  ASSERT_TRUE(outcome->done);
  EXPECT_FALSE(outcome->error);
  EXPECT_TRUE(stream.running);
  EXPECT_EQ(stream.display.id, 9u);
  const auto& config = stream.configuration;
  // Measured from the display's own corner, not the desktop's: 0.25 × 1280 = 320 and 0.25 × 1024 =
  // 256, although display 9 begins at x = 1920.
  EXPECT_EQ(config.sourceX, 320);
  EXPECT_EQ(config.sourceY, 256);
  EXPECT_EQ(config.sourceWidth, 640);
  EXPECT_EQ(config.sourceHeight, 512);
  // The request allows up to 1920 pixels, yet the picture keeps the 640 × 512 of its region: it is
  // not enlarged.
  EXPECT_EQ(config.width, 640);
  EXPECT_EQ(config.height, 512);
  EXPECT_DOUBLE_EQ(config.minimumFrameInterval, 1.0 / 24);
  EXPECT_EQ(config.queueDepth, 3);
  EXPECT_FALSE(config.showsCursor);
  ASSERT_TRUE(capture->appliedPlan());
  EXPECT_EQ(capture->appliedPlan()->pixelWidth, 640);

  stream.deliver();
  settle();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].jpeg()->region, (KivRect{0.25, 0.25, 0.5, 0.5}));
  EXPECT_EQ(env.jpeg.calls.at(0).quality, 0.88);
}

TEST_F(ScreenCaptureTest, StartFailuresLeaveNoStream) {
  struct Case {
    const char* what;
    std::function<void(SimulatedScreen&)> arrange;
    std::uint32_t display;
    std::string text;
  };
  const std::string unavailable(description(ScreenCapture::CaptureError::displayUnavailable));
  const Case cases[] = {
      {"display gone", [](SimulatedScreen&) {}, 8, unavailable},
      {"display list fails", [](SimulatedScreen& s) { s.listError = "no server"; }, 7, "no server"},
      {"stream cannot be made", [](SimulatedScreen& s) { s.makeStreamError = "no MIT-SHM"; }, 7,
       "no MIT-SHM"},
  };
  // All cases use one session, so each failure must also leave it able to start again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An error set by the previous case would otherwise still be in force and hide this one.
    screen.listError.reset();
    screen.makeStreamError.reset();
    c.arrange(screen);
    auto outcome = start(c.display);
    screen.completeShareable();
    loop.runUntilIdle();
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(outcome->errorText(), c.text);
    EXPECT_FALSE(capture->hasStream());
    EXPECT_FALSE(capture->output());
  }
  // The stream refuses to start.
  screen.listError.reset();
  screen.makeStreamError.reset();
  auto outcome = start(7);
  screen.completeShareable();
  // Unlike the cases above, a stream exists when this failure comes, so the session has to let go
  // of it as well.
  screen.complete(*screen.streams.back(), "refused");
  loop.runUntilIdle();
  EXPECT_EQ(outcome->errorText(), "refused");
  EXPECT_FALSE(capture->hasStream());
  EXPECT_FALSE(capture->output());
}

TEST_F(ScreenCaptureTest, LaterStartsAndStopsOvertakeEarlierStarts) {
  // A second start while the first waits for the display list.
  auto first = start();
  // Two list requests are now out, and each completeShareable() answers one, the oldest first.
  auto second = start(9);
  screen.completeShareable();  // the first's list: overtaken
  loop.runUntilIdle();
  EXPECT_TRUE(first->done);
  EXPECT_FALSE(first->error);
  EXPECT_TRUE(screen.streams.empty());
  auto& stream = runToStream();
  EXPECT_TRUE(second->done && !second->error);
  EXPECT_EQ(stream.display.id, 9u);

  // A start overtaken while its stream starts: that stream is stopped again,
  // and only the newest output delivers.
  auto third = start();
  screen.complete(stream);  // the old stream's stop
  loop.runUntilIdle();
  screen.completeShareable();
  auto& thirdStream = *screen.streams.back();
  // The third stream's own start is still unanswered. This start queues a stop behind it, and once
  // the late success comes in, the third start adds a stop of its own: three answers in all for
  // that stream.
  auto fourth = start(9);
  screen.complete(thirdStream);  // its start succeeds, but late
  loop.runUntilIdle();
  EXPECT_FALSE(third->done) << "waits for the overtaken stream to stop";
  screen.complete(thirdStream);  // the fourth start's stop of it
  screen.complete(thirdStream);  // the third start's own stop
  loop.runUntilIdle();
  EXPECT_TRUE(third->done);
  EXPECT_FALSE(third->error);
  EXPECT_FALSE(thirdStream.running);
  auto& fourthStream = runToStream();
  EXPECT_TRUE(fourth->done && !fourth->error);
  // The overtaken stream delivers first, so a frame let through by mistake would make two.
  thirdStream.deliver();
  fourthStream.deliver();
  settle();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].jpeg()->streamID, capture->output()->jpegStreamID());

  // A stop while a start waits for the display list: no stream, no error.
  auto fifth = start();
  screen.complete(fourthStream);
  loop.runUntilIdle();
  capture->stop();
  screen.completeShareable();
  loop.runUntilIdle();
  EXPECT_TRUE(fifth->done);
  EXPECT_FALSE(fifth->error);
  EXPECT_FALSE(capture->hasStream());
  // The second, third and fourth starts made one stream each; the first and fifth were overtaken
  // before theirs.
  EXPECT_EQ(screen.streams.size(), 3u) << "no stream was made";
}

TEST_F(ScreenCaptureTest, ViewportUpdatesInPlace) {
  // Nothing runs: not applied.
  auto idle = update(kZoomed);
  EXPECT_TRUE(idle->done && !idle->applied && !idle->error);

  start();
  auto& stream = runToStream();
  const Plan whole = *capture->appliedPlan();

  // The same plan: applied without touching the stream, the viewport kept.
  const KivViewportRequest sameSnap{{0, 0, 1, 1}, 1920, 1000};
  auto same = update(sameSnap);
  EXPECT_TRUE(same->done && same->applied);
  EXPECT_TRUE(stream.pending.empty());
  EXPECT_EQ(capture->viewport(), sameSnap);

  // A new plan: buffers are refused while the stream reconfigures.
  auto changed = update(kZoomed);
  // The outcome waits for the stream's answer, which is given only at the complete() below.
  EXPECT_FALSE(changed->done);
  // This frame is dropped for good, not kept for later: after the next delivery there is still
  // just one.
  stream.deliver();
  settle();
  EXPECT_TRUE(frames.empty());
  screen.complete(stream);
  settle();
  ASSERT_TRUE(changed->done);
  EXPECT_TRUE(changed->applied);
  EXPECT_EQ(stream.updates.size(), 1u);
  EXPECT_EQ(stream.configuration.width, 960);
  EXPECT_EQ(capture->appliedPlan()->pixelWidth, 960);
  EXPECT_EQ(capture->viewport(), kZoomed);
  EXPECT_EQ(stream.refreshCalls, 1) << "a picture of the new plan is asked for";
  stream.deliver();
  settle();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].jpeg()->width, 960);

  // Refused by the stream: the error, the old plan kept, buffers accepted again.
  auto refused = update(kWhole);
  screen.complete(stream, "bad rectangle");
  loop.runUntilIdle();
  // The error is what sets a refusal apart from an update that was overtaken.
  EXPECT_TRUE(refused->done && !refused->applied && refused->error);
  EXPECT_EQ(capture->appliedPlan()->pixelWidth, 960);
  EXPECT_NE(*capture->appliedPlan(), whole);
  stream.deliver();
  settle();
  // The second frame shows that a failed update also ends the refusing of buffers.
  EXPECT_EQ(frames.size(), 2u);
}

TEST_F(ScreenCaptureTest, UpdatesOvertakenByStopOrRestartReportNotApplied) {
  start();
  auto& stream = runToStream();
  auto stopped = update(kZoomed);
  capture->stop();
  // The update was asked for before the stop, so it is answered first and succeeds on a session
  // that no longer wants it.
  screen.complete(stream);  // the update
  loop.runUntilIdle();
  EXPECT_TRUE(stopped->done && !stopped->applied && !stopped->error);
  EXPECT_FALSE(capture->appliedPlan());

  start();
  screen.complete(stream);  // the stop
  auto& second = runToStream();
  auto restarted = update(kZoomed);
  screen.complete(second);  // the update succeeds
  // The output's plan switch is queued; a restart comes first.
  start(9);
  settle();
  EXPECT_TRUE(restarted->done && !restarted->applied && !restarted->error);
  screen.complete(second);  // the restart's stop of it
  auto& third = runToStream();
  EXPECT_EQ(third.display.id, 9u);
  // The whole of display 9 is 1280 wide. The overtaken update would have left 960, so its late
  // success must not replace the new plan.
  EXPECT_EQ(capture->appliedPlan()->pixelWidth, 1280) << "the new start's plan";
}

TEST_F(ScreenCaptureTest, OutputFailuresReachOnErrorOnce) {
  start();
  auto& stream = runToStream();
  // The stream reports its end twice, once by stopping and once by a frame status; only the first
  // may reach the owner.
  stream.stopByItself(ScreenStreamStop::displayRemoved);
  stream.deliverStatus(ScreenFrameStatus::stopped);
  settle();
  EXPECT_EQ(errors, std::vector<std::string>{
                        std::string(description(ScreenCapture::CaptureError::displayUnavailable))});
  // The session keeps its fields until its owner stops it.
  EXPECT_TRUE(capture->hasStream());
  capture->stop();
  loop.runUntilIdle();
  // A stream that ended by itself is still stopped once, and only when the owner asks.
  EXPECT_EQ(stream.stopCalls, 1);
}

TEST_F(ScreenCaptureTest, FreedMemoryGoesBackOnceTheEndedStreamStopped) {
  // The stream's pictures are freed when it stops, after the output was
  // retired: memory goes back then, once per ended output, for a stop and for
  // a start that replaces a running stream.
  int releases = 0;
  env.releaseFreedMemory = [&] { ++releases; };
  struct Case {
    const char* what;
    std::function<void()> end;
  };
  const Case cases[] = {
      {"stop", [&] { capture->stop(); }},
      {"a new start", [&] { start(9); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    releases = 0;
    start();
    auto& stream = runToStream();
    stream.deliver();
    settle();
    c.end();
    loop.runUntilIdle();
    // Settling here gives a release that comes too early the chance to show before the count is
    // checked.
    settle();
    EXPECT_EQ(releases, 0) << "the stream has not stopped yet";
    screen.complete(stream);  // its stop
    loop.runUntilIdle();
    settle();
    EXPECT_EQ(releases, 1);
    // The second case leaves its start(9) waiting for a display list; this ends it.
    capture->stop();
    loop.runUntilIdle();
    settle();
  }
}

TEST_F(ScreenCaptureTest, AnOwnerThatDropsTheSessionInItsCompletionIsSafe) {
  auto outcome = std::make_shared<StartOutcome>();
  // Called directly, not through the helper, because this completion has to drop the session.
  capture->start(
      7, kWhole, true, std::nullopt, [](const CapturedFrame&) {}, [](const std::string&) {},
      [this, outcome](std::exception_ptr error) {
        outcome->done = true;
        outcome->error = error;
        // This lets go of the fixture's reference from inside the session's own callback, so
        // whatever the session does after the call cannot count on its owner keeping it alive.
        capture.reset();
      });
  loop.runUntilIdle();
  runToStream();
  EXPECT_TRUE(outcome->done);
  EXPECT_FALSE(capture);
  // Dropping a session with a pending start still completes it once.
  ScreenCapture::Platform platform;
  platform.screen = screen.port();
  platform.outputEnvironment = [this] { return env.make(); };
  platform.post = [this](std::function<void()> task) { loop.post(std::move(task)); };
  capture = ScreenCapture::make(std::move(platform));
  auto pending = start();
  // The display list is still being asked for, so the answer below comes after the owner has let
  // go. The start then ends like an overtaken one: done, without an error.
  capture.reset();
  screen.completeShareable();
  loop.runUntilIdle();
  EXPECT_TRUE(pending->done);
  EXPECT_FALSE(pending->error);
}

}  // namespace
}  // namespace kiv
