/*
 * Passes encoded frames to a send callback and keeps a refused one for a later drain or pump. For
 * video, offer takes back the credit and stores the frame, pump moves it to the list of sent
 * frames, and acknowledge removes entries, feeds the measured delay to the window and may grant
 * the next credit. Callbacks run synchronously and may reset the delivery, so state is compared
 * with a generation noted beforehand.
 */
#include "transport/KivReliability.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace kiv {
namespace {

double systemUptime() {
  // steady_clock is CLOCK_MONOTONIC on Linux: uptime that stops while asleep.
  using Seconds = std::chrono::duration<double>;
  return std::chrono::duration_cast<Seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---- JPEG ----

KivLatestFrameDelivery::KivLatestFrameDelivery() : generation(Uuid::random()) {}

void KivLatestFrameDelivery::drain() {
  // An offer made from inside send still stores its frame, but its drain stops here, so that frame
  // waits for a later drain.
  if (draining_ || !pending) return;
  KivFrame frame = std::move(*pending);
  pending.reset();
  const Uuid noted = generation;
  draining_ = true;
  // A copy: `send` may replace the callback it was called from.
  auto sendFrame = send;
  const bool taken = sendFrame && sendFrame(frame);
  if (!taken && generation == noted && !pending) pending = std::move(frame);
  draining_ = false;
}

void KivLatestFrameDelivery::offer(KivFrame frame, const Uuid& frameGeneration) {
  if (frameGeneration != generation) return;
  pending = std::move(frame);
  drain();
}

void KivLatestFrameDelivery::reset() {
  generation = Uuid::random();
  pending.reset();
}

// ---- HEVC ----

KivVideoFrameDelivery::KivVideoFrameDelivery() : now(systemUptime), generation(Uuid::random()) {}

std::int64_t KivVideoFrameDelivery::limit() const {
  if (fixedWindow) return std::max<std::int64_t>(*fixedWindow, 1);
  // The fraction is cut off: a window of 3.9 allows 3 frames.
  return std::max<std::int64_t>(static_cast<std::int64_t>(window), 1);
}

std::optional<std::int64_t> KivVideoFrameDelivery::fixedWindowFromSetting(
    std::optional<std::int64_t> stored) {
  const std::int64_t value = stored.value_or(0);
  if (value < 1) return std::nullopt;
  return std::min(value, largestFixedWindow);
}

void KivVideoFrameDelivery::offer(KivVideoFrame frame, const Uuid& frameGeneration) {
  if (frameGeneration != generation) return;
  creditOutstanding = false;
  waiting = std::move(frame);
  pump();
}

void KivVideoFrameDelivery::pump() {
  if (!waiting) {
    requestCreditIfPossible();
    return;
  }
  const Uuid noted = generation;
  if (!send) return;
  // The frame leaves the member while `send` runs: the channel may close inside
  // it and the session then reset the delivery, which must not destroy a frame
  // still in use. A copy of `send`, which may replace the callback.
  KivVideoFrame frame = std::move(*waiting);
  waiting.reset();
  auto sendFrame = send;
  if (!sendFrame(frame)) {
    // Refused: it waits again, unless a newer frame or a new run took its place.
    if (generation == noted && !waiting) waiting = std::move(frame);
    return;
  }
  // A reset inside send began a new run; recording this frame would count it against the new run's
  // window.
  if (generation != noted) return;
  unacknowledged.push_back(Unacknowledged{
      .streamID = frame.streamID,
      .sequence = frame.sequence,
      .bytes = static_cast<std::int64_t>(frame.data.size()),
      .sentAt = now(),
  });
  requestCreditIfPossible();
}

void KivVideoFrameDelivery::requestCreditIfPossible() {
  if (waiting || creditOutstanding) return;
  if (static_cast<std::int64_t>(unacknowledged.size()) >= limit()) return;
  // With nothing in flight the budget is not checked, so one frame larger than byteBudget cannot
  // block credits for good.
  if (!unacknowledged.empty()) {
    std::int64_t inFlight = 0;
    for (const Unacknowledged& entry : unacknowledged) inFlight += entry.bytes;
    if (inFlight >= byteBudget) return;
  }
  // Set before the call, because grant may lead straight to offer, which clears it; setting it
  // afterwards would mark a returned credit as still out.
  creditOutstanding = true;
  if (auto grant = grantCredit) grant();
}

void KivVideoFrameDelivery::acknowledge(const KivFrameReceipt& receipt) {
  if (unacknowledged.empty()) return;
  // A receipt is cumulative. With 5, 6 and 7 of one stream in flight, a receipt for 6 matches 6
  // from the back, and the erase below removes 5 and 6. A receipt that matches nothing changes
  // nothing.
  auto match = std::find_if(
      unacknowledged.rbegin(), unacknowledged.rend(), [&](const Unacknowledged& entry) {
        return entry.streamID == receipt.streamID && entry.sequence <= receipt.sequence;
      });
  if (match == unacknowledged.rend()) return;
  const double t = now();
  const double delay = t - match->sentAt;
  // Counted before the erase: at a limit of 3, two or more frames in flight mean the window was
  // holding the producer back.
  const bool windowLimited = static_cast<std::int64_t>(unacknowledged.size()) + 1 >= limit();
  unacknowledged.erase(unacknowledged.begin(), match.base());
  updateWindow(windowLimited, delay, t);
  requestCreditIfPossible();
}

void KivVideoFrameDelivery::updateWindow(bool windowLimited, double delay, double t) {
  // Old samples expire so that the base delay can rise again when the link itself becomes slower.
  std::erase_if(delaySamples,
                [&](const DelaySample& sample) { return t - sample.at > sampleLifetime; });
  delaySamples.push_back(DelaySample{.at = t, .delay = delay});
  if (delaySamples.size() > maximumSamples) {
    delaySamples.erase(delaySamples.begin(),
                       delaySamples.end() - static_cast<std::ptrdiff_t>(maximumSamples));
  }
  double base = delaySamples.front().delay;
  for (const DelaySample& sample : delaySamples) base = std::min(base, sample.delay);
  baseDelay = base;
  if (fixedWindow) return;

  const std::size_t whole = static_cast<std::size_t>(std::max(window, 1.0));
  // Taking the minimum of several recent samples keeps one late receipt from looking like a queue.
  // A window of 3.9 looks at the last 6 samples, a window of 1 at the last 4.
  const std::size_t recentCount =
      std::min(delaySamples.size(), std::max<std::size_t>(4, 2 * whole));
  double recent = delaySamples.back().delay;
  for (auto it = delaySamples.end() - static_cast<std::ptrdiff_t>(recentCount);
       it != delaySamples.end(); ++it) {
    recent = std::min(recent, it->delay);
  }
  const double queueing = recent - base;
  // With a base of 0.05 s, a recent minimum of 0.09 s grows a window of 3 to about 3.33, while
  // 0.20 s shrinks it to 2.25. Between the two thresholds it stays put.
  if (queueing <= growAtMost) {
    if (windowLimited) window = std::min(window + 1.0 / window, largestWindow);
  } else if (queueing > shrinkAbove) {
    // At most one cut per base delay, giving the last one time to show in the receipts; the
    // initial minus infinity lets the first cut through.
    if (t - lastDecrease >= base) {
      window = std::max(window * shrinkFactor, smallestWindow);
      lastDecrease = t;
    }
  }
}

void KivVideoFrameDelivery::reset() {
  generation = Uuid::random();
  waiting.reset();
  unacknowledged.clear();
  // The new run's first offer clears this; until then no second credit goes out.
  creditOutstanding = true;
}

void KivVideoFrameDelivery::resetForNewPhone(std::optional<std::int64_t> storedReceiptWindow) {
  reset();
  window = initialWindow;
  baseDelay.reset();
  delaySamples.clear();
  lastDecrease = -std::numeric_limits<double>::infinity();
  fixedWindow = fixedWindowFromSetting(storedReceiptWindow);
}

}  // namespace kiv
