// Between the capture and the phone: encoded frames to their delivery, the
// deliveries' frames onto the channel, video credits back to the capture, and
// the cursor stream's states and shapes. The first frame of a stream makes it
// live: the status (and the first cursor state) go out before the frame.

#include "session/CompanionModel.h"

namespace kiv {

namespace {

// Passes captured frames to the JPEG or video delivery and puts outgoing frames on the channel.
// Both senders go through sendStreamMessage(), where the first frame of a capture runs
// streamDidStart() before it is sent. That step changes settings and sends messages, which can end
// the connection, so the code compares connection, capture or channel again afterwards. The cursor
// callbacks carry the same identifiers and return false once either is out of date.
constexpr std::string_view kControlOn = "Your paired iPhone can now control this computer.";
constexpr std::string_view kViewingOnly = "Connected for viewing. Remote input is off.";

}  // namespace

void CompanionModel::deliverCapturedFrame(const CapturedFrame& frame, const Uuid& connectionID,
                                          const Uuid& captureID, const Uuid& jpegGeneration,
                                          const Uuid& videoGeneration) {
  // Frames can arrive after their connection or capture was replaced; both identifiers must still
  // match.
  if (!isSharing_ || connectionID_ != connectionID || captureID_ != captureID) return;
  const auto self = shared_from_this();
  if (const KivVideoFrame* video = frame.video()) {
    // The metrics keep the newest 64 samples themselves, and only while on.
    streamMetrics_->noteCapture(video->streamID, video->sequence, frame.capturedAt,
                                frame.encodeDuration);
    videoDelivery_.offer(*video, videoGeneration);
    return;
  }
  const KivFrame* jpeg = frame.jpeg();
  if (!jpeg) return;
  if (jpeg->streamID && jpeg->sequence) {
    streamMetrics_->noteCapture(*jpeg->streamID, *jpeg->sequence, frame.capturedAt,
                                frame.encodeDuration);
  }
  // A frame of an older JPEG generation is measured but not sent.
  if (frameDelivery_.generation != jpegGeneration) return;
  // One slot, not a queue: if frames 7 and 8 arrive while the channel is busy, 8 replaces 7 and
  // only 8 is sent.
  frameDelivery_.pending = *jpeg;
  frameDelivery_.drain();
}

void CompanionModel::channelFrameWritable(const Uuid& connectionID) {
  if (!isSharing_ || connectionID_ != connectionID) return;
  const auto self = shared_from_this();
  frameDelivery_.drain();
  // Draining can send a first frame, and starting the stream can end this connection; the video of
  // a newer one must not be pumped from here.
  if (connectionID_ != connectionID) return;
  videoDelivery_.pump();
}

bool CompanionModel::sendStreamMessage(KivMessage message) {
  if (!isSharing_ || !channel_) return false;
  // This copy keeps the channel alive through the observers below and lets the later test notice a
  // replacement.
  const std::shared_ptr<SecureChannel> channel = channel_;
  // One frame at a time: while an earlier one is pending the answer is false, and
  // channelFrameWritable() tries the deliveries again.
  if (channel->state().kind != KivConnectionState::Kind::connected || channel->closed() ||
      channel->framePending()) {
    return false;
  }
  const auto self = shared_from_this();
  const Uuid connection = connectionID_;
  const Uuid capture = captureID_;
  if (!hasCaptureFrame_) {
    captureStartupTask_.cancel();
    captureStartupTask_ = MainLoop::Handle();
    // Set before streamDidStart(), so a frame sent from within it can't start the stream a second
    // time.
    hasCaptureFrame_ = true;
    streamDidStart();
  }
  if (connectionID_ != connection || captureID_ != capture || !isSharing_ || channel_ != channel) {
    return false;
  }
  return channel->send(std::move(message));
}

bool CompanionModel::sendJPEGFrame(const KivFrame& frame) {
  if (!sendStreamMessage(KivMessage{KivMessage::Frame{frame}})) return false;
  if (frame.streamID && frame.sequence) {
    // The channel may be gone after the send, in which case the size counts as 0. JPEG frames are
    // never counted as key frames.
    streamMetrics_->noteSent(channel_ ? channel_->lastFrameWireBytes() : 0, false,
                             streamMetrics_->encodeDuration(*frame.streamID, *frame.sequence));
  }
  return true;
}

bool CompanionModel::sendVideoFrame(const KivVideoFrame& frame) {
  if (!sendStreamMessage(KivMessage{KivMessage::VideoFrame{frame}})) return false;
  streamMetrics_->noteSent(channel_ ? channel_->lastFrameWireBytes() : 0, frame.isKeyFrame,
                           streamMetrics_->encodeDuration(frame.streamID, frame.sequence));
  return true;
}

void CompanionModel::grantVideoCredit() {
  const std::shared_ptr<CaptureOutput> output = capture_->output();
  if (!output) return;
  {
    std::lock_guard lock(output->stateLock);
    output->setVideoCredit(true);
  }
  output->scheduleEncoding();
}

void CompanionModel::streamDidStart() {
  const auto self = shared_from_this();
  // A permission lost since the last check stops sharing inside this call, so the stream must not
  // be marked live afterwards.
  if (!checkPermissions()) return;
  recordEvent(ConnectionEvent::streamReady);
  setIsStreaming(true);
  setIsCaptureStarting(false);
  // Cleared before the cursor stream starts, because sendCursorState() refuses while it is set.
  isViewportUpdating_ = false;
  // Needs both the switch and the permission: with the switch on but no permission, the phone only
  // views.
  setControlEnabled(inputRequested_ && controlPermission_);
  setStatus(std::string(controlEnabled_ ? kControlOn : kViewingOnly));
  if (!channel_) return;
  const std::shared_ptr<SecureChannel> channel = channel_;
  sendStatus();
  if (channel_ != channel) return;
  // What the phone asked for before this frame.
  takeHeldViewport();
  // Taking the held viewport can replace the channel. The cursor is streamed only to a phone that
  // draws it itself.
  if (channel_ != channel || !phoneDrawsCursor()) return;
  const auto& info = channel->clientInfo();
  // The callbacks hold the model weakly, so the cursor stream doesn't keep it alive, and they are
  // tied to this connection and capture.
  const std::weak_ptr<CompanionModel> weak = weak_from_this();
  const Uuid connection = connectionID_;
  const Uuid capture = captureID_;
  cursorStream_->start(
      selectedDisplayID_, captureID_, info && info->cursorShapes.value_or(false),
      [weak, connection, capture](const KivCursorState& state) {
        auto model = weak.lock();
        return model && model->sendCursorState(state, connection, capture);
      },
      [weak, connection, capture](const KivCursorShape& shape) {
        auto model = weak.lock();
        return model && model->sendCursorShape(shape, connection, capture);
      });
}

bool CompanionModel::sendCursorState(const KivCursorState& state, const Uuid& connectionID,
                                     const Uuid& captureID) {
  if (!isSharing_ || !isStreaming_ || isViewportUpdating_ || connectionID_ != connectionID ||
      captureID_ != captureID || !channel_) {
    return false;
  }
  const std::shared_ptr<SecureChannel> channel = channel_;
  return channel->send(KivMessage{KivMessage::Cursor{state}});
}

bool CompanionModel::sendCursorShape(const KivCursorShape& shape, const Uuid& connectionID,
                                     const Uuid& captureID) {
  // Unlike a cursor state, a shape also goes out during a viewport update.
  if (!isSharing_ || !isStreaming_ || connectionID_ != connectionID || captureID_ != captureID ||
      !channel_) {
    return false;
  }
  const std::shared_ptr<SecureChannel> channel = channel_;
  return channel->send(KivMessage{KivMessage::CursorShape{shape}});
}

}  // namespace kiv
