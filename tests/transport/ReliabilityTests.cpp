/*
 * Drives two frame deliveries by hand, one for JPEG frames and one for HEVC video, with lambdas in
 * place of the channel, the clock and the credit signal. The JPEG tests offer and drain frames to
 * see which single one stays pending. The video tests follow a cycle: a credit lets the producer
 * encode, the offered frame is sent or waits, a receipt clears entries in flight and moves the
 * window, and the window helps decide on the next credit. Many of them write the delivery's fields
 * directly to start in the middle of that cycle. Offers carry a generation, and a reset replaces
 * it, so offers from before the reset are dropped.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "transport/KivReliability.h"

namespace kiv {
namespace {

// The tag travels in `width`, the value that the fixture's `send` records, so tests tell frames
// apart by width alone and the image bytes need not form a picture.
KivFrame jpegFrame(std::int64_t tag) {
  KivFrame frame;
  frame.jpeg = Bytes{0xFF, 0xD8};
  frame.width = tag;
  frame.height = 2;
  return frame;
}

// `bytes` sets the payload length, the part of a frame that tests vary for the byte budget and
// read back inside `send`. The content is filler.
KivVideoFrame videoFrame(const Uuid& stream, std::uint64_t sequence, std::size_t bytes,
                         bool keyFrame = false) {
  KivVideoFrame frame;
  frame.streamID = stream;
  frame.sequence = sequence;
  frame.isKeyFrame = keyFrame;
  frame.data = Bytes(std::vector<std::uint8_t>(bytes, 0x01));
  frame.width = 64;
  frame.height = 64;
  frame.canvasWidth = 64;
  frame.canvasHeight = 64;
  frame.region = KivRect{0, 0, 1, 1};
  return frame;
}

// ---- JPEG ----

struct JpegFixture : ::testing::Test {
  // An attempt is logged before its outcome is known, so refused frames count too. The hook then
  // runs while the send is still in progress, and `channelFree` is read after it, so a hook could
  // still change the answer.
  JpegFixture() {
    delivery.send = [this](const KivFrame& frame) {
      attempts.push_back(frame.width);
      if (duringSend) duringSend();
      return channelFree;
    };
  }
  KivLatestFrameDelivery delivery;
  bool channelFree = false;
  std::vector<std::int64_t> attempts;
  std::function<void()> duringSend;
};

// Frame 1 is tried and refused, then frame 2 takes its place and is refused as well. The drain
// tries frame 2 once more, which gives the attempts 1, 2, 2; frame 1 is not retried.
TEST_F(JpegFixture, RefusedFrameWaitsAndOnlyTheNewestIsSentWhenTheSlotFrees) {
  delivery.offer(jpegFrame(1), delivery.generation);
  delivery.offer(jpegFrame(2), delivery.generation);
  ASSERT_TRUE(delivery.pending);
  EXPECT_EQ(delivery.pending->width, 2);

  channelFree = true;
  delivery.drain();
  EXPECT_EQ(attempts, (std::vector<std::int64_t>{1, 2, 2}));
  EXPECT_FALSE(delivery.pending);

  delivery.drain();  // nothing pending: no attempt
  EXPECT_EQ(attempts.size(), 3u);
}

// An empty `send` must be treated like a refusal: the frame is kept, not lost and not a crash.
TEST_F(JpegFixture, WithoutSendTheFrameStaysPending) {
  delivery.send = nullptr;
  delivery.offer(jpegFrame(1), delivery.generation);
  ASSERT_TRUE(delivery.pending);
  EXPECT_EQ(delivery.pending->width, 1);
}

// The hook drains again from within the running send. If the inner call did any work, frame 1
// would show up a second time in `attempts`.
TEST_F(JpegFixture, DrainStartedFromInsideSendReturnsAtOnce) {
  channelFree = true;
  duringSend = [this] {
    EXPECT_TRUE(delivery.draining());
    delivery.drain();
  };
  delivery.offer(jpegFrame(1), delivery.generation);
  EXPECT_EQ(attempts, (std::vector<std::int64_t>{1}));
  EXPECT_FALSE(delivery.draining());
}

TEST_F(JpegFixture, RefusedFrameIsNotPutBackOverANewerFrameOrAfterANewGeneration) {
  // A newer frame arrives while the channel refuses the older one.
  bool newerArrived = false;
  duringSend = [this, &newerArrived] {
    // The hook can run again when frame 2 itself is tried; the flag keeps it from offering that
    // frame over and over.
    if (newerArrived) return;
    newerArrived = true;
    delivery.offer(jpegFrame(2), delivery.generation);
  };
  delivery.offer(jpegFrame(1), delivery.generation);
  ASSERT_TRUE(delivery.pending);
  // Frame 1 was refused after frame 2 had been offered. Putting frame 1 back would overwrite the
  // newer picture with an older one.
  EXPECT_EQ(delivery.pending->width, 2);

  // The capture state is reset while the channel refuses the frame.
  duringSend = [this] { delivery.reset(); };
  // Frame 2 is handed to `send`, the hook resets the delivery, and then the refusal comes back. It
  // belongs to the generation before the reset, so the frame must not return to `pending`.
  delivery.drain();
  EXPECT_FALSE(delivery.pending);
}

TEST_F(JpegFixture, FrameOfAnotherGenerationIsDropped) {
  const Uuid old = delivery.generation;
  delivery.reset();
  // With a free channel, an empty attempt list can only come from the generation check, not from a
  // refusal.
  channelFree = true;
  delivery.offer(jpegFrame(1), old);
  EXPECT_TRUE(attempts.empty());
  EXPECT_FALSE(delivery.pending);
}

// ---- HEVC ----

// A producer that encodes only with a credit, and a channel with one slot.
struct VideoFixture : ::testing::Test {
  VideoFixture() {
    // Time is whatever `clock` holds, so delays and ages are exact and move only when a test
    // changes it.
    delivery.now = [this] { return clock; };
    delivery.send = [this](const KivVideoFrame& frame) {
      if (!channelFree) return false;
      sent.push_back(frame);
      return true;
    };
    delivery.grantCredit = [this] { ++credits; };
    // The producer keeps its own copy of the generation, as offers must name the run they were
    // encoded for. After a reset, a test has to copy it again before it calls `encode`, or its
    // frames are dropped.
    producerGeneration = delivery.generation;
  }

  // Encodes one frame with the producer's credit.
  void encode(std::size_t bytes = 1000) {
    // A fatal assertion leaves only this helper: without a credit no frame is offered, but the
    // calling test goes on.
    ASSERT_GT(credits, 0) << "the producer encodes only with a credit";
    // The credit is spent before the offer because `offer` can grant the next one before it
    // returns. With room in the window, `credits` goes 1, 0, 1 within a single call.
    --credits;
    delivery.offer(videoFrame(stream, ++sequence, bytes), producerGeneration);
  }
  void receipt(std::uint64_t seq) { delivery.acknowledge(KivFrameReceipt{stream, seq}); }

  KivVideoFrameDelivery delivery;
  double clock = 100.0;
  bool channelFree = true;
  int credits = 1;  // every capture starts holding one
  Uuid producerGeneration;
  Uuid stream = Uuid::random();
  std::uint64_t sequence = 0;
  std::vector<KivVideoFrame> sent;
};

// One state to write into the delivery, and whether a single pump from there must grant a credit.
struct CreditCase {
  const char* what;
  double window;
  std::optional<std::int64_t> fixedWindow;
  std::int64_t byteBudget;
  std::vector<std::int64_t> inFlight;  // bytes of each unacknowledged frame
  bool frameWaiting;
  bool creditOutstanding;
  bool granted;
};

// A credit needs all of these at once: no frame waiting, no credit outstanding, fewer frames in
// flight than the limit, and fewer bytes in flight than the budget unless nothing is in flight.
// The refused rows are each built around one broken condition, so a failure points at the check
// that went wrong.
TEST_F(VideoFixture, CreditIsGrantedOnlyWhenEveryConditionHolds) {
  constexpr std::int64_t noLimit = std::numeric_limits<std::int64_t>::max();
  const std::vector<CreditCase> cases = {
      {"idle, nothing in flight", 3.0, {}, noLimit, {}, false, false, true},
      {"a frame waits for the channel", 3.0, {}, noLimit, {}, true, false, false},
      {"the producer still holds a credit", 3.0, {}, noLimit, {}, false, true, false},
      {"two in flight, limit 3", 3.0, {}, noLimit, {10, 10}, false, false, true},
      {"three in flight, limit 3", 3.9, {}, noLimit, {10, 10, 10}, false, false, false},
      {"limit is the whole part: 5.9 allows 5", 5.9, {}, noLimit, {1, 1, 1, 1}, false, false, true},
      {"five in flight at 5.9", 5.9, {}, noLimit, {1, 1, 1, 1, 1}, false, false, false},
      {"window below 1 still allows one", 0.5, {}, noLimit, {}, false, false, true},
      {"fixed window overrides the adaptive one", 6.0, 2, noLimit, {1, 1}, false, false, false},
      {"fixed window 8 with 7 in flight",
       1.0,
       8,
       noLimit,
       {1, 1, 1, 1, 1, 1, 1},
       false,
       false,
       true},
      {"bytes exactly at the budget", 6.0, {}, 600000, {300000, 300000}, false, false, false},
      {"one byte below the budget", 6.0, {}, 600000, {300000, 299999}, false, false, true},
      {"an empty list passes any budget", 3.0, {}, 0, {}, false, false, true},
  };
  for (const CreditCase& row : cases) {
    SCOPED_TRACE(row.what);
    // The reset clears the waiting frame and the entries in flight but leaves a credit outstanding
    // and the window as it was. The row's values are therefore written after it.
    delivery.reset();
    delivery.window = row.window;
    delivery.fixedWindow = row.fixedWindow;
    // The budget is compared with the sum in flight. 300,000 + 299,999 = 599,999 lies below
    // 600,000 and passes, while twice 300,000 meets the budget and does not.
    delivery.byteBudget = row.byteBudget;
    for (std::int64_t bytes : row.inFlight) {
      delivery.unacknowledged.push_back({stream, ++sequence, bytes, clock});
    }
    delivery.creditOutstanding = row.creditOutstanding;
    // A busy channel keeps the row's waiting frame waiting. If the pump could send it, the row
    // would test a different state from the one it describes.
    channelFree = false;
    if (row.frameWaiting) delivery.waiting = videoFrame(stream, ++sequence, 10);
    credits = 0;
    delivery.pump();
    EXPECT_EQ(credits, row.granted ? 1 : 0);
    // Granting must also record the credit as outstanding, and a credit held before the pump stays
    // held. Otherwise the next pump could grant a second one.
    EXPECT_EQ(delivery.creditOutstanding, row.granted || row.creditOutstanding);
  }
}

TEST_F(VideoFixture, CreditCycleFromTheFirstFrameToTheLimitAndBack) {
  delivery.pump();  // the producer already holds the first credit
  EXPECT_EQ(credits, 1);

  encode();  // sent at once; one in flight of three: the next credit follows
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(credits, 1);
  // The second frame leaves two in flight, below the limit of 3, so a credit follows and permits
  // the third. The third fills the window and none follows.
  encode();
  encode();
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_EQ(credits, 0) << "three in flight with limit 3: no fourth credit";

  clock += 0.02;
  // Frame 1 leaves the list and two remain, which is below the limit again, so the receipt itself
  // triggers the grant without a separate pump.
  receipt(1);
  EXPECT_EQ(credits, 1);
  EXPECT_EQ(delivery.unacknowledged.size(), 2u);
}

TEST_F(VideoFixture, RefusedFrameKeepsWaitingAndANewerOneReplacesIt) {
  channelFree = false;
  encode();
  // A waiting frame withholds the credit, so the producer does not encode further frames that the
  // channel could not take yet.
  EXPECT_EQ(credits, 0);
  ASSERT_TRUE(delivery.waiting);

  delivery.pump();  // slot still busy
  EXPECT_EQ(credits, 0);
  channelFree = true;
  // The pump first sends the waiting frame and can then grant in the same call: one frame is in
  // flight, below the limit of 3.
  delivery.pump();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].sequence, 1u);
  EXPECT_EQ(credits, 1);

  // Without send the frame waits and no credit is granted.
  delivery.send = nullptr;
  encode();
  EXPECT_TRUE(delivery.waiting);
  EXPECT_EQ(credits, 0);
}

TEST_F(VideoFixture, SendThatResetsTheDeliveryStillHoldsItsFrame) {
  // The channel closes inside `send`, the session resets its capture state,
  // and `send` goes on to read the frame it was given (as the metrics do).
  for (bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "taken" : "refused");
    std::vector<std::size_t> read;
    // The reset comes before the frame is read. The delivery must therefore keep the frame alive
    // for the whole call and not pass a reference into storage that `reset` clears.
    delivery.send = [&, taken](const KivVideoFrame& frame) {
      delivery.reset();
      read.push_back(frame.data.size());
      return taken;
    };
    // The reset inside the previous round's send started a new run, so the producer gets that
    // run's credit and generation by hand. With the old generation the frame would be dropped
    // before it reached `send`.
    credits = 1;
    producerGeneration = delivery.generation;
    encode(777);
    EXPECT_EQ(read, std::vector<std::size_t>{777});
    EXPECT_FALSE(delivery.waiting) << "a frame of the old run never waits again";
    EXPECT_TRUE(delivery.unacknowledged.empty());
    // Whatever `send` returns belongs to the ended run. It must neither add an entry in flight nor
    // touch the new run's credit.
    EXPECT_TRUE(delivery.creditOutstanding);
  }
}

TEST_F(VideoFixture, SendMayReplaceItselfWhileItRuns) {
  std::string capture(256, 'x');  // a capture on the heap
  std::vector<std::string> calls;
  // Assigning to `delivery.send` destroys the function stored there. If the delivery ran that
  // stored function in place, `capture` would be gone when it is read below, so the running one
  // has to be kept alive until it returns.
  delivery.send = [&, capture](const KivVideoFrame&) {
    delivery.send = [&](const KivVideoFrame&) {
      calls.push_back("replacement");
      return true;
    };
    calls.push_back(capture.substr(0, 1));
    return false;
  };
  encode();
  ASSERT_TRUE(delivery.waiting) << "refused: the frame waits";
  delivery.pump();
  EXPECT_EQ(calls, (std::vector<std::string>{"x", "replacement"}));
  EXPECT_EQ(delivery.unacknowledged.size(), 1u);
}

// One receipt against a prepared list in flight. An empty `measuredFrame` means that the receipt
// matches nothing and must leave no sample.
struct ReceiptCase {
  const char* what;
  std::vector<std::pair<char, std::uint64_t>> inFlight;  // stream letter, sequence
  std::pair<char, std::uint64_t> receipt;
  std::vector<std::uint64_t> left;             // sequences that stay
  std::optional<std::uint64_t> measuredFrame;  // whose delay is sampled
};

// A receipt matches the newest entry of its own stream whose sequence is not above the receipt's.
// That entry and everything before it in the list go, whatever their stream. With a5, a6 and a8 in
// flight, a receipt for a7 matches a6: a5 and a6 go, a8 stays, and the measured delay is 50 - 46 =
// 4 seconds.
TEST_F(VideoFixture, ReceiptsMatchNewestFirstAndClearOlderEntries) {
  const Uuid a = Uuid::random();
  const Uuid b = Uuid::random();
  auto id = [&](char letter) { return letter == 'a' ? a : b; };
  const std::vector<ReceiptCase> cases = {
      {"a gap: 7 acknowledges 6 and everything older",
       {{'a', 5}, {'a', 6}, {'a', 8}},
       {'a', 7},
       {8},
       6},
      {"exact match", {{'a', 5}, {'a', 6}}, {'a', 5}, {6}, 5},
      {"another stream's frame clears older entries of any stream",
       {{'a', 5}, {'b', 1}, {'a', 6}},
       {'b', 1},
       {6},
       1},
      {"below every frame of its stream", {{'a', 5}, {'a', 6}}, {'a', 4}, {5, 6}, {}},
      {"a stream that is not in flight", {{'a', 5}}, {'b', 9}, {5}, {}},
      {"nothing in flight", {}, {'a', 1}, {}, {}},
      {"the largest sequence acknowledges all",
       {{'a', 1}, {'a', 2}},
       {'a', std::numeric_limits<std::uint64_t>::max()},
       {},
       2},
  };
  for (const ReceiptCase& row : cases) {
    SCOPED_TRACE(row.what);
    // This reset also clears the delay samples, the base delay and the window, which `reset`
    // keeps. Without it one row's measurement would leak into the next.
    delivery.resetForNewPhone(std::nullopt);
    clock = 50.0;
    for (const auto& [letter, seq] : row.inFlight) {
      // Frame n was sent at 40 + n, so its delay reveals which one matched.
      delivery.unacknowledged.push_back({id(letter), seq, 100, 40.0 + static_cast<double>(seq)});
    }
    delivery.acknowledge(KivFrameReceipt{id(row.receipt.first), row.receipt.second});
    std::vector<std::uint64_t> left;
    for (const auto& entry : delivery.unacknowledged) left.push_back(entry.sequence);
    EXPECT_EQ(left, row.left);
    if (row.measuredFrame) {
      // A receipt that clears several entries still adds one sample only, that of the matched
      // frame.
      ASSERT_EQ(delivery.delaySamples.size(), 1u);
      EXPECT_DOUBLE_EQ(delivery.delaySamples[0].delay,
                       50.0 - (40.0 + static_cast<double>(*row.measuredFrame)));
      EXPECT_EQ(delivery.baseDelay, delivery.delaySamples[0].delay);
    } else {
      EXPECT_TRUE(delivery.delaySamples.empty());
      EXPECT_FALSE(delivery.baseDelay);
      EXPECT_EQ(delivery.window, 3.0);
    }
  }
}

// Sets up a receipt whose recent delay sits `queueing` above `base`: the kept
// samples hold one at `base` and enough recent ones at base + queueing; the
// acknowledged frame itself took longer, so it does not lower the minimum.
// `inFlight` frames are unacknowledged (the last one is acknowledged).
void receiveWithQueueing(KivVideoFrameDelivery& delivery, double& clock, const Uuid& stream,
                         double base, double queueing, std::size_t inFlight) {
  // Each call moves on by a second, so with the base delay of 0 used by the callers a shrink is
  // not held back by the previous one.
  clock += 1.0;
  delivery.delaySamples.clear();
  // Five seconds is well inside the ten-second age limit, so this sample survives the receipt and
  // sets the minimum.
  delivery.delaySamples.push_back({clock - 5.0, base});
  for (int i = 0; i < 12; ++i) delivery.delaySamples.push_back({clock - 1.0, base + queueing});
  delivery.unacknowledged.clear();
  // All the frames share one send time, and the receipt for the last one clears them together.
  // What matters is how many were in flight just before it, since the window grows only when it
  // was nearly or fully used.
  for (std::size_t i = 1; i <= inFlight; ++i) {
    delivery.unacknowledged.push_back({stream, i, 100, clock - (base + queueing + 0.5)});
  }
  delivery.acknowledge(KivFrameReceipt{stream, inFlight});
}

struct WindowCase {
  const char* what;
  double window;
  std::optional<std::int64_t> fixedWindow;
  double queueing;
  std::size_t inFlight;  // with limit 3: 2 or more is window-limited
  double expected;
};

TEST_F(VideoFixture, WindowFollowsTheQueueingDelay) {
  const std::vector<WindowCase> cases = {
      {"short queue, window-limited: grows by 1/window", 3.0, {}, 0.0, 2, 3.0 + 1.0 / 3.0},
      {"exactly 0.06 s still grows", 3.0, {}, 0.06, 2, 3.0 + 1.0 / 3.0},
      {"short queue but not window-limited: unchanged", 3.0, {}, 0.0, 1, 3.0},
      {"growth stops at 6", 5.9, {}, 0.0, 5, 6.0},
      {"exactly 0.12 s: unchanged", 3.0, {}, 0.12, 2, 3.0},
      {"between the thresholds: unchanged", 3.0, {}, 0.09, 2, 3.0},
      {"0.121 s shrinks to three quarters", 3.0, {}, 0.121, 2, 2.25},
      {"shrinking stops at 1", 1.265625, {}, 0.5, 1, 1.0},
      {"a fixed window never moves", 3.0, 4, 0.5, 3, 3.0},
      {"a fixed window never grows", 3.0, 4, 0.0, 3, 3.0},
  };
  for (const WindowCase& row : cases) {
    SCOPED_TRACE(row.what);
    delivery.resetForNewPhone(std::nullopt);
    // Set after the reset, which puts the window back to 3 and takes the fixed window from its
    // argument.
    delivery.window = row.window;
    delivery.fixedWindow = row.fixedWindow;
    receiveWithQueueing(delivery, clock, stream, 0.0, row.queueing, row.inFlight);
    EXPECT_DOUBLE_EQ(delivery.window, row.expected);
    EXPECT_EQ(delivery.baseDelay, 0.0) << "the base delay follows receipts in every mode";
  }
}

TEST_F(VideoFixture, WindowGrowsAndShrinksThroughTheWorkedValues) {
  // Each step adds 1/window: 3 + 0.333 = 3.333, then + 0.300 = 3.633, + 0.275 = 3.909 and + 0.256
  // = 4.164. The limit is the whole part, so it takes four receipts to go from 3 to 4.
  const std::vector<std::pair<double, std::int64_t>> growth = {
      {3.333, 3}, {3.633, 3}, {3.909, 3}, {4.164, 4}};
  for (const auto& [value, limit] : growth) {
    receiveWithQueueing(delivery, clock, stream, 0.0, 0.0, 6);
    EXPECT_NEAR(delivery.window, value, 0.001);
    EXPECT_EQ(delivery.limit(), limit);
  }
  // About ten more receipts reach the ceiling; the others show that the window stays there.
  for (int i = 0; i < 40; ++i) receiveWithQueueing(delivery, clock, stream, 0.0, 0.0, 6);
  EXPECT_EQ(delivery.window, 6.0);

  delivery.window = 3.0;
  const std::vector<std::pair<double, std::int64_t>> shrink = {
      {2.25, 2}, {1.6875, 1}, {1.265625, 1}, {1.0, 1}, {1.0, 1}};
  for (const auto& [value, limit] : shrink) {
    // One frame in flight is enough here: unlike growth, shrinking does not depend on how full the
    // window was.
    receiveWithQueueing(delivery, clock, stream, 0.0, 0.5, 1);
    EXPECT_DOUBLE_EQ(delivery.window, value);
    EXPECT_EQ(delivery.limit(), limit);
  }
}

TEST_F(VideoFixture, WindowShrinksAtMostOncePerBaseDelay) {
  const double base = 0.1;
  // The base is 0.1 s and the recent samples are 0.6 s, so queueing is 0.5 s and each receipt
  // below asks for a shrink. Only the time since the last one decides whether it happens.
  delivery.delaySamples = {{clock, base}};
  for (int i = 0; i < 12; ++i) delivery.delaySamples.push_back({clock, base + 0.5});
  auto longReceiptAt = [&](double t) {
    clock = t;
    delivery.unacknowledged = {{stream, 1, 100, t - 1.0}};
    delivery.acknowledge(KivFrameReceipt{stream, 1});
  };
  longReceiptAt(101.0);
  EXPECT_DOUBLE_EQ(delivery.window, 2.25);
  EXPECT_EQ(delivery.lastDecrease, 101.0);
  longReceiptAt(101.05);  // within one base delay of the last shrink
  EXPECT_DOUBLE_EQ(delivery.window, 2.25);
  longReceiptAt(101.125);  // one base delay later (0.125 is exact in binary)
  EXPECT_DOUBLE_EQ(delivery.window, 1.6875);
}

TEST_F(VideoFixture, DelaySamplesAgeOutAfterTenSecondsAndStayBounded) {
  auto receiptAt = [&](double t, double delay) {
    clock = t;
    delivery.unacknowledged = {{stream, 1, 100, t - delay}};
    delivery.acknowledge(KivFrameReceipt{stream, 1});
  };
  delivery.delaySamples = {{0.0, 0.001}};
  // The old sample is exactly 10 s old and still counts, so the minimum of 0.001 and 0.05 is
  // 0.001.
  receiptAt(10.0, 0.05);
  EXPECT_EQ(delivery.delaySamples.size(), 2u) << "a sample exactly 10 s old stays";
  EXPECT_EQ(delivery.baseDelay, 0.001);

  delivery.delaySamples = {{0.0, 0.001}};
  // One millisecond later the old sample is removed before the minimum is taken, so the base delay
  // rises to the new sample's 0.05.
  receiptAt(10.001, 0.05);
  EXPECT_EQ(delivery.delaySamples.size(), 1u) << "a sample 10.001 s old is dropped first";
  EXPECT_NEAR(*delivery.baseDelay, 0.05, 1e-9);

  delivery.delaySamples.clear();
  // The samples run from 0.001 to 0.512 s and are half a second old at the receipt, so age removes
  // none of them. The 513th sample pushes out the first, which held the minimum, and the base
  // delay must be worked out again as 0.002.
  for (int i = 0; i < 512; ++i) delivery.delaySamples.push_back({20.0, 0.001 * (i + 1)});
  receiptAt(20.5, 0.9);
  ASSERT_EQ(delivery.delaySamples.size(), 512u);
  EXPECT_DOUBLE_EQ(delivery.delaySamples.front().delay, 0.002) << "the oldest sample went";
  EXPECT_DOUBLE_EQ(*delivery.baseDelay, 0.002);
}

// A missing, zero or negative setting means no fixed window; from 1 upwards the value is used and
// capped at 8.
TEST(VideoDeliverySettings, ReceiptWindowSettingFixesTheWindowUpToEight) {
  const std::vector<std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>> cases = {
      {std::nullopt, std::nullopt},
      {0, std::nullopt},
      {-4, std::nullopt},
      {1, 1},
      {5, 5},
      {8, 8},
      {20, 8},
      {std::numeric_limits<std::int64_t>::max(), 8},
  };
  for (const auto& [stored, expected] : cases) {
    EXPECT_EQ(KivVideoFrameDelivery::fixedWindowFromSetting(stored), expected)
        << "stored " << stored.value_or(-999);
  }

  // Each field starts away from its reset value, so one that the reset forgot would show.
  KivVideoFrameDelivery delivery;
  delivery.window = 5.5;
  delivery.baseDelay = 0.2;
  delivery.delaySamples = {{1.0, 0.2}};
  delivery.lastDecrease = 7.0;
  delivery.unacknowledged = {{Uuid::random(), 1, 10, 0.0}};
  delivery.creditOutstanding = false;
  const Uuid before = delivery.generation;

  delivery.resetForNewPhone(20);
  EXPECT_EQ(delivery.fixedWindow, 8);
  // The fixed window decides the limit even though the adaptive window is back at 3.
  EXPECT_EQ(delivery.limit(), 8);
  EXPECT_EQ(delivery.window, 3.0);
  EXPECT_FALSE(delivery.baseDelay);
  EXPECT_TRUE(delivery.delaySamples.empty());
  // Minus infinity lets the first shrink for a new phone happen at any clock value.
  EXPECT_EQ(delivery.lastDecrease, -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(delivery.unacknowledged.empty());
  EXPECT_TRUE(delivery.creditOutstanding);
  EXPECT_NE(delivery.generation, before);

  delivery.resetForNewPhone(0);
  EXPECT_FALSE(delivery.fixedWindow);
  EXPECT_EQ(delivery.limit(), 3);
}

// `reset` serves a new capture to the same phone: frames and credit start afresh, while what was
// learned about the connection stays. `resetForNewPhone` clears that as well.
TEST_F(VideoFixture, ResetStartsANewRunAndKeepsTheWindowState) {
  encode();
  encode();
  channelFree = false;
  // Two frames are in flight and this third one is refused, so the reset has both kinds of state
  // to clear.
  encode();
  delivery.window = 4.5;
  delivery.baseDelay = 0.03;
  delivery.byteBudget = 600000;
  const Uuid old = delivery.generation;

  delivery.reset();
  EXPECT_NE(delivery.generation, old);
  EXPECT_FALSE(delivery.waiting);
  EXPECT_TRUE(delivery.unacknowledged.empty());
  EXPECT_TRUE(delivery.creditOutstanding);
  EXPECT_EQ(delivery.window, 4.5);
  EXPECT_EQ(delivery.baseDelay, 0.03);
  EXPECT_EQ(delivery.byteBudget, 600000);

  // A late frame of the old run is dropped and takes no credit back.
  channelFree = true;
  delivery.offer(videoFrame(stream, 99, 10), old);
  EXPECT_FALSE(delivery.waiting);
  EXPECT_TRUE(delivery.creditOutstanding);
  EXPECT_EQ(sent.size(), 2u);

  // A receipt for a frame of the old run changes nothing.
  receipt(2);
  // A matching receipt would have added a sample, so the empty list shows that frame 2 was no
  // longer known.
  EXPECT_TRUE(delivery.delaySamples.empty());
}

// Every granted credit comes back as an offer or is cleared by a reset, so the
// producer and the delivery always agree on who holds it; and once the phone
// has acknowledged everything and the channel is free, the producer holds a
// credit again. A credit lost anywhere would stall the stream for good.
TEST_F(VideoFixture, CreditsAreNeverLostOrDoubledUnderRandomEvents) {
  // The fixed seed repeats the same run of events, so a failing step number can be reproduced with
  // the same standard library.
  std::mt19937 random(20261216);
  // With frames of 100 to 3,000 bytes, the byte budget stops credits in some steps and the frame
  // limit in others; two frames of 3,000 already meet it.
  delivery.byteBudget = 6000;
  auto chance = [&](int percent) {
    return std::uniform_int_distribution<int>(0, 99)(random) < percent;
  };

  for (int step = 0; step < 20000; ++step) {
    const int event = std::uniform_int_distribution<int>(0, 9)(random);
    clock += 0.001 * std::uniform_int_distribution<int>(0, 40)(random);
    if (event <= 2) {
      if (credits > 0) {
        if (chance(5)) {
          // Sequences start again at 1 under a new stream, so the same number can be in flight
          // twice and only the stream tells the two apart.
          stream = Uuid::random();  // a new encoder
          sequence = 0;
        }
        encode(std::uniform_int_distribution<std::size_t>(100, 3000)(random));
      }
    } else if (event <= 4) {
      channelFree = chance(70);
      delivery.pump();
    } else if (event <= 7) {
      if (!sent.empty()) {
        // Picked from everything ever sent, so many receipts are repeated, out of order or from a
        // run that a reset has ended.
        const auto& frame =
            sent[std::uniform_int_distribution<std::size_t>(0, sent.size() - 1)(random)];
        delivery.acknowledge(KivFrameReceipt{frame.streamID, frame.sequence});
      }
    } else if (event == 8) {
      if (chance(20)) {
        delivery.reset();
        producerGeneration = delivery.generation;
        // Set to 1, not incremented: the reset cancels a credit the producer may still hold and
        // gives the new run exactly one.
        credits = 1;
      } else if (chance(30)) {
        delivery.resetForNewPhone(chance(50) ? std::optional<std::int64_t>(2) : std::nullopt);
        producerGeneration = delivery.generation;
        credits = 1;
      }
    } else {
      // The whole backlog drains: the channel frees, the phone acknowledges
      // the newest frame, and the producer must hold a credit again.
      channelFree = true;
      // This sends a waiting frame if there is one, which makes it the last in `sent`.
      // Acknowledging that frame then clears the whole list.
      delivery.pump();
      if (!sent.empty()) {
        delivery.acknowledge(KivFrameReceipt{sent.back().streamID, sent.back().sequence});
      }
      ASSERT_TRUE(delivery.unacknowledged.empty()) << "step " << step;
      ASSERT_EQ(credits, 1) << "stalled at step " << step;
    }
    ASSERT_LE(credits, 1) << "a credit was granted twice at step " << step;
    // Both sides must agree after every event. A credit only the delivery believes in would stall
    // the producer; one only the producer believes in could lead to a second grant.
    ASSERT_EQ(credits == 1, delivery.creditOutstanding) << "step " << step;
    // The adaptive limit tops out at 6 and the fixed one used here is 2, so a seventh frame would
    // mean a credit granted past the limit.
    ASSERT_LE(delivery.unacknowledged.size(), 6u) << "step " << step;
  }
}

}  // namespace
}  // namespace kiv
