#pragma once

// An optional diagnostic log of the live stream.
//
// While the setting "KivStreamMetrics" is on, the metrics collect for windows
// of about five seconds what was sent (frames, key frames, wire bytes, encode
// times), how long the phone took to acknowledge video frames and the video
// delivery's window, and end each window with one summary line beginning
// "kiv-metrics role=", written to the journal (subsystem "dev.tarnwick.kiv",
// category "stream-metrics") and to standard output. A window runs from its
// first sent frame to the first frame sent 5 s or more later; there is no
// timer, so no frames means no line. A line reads
//
//   kiv-metrics role=mac codec=hevc link=local view=overview window=5.0s
//   frames=120 fps=24.0 kbps=15800 bytesAvg=82000 bytesP50=80000
//   bytesMax=830000 keyframes=1 procP50=4.1ms delayP50=38ms delayP90=61ms
//   delays=118 rwnd=4.2 base=21ms
//
// (one line; procP50 only with encode times, the delay group only with
// matched receipts, rwnd and base only after receipts in the window).
//
// The switch is read at the start of every call; while it is off each call
// returns at once and the collected data stay untouched. Nothing but the
// session's encode-time lookup reads the metrics; they never steer the stream.
//
// Thread: the loop thread only. Times are system uptime seconds unless a name
// says milliseconds.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/Log.h"
#include "platform/store/SettingsStore.h"
#include "protocol/KivStreamRecords.h"
#include "protocol/Uuid.h"

namespace kiv {

inline constexpr std::string_view streamMetricsSettingKey = "KivStreamMetrics";

class KivStreamMetrics {
 public:
  struct CaptureSample {
    Uuid streamID;
    std::uint64_t sequence = 0;
    double at = 0;      // when the picture was captured, seconds
    double encode = 0;  // how long encoding took, seconds
  };

  static constexpr double windowLength = 5.0;  // seconds
  static constexpr std::size_t maximumCaptureSamples = 64;

  // `isEnabled` is asked at the start of every call; `now` reads the system
  // uptime in seconds; the summary lines go to `log`.
  KivStreamMetrics(std::string role, std::function<bool()> isEnabled, std::function<double()> now,
                   LogPort log);

  // The switch as the program reads it: "KivStreamMetrics" in `settings`,
  // off unless set. `settings` must outlive the returned function.
  static std::function<bool()> settingSwitch(const SettingsStore& settings) {
    return [&settings] { return settings.boolean(streamMetricsSettingKey).value_or(false); };
  }

  // A produced frame: when its picture was captured and how long encoding
  // took. The newest 64 samples are kept.
  void noteCapture(const Uuid& streamID, std::uint64_t sequence, double capturedAt,
                   double encodeSeconds);
  // A frame the channel took: its size on the wire, whether it is a key frame
  // and its encode time when known. Ends the window 5 s after its first frame.
  void noteSent(std::int64_t wireBytes, bool keyFrame, std::optional<double> processingSeconds);
  // A receipt from the phone: the time from the frame's capture to now.
  void noteReceipt(const KivFrameReceipt& receipt);
  // The video delivery's limit and base delay after a receipt.
  void noteWindow(std::int64_t limit, std::optional<double> baseDelaySeconds);
  // Ends the current window (writing its line when it has frames) and starts
  // the next under `newLabel`, forgetting the capture samples.
  void beginWindow(std::string newLabel);

  // The encode time of the newest capture sample of this frame, seconds.
  std::optional<double> encodeDuration(const Uuid& streamID, std::uint64_t sequence) const;

  // The element at rank round(p × (n − 1)) of the sorted values; none when
  // `values` is empty.
  static std::optional<double> percentile(std::vector<double> values, double p);

  // What the metrics hold now, for the session and for tests.
  const std::string& role() const { return role_; }
  const std::string& label() const { return label_; }
  std::optional<double> windowStart() const { return windowStart_; }
  std::int64_t frames() const { return frames_; }
  std::int64_t keyFrames() const { return keyFrames_; }
  const std::vector<std::int64_t>& bytes() const { return bytes_; }
  const std::vector<double>& processing() const { return processing_; }
  const std::vector<double>& delays() const { return delays_; }
  const std::vector<double>& windows() const { return windows_; }
  std::optional<double> baseDelay() const { return baseDelay_; }
  const std::vector<CaptureSample>& captures() const { return captures_; }

  // The summary line of the current window as it would be written at `now`;
  // none when the window has no frame.
  std::optional<std::string> summaryLine(double now) const;

 private:
  // The switch; a missing reader counts as off.
  bool enabled() const { return isEnabled_ && isEnabled_(); }
  void logSummary(double now);
  void resetWindow();

  std::function<bool()> isEnabled_;
  std::function<double()> now_;
  Logger logger_;

  std::string role_;
  std::string label_;
  std::optional<double> windowStart_;
  std::int64_t frames_ = 0;
  std::int64_t keyFrames_ = 0;
  std::vector<std::int64_t> bytes_;
  std::vector<double> processing_;  // milliseconds
  std::vector<double> delays_;      // milliseconds
  std::vector<double> windows_;     // frames
  std::optional<double> baseDelay_;
  std::vector<CaptureSample> captures_;
};

}  // namespace kiv
