#pragma once

// Pacing of encoded frames to the phone.
//
// The channel holds at most one frame message at a time and refuses the next
// while one is pending; frames come from the capture output faster than a slow
// link takes them. Two deliveries sit in between, both owned by the companion
// session, which installs their callbacks:
//
//   KivLatestFrameDelivery  JPEG: at most one frame waits and the newest wins.
//   KivVideoFrameDelivery   HEVC: the producer encodes one frame per credit;
//                           a credit is granted when the previous frame has
//                           left for the channel, the frames in flight are
//                           below the window and their bytes below the budget.
//                           The phone's receipts measure the queueing delay,
//                           which grows the window additively while the queue
//                           stays short and shrinks it when the queue grows.
//
//   capture output ──offer──▶ delivery ──send──▶ channel (one frame slot)
//          ▲                     │  ▲                  │ slot free
//          └────grantCredit──────┘  └──────pump────────┘
//                                   ◀──acknowledge── phone's frameReceipt
//
// Thread: the loop thread only; `send` and `grantCredit` run synchronously
// inside the calls that use them. Time stamps are system uptime seconds.

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "protocol/KivStreamRecords.h"
#include "protocol/Uuid.h"

namespace kiv {

// The setting that fixes the video window (a whole number of frames).
inline constexpr std::string_view receiptWindowSettingKey = "KivReceiptWindow";

class KivLatestFrameDelivery {
 public:
  // No `send`, a new random generation, nothing pending.
  KivLatestFrameDelivery();
  KivLatestFrameDelivery(const KivLatestFrameDelivery&) = delete;
  KivLatestFrameDelivery& operator=(const KivLatestFrameDelivery&) = delete;

  // Hands a frame to the channel; true when the channel took it.
  std::function<bool(const KivFrame&)> send;
  // The current run of frames; a frame made for another run is dropped.
  Uuid generation;
  // The one frame waiting to be sent.
  std::optional<KivFrame> pending;

  // One attempt to send the pending frame. A refused frame is put back unless
  // a newer frame or a new generation took its place meanwhile. A call made
  // from inside `send` returns at once.
  void drain();

  // A newly encoded frame made for `frameGeneration`: replaces the pending
  // frame and drains; dropped when the generation is not the current one.
  void offer(KivFrame frame, const Uuid& frameGeneration);
  // Starts a new run: a new generation and nothing pending.
  void reset();

  bool draining() const { return draining_; }

 private:
  bool draining_ = false;
};

class KivVideoFrameDelivery {
 public:
  struct Unacknowledged {
    Uuid streamID;
    std::uint64_t sequence = 0;
    std::int64_t bytes = 0;  // the frame's `data` length
    double sentAt = 0;       // seconds
  };
  struct DelaySample {
    double at = 0;     // when the receipt came, seconds
    double delay = 0;  // how long after its frame was sent, seconds
  };

  static constexpr double initialWindow = 3.0;
  static constexpr double largestWindow = 6.0;
  static constexpr double smallestWindow = 1.0;
  static constexpr double growAtMost = 0.06;   // queueing delay, seconds
  static constexpr double shrinkAbove = 0.12;  // queueing delay, seconds
  static constexpr double shrinkFactor = 0.75;
  static constexpr double sampleLifetime = 10.0;  // seconds
  static constexpr std::size_t maximumSamples = 512;
  static constexpr std::int64_t largestFixedWindow = 8;

  // No callbacks, no byte limit, an adaptive window of 3, the producer
  // holding its first credit; `now` reads the system uptime.
  KivVideoFrameDelivery();
  KivVideoFrameDelivery(const KivVideoFrameDelivery&) = delete;
  KivVideoFrameDelivery& operator=(const KivVideoFrameDelivery&) = delete;

  // Hands a frame to the channel; true when the channel took it.
  std::function<bool(const KivVideoFrame&)> send;
  // Gives the producer one credit: permission to encode one more frame.
  std::function<void()> grantCredit;
  // No credit while the unacknowledged frames' data add up to this or more.
  std::int64_t byteBudget = std::numeric_limits<std::int64_t>::max();
  // When present the window is fixed at this many frames and never adapts.
  std::optional<std::int64_t> fixedWindow;
  // The clock, system uptime seconds.
  std::function<double()> now;
  // The current run of frames; `offer` drops a frame of another run.
  Uuid generation;
  // The adaptive window; its whole part is the number of frames in flight.
  double window = initialWindow;
  // The smallest receipt delay among the kept samples, seconds.
  std::optional<double> baseDelay;
  // The one frame waiting for the channel.
  std::optional<KivVideoFrame> waiting;
  // Frames handed to the channel and not yet acknowledged, oldest first.
  std::vector<Unacknowledged> unacknowledged;
  // One sample per matched receipt, oldest first, at most 512.
  std::vector<DelaySample> delaySamples;
  // When the window last shrank, seconds.
  double lastDecrease = -std::numeric_limits<double>::infinity();
  // The producer holds a credit that has not come back as a frame yet.
  bool creditOutstanding = true;

  // A newly encoded frame made for `frameGeneration`; the credit came back.
  // Dropped, credit untouched, when the generation is not the current one.
  void offer(KivVideoFrame frame, const Uuid& frameGeneration);
  // One attempt to send the waiting frame; grants a credit when allowed.
  void pump();
  // Applies the phone's receipt: frees the acknowledged frames, measures the
  // delay, adapts the window and grants a credit when allowed.
  void acknowledge(const KivFrameReceipt& receipt);
  // A new capture run: new generation, nothing waiting or in flight, the
  // producer holding its first credit. The window state stays.
  void reset();
  // A newly accepted phone: `reset`, the window state back to its start, and
  // the fixed window from the stored "KivReceiptWindow" value.
  void resetForNewPhone(std::optional<std::int64_t> storedReceiptWindow);

  // The frames allowed in flight: the fixed window, else the whole part of
  // the window, at least 1.
  std::int64_t limit() const;

  // The fixed window a stored "KivReceiptWindow" gives: none when unset or
  // below 1, otherwise the value, at most 8.
  static std::optional<std::int64_t> fixedWindowFromSetting(std::optional<std::int64_t> stored);

 private:
  void requestCreditIfPossible();
  void updateWindow(bool windowLimited, double delay, double t);
};

}  // namespace kiv
