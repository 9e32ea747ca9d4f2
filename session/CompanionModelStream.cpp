// The stream of the selected display to the adopted phone: building the
// capture and the cursor stream, starting (and restarting) capture, the 15 s
// first-frame time-out, stopping after a failure, and the restarts a new
// display or a changed display size cause.
//
// Everything that belongs to one start carries the `connectionID` and the
// `captureID` current when it was made, and does nothing once either changed.

#include <malloc.h>

#include <algorithm>
#include <cmath>

#include "session/CompanionModel.h"
#include "session/SettingsReading.h"

namespace kiv {

namespace {

// Runs the stream from the selected display to the phone. startCapture() clears the old stream,
// takes a new captureID_, picks the encoding and schedules runCapture() on the loop; frames then
// go to deliverCapturedFrame() and failures to stopStream(). Changing captureID_ is what cuts off
// late frames, errors and timers. stopStream() leaves captureNeedsExplicitRetry_ set, which lets
// restartCaptureAfterDisplayChange() try again after a screen change. A changed display size
// restarts the stream once it has settled. constructStream() must have run first, since the rest
// uses capture_ and cursorStream_ unchecked.
constexpr std::string_view kDictationViewChanged =
    "Dictation stopped while the display view changed.";
constexpr std::string_view kNoScreenRecording =
    "Connected. Enable Screen Recording on this computer to share its display.";
constexpr std::string_view kUpdatingView = "Updating the focused view\u2026";
constexpr std::string_view kStartingDisplay = "Starting the selected display\u2026";
constexpr std::string_view kScreenSharingStopped = "Screen sharing stopped.";
constexpr std::string_view kNoDisplayServer =
    "The connection to the X server was lost. Screen sharing needs a running X11 session.";

// A screen port that has no displays and makes no stream, for a platform without one.
ScreenCapturePort noScreen(std::function<void(std::function<void()>)> post) {
  ScreenCapturePort port;
  port.listDisplays = [] { return ScreenDisplayList{{}, std::string(kNoDisplayServer)}; };
  port.shareableDisplays = [post](std::function<void(ScreenDisplayList)> done) {
    post([done = std::move(done)] { done(ScreenDisplayList{{}, std::string(kNoDisplayServer)}); });
  };
  port.makeStream =
      [](const ScreenDisplay&, const ScreenStreamConfiguration&, TaskQueue,
         ScreenStreamSink) -> std::variant<std::shared_ptr<ScreenStream>, std::string> {
    return std::string(kNoDisplayServer);
  };
  return port;
}

}  // namespace

// Fills gaps in platform_.stream in place, so later code can call listDisplays and
// releaseFreedMemory without testing them. Must run once the model is owned by a shared_ptr:
// before that weak_from_this() is empty, and the cursor stream would get no bounds.
void CompanionModel::constructStream(const std::function<void(std::function<void()>)>& post) {
  StreamPort& stream = platform_.stream;
  if (!stream.screen.listDisplays || !stream.screen.shareableDisplays ||
      !stream.screen.makeStream) {
    stream.screen = noScreen(post);
  }
  if (!stream.captureEnvironment) {
    stream.captureEnvironment = [post] { return CaptureOutput::Environment::threaded(post); };
  }
  if (!stream.releaseFreedMemory) stream.releaseFreedMemory = [] { malloc_trim(0); };
  capture_ = ScreenCapture::make({stream.screen, stream.captureEnvironment, post});
  cursorStream_ =
      CursorStream::make(platform_.loop, stream.cursor,
                         [weak = weak_from_this()](std::uint32_t displayID) -> CursorDisplayBounds {
                           auto self = weak.lock();
                           // Bounds are kept for the selected display alone; a question about
                           // another one gets empty bounds, not those of the wrong screen.
                           if (!self || displayID != self->selectedDisplayID_) return {};
                           return self->cursorBounds_;
                         });
}

std::int64_t CompanionModel::startingPixels() const {
  return clientViaTailscale_ ? kTailscaleViewportPixels : kLocalViewportPixels;
}

std::int64_t CompanionModel::routeBitRate() const {
  return clientViaTailscale_ ? kTailscaleBitRate : kLocalBitRate;
}

bool CompanionModel::phoneDrawsCursor() const {
  if (!channel_) return false;
  const auto& info = channel_->clientInfo();
  return info && info->separateCursor.value_or(false);
}

// In the fallback, 1440 x 900 points at scale 2 gives 2880 x 1800 pixels, and fractions are
// rounded: 1366 at 1.25 is 1707.5, which becomes 1708. An unlisted display or one without a
// positive size gives nullopt.
std::optional<DisplayGeometry> CompanionModel::displayGeometry(std::uint32_t displayID) const {
  if (platform_.stream.displayGeometry) return platform_.stream.displayGeometry(displayID);
  // Without a mode reader a point is a pixel times the display's scale.
  const ScreenDisplayList list = platform_.stream.screen.listDisplays();
  for (const auto& display : list.displays) {
    if (display.id != displayID) continue;
    if (!(display.width > 0) || !(display.height > 0)) return std::nullopt;
    return DisplayGeometry{display.width, display.height,
                           std::llround(display.width * display.pointPixelScale),
                           std::llround(display.height * display.pointPixelScale)};
  }
  return std::nullopt;
}

// Used for a new stream and for a changed view of a running one. A view update keeps isStreaming_
// and the viewport; a new stream resets both and begins with the full display.
void CompanionModel::startCapture(bool isViewportUpdate) {
  if (!isSharing_ || !channel_) return;
  const auto self = shared_from_this();

  // 1-4: nothing of the old view survives.
  cancelTask(Activity::viewportUpdate);
  stopDictation(std::string(kDictationViewChanged));
  releaseRemoteInput();
  captureTask_.cancel();
  captureTask_ = MainLoop::Handle();
  captureNeedsExplicitRetry_ = false;
  // Stopping dictation and releasing input can reach other code, so the conditions from the top
  // are tested again before a new capture is set up.
  if (!isSharing_ || !channel_) return;

  // 5. A new stream.
  const Uuid connection = connectionID_;
  // From here on, anything tied to the previous captureID_ is stale, including its time-out and
  // its error reports.
  const Uuid newCaptureID = Uuid::random();
  resetCaptureState();
  captureID_ = newCaptureID;

  // 6-7.
  if (!isViewportUpdate) {
    setIsStreaming(false);
    setControlEnabled(false);
    viewport_ = fullDisplayViewport(startingPixels());
  }
  isViewportUpdating_ = isViewportUpdate;
  setIsCaptureStarting(false);

  // 8. The geometry the stream starts with, and the bounds the cursor is
  // measured against.
  capturedGeometry_ = displayGeometry(selectedDisplayID_);
  readCursorBounds();

  // 9-11.
  const bool ownCursor = phoneDrawsCursor();
  // Read after resetCaptureState(), so these are the values the new stream runs under. They travel
  // with each frame to deliverCapturedFrame().
  const Uuid jpegGeneration = frameDelivery_.generation;
  const Uuid videoGeneration = videoDelivery_.generation;
  CaptureEncoding encoding;
  const auto& info = channel_->clientInfo();
  // HEVC needs the phone to list "hevc" and the JPEG setting to be off. A phone that sent no codec
  // list, or one without that entry, gets the default encoding.
  if (info && info->videoCodecs &&
      std::find(info->videoCodecs->begin(), info->videoCodecs->end(), "hevc") !=
          info->videoCodecs->end() &&
      !settingBooleanReading(platform_.settings, kForceJPEGKey)) {
    encoding = {CaptureEncoding::Kind::hevc, routeBitRate()};
  }
  lastEncoding_ = encoding;

  // 12-13.
  videoDelivery_.byteBudget = routeByteBudget();
  streamMetrics_->beginWindow(std::string("codec=") +
                              (encoding.kind == CaptureEncoding::Kind::hevc ? "hevc" : "jpeg") +
                              " link=" + (clientViaTailscale_ ? "tailscale" : "local") +
                              " view=" + (isOverview(viewport_.region) ? "overview" : "detail"));

  // 14-15.
  if (!checkPermissions()) return;
  // The permission check may have led to another start or a disconnect; going on would overwrite
  // the newer stream's state.
  if (captureID_ != newCaptureID || connectionID_ != connection) return;
  // The phone stays connected and is told why there is no picture, instead of being cut off.
  if (!screenPermission_) {
    capture_->stop();
    setIsStreaming(false);
    isViewportUpdating_ = false;
    setControlEnabled(false);
    setStatus(std::string(kNoScreenRecording));
    sendStatus();
    return;
  }

  // 16.
  setIsCaptureStarting(true);
  setStatus(std::string(isViewportUpdate ? kUpdatingView : kStartingDisplay));
  sendStatus();
  // Status observers and the send can also replace this capture, so nothing is scheduled until the
  // IDs are confirmed once more.
  if (captureID_ != newCaptureID || connectionID_ != connection) return;

  // 17. The first-frame time-out.
  captureStartupTask_ = platform_.loop.after(
      kCaptureStartupSeconds, [weak = weak_from_this(), connection, newCaptureID] {
        auto self = weak.lock();
        if (!self || self->connectionID_ != connection || self->captureID_ != newCaptureID ||
            self->hasCaptureFrame_) {
          return;
        }
        self->stopStream(std::string(kNoFrameArrived));
      });

  // 18. The capture task.
  captureTask_ = platform_.loop.after(
      0, [weak = weak_from_this(), displayID = selectedDisplayID_, viewport = viewport_, ownCursor,
          encoding, connection, newCaptureID, jpegGeneration, videoGeneration] {
        if (auto self = weak.lock()) {
          self->runCapture(displayID, viewport, ownCursor, encoding, connection, newCaptureID,
                           jpegGeneration, videoGeneration);
        }
      });
}

// The parameters are the IDs of the start that scheduled this, not the members, which may have
// moved on by the time a callback runs.
void CompanionModel::runCapture(std::uint32_t displayID, KivViewportRequest viewport,
                                bool ownCursor, CaptureEncoding encoding, Uuid connectionID,
                                Uuid captureID, Uuid jpegGeneration, Uuid videoGeneration) {
  const auto self = shared_from_this();
  const std::weak_ptr<CompanionModel> weak = weak_from_this();
  // Each encoded frame comes back on the loop thread.
  CaptureOutput::OnFrame onFrame = [weak, connectionID, captureID, jpegGeneration,
                                    videoGeneration](const CapturedFrame& frame) {
    if (auto model = weak.lock()) {
      model->deliverCapturedFrame(frame, connectionID, captureID, jpegGeneration, videoGeneration);
    }
  };
  // A failure comes from a capture thread: it is handed to the loop first.
  const LoopPoster poster = platform_.loop.poster();
  CaptureOutput::OnError onError = [weak, poster, connectionID,
                                    captureID](const std::string& message) {
    poster.post([weak, message, connectionID, captureID] {
      if (auto model = weak.lock()) model->captureDidFail(message, connectionID, captureID);
    });
  };
  const std::optional<std::int64_t> bitRate =
      encoding.kind == CaptureEncoding::Kind::hevc ? std::optional(encoding.bitRate) : std::nullopt;
  // Shared by the completion's error and a thrown exception. Once stopStream() has replaced
  // captureID_, a second report of the same failure no longer matches and is dropped.
  auto failed = [weak, connectionID, captureID] {
    auto model = weak.lock();
    if (!model || model->connectionID_ != connectionID || model->captureID_ != captureID) return;
    model->stopStream(std::string(kCaptureCouldNotStart));
  };
  try {
    capture_->start(displayID, viewport, !ownCursor, bitRate, std::move(onFrame),
                    std::move(onError), [failed](std::exception_ptr error) {
                      if (error) failed();
                    });
  } catch (const std::exception&) {
    failed();
  }
}

// A failure soon after a screen change is treated as its side effect and gets one delayed retry;
// any other leaves the stream stopped. For a change at uptime 100 and a failure at 101, the 1
// second between is what is held against kDisplayChangeFailureSeconds.
void CompanionModel::captureDidFail(const std::string& message, const Uuid& connectionID,
                                    const Uuid& captureID) {
  if (connectionID_ != connectionID || captureID_ != captureID) return;
  stopStream(message);
  if (platform_.loop.uptime() - lastScreenChangeAt_ > kDisplayChangeFailureSeconds) return;
  // The displays changed just before: the capture starts again once they settled.
  captureComebackTask_ = platform_.loop.after(
      kCaptureComebackSeconds, [weak = weak_from_this(), connectionID = connectionID_] {
        auto model = weak.lock();
        if (!model || model->connectionID_ != connectionID) return;
        model->restartCaptureAfterDisplayChange();
      });
}

// Acts only on a stream that stopStream() ended. The first refresh comes before the display test,
// so that the test sees the current list.
void CompanionModel::restartCaptureAfterDisplayChange() {
  const auto self = shared_from_this();
  if (!captureNeedsExplicitRetry_ || !isSharing_ || !channel_) return;
  refresh(false);
  if (!isDisplayListed(selectedDisplayID_)) return;
  refresh(true);
}

// Clearing hasCaptureFrame_ makes the next time-out wait for a frame of its own stream, not be
// satisfied by one from the last.
void CompanionModel::resetCaptureState() {
  cursorStream_->stop();
  captureStartupTask_.cancel();
  captureStartupTask_ = MainLoop::Handle();
  frameDelivery_.reset();
  videoDelivery_.reset();
  hasCaptureFrame_ = false;
  heldViewport_.reset();
}

void CompanionModel::scheduleMemoryRelease() {
  memoryReleaseTask_ = platform_.loop.after(kMemoryReleaseSeconds, [weak = weak_from_this()] {
    auto self = weak.lock();
    // A phone that came meanwhile streams from buffers of its own; its end
    // releases them.
    if (!self || self->channel_) return;
    const auto release = self->platform_.stream.releaseFreedMemory;
    release();
  });
}

// Keeps the phone connected but ends its stream. captureID_ is replaced before capture_->stop(),
// so frames and errors still on their way are ignored. The status is set before it is sent, so the
// phone receives the reason.
void CompanionModel::stopStream(std::string message) {
  const auto self = shared_from_this();
  recordEvent(ConnectionEvent::streamFailed);
  if (!checkPermissions()) return;
  resetCaptureState();
  captureID_ = Uuid::random();
  setIsStreaming(false);
  setIsCaptureStarting(false);
  isViewportUpdating_ = false;
  setControlEnabled(false);
  captureNeedsExplicitRetry_ = true;
  captureTask_.cancel();
  captureTask_ = MainLoop::Handle();
  capture_->stop();
  releaseRemoteInput();
  stopDictation(std::string(kScreenSharingStopped));
  setStatus(std::move(message));
  sendStatus();
}

// A zoomed region of the old display means nothing on the new one, so the view returns to the full
// display before the stream restarts.
void CompanionModel::selectedDisplayDidChange(std::uint32_t previous) {
  if (previous == selectedDisplayID_ || !isSharing_ || !channel_) return;
  const auto self = shared_from_this();
  cancelTask(Activity::viewportUpdate);
  viewport_ = fullDisplayViewport(startingPixels());
  startCapture(false);
}

void CompanionModel::readCursorBounds() {
  // Emptied first, so a selected display that is no longer listed leaves empty bounds instead of
  // old ones.
  cursorBounds_ = {};
  for (const auto& display : platform_.stream.screen.listDisplays().displays) {
    if (display.id == selectedDisplayID_) {
      cursorBounds_ = {display.x, display.y, display.width, display.height};
    }
  }
}

// Waits for the size to settle: each call that still sees a difference restarts the delay. If 1920
// x 1080 turns into 1280 x 720 and back before it runs out, nothing restarts.
void CompanionModel::restartCaptureIfGeometryChanged() {
  if (!isSharing_ || !channel_ || !(isStreaming_ || isCaptureStarting_) || !capturedGeometry_) {
    return;
  }
  const std::optional<DisplayGeometry> now = displayGeometry(selectedDisplayID_);
  if (now && *now == *capturedGeometry_) return;
  geometryRestartTask_.cancel();
  geometryRestartTask_ = platform_.loop.after(kGeometryRestartSeconds, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || !self->isSharing_ || !self->channel_ ||
        !(self->isStreaming_ || self->isCaptureStarting_)) {
      return;
    }
    const std::optional<DisplayGeometry> later = self->displayGeometry(self->selectedDisplayID_);
    // Read again at the end of the delay. A display that cannot be read now, or that matches the
    // captured size again, causes no restart.
    if (!later || (self->capturedGeometry_ && *later == *self->capturedGeometry_)) return;
    self->recordEvent(ConnectionEvent::displayChanged);
    self->startCapture(false);
  });
}

}  // namespace kiv
