// The capture output in HEVC mode, with the real encoder on synthetic
// pictures (and a scripted compressor where a failure must be made to order).
// Queues are driven by hand and time is the loop's virtual clock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/CaptureOutput.h"
#include "capture/VideoEncoder.h"
#include "protocol/KivValueRules.h"
#include "tests/capture/CaptureTestSupport.h"
#include "tests/capture/HevcDecodeSupport.h"

// libx265 is not built for the sanitizers: its worker threads hand rows to
// each other through synchronisation ThreadSanitizer cannot see, and it keeps
// a few small blocks past x265_encoder_close (its filter rows and the strings
// of parsed parameters). Reports inside it are not ours. (Read only by
// sanitizer builds.)
extern "C" const char* __tsan_default_suppressions() {
  return "race:libx265.so\n";
}
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n";
}

namespace kiv {
namespace {

constexpr std::int64_t kBitRate = 16'000'000;

CaptureViewportGeometry::Plan videoPlan(std::int64_t width = 96, std::int64_t height = 64) {
  CaptureViewportGeometry::Plan plan;
  plan.sourceRect = {0, 0, 192, 128};
  plan.region = {0.25, 0.5, 0.5, 0.25};
  plan.canvasWidth = 768;
  plan.canvasHeight = 512;
  plan.pixelWidth = width;
  plan.pixelHeight = height;
  plan.jpegQuality = 0.88;
  return plan;
}

class CaptureOutputHevcTest : public ::testing::Test {
 protected:
  // `makeCompress` absent: libx265.
  void make(const CaptureViewportGeometry::Plan& plan = videoPlan(),
            VideoEncoder::MakeCompress makeCompress = VideoEncoder::x265()) {
    auto environment = env.make();
    environment.makeVideoEncoder = [this, makeCompress](std::int64_t w, std::int64_t h,
                                                        std::int64_t bitRate) {
      ++encodersMade;
      return VideoEncoder::make(w, h, bitRate, 24, makeCompress);
    };
    output = CaptureOutput::make(
        plan, kBitRate, [this](const CapturedFrame& frame) { frames.push_back(frame); },
        [this](const std::string& text) { errors.push_back(text); }, std::move(environment));
  }
  void sample(std::shared_ptr<const PixelBuffer> buffer, double grabSeconds = 0) {
    output->didOutputSample({ScreenFrameStatus::complete, std::move(buffer), grabSeconds});
  }
  void grantCredit() {
    {
      std::lock_guard lock(output->stateLock);
      output->setVideoCredit(true);
    }
    output->scheduleEncoding();
  }
  bool requestKeyFrame(const Uuid& streamID) {
    bool accepted;
    {
      std::lock_guard lock(output->stateLock);
      accepted = output->requestKeyFrame(streamID);
    }
    if (accepted) output->scheduleEncoding();
    return accepted;
  }
  const KivVideoFrame& video(std::size_t index) {
    const KivVideoFrame* frame = frames.at(index).video();
    EXPECT_TRUE(frame) << "frame " << index << " is not a video frame";
    return *frame;
  }
  std::vector<bool> keyFlags() {
    std::vector<bool> flags;
    for (const auto& frame : frames) flags.push_back(frame.video() && frame.video()->isKeyFrame);
    return flags;
  }
  std::vector<KivVideoFrame> videoFrames() {
    std::vector<KivVideoFrame> out;
    for (const auto& frame : frames) out.push_back(*frame.video());
    return out;
  }

  MainLoop loop{MainLoop::Mode::virtualTime};
  test::ManualEnvironment env{loop};
  std::shared_ptr<CaptureOutput> output;
  std::vector<CapturedFrame> frames;
  std::vector<std::string> errors;
  int encodersMade = 0;
};

TEST_F(CaptureOutputHevcTest, OneFramePerCreditKeyFrameFirstAndThePlanInEveryFrame) {
  make();
  auto first = test::patternPicture(96, 64, 0);
  sample(first);
  env.settle();
  ASSERT_EQ(frames.size(), 1u);
  const KivVideoFrame key = video(0);
  EXPECT_TRUE(key.isKeyFrame);
  EXPECT_EQ(key.parameterSets.size(), 3u);
  EXPECT_EQ(key.sequence, 1u);
  EXPECT_EQ(key.codec, KivVideoCodec::hevc);
  EXPECT_EQ(key.width, 96);
  EXPECT_EQ(key.height, 64);
  EXPECT_EQ(key.canvasWidth, 768);
  EXPECT_EQ(key.canvasHeight, 512);
  EXPECT_EQ(key.region, (KivRect{0.25, 0.5, 0.5, 0.25}));
  EXPECT_GE(frames[0].encodeDuration, 0);

  // No credit: a new picture waits; only the newest waiting one is encoded.
  sample(test::patternPicture(96, 64, 1));
  sample(test::patternPicture(96, 64, 2));
  env.settle();
  EXPECT_EQ(frames.size(), 1u);
  grantCredit();
  env.settle();
  ASSERT_EQ(frames.size(), 2u);
  grantCredit();  // a credit with nothing new to encode gives nothing
  env.settle();
  ASSERT_EQ(frames.size(), 2u);
  for (int phase = 3; phase < 6; ++phase) {
    sample(test::patternPicture(96, 64, phase));
    env.settle();
    grantCredit();
  }
  env.settle();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(keyFlags(), (std::vector<bool>{true, false, false, false, false}));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(video(i).streamID, key.streamID);
    EXPECT_EQ(video(i).sequence, i + 1);
    EXPECT_TRUE(isValidLengthPrefixedUnits(video(i).data.span()));
    EXPECT_NO_THROW(validate(video(i)));
  }
  EXPECT_EQ(encodersMade, 1);
  EXPECT_TRUE(errors.empty());

  // What was encoded decodes to the pictures: the first and the newest of each credit.
  auto decoded = test::decodeWithFfmpeg(videoFrames(), 96, 64);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 5u);
  EXPECT_LT(test::meanDifference(*first, (*decoded)[0].data()), 10.0);
  EXPECT_LT(test::meanDifference(*test::patternPicture(96, 64, 2), (*decoded)[1].data()), 10.0);
  EXPECT_LT(test::meanDifference(*test::patternPicture(96, 64, 5), (*decoded)[4].data()), 10.0);
}

TEST_F(CaptureOutputHevcTest, StillPictureIsRefreshedTwiceThenNothing) {
  make();
  auto picture = test::patternPicture(96, 64);
  sample(picture);
  env.settle();
  ASSERT_EQ(frames.size(), 1u);
  grantCredit();
  env.settle();
  // 0.3 s after the frame the same picture is encoded again, then once more.
  loop.advance(0.29);
  env.settle();
  EXPECT_EQ(frames.size(), 1u);
  loop.advance(0.011);  // a little past 0.3 s: the clocks are far from zero, so sums round
  env.settle();
  ASSERT_EQ(frames.size(), 2u);
  // Without a credit the refresh waits for it.
  loop.advance(0.5);
  env.settle();
  EXPECT_EQ(frames.size(), 2u);
  grantCredit();
  env.settle();
  ASSERT_EQ(frames.size(), 3u);
  grantCredit();
  loop.advance(2);
  env.settle();
  EXPECT_EQ(frames.size(), 3u) << "two refreshes only";
  EXPECT_EQ(keyFlags(), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(video(2).sequence, 3u);

  // A new picture starts the count again.
  sample(test::patternPicture(96, 64, 1));
  env.settle();
  grantCredit();
  loop.advance(0.3);
  env.settle();
  EXPECT_EQ(frames.size(), 5u);
  EXPECT_TRUE(errors.empty());
}

TEST_F(CaptureOutputHevcTest, KeyFrameRequestsAreSpacedAndMatchedByStream) {
  make();
  sample(test::patternPicture(96, 64));
  env.settle();
  ASSERT_EQ(frames.size(), 1u);
  const Uuid stream = video(0).streamID;

  EXPECT_FALSE(requestKeyFrame(Uuid::random())) << "another stream";
  loop.advance(2);  // past the still refreshes
  env.settle();
  grantCredit();
  env.settle();
  frames.clear();
  grantCredit();  // nothing waits: the credit is kept

  EXPECT_TRUE(requestKeyFrame(stream));
  env.settle();
  // From the last picture, as soon as a credit allows.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(video(0).isKeyFrame);
  EXPECT_EQ(video(0).parameterSets.size(), 3u);
  EXPECT_EQ(video(0).streamID, stream);

  loop.advance(0.3);
  EXPECT_FALSE(requestKeyFrame(stream)) << "0.3 s after an accepted request";
  loop.advance(0.2);
  EXPECT_TRUE(requestKeyFrame(stream)) << "0.5 s after";
  env.settle();
  EXPECT_EQ(frames.size(), 1u) << "waits for a credit";
  sample(test::patternPicture(96, 64, 3));
  grantCredit();
  env.settle();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(video(1).isKeyFrame) << "from the new picture";
  grantCredit();
  sample(test::patternPicture(96, 64, 4));
  env.settle();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_FALSE(video(2).isKeyFrame);

  {
    std::lock_guard lock(output->stateLock);
    output->deactivate();
  }
  loop.advance(1);
  EXPECT_FALSE(requestKeyFrame(stream)) << "an inactive output";
  EXPECT_TRUE(errors.empty());
}

TEST_F(CaptureOutputHevcTest, PlanChangesKeepOrReplaceTheEncoder) {
  make();
  sample(test::patternPicture(96, 64));
  env.settle();
  grantCredit();
  const Uuid first = video(0).streamID;

  auto samePlan = videoPlan();
  samePlan.region = {0, 0, 1, 1};
  output->replacePlan(samePlan, [] {});
  env.settle();
  loop.advance(1);
  env.settle();
  EXPECT_EQ(frames.size(), 1u) << "the old plan's picture is not refreshed";
  sample(test::patternPicture(96, 64, 1));
  env.settle();
  ASSERT_EQ(frames.size(), 2u) << "the next picture is a key frame";
  EXPECT_TRUE(video(1).isKeyFrame);
  EXPECT_EQ(video(1).streamID, first);
  EXPECT_EQ(video(1).sequence, 2u);
  EXPECT_EQ(video(1).region, (KivRect{0, 0, 1, 1}));

  grantCredit();
  output->replacePlan(videoPlan(64, 48), [] {});
  env.settle();
  sample(test::patternPicture(64, 48));
  env.settle();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(video(2).isKeyFrame);
  EXPECT_NE(video(2).streamID, first);
  EXPECT_EQ(video(2).sequence, 1u);
  EXPECT_EQ(video(2).width, 64);
  EXPECT_EQ(encodersMade, 2);
}

// A compressor that answers from a script: each call takes the next result.
VideoEncoder::MakeCompress scripted(std::vector<X265Encoder::Result>& script, int& calls) {
  return [&script, &calls](const X265Encoder::Settings&) -> VideoEncoder::Compress {
    return [&script, &calls](const PixelBuffer&, bool force, std::int64_t) {
      ++calls;
      X265Encoder::Result result;
      if (!script.empty()) {
        result = script.front();
        script.erase(script.begin());
      } else {
        result.kind = X265Encoder::Result::Kind::picture;
        result.unit.data = Bytes{0, 0, 0, 2, 2, 1};
      }
      if (result.kind == X265Encoder::Result::Kind::picture && force) {
        result.unit.isKeyFrame = true;
        result.unit.parameterSets = {Bytes{64, 1}, Bytes{66, 1}, Bytes{68, 1}};
      }
      return result;
    };
  };
}

X265Encoder::Result outcome(X265Encoder::Result::Kind kind, std::size_t dataBytes = 0) {
  X265Encoder::Result result;
  result.kind = kind;
  if (dataBytes) {
    std::vector<std::uint8_t> data(dataBytes, 7);
    const auto length = static_cast<std::uint32_t>(dataBytes - 4);
    for (int i = 0; i < 4; ++i) data[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    result.unit.data = Bytes(std::move(data));
  }
  return result;
}

// The stream grabs only while a frame can go out: a free credit and no picture
// waiting. The output wakes it when a credit comes back (granted, or returned by
// a job without a frame), never while deactivated.
TEST_F(CaptureOutputHevcTest, TheStreamMayTakeAPictureOnlyWithAFreeCreditAndIsWokenForIt) {
  using Kind = X265Encoder::Result::Kind;
  std::vector<X265Encoder::Result> script = {outcome(Kind::picture, 100), outcome(Kind::nothing)};
  int calls = 0;
  make(videoPlan(), scripted(script, calls));
  int wakes = 0;
  output->setStreamWake([&wakes] { ++wakes; });
  EXPECT_TRUE(output->canTake()) << "the first credit is free";
  sample(test::patternPicture(96, 64, 0));
  EXPECT_FALSE(output->canTake()) << "a picture waits for the encoder";
  env.settle();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_FALSE(output->canTake()) << "the credit is spent";
  EXPECT_EQ(wakes, 0);

  grantCredit();
  EXPECT_EQ(wakes, 1) << "a credit with no picture waiting";
  EXPECT_TRUE(output->canTake());
  // A job without a frame hands the credit back, and the stream is woken.
  sample(test::patternPicture(96, 64, 1));
  env.settle();
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_EQ(wakes, 2);
  EXPECT_TRUE(output->canTake());
  // A credit granted while a picture waits goes to that picture: no wake.
  sample(test::patternPicture(96, 64, 2));
  env.settle();
  ASSERT_EQ(frames.size(), 2u);
  {
    std::lock_guard lock(output->stateLock);
    output->setVideoCredit(false);
  }
  env.settle();
  const int before = wakes;
  sample(test::patternPicture(96, 64, 3));
  grantCredit();
  EXPECT_EQ(wakes, before);
  env.settle();
  ASSERT_EQ(frames.size(), 3u);

  {
    std::lock_guard lock(output->stateLock);
    output->setChangingPlan(true);
  }
  EXPECT_FALSE(output->canTake()) << "while the plan changes";
  {
    std::lock_guard lock(output->stateLock);
    output->setChangingPlan(false);
    output->deactivate();
  }
  EXPECT_FALSE(output->canTake());
  output->wakeStream();
  grantCredit();
  EXPECT_EQ(wakes, before) << "an inactive output wakes nothing";
}

// While a frame is encoded the stream may grab the next picture from the
// expected end of the encode less the expected grab, so the picture is ready
// when the credit comes back: the encoder never waits for a grab, and the
// picture is not grabbed much earlier than needed. Still one frame in flight.
TEST_F(CaptureOutputHevcTest, TheNextPictureIsGrabbedNearTheEndOfTheFrameInFlight) {
  std::vector<X265Encoder::Result> script;
  int calls = 0;
  make(videoPlan(), scripted(script, calls));
  int wakes = 0;
  output->setStreamWake([&wakes] { ++wakes; });
  // Submits the waiting picture and lets the encode take `seconds`; its result
  // is handled once the test runs the encode queue again.
  const auto encodeFor = [&](double seconds) {
    env.capture.runAll();
    env.encode.runOne();  // the job: the compressor ran, its result is queued
    loop.advance(seconds);
    env.capture.runAll();
  };
  const auto finish = [&] {
    env.encode.runAll();
    loop.runUntilIdle();
    grantCredit();  // the phone acknowledges at once
  };

  // The first frame: nothing measured yet, the next grab may start at once.
  sample(test::patternPicture(96, 64, 0), 0.012);
  encodeFor(0.060);
  EXPECT_TRUE(output->canTake()) << "grab ahead while the first frame is encoded";
  EXPECT_EQ(wakes, 1);
  sample(test::patternPicture(96, 64, 1), 0.012);
  EXPECT_FALSE(output->canTake()) << "one picture waits";
  finish();
  ASSERT_EQ(frames.size(), 1u);
  env.encode.runOne();
  EXPECT_EQ(calls, 2) << "the waiting picture went to the encoder with the credit";

  // Encodes measured at 60 ms and grabs at about 12 ms: the stream may grab
  // about 48 ms into the next encode, not before.
  loop.advance(0.040);
  env.capture.runAll();
  EXPECT_FALSE(output->canTake()) << "too early: the picture would wait for the encoder";
  EXPECT_EQ(wakes, 1);
  loop.advance(0.010);
  env.capture.runAll();
  EXPECT_TRUE(output->canTake());
  EXPECT_EQ(wakes, 2);
  loop.advance(0.010);
  finish();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(output->canTake()) << "the credit is back and nothing waits";

  // The window closes once the frame is done: without a credit nothing more
  // is grabbed, and a grab-ahead due for a frame already done does nothing.
  sample(test::patternPicture(96, 64, 2), 0.012);
  env.capture.runAll();
  env.encode.runAll();  // the job and its result at once
  loop.runUntilIdle();
  ASSERT_EQ(frames.size(), 3u);
  loop.advance(0.1);
  env.capture.runAll();
  EXPECT_FALSE(output->canTake()) << "no credit and no frame in flight";
  EXPECT_EQ(calls, 3);
}

// A viewport change while a frame of the old plan is coded: the stream may
// grab the new plan's first picture at once, so it waits ready when the
// encoder is free, rather than being grabbed only after that frame (whose
// result, at a new size, is dropped). One picture in flight throughout.
TEST_F(CaptureOutputHevcTest, APlanChangeLetsTheNewPictureBeGrabbedWhileTheOldFrameIsCoded) {
  struct Case {
    const char* what;
    std::int64_t width, height;
    bool oldFrameDelivered;
  };
  for (const Case& c : {Case{"a new size", 64, 48, false}, Case{"the same size", 96, 64, true}}) {
    SCOPED_TRACE(c.what);
    frames.clear();
    encodersMade = 0;
    std::vector<X265Encoder::Result> script;
    int calls = 0;
    make(videoPlan(), scripted(script, calls));
    sample(test::patternPicture(96, 64, 0));
    env.settle();
    ASSERT_EQ(frames.size(), 1u);
    grantCredit();
    // The next picture goes to the encoder; its result is not handled yet.
    sample(test::patternPicture(96, 64, 1));
    env.capture.runAll();
    env.encode.runOne();
    EXPECT_FALSE(output->canTake()) << "no credit, and the frame has only just started";

    {
      std::lock_guard lock(output->stateLock);
      output->setChangingPlan(true);
    }
    EXPECT_FALSE(output->canTake()) << "while the plan changes";
    output->replacePlan(videoPlan(c.width, c.height), [] {});
    env.capture.runAll();
    EXPECT_TRUE(output->canTake()) << "the new plan's picture may be grabbed now";
    sample(test::patternPicture(static_cast<int>(c.width), static_cast<int>(c.height), 2));
    EXPECT_FALSE(output->canTake()) << "one picture waits";
    EXPECT_EQ(calls, 2) << "nothing more went to the encoder meanwhile";

    env.encode.runAll();
    loop.runUntilIdle();
    if (c.oldFrameDelivered) {
      ASSERT_EQ(frames.size(), 2u) << "the same encoder's frame goes out";
      grantCredit();
      env.settle();
    }
    ASSERT_EQ(frames.size(), c.oldFrameDelivered ? 3u : 2u);
    const KivVideoFrame& first = *frames.back().video();
    EXPECT_EQ(first.width, c.width);
    EXPECT_TRUE(first.isKeyFrame);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(encodersMade, c.oldFrameDelivered ? 1 : 2);
    {
      std::lock_guard lock(output->stateLock);
      output->deactivate();
    }
    output->releaseRetiredEncoder();
    env.settle();
  }
}

// The scripted compressor, counting in `open` the compressors alive: each is
// gone when its encoder closes, as libx265's encoder closes with it.
VideoEncoder::MakeCompress counted(std::shared_ptr<int> open,
                                   std::vector<X265Encoder::Result>& script, int& calls) {
  return [open, inner = scripted(script, calls)](const X265Encoder::Settings& settings) {
    ++*open;
    std::shared_ptr<int> token(new int(0), [open](int* p) {
      --*open;
      delete p;
    });
    return VideoEncoder::Compress([token, compress = inner(settings)](
                                      const PixelBuffer& picture, bool force, std::int64_t time) {
      return compress(picture, force, time);
    });
  };
}

// Closing an encoder joins its threads, which on a busy machine took up to
// seconds: the encoder a change of size replaced is closed on the encode
// queue only after the new size's first frame went to the loop thread,
// whether or not a frame of the old size was being coded at the change; a
// session that stops first closes it before its memory is given back.
TEST_F(CaptureOutputHevcTest, TheReplacedEncoderClosesAfterTheNewSizesFirstFrameWentOut) {
  for (const bool frameInFlight : {false, true}) {
    SCOPED_TRACE(frameInFlight ? "a frame in flight at the change" : "no frame in flight");
    frames.clear();
    auto open = std::make_shared<int>(0);
    std::vector<X265Encoder::Result> script;
    int calls = 0;
    make(videoPlan(), counted(open, script, calls));
    sample(test::patternPicture(96, 64, 0));
    env.settle();
    ASSERT_EQ(frames.size(), 1u);
    grantCredit();
    if (frameInFlight) {
      sample(test::patternPicture(96, 64, 1));
      env.capture.runAll();
      env.encode.runOne();  // coded; its result waits on the encode queue
    }
    output->replacePlan(videoPlan(64, 48), [] {});
    env.capture.runAll();
    sample(test::patternPicture(64, 48, 2));
    env.capture.runAll();
    // The encode queue one task at a time, the loop after each.
    bool sawNewFrameWithOldOpen = false;
    while (env.encode.size() > 0 || env.capture.size() > 0) {
      env.capture.runAll();
      if (env.encode.size() > 0) env.encode.runOne();
      loop.runUntilIdle();
      if (frames.size() == 2 && frames.back().video()->width == 64) {
        sawNewFrameWithOldOpen = sawNewFrameWithOldOpen || *open == 2;
      }
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(sawNewFrameWithOldOpen) << "the old encoder was closed before the new frame";
    EXPECT_EQ(*open, 1) << "then it is closed";
    {
      std::lock_guard lock(output->stateLock);
      output->deactivate();
    }
    output->releaseRetiredEncoder();
    env.settle();
    EXPECT_EQ(*open, 0);
  }

  // Stopped after the change, before a picture of the new size: the replaced
  // encoder is closed with the session, before its memory is given back.
  auto open = std::make_shared<int>(0);
  std::vector<X265Encoder::Result> script;
  int calls = 0;
  make(videoPlan(), counted(open, script, calls));
  int openAtRelease = -1;
  env.releaseFreedMemory = [&] { openAtRelease = *open; };
  sample(test::patternPicture(96, 64, 0));
  env.settle();
  output->replacePlan(videoPlan(64, 48), [] {});
  env.settle();
  EXPECT_EQ(*open, 1) << "kept until the new size's first frame";
  {
    std::lock_guard lock(output->stateLock);
    output->deactivate();
  }
  output->releaseRetiredEncoder();
  output->streamEnded();
  env.settle();
  EXPECT_EQ(*open, 0);
  EXPECT_EQ(openAtRelease, 0) << "memory given back after the encoder closed";
}

// Deactivating (under the lock, on the loop) only sets the encoder aside;
// closing it joins libx265's threads, so it is released on the encode queue.
TEST_F(CaptureOutputHevcTest, DeactivateReleasesTheEncoderOnTheEncodeQueueAfterTheLock) {
  auto released = std::make_shared<int>(0);
  // Runs inside the next picture's coding.
  auto during = std::make_shared<std::function<void()>>();
  VideoEncoder::MakeCompress makeCompress =
      [released, during](const X265Encoder::Settings&) -> VideoEncoder::Compress {
    // Destroyed with the encoder's compressor.
    auto token = std::shared_ptr<int>(new int(0), [released](int* p) {
      ++*released;
      delete p;
    });
    return [token, during](const PixelBuffer&, bool, std::int64_t) {
      if (auto hook = std::exchange(*during, nullptr)) hook();
      X265Encoder::Result result;
      result.kind = X265Encoder::Result::Kind::picture;
      result.unit.isKeyFrame = true;
      result.unit.parameterSets = {Bytes{64, 1}, Bytes{66, 1}, Bytes{68, 1}};
      result.unit.data = Bytes{0, 0, 0, 2, 2, 1};
      return result;
    };
  };
  // The session's freed memory goes back once the encoder closed and the
  // stream stopped, once.
  std::vector<int> closedAtRelease;
  env.releaseFreedMemory = [&] { closedAtRelease.push_back(*released); };
  make(videoPlan(), makeCompress);
  sample(test::patternPicture(96, 64));
  env.settle();
  ASSERT_EQ(frames.size(), 1u);
  {
    std::lock_guard lock(output->stateLock);
    output->deactivate();
  }
  EXPECT_EQ(*released, 0) << "not under the lock";
  output->releaseRetiredEncoder();
  EXPECT_EQ(*released, 0) << "not on the calling thread";
  EXPECT_EQ(env.encode.size(), 1u);
  env.encode.runAll();
  EXPECT_EQ(*released, 1);
  EXPECT_TRUE(closedAtRelease.empty()) << "the stream has not stopped yet";
  output->streamEnded();
  output->streamEnded();
  env.encode.runAll();
  EXPECT_EQ(closedAtRelease, std::vector<int>{1});
  output->releaseRetiredEncoder();
  EXPECT_EQ(env.encode.size(), 0u) << "released once";

  // The session ends while a picture is being coded: its result, queued
  // after the release task, holds the encoder past it. The memory still goes
  // back only after the encoder closed.
  *released = 0;
  closedAtRelease.clear();
  frames.clear();
  output.reset();
  make(videoPlan(), makeCompress);
  *during = [&] {
    {
      std::lock_guard lock(output->stateLock);
      output->deactivate();
    }
    output->releaseRetiredEncoder();
    output->streamEnded();
  };
  sample(test::patternPicture(96, 64));
  env.settle();
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(*released, 1);
  EXPECT_EQ(closedAtRelease, std::vector<int>{1});
}

TEST_F(CaptureOutputHevcTest, NoFrameReturnsTheCreditAndFailuresReplaceTheEncoder) {
  using Kind = X265Encoder::Result::Kind;
  std::vector<X265Encoder::Result> script = {
      outcome(Kind::nothing),                               // dropped: credit back
      outcome(Kind::picture, kMaxVideoFrameDataBytes + 5),  // invalid key frame: failure
      outcome(Kind::failed),                                // failure
      outcome(Kind::picture, 100),                          // a frame resets the count
      outcome(Kind::malformed),                             // failure
      outcome(Kind::failed),                                // failure
      outcome(Kind::failed),                                // the third in a row
  };
  int calls = 0;
  make(videoPlan(), scripted(script, calls));
  auto feed = [&](int phase) {
    sample(test::patternPicture(96, 64, phase));
    env.settle();
  };
  feed(0);
  EXPECT_TRUE(frames.empty());
  feed(1);  // no grant needed: the credit came back
  feed(2);
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(encodersMade, 2) << "each failure drops the encoder";
  feed(3);
  EXPECT_EQ(encodersMade, 3);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(video(0).isKeyFrame) << "a new encoder starts with a key frame";
  EXPECT_EQ(video(0).sequence, 1u);
  grantCredit();
  feed(4);
  feed(5);
  EXPECT_TRUE(errors.empty());
  feed(6);
  EXPECT_EQ(errors, std::vector<std::string>{CaptureOutput::kEncodeFailedText});
  EXPECT_FALSE(output->isActive());
  EXPECT_EQ(frames.size(), 1u);
}

TEST_F(CaptureOutputHevcTest, WithoutAnEncoderTheSessionGoesOnWithJpeg) {
  struct Case {
    const char* what;
    VideoEncoder::MakeCompress makeCompress;
  };
  const Case cases[] = {
      {"the compressor cannot be made", [](const X265Encoder::Settings&) { return nullptr; }},
      {"no factory at all", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    frames.clear();
    make(videoPlan(), c.makeCompress);
    sample(test::patternPicture(96, 64));
    env.settle();
    sample(test::patternPicture(96, 64, 1));
    env.settle();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[0].jpeg() && frames[1].jpeg());
    EXPECT_EQ(frames[0].jpeg()->width, 96);
    EXPECT_EQ(encodersMade, 1) << "tried once, then JPEG for the rest of the session";
    encodersMade = 0;
  }
  EXPECT_TRUE(errors.empty());
}

// The phone recovers by asking for a key frame: a decoder that joins there,
// with nothing before it, shows the picture; the stream says Main profile and
// BT.709 colour.
TEST_F(CaptureOutputHevcTest, ADecoderJoiningAtARequestedKeyFrameShowsThePicture) {
  make();
  for (int phase = 0; phase < 4; ++phase) {
    sample(test::patternPicture(96, 64, phase));
    env.settle();
    grantCredit();
  }
  ASSERT_EQ(frames.size(), 4u);
  loop.advance(1);
  ASSERT_TRUE(requestKeyFrame(video(0).streamID));
  auto picture = test::patternPicture(96, 64, 9);
  sample(picture);
  env.settle();
  ASSERT_GE(frames.size(), 5u);
  const KivVideoFrame joined = frames.back().video() ? *frames.back().video() : KivVideoFrame{};
  ASSERT_TRUE(joined.isKeyFrame);
  auto decoded = test::decodeWithFfmpeg({joined}, 96, 64);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 1u);
  EXPECT_LT(test::meanDifference(*picture, (*decoded)[0].data()), 10.0);

  const std::string probe = test::probeWithFfprobe({joined});
  for (const char* line : {"codec_name=hevc", "profile=Main\n", "color_range=tv",
                           "color_space=bt709", "color_transfer=bt709", "color_primaries=bt709"}) {
    EXPECT_NE(probe.find(line), std::string::npos) << line << " in\n" << probe;
  }
}

TEST_F(CaptureOutputHevcTest, ATinyPlanKeepsHevcAndDecodesAtItsOwnSize) {
  make(videoPlan(2, 2));
  auto picture = test::patternPicture(2, 2);
  sample(picture);
  env.settle();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(video(0).width, 2);
  EXPECT_EQ(video(0).height, 2);
  auto decoded = test::decodeWithFfmpeg(videoFrames(), 2, 2);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 1u);
  EXPECT_LT(test::meanDifference(*picture, (*decoded)[0].data()), 10.0);
}

TEST_F(CaptureOutputHevcTest, AFrameInFlightWhenTheOutputStopsIsNotDelivered) {
  make();
  sample(test::patternPicture(96, 64));
  env.capture.runAll();
  env.encode.runOne();  // encodes; the result waits on the encode queue
  {
    std::lock_guard lock(output->stateLock);
    output->deactivate();
  }
  env.settle();
  EXPECT_TRUE(frames.empty());

  // An owner that drops the output inside onFrame.
  output = nullptr;
  auto environment = env.make();
  environment.makeVideoEncoder = [](std::int64_t w, std::int64_t h, std::int64_t bitRate) {
    return VideoEncoder::make(w, h, bitRate, 24);
  };
  output = CaptureOutput::make(
      videoPlan(), kBitRate,
      [this](const CapturedFrame& frame) {
        frames.push_back(frame);
        output.reset();
      },
      [this](const std::string& text) { errors.push_back(text); }, std::move(environment));
  sample(test::patternPicture(96, 64));
  env.settle();
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_FALSE(output);
  loop.advance(2);
  env.settle();
  EXPECT_TRUE(errors.empty());
}

// On the real threads: pictures arrive on the capture thread, the encoder runs
// on the encode thread, and the loop grants a credit for every frame it gets.
// Run under ThreadSanitizer too (scripts/sanitized-tests).
TEST(CaptureOutputHevcThreads, CreditsFromTheLoopPaceTheEncoderOnItsThread) {
  MainLoop loop;
  auto environment = CaptureOutput::Environment::threaded(
      [&loop](std::function<void()> task) { loop.post(std::move(task)); });
  TaskQueue captureQueue = environment.captureQueue;
  TaskQueue encodeQueue = environment.encodeQueue;
  std::shared_ptr<CaptureOutput> output;
  std::vector<KivVideoFrame> frames;
  output = CaptureOutput::make(
      videoPlan(), kBitRate,
      [&](const CapturedFrame& frame) {
        ASSERT_TRUE(frame.video());
        frames.push_back(*frame.video());
        {
          std::lock_guard lock(output->stateLock);
          output->setVideoCredit(true);
        }
        output->scheduleEncoding();
      },
      [](const std::string& text) { ADD_FAILURE() << text; }, environment);
  ScreenStreamSink sink = output->sink();
  // Pictures keep coming until ten frames arrived (or 30 s passed).
  std::atomic<bool> enough{false};
  std::thread feeder([&] {
    for (int i = 0; !enough && i < 15'000; ++i) {
      auto picture = test::patternPicture(96, 64, i);
      captureQueue.async([sink, picture] {
        sink.onSample({ScreenFrameStatus::complete, picture});
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  loop.runUntil([&] { return frames.size() >= 10; }, 30);
  enough = true;
  feeder.join();
  ASSERT_GE(frames.size(), 10u);
  EXPECT_TRUE(frames[0].isKeyFrame);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].sequence, i + 1);
    EXPECT_EQ(frames[i].streamID, frames[0].streamID);
  }
  {
    std::lock_guard lock(output->stateLock);
    output->deactivate();
  }
  output->cancelHealthTimer();
  output.reset();
  // The encoder (and libx265's pool) is closed before the process ends.
  EXPECT_TRUE(test::drainThreads(loop, captureQueue, encodeQueue));
}

}  // namespace
}  // namespace kiv
