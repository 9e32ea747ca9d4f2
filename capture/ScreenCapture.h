#pragma once

// The capture session: captures one display for the phone. The companion
// session owns one for the life of the process, starts it on the selected
// display with the phone's viewport, follows later viewports in place, and
// stops it. Each start makes a new screen stream and a new CaptureOutput,
// which encodes and hands frames back; this class plans the region, configures
// the stream, keeps the plan in force, and makes sure that a start or update
// overtaken by a later start or stop has no lasting effect.
//
// Life:
//   stopped --start--> starting --stream running--> running --stop--> stopped
//   running --updateViewport (new plan)--> changing plan --> running
//   A failure while running is reported by the output (through `onError`); the
//   session keeps its fields until its owner stops it. Every start and every
//   stop renews `generation`; each asynchronous step re-checks it and stops
//   acting when it changed.
//
// Thread: the loop thread, for every call and every completion. `onFrame` runs
// on the loop thread; `onError` on the capture thread that found the failure
// (capture queue, encode queue or the stream's own thread), at most once per
// start. Lifetime: owned through shared_ptr (`make`); pending steps hold it
// weakly, and a completion whose session is gone reports "overtaken".
//
// Units: display sizes are points; `pointPixelScale` converts them to pixels.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "capture/CaptureOutput.h"
#include "capture/CaptureViewportGeometry.h"
#include "platform/screen/ScreenCapturePort.h"
#include "protocol/KivStreamRecords.h"
#include "protocol/Uuid.h"

namespace kiv {

class ScreenCapture : public std::enable_shared_from_this<ScreenCapture> {
  struct Key {};

 public:
  enum class CaptureError { displayUnavailable };
  struct CaptureException : std::runtime_error {
    explicit CaptureException(CaptureError error);
    CaptureError error;
  };

  struct Platform {
    ScreenCapturePort screen;
    // A fresh environment (queues, clock, encoders) for each capture output.
    std::function<CaptureOutput::Environment()> outputEnvironment;
    // Runs a task later on the loop thread.
    std::function<void(std::function<void()>)> post;
  };

  // Null: the stream runs, or the start was overtaken (no stream). Otherwise
  // the error: ScreenCapture::CaptureException (displayUnavailable) or
  // ScreenPlatformError (display list, stream set-up or start).
  using StartCompletion = std::function<void(std::exception_ptr)>;
  // True: the viewport is in force on the running stream. False: not applied in
  // place (no stream, or overtaken); the caller restarts capture. An error
  // (ScreenPlatformError) when the stream refused the configuration.
  using UpdateCompletion = std::function<void(bool applied, std::exception_ptr)>;

  static constexpr double kFrameInterval = 1.0 / 24;
  static constexpr int kJpegQueueDepth = 3;
  static constexpr int kVideoQueueDepth = 4;

  static std::shared_ptr<ScreenCapture> make(Platform platform);
  ScreenCapture(Key, Platform platform);
  ~ScreenCapture();
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  // Starts capture of `displayID`. `videoBitRate` present: HEVC at that rate
  // (bits per second); absent: JPEG. Throws KivProtocolException(invalidMessage)
  // at once for an invalid viewport (nothing changes); every other outcome
  // reaches `completion` exactly once, later.
  void start(std::uint32_t displayID, const KivViewportRequest& viewport, bool showsCursor,
             std::optional<std::int64_t> videoBitRate, CaptureOutput::OnFrame onFrame,
             CaptureOutput::OnError onError, StartCompletion completion);
  // Throws KivProtocolException(invalidMessage) at once for an invalid viewport;
  // otherwise `completion` runs exactly once, later.
  void updateViewport(const KivViewportRequest& viewport, UpdateCompletion completion);
  // Ends any capture at once; the stream stops in the background. Never fails.
  void stop();
  // Grants the output one more video frame and lets it encode.
  void grantVideoCredit();
  // Passes the phone's key-frame request to the output.
  void requestKeyFrame(const Uuid& videoStreamID);

  const std::shared_ptr<CaptureOutput>& output() const { return output_; }
  bool hasStream() const { return stream_ != nullptr; }
  const Uuid& generation() const { return generation_; }
  const std::optional<CaptureViewportGeometry::Plan>& appliedPlan() const { return appliedPlan_; }
  const KivViewportRequest& viewport() const { return viewport_; }
  double logicalWidth() const { return logicalWidth_; }
  double logicalHeight() const { return logicalHeight_; }
  double pointPixelScale() const { return pointPixelScale_; }

  // The viewport rule of start and update: region by validateNormalizedRect,
  // pixel sizes 1...4096. Throws KivProtocolException(invalidMessage).
  static void validateViewport(const KivViewportRequest& viewport);

 private:
  struct StartRequest;
  void continueStart(std::shared_ptr<StartRequest> request);
  void startWithDisplays(std::shared_ptr<StartRequest> request, ScreenDisplayList list);
  // Deactivates a replaced or stopped output and releases its encoder.
  static void retire(const std::shared_ptr<CaptureOutput>& output);
  // Tells a retired output (if any) that its stream stopped or never ran, so
  // the memory the two used can go back.
  static void streamEnded(const std::shared_ptr<CaptureOutput>& output);

  Platform platform_;
  std::shared_ptr<ScreenStream> stream_;
  std::shared_ptr<CaptureOutput> output_;
  Uuid generation_ = Uuid::random();
  std::optional<ScreenStreamConfiguration> configuration_;
  double logicalWidth_ = 0;
  double logicalHeight_ = 0;
  double pointPixelScale_ = 1;
  std::optional<CaptureViewportGeometry::Plan> appliedPlan_;
  KivViewportRequest viewport_ = fullDisplayViewport(1920);
};

std::string_view description(ScreenCapture::CaptureError error);

}  // namespace kiv
