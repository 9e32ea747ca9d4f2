#include "capture/CaptureOutput.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/ScreenCapture.h"
#include "tests/capture/CaptureTestSupport.h"

namespace kiv {
namespace {

using test::picture;

CaptureViewportGeometry::Plan testPlan(std::int64_t width = 64, std::int64_t height = 48,
                                       double quality = 0.88) {
  CaptureViewportGeometry::Plan plan;
  plan.sourceRect = {10, 20, 128, 96};
  plan.region = {0.25, 0.5, 0.5, 0.25};
  plan.canvasWidth = 512;
  plan.canvasHeight = 384;
  plan.pixelWidth = width;
  plan.pixelHeight = height;
  plan.jpegQuality = quality;
  return plan;
}

class CaptureOutputTest : public ::testing::Test {
 protected:
  void make(const CaptureViewportGeometry::Plan& plan = testPlan(),
            std::optional<std::int64_t> bitRate = std::nullopt) {
    output = CaptureOutput::make(
        plan, bitRate, [this](const CapturedFrame& frame) { frames.push_back(frame); },
        [this](const std::string& text) { errors.push_back(text); }, env.make());
  }
  void sample(std::shared_ptr<const PixelBuffer> buffer) {
    output->didOutputSample({ScreenFrameStatus::complete, std::move(buffer)});
  }
  void status(ScreenFrameStatus status) { output->didOutputSample({status, nullptr}); }
  std::uint64_t sequence(std::size_t index) { return *frames.at(index).jpeg()->sequence; }

  MainLoop loop{MainLoop::Mode::virtualTime};
  test::ManualEnvironment env{loop};
  std::shared_ptr<CaptureOutput> output;
  std::vector<CapturedFrame> frames;
  std::vector<std::string> errors;
};

TEST_F(CaptureOutputTest, KeepsOnlyTheNewestBufferAndTheNewestFrame) {
  make();
  auto first = picture(64, 48);
  sample(first);
  // While the first picture encodes, three more arrive, the last of the wrong size.
  auto newest = picture(64, 48);
  env.jpeg.during = [&] {
    sample(picture(64, 48));
    sample(newest);
    sample(picture(66, 48));
  };
  env.settle();

  // Two encodes (the first picture, then only the newest waiting one); the first
  // frame was still waiting for delivery when the second replaced it.
  ASSERT_EQ(env.jpeg.calls.size(), 2u);
  ASSERT_EQ(frames.size(), 1u);
  const KivFrame& frame = *frames[0].jpeg();
  EXPECT_EQ(frame.sequence, 2u);
  EXPECT_EQ(frame.streamID, output->jpegStreamID());
  EXPECT_EQ(frame.width, 64);
  EXPECT_EQ(frame.height, 48);
  EXPECT_EQ(frame.canvasWidth, 512);
  EXPECT_EQ(frame.canvasHeight, 384);
  EXPECT_EQ(frame.region, (KivRect{0.25, 0.5, 0.5, 0.25}));
  EXPECT_FALSE(frame.cursor);

  // Delivered frames go one at a time, each with its own delivery task.
  sample(picture(64, 48));
  env.settle();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(sequence(1), 3u);
  EXPECT_TRUE(errors.empty());
}

TEST_F(CaptureOutputTest, FramesCarryThePlanInForceWhenTheirBufferWasTaken) {
  make();
  sample(picture(64, 48));
  env.capture.runAll();
  // The plan changes while that buffer encodes; a buffer that arrives meanwhile
  // is refused, one of the old plan waiting is dropped by the switch.
  bool replaced = false;
  env.jpeg.during = [&] {
    {
      std::lock_guard lock(output->stateLock);
      output->setChangingPlan(true);
    }
    sample(picture(32, 24));
    auto newPlan = testPlan(32, 24);
    newPlan.region = {0, 0, 1, 1};
    output->replacePlan(newPlan, [&] { replaced = true; });
    env.capture.runAll();
  };
  env.settle();
  EXPECT_TRUE(replaced);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].jpeg()->width, 64);
  EXPECT_EQ(frames[0].jpeg()->region, (KivRect{0.25, 0.5, 0.5, 0.25}));

  sample(picture(64, 48));  // the old size: dropped
  sample(picture(32, 24));
  env.settle();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].jpeg()->width, 32);
  EXPECT_EQ(frames[1].jpeg()->region, (KivRect{0, 0, 1, 1}));
  EXPECT_EQ(env.jpeg.calls.size(), 2u);
}

TEST_F(CaptureOutputTest, SizeLimitAndLowerQualityRetry) {
  struct Case {
    const char* what;
    double planQuality;
    std::optional<std::size_t> atPlanQuality;
    std::optional<std::size_t> atRetryQuality;
    std::vector<double> expectedQualities;
    bool frame;
  };
  const std::size_t limit = CaptureOutput::kMaxJpegBytes;
  const Case cases[] = {
      {"fits at once", 0.88, limit, 1, {0.88}, true},
      {"one byte over: retried at 0.62", 0.88, limit + 1, limit, {0.88, 0.62}, true},
      {"full view quality 0.7 retries at 0.62", 0.7, limit + 1, 10, {0.7, 0.62}, true},
      {"too large at both qualities", 0.88, limit + 1, limit + 1, {0.88, 0.62}, false},
      {"an encoder failure gives up at once", 0.88, std::nullopt, 10, {0.88}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    frames.clear();
    env.jpeg.calls.clear();
    env.jpeg.sizeFor = [&](double quality) {
      return quality == c.planQuality ? c.atPlanQuality : c.atRetryQuality;
    };
    make(testPlan(64, 48, c.planQuality));
    sample(picture(64, 48));
    env.settle();
    std::vector<double> qualities;
    for (const auto& call : env.jpeg.calls) qualities.push_back(call.quality);
    EXPECT_EQ(qualities, c.expectedQualities);
    ASSERT_EQ(frames.size(), c.frame ? 1u : 0u);
    if (c.frame) {
      EXPECT_LE(frames[0].jpeg()->jpeg.size(), limit);
    }
  }
  EXPECT_TRUE(errors.empty());
}

TEST_F(CaptureOutputTest, TheThirdFailedEncodeInARowEndsTheSessionOnce) {
  int failuresLeft = 0;
  env.jpeg.sizeFor = [&](double) -> std::optional<std::size_t> {
    if (failuresLeft > 0) {
      --failuresLeft;
      return std::nullopt;
    }
    return 100;
  };
  make();
  auto encodeOne = [&] {
    sample(picture(64, 48));
    env.settle();
  };
  // Two failures, a success, two failures: the count starts again after the success.
  failuresLeft = 2;
  encodeOne();
  encodeOne();
  encodeOne();
  failuresLeft = 2;
  encodeOne();
  encodeOne();
  ASSERT_EQ(frames.size(), 1u);
  // A failed job still used up its sequence number.
  EXPECT_EQ(sequence(0), 3u);
  EXPECT_TRUE(errors.empty());

  failuresLeft = 1;
  encodeOne();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], CaptureOutput::kEncodeFailedText);
  EXPECT_FALSE(output->isActive());
  // Inactive for good: nothing more is taken or reported.
  encodeOne();
  status(ScreenFrameStatus::stopped);
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(env.capture.timers(), 0u) << "the watchdog is cancelled";
}

TEST_F(CaptureOutputTest, StatusesAndStreamStopsReportOneFailure) {
  struct Case {
    const char* what;
    std::function<void(CaptureOutput&)> failure;
    std::string text;
  };
  const Case cases[] = {
      {"blank",
       [](CaptureOutput& o) {
         o.didOutputSample({ScreenFrameStatus::blank, nullptr});
       },
       CaptureOutput::kPausedText},
      {"suspended",
       [](CaptureOutput& o) {
         o.didOutputSample({ScreenFrameStatus::suspended, nullptr});
       },
       CaptureOutput::kPausedText},
      {"stopped",
       [](CaptureOutput& o) {
         o.didOutputSample({ScreenFrameStatus::stopped, nullptr});
       },
       CaptureOutput::kPausedText},
      {"the stream stopped by itself",
       [](CaptureOutput& o) { o.didStop(ScreenStreamStop::failed); },
       CaptureOutput::kStreamStoppedText},
      {"its display went away",
       [](CaptureOutput& o) { o.didStop(ScreenStreamStop::displayRemoved); },
       std::string(description(ScreenCapture::CaptureError::displayUnavailable))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    errors.clear();
    frames.clear();
    make();
    // Idle and started samples are no failure, and a still screen is not either.
    status(ScreenFrameStatus::idle);
    status(ScreenFrameStatus::started);
    loop.advance(30);
    env.settle();
    EXPECT_TRUE(errors.empty());

    // A frame already encoded but not yet delivered is dropped by the failure.
    sample(picture(64, 48));
    env.capture.runAll();
    env.encode.runAll();
    c.failure(*output);
    output->didStop(ScreenStreamStop::failed);  // a second failure at once
    env.settle();
    EXPECT_EQ(errors, std::vector<std::string>{c.text});
    EXPECT_TRUE(frames.empty());
  }
}

TEST_F(CaptureOutputTest, WatchdogReportsAnEncodeWithoutProgressFor10Seconds) {
  make();
  sample(picture(64, 48));
  env.capture.runAll();  // the encode is scheduled but its queue never runs
  ASSERT_EQ(env.encode.size(), 1u);
  for (int second = 1; second <= 9; ++second) {
    loop.advance(1);
    env.capture.runAll();
  }
  EXPECT_TRUE(errors.empty());
  loop.advance(1);
  env.capture.runAll();
  EXPECT_EQ(errors, std::vector<std::string>{CaptureOutput::kEncodeStalledText});
  // The encode that finally runs delivers nothing.
  env.settle();
  EXPECT_TRUE(frames.empty());
}

TEST_F(CaptureOutputTest, WatchdogTakesTheEncodersProcessorTimeAsProgress) {
  // A busy machine: the picture in flight gets a little processor time every
  // second and is not done after 30 s.
  std::optional<double> work = 0;
  env.encodeWork = [&] { return work; };
  make();
  sample(picture(64, 48));
  env.capture.runAll();  // the encode is scheduled; its queue does not run yet
  ASSERT_EQ(env.encode.size(), 1u);
  for (int second = 1; second <= 30; ++second) {
    *work += 0.01;
    loop.advance(1);
    env.capture.runAll();
  }
  EXPECT_TRUE(errors.empty()) << "a slow encode is no stall";
  // Then its threads get none, as an encoder that waits for something that
  // never comes; at times the measure cannot be read, which is no progress.
  const double last = *work;
  for (int second = 1; second <= 9; ++second) {
    work = second % 3 == 0 ? std::nullopt : std::optional<double>(last);
    loop.advance(1);
    env.capture.runAll();
  }
  EXPECT_TRUE(errors.empty());
  work = last;
  loop.advance(1);
  env.capture.runAll();
  EXPECT_EQ(errors, std::vector<std::string>{CaptureOutput::kEncodeStalledText});
}

TEST_F(CaptureOutputTest, WatchdogReadsProcessorTimeOnlyOnceResultsLag) {
  // The measure walks every thread of the process on the grabbing thread: a
  // stream whose results keep coming never pays for it.
  int reads = 0;
  env.encodeWork = [&]() -> std::optional<double> {
    ++reads;
    return 0;
  };
  make();
  loop.advance(0.5);
  sample(picture(64, 48));
  env.capture.runAll();  // encoding since 0.5 s
  loop.advance(0.5);
  env.capture.runAll();
  EXPECT_EQ(reads, 0) << "the encode began half a second ago";
  loop.advance(1);
  env.capture.runAll();
  EXPECT_EQ(reads, 1);
}

TEST_F(CaptureOutputTest, DeactivationDropsWorkAndLateDeliveries) {
  make();
  sample(picture(64, 48));
  env.capture.runAll();
  env.encode.runAll();  // the frame waits for its delivery task
  {
    std::lock_guard lock(output->stateLock);
    output->deactivate();
  }
  sample(picture(64, 48));
  env.settle();
  EXPECT_TRUE(frames.empty());
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(env.jpeg.calls.size(), 1u);
}

TEST_F(CaptureOutputTest, HevcModeWithoutAnEncoderFallsBackToJpeg) {
  make(testPlan(), 16'000'000);
  sample(picture(64, 48));
  env.settle();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].jpeg());
  EXPECT_EQ(sequence(0), 1u);
  {
    std::lock_guard lock(output->stateLock);
    EXPECT_FALSE(output->requestKeyFrame(Uuid::random()));
  }
  sample(picture(64, 48));
  env.settle();
  EXPECT_EQ(frames.size(), 2u);
}

TEST_F(CaptureOutputTest, AnOwnerThatDropsTheOutputInsideOnFrameIsSafe) {
  output = CaptureOutput::make(
      testPlan(), std::nullopt,
      [this](const CapturedFrame& frame) {
        frames.push_back(frame);
        output.reset();
      },
      [this](const std::string& text) { errors.push_back(text); }, env.make());
  sample(picture(64, 48));
  env.settle();
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_FALSE(output);
  loop.advance(5);
  env.settle();
}

}  // namespace
}  // namespace kiv
