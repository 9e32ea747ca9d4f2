/*
 * Gathers per-frame figures of the live stream and turns them into one summary line per window.
 * noteSent drives the window: it sets the start time, counts the frame and calls logSummary once
 * enough time has passed, while noteCapture, noteReceipt and noteWindow only add samples. Capture
 * samples join the two ends of a frame's trip: noteCapture stores them under stream id and
 * sequence, and noteReceipt looks them up to work out a delay. They survive a window's reset, so a
 * frame captured in one window can be acknowledged in the next.
 */
#include "transport/KivStreamMetrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

namespace kiv {
namespace {

// Numbers are formatted without the C locale, so a desktop locale with a
// decimal comma never changes the line.
void appendFixed1(std::string& out, double value) {
  char buffer[64];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
  // A huge value in fixed notation can need more than 64 characters; to_chars then fails and the
  // field reads 0.0, so the line keeps its shape.
  if (error != std::errc()) {
    out += "0.0";
    return;
  }
  out.append(buffer, end);
}

// The whole part, fraction cut off; out-of-range values are clamped rather
// than left undefined.
std::int64_t wholePart(double value) {
  if (std::isnan(value)) return 0;
  // Just below 2^63 (about 9.223e18), so a value that passes both checks fits the cast; casting a
  // double outside the integer's range is undefined.
  constexpr double top = 9.2e18;
  if (value >= top) return std::numeric_limits<std::int64_t>::max();
  if (value <= -top) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

void appendInteger(std::string& out, std::int64_t value) {
  // An int64 takes at most 20 characters with its sign, so the conversion cannot run out of room
  // and its error can be ignored.
  char buffer[32];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)error;
  out.append(buffer, end);
}

}  // namespace

KivStreamMetrics::KivStreamMetrics(std::string role, std::function<bool()> isEnabled,
                                   std::function<double()> now, LogPort log)
    : isEnabled_(std::move(isEnabled)),
      now_(std::move(now)),
      logger_(std::move(log), "dev.tarnwick.kiv", "stream-metrics"),
      role_(std::move(role)) {}

void KivStreamMetrics::noteCapture(const Uuid& streamID, std::uint64_t sequence, double capturedAt,
                                   double encodeSeconds) {
  if (!enabled()) return;
  captures_.push_back(CaptureSample{
      .streamID = streamID, .sequence = sequence, .at = capturedAt, .encode = encodeSeconds});
  if (captures_.size() > maximumCaptureSamples) {
    captures_.erase(captures_.begin(),
                    captures_.end() - static_cast<std::ptrdiff_t>(maximumCaptureSamples));
  }
}

void KivStreamMetrics::noteSent(std::int64_t wireBytes, bool keyFrame,
                                std::optional<double> processingSeconds) {
  if (!enabled()) return;
  const double now = now_();
  if (!windowStart_) windowStart_ = now;
  ++frames_;
  if (keyFrame) ++keyFrames_;
  bytes_.push_back(wireBytes);
  if (processingSeconds) processing_.push_back(*processingSeconds * 1000.0);
  // The frame that reaches the limit is already counted, so it belongs to the window it ends: with
  // frames sent at 10.0 s and 15.02 s, the second closes a window of 5.02 s and the next frame
  // sent starts a new one.
  if (now - *windowStart_ >= windowLength) logSummary(now);
}

void KivStreamMetrics::noteReceipt(const KivFrameReceipt& receipt) {
  if (!enabled()) return;
  auto sample = std::find_if(captures_.begin(), captures_.end(), [&](const CaptureSample& s) {
    return s.streamID == receipt.streamID && s.sequence == receipt.sequence;
  });
  if (sample == captures_.end()) return;
  delays_.push_back((now_() - sample->at) * 1000.0);
  // Drops the matched sample and those before it, so a repeated receipt, or a late one for an
  // earlier frame, finds nothing and adds no delay.
  captures_.erase(captures_.begin(), sample + 1);
}

void KivStreamMetrics::noteWindow(std::int64_t limit, std::optional<double> baseDelaySeconds) {
  if (!enabled()) return;
  windows_.push_back(static_cast<double>(limit));
  baseDelay_ = baseDelaySeconds;
}

void KivStreamMetrics::beginWindow(std::string newLabel) {
  if (!enabled()) return;
  // Must come before the label changes, so that the frames already counted are reported under the
  // label they were sent with.
  logSummary(now_());
  label_ = std::move(newLabel);
  captures_.clear();
}

std::optional<double> KivStreamMetrics::encodeDuration(const Uuid& streamID,
                                                       std::uint64_t sequence) const {
  for (auto it = captures_.rbegin(); it != captures_.rend(); ++it) {
    if (it->streamID == streamID && it->sequence == sequence) return it->encode;
  }
  return std::nullopt;
}

// Takes the values by copy because nth_element reorders them. With four values and p = 0.5 the
// rank is round(1.5) = 2, so the third smallest is returned; nothing is interpolated.
std::optional<double> KivStreamMetrics::percentile(std::vector<double> values, double p) {
  if (values.empty()) return std::nullopt;
  const std::size_t last = values.size() - 1;
  const double rank = std::round(p * static_cast<double>(last));
  const std::size_t index =
      rank <= 0 ? 0 : std::min(last, static_cast<std::size_t>(std::min(rank, 1e18)));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index),
                   values.end());
  return values[index];
}

std::optional<std::string> KivStreamMetrics::summaryLine(double now) const {
  // noteSent adds a size to bytes_ for each frame it counts, so past this check bytes_ is not
  // empty: the division by frames_, the percentile and the maximum below rely on that.
  if (!windowStart_ || frames_ < 1) return std::nullopt;
  // The floor of 1 ms keeps the rates finite when the line is asked for at the very moment the
  // window starts.
  const double elapsed = std::max(now - *windowStart_, 0.001);
  const std::int64_t total = std::accumulate(bytes_.begin(), bytes_.end(), std::int64_t{0});
  std::vector<double> sizes(bytes_.begin(), bytes_.end());

  std::string line = "kiv-metrics role=";
  line.reserve(256);
  line += role_;
  line += ' ';
  line += label_;
  line += " window=";
  appendFixed1(line, elapsed);
  line += "s frames=";
  appendInteger(line, frames_);
  line += " fps=";
  appendFixed1(line, static_cast<double>(frames_) / elapsed);
  line += " kbps=";
  // Bytes to kilobits per second: 9,875,000 bytes in 5 s give 79,000,000 bits, or 15,800 kbps.
  appendInteger(line, wholePart(static_cast<double>(total) * 8.0 / elapsed / 1000.0));
  line += " bytesAvg=";
  appendInteger(line, total / frames_);
  line += " bytesP50=";
  appendInteger(line, wholePart(*percentile(sizes, 0.5)));
  line += " bytesMax=";
  appendInteger(line, *std::max_element(bytes_.begin(), bytes_.end()));
  line += " keyframes=";
  appendInteger(line, keyFrames_);
  if (!processing_.empty()) {
    line += " procP50=";
    appendFixed1(line, *percentile(processing_, 0.5));
    line += "ms";
  }
  if (!delays_.empty()) {
    line += " delayP50=";
    appendInteger(line, wholePart(*percentile(delays_, 0.5)));
    line += "ms delayP90=";
    appendInteger(line, wholePart(*percentile(delays_, 0.9)));
    line += "ms delays=";
    appendInteger(line, static_cast<std::int64_t>(delays_.size()));
  }
  if (!windows_.empty()) {
    line += " rwnd=";
    appendFixed1(line, std::accumulate(windows_.begin(), windows_.end(), 0.0) /
                           static_cast<double>(windows_.size()));
    // baseDelay_ is not cleared between windows, but noteWindow sets it together with windows_, so
    // the value printed here comes from this window.
    if (baseDelay_) {
      line += " base=";
      appendInteger(line, wholePart(*baseDelay_ * 1000.0));
      line += "ms";
    }
  }
  return line;
}

void KivStreamMetrics::logSummary(double now) {
  if (std::optional<std::string> line = summaryLine(now)) {
    logger_.logAndPrint(LogLevel::notice, *line);
  }
  // Runs even when no line was written, so delays and limits noted without a sent frame do not
  // leak into the next window.
  resetWindow();
}

void KivStreamMetrics::resetWindow() {
  windowStart_.reset();
  frames_ = 0;
  keyFrames_ = 0;
  bytes_.clear();
  processing_.clear();
  delays_.clear();
  windows_.clear();
}

}  // namespace kiv
