#include "capture/CaptureOutput.h"

#include <cmath>

#include "capture/MacScreenCapture.h"
#include "platform/loop/SerialQueue.h"
#include "platform/media/TurboJpegEncoder.h"

namespace kiv {

CaptureOutput::Environment CaptureOutput::Environment::threaded(
    std::function<void(std::function<void()>)> post) {
  Environment environment;
  environment.captureQueue = SerialQueue::port(SerialQueue::make("capture"));
  environment.encodeQueue = SerialQueue::port(SerialQueue::make("frame-encode"));
  environment.post = std::move(post);
  environment.uptime = &SerialQueue::uptime;
  environment.makeJpegEncoder = []() -> JpegEncode {
    std::shared_ptr<TurboJpegEncoder> encoder = TurboJpegEncoder::make();
    if (!encoder) return nullptr;
    return [encoder](const PixelBuffer& picture, double quality) {
      return encoder->encode(picture, quality);
    };
  };
  return environment;
}

std::shared_ptr<CaptureOutput> CaptureOutput::make(const Plan& plan,
                                                   std::optional<std::int64_t> videoBitRate,
                                                   OnFrame onFrame, OnError onError,
                                                   Environment environment) {
  auto output = std::make_shared<CaptureOutput>(Key{}, plan, videoBitRate, std::move(onFrame),
                                                std::move(onError), std::move(environment));
  std::weak_ptr<CaptureOutput> weak = output;
  output->healthTimer_ =
      output->environment_.captureQueue.schedule(kWatchdogInterval, kWatchdogInterval, [weak] {
        if (auto self = weak.lock()) self->checkEncodingHealth();
      });
  return output;
}

CaptureOutput::CaptureOutput(Key, const Plan& plan, std::optional<std::int64_t> videoBitRate,
                             OnFrame onFrame, OnError onError, Environment environment)
    : environment_(std::move(environment)),
      videoBitRate_(videoBitRate),
      jpegStreamID_(Uuid::random()),
      onFrame_(std::move(onFrame)),
      onError_(std::move(onError)),
      plan_(plan) {}

CaptureOutput::~CaptureOutput() {
  cancelHealthTimer();
}

void CaptureOutput::cancelHealthTimer() {
  std::call_once(healthTimerCancelled_, [this] {
    if (healthTimer_) healthTimer_();
  });
}

ScreenStreamSink CaptureOutput::sink() {
  std::weak_ptr<CaptureOutput> weak = weak_from_this();
  ScreenStreamSink sink;
  sink.onSample = [weak](const ScreenSample& sample) {
    if (auto self = weak.lock()) self->didOutputSample(sample);
  };
  sink.onStopped = [weak](ScreenStreamStop reason) {
    if (auto self = weak.lock()) self->didStop(reason);
  };
  return sink;
}

bool CaptureOutput::isActive() {
  std::lock_guard lock(stateLock);
  return active_;
}

CaptureOutput::Plan CaptureOutput::currentPlan() {
  std::lock_guard lock(stateLock);
  return plan_;
}

// --- Capture queue ---

void CaptureOutput::didOutputSample(const ScreenSample& sample) {
  switch (sample.status) {
    case ScreenFrameStatus::complete: {
      if (!sample.buffer) return;
      const double now = environment_.uptime();
      bool accepted;
      {
        std::lock_guard lock(stateLock);
        accepted = acceptBuffer(sample.buffer, now);
      }
      if (accepted) scheduleEncoding();
      return;
    }
    case ScreenFrameStatus::blank:
    case ScreenFrameStatus::suspended:
    case ScreenFrameStatus::stopped:
      reportFailure(kPausedText);
      return;
    case ScreenFrameStatus::idle:
    case ScreenFrameStatus::started:
      return;
  }
}

bool CaptureOutput::acceptBuffer(Buffer buffer, double capturedAt) {
  if (!active_ || isChangingPlan_) return false;
  if (buffer->width != plan_.pixelWidth || buffer->height != plan_.pixelHeight) return false;
  pendingBuffer_ = std::move(buffer);  // an older buffer not yet taken is dropped
  pendingCapturedAt_ = capturedAt;
  return true;
}

void CaptureOutput::didStop(ScreenStreamStop reason) {
  reportFailure(reason == ScreenStreamStop::displayRemoved
                    ? std::string(description(MacScreenCapture::CaptureError::displayUnavailable))
                    : std::string(kStreamStoppedText));
}

void CaptureOutput::checkEncodingHealth() {
  std::optional<double> stalledFor;
  {
    std::lock_guard lock(stateLock);
    if (active_ && encoding_ && encodingProgressAt_) {
      stalledFor = environment_.uptime() - *encodingProgressAt_;
    }
  }
  if (stalledFor && *stalledFor >= kStallSeconds) reportFailure(kEncodeStalledText);
}

void CaptureOutput::replacePlan(const Plan& plan, std::function<void()> done) {
  std::weak_ptr<CaptureOutput> weak = weak_from_this();
  auto post = environment_.post;
  environment_.captureQueue.async([weak, plan, post, done = std::move(done)]() mutable {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->stateLock);
      const bool sameSize =
          self->videoEncoderSize_ == std::make_pair(plan.pixelWidth, plan.pixelHeight);
      self->plan_ = plan;
      self->pendingBuffer_.reset();
      self->lastVideoBuffer_.reset();
      self->refreshesRemaining_ = 0;
      self->refreshDue_ = false;
      if (sameSize) {
        self->forceKeyFrame_ = self->videoEncoder_ != nullptr;
      } else {
        self->forceKeyFrame_ = false;
        self->videoEncoder_.reset();
        self->videoEncoderStreamID_.reset();
      }
      self->isChangingPlan_ = false;
    }
    // The caller resumes even when the output is gone; it re-checks its own state.
    post(std::move(done));
  });
}

// --- Calls of the session, lock held ---

void CaptureOutput::deactivate() {
  active_ = false;
  pendingBuffer_.reset();
  pendingFrame_.reset();
  lastVideoBuffer_.reset();
  videoEncoder_.reset();
  videoEncoderStreamID_.reset();
}

void CaptureOutput::setChangingPlan(bool changing) {
  isChangingPlan_ = changing;
}

void CaptureOutput::setVideoCredit(bool credit) {
  videoCredit_ = credit;
}

bool CaptureOutput::requestKeyFrame(const Uuid& videoStreamID) {
  const double now = environment_.uptime();
  if (!active_ || !videoEncoder_ || videoEncoderStreamID_ != videoStreamID) return false;
  if (now - lastKeyFrameRequestAt_ < 0.5) return false;
  lastKeyFrameRequestAt_ = now;
  forceKeyFrame_ = true;
  return true;
}

// --- The encode loop ---

bool CaptureOutput::inJpegMode() const {
  return !videoBitRate_ || videoUnavailable_;
}

bool CaptureOutput::hasPendingWork() const {
  if (inJpegMode()) return pendingBuffer_ != nullptr;
  return videoCredit_ && (pendingBuffer_ || (lastVideoBuffer_ && (refreshDue_ || forceKeyFrame_)));
}

void CaptureOutput::scheduleEncoding() {
  {
    std::lock_guard lock(stateLock);
    if (!active_ || encoding_ || !hasPendingWork()) return;
    encoding_ = true;
    encodingProgressAt_ = environment_.uptime();
  }
  std::weak_ptr<CaptureOutput> weak = weak_from_this();
  environment_.encodeQueue.async([weak] {
    if (auto self = weak.lock()) self->encodePending();
  });
}

std::optional<CaptureOutput::Job> CaptureOutput::nextJob() {
  if (!active_ || !hasPendingWork()) {
    encoding_ = false;
    encodingProgressAt_.reset();
    return std::nullopt;
  }
  if (inJpegMode()) {
    JpegJob job{std::move(pendingBuffer_), pendingCapturedAt_, ++jpegSequence_, plan_};
    pendingBuffer_.reset();
    return job;
  }
  // HEVC mode.
  videoCredit_ = false;
  ++videoEncodeCount_;
  const bool force = forceKeyFrame_ || !videoEncoder_;
  forceKeyFrame_ = false;
  refreshDue_ = false;
  if (pendingBuffer_) {
    lastVideoBuffer_ = std::move(pendingBuffer_);
    pendingBuffer_.reset();
    refreshesRemaining_ = 2;
    return VideoJob{lastVideoBuffer_, pendingCapturedAt_, force, plan_};
  }
  return VideoJob{lastVideoBuffer_, environment_.uptime(), force, plan_};
}

void CaptureOutput::encodePending() {
  for (;;) {
    std::optional<Job> job;
    {
      std::lock_guard lock(stateLock);
      job = nextJob();
    }
    if (!job) return;
    if (auto* video = std::get_if<VideoJob>(&*job)) {
      if (!runVideoJob(std::move(*video))) return;
      continue;
    }
    const auto& jpegJob = std::get<JpegJob>(*job);
    const double encodeStart = environment_.uptime();
    std::optional<KivFrame> frame = encodeJpeg(jpegJob);
    bool active;
    int failures;
    {
      std::lock_guard lock(stateLock);
      encodingProgressAt_ = environment_.uptime();
      consecutiveEncodingFailures_ = frame ? 0 : consecutiveEncodingFailures_ + 1;
      failures = consecutiveEncodingFailures_;
      active = active_;
    }
    if (active && failures > kMaxConsecutiveFailures) {
      reportFailure(kEncodeFailedText);
      return;
    }
    if (frame) {
      handOff(CapturedFrame{std::move(*frame), jpegJob.capturedAt,
                            environment_.uptime() - encodeStart});
    }
  }
}

std::optional<KivFrame> CaptureOutput::encodeJpeg(const JpegJob& job) {
  if (!jpegEncode_) {
    if (environment_.makeJpegEncoder) jpegEncode_ = environment_.makeJpegEncoder();
    if (!jpegEncode_) return std::nullopt;
  }
  const PixelBuffer& picture = *job.buffer;
  for (double quality : {job.plan.jpegQuality, std::min(kRetryQuality, job.plan.jpegQuality)}) {
    std::optional<Bytes> jpeg = jpegEncode_(picture, quality);
    if (!jpeg) return std::nullopt;  // the encoder failed: give up at once
    if (jpeg->size() <= kMaxJpegBytes) {
      KivFrame frame;
      frame.jpeg = std::move(*jpeg);
      frame.width = picture.width;
      frame.height = picture.height;
      frame.canvasWidth = job.plan.canvasWidth;
      frame.canvasHeight = job.plan.canvasHeight;
      frame.region = job.plan.region;
      frame.streamID = jpegStreamID_;
      frame.sequence = job.sequence;
      return frame;
    }
  }
  return std::nullopt;
}

std::shared_ptr<MacVideoEncoder> CaptureOutput::encoderForPlan(const Plan& plan) {
  {
    std::lock_guard lock(stateLock);
    if (videoEncoder_ && videoEncoderSize_ == std::make_pair(plan.pixelWidth, plan.pixelHeight)) {
      return videoEncoder_;
    }
  }
  std::shared_ptr<MacVideoEncoder> encoder;
  if (environment_.makeVideoEncoder && videoBitRate_) {
    encoder = environment_.makeVideoEncoder(plan.pixelWidth, plan.pixelHeight, *videoBitRate_);
  }
  if (!encoder) return nullptr;
  std::lock_guard lock(stateLock);
  videoEncoder_ = encoder;
  videoEncoderSize_ = {plan.pixelWidth, plan.pixelHeight};
  videoSequence_ = 0;
  return encoder;
}

bool CaptureOutput::runVideoJob(VideoJob job) {
  std::shared_ptr<MacVideoEncoder> encoder = encoderForPlan(job.plan);
  // With an encoder the HEVC path submits the job here and ends the loop with
  // the frame in flight. This build submits nothing: like a missing encoder, the
  // output goes on with JPEG for the rest of the session.
  encoder.reset();
  std::lock_guard lock(stateLock);
  videoUnavailable_ = true;
  videoCredit_ = true;
  if (!pendingBuffer_) {
    pendingBuffer_ = std::move(job.buffer);
    pendingCapturedAt_ = job.capturedAt;
  }
  return true;
}

void CaptureOutput::handOff(CapturedFrame frame) {
  {
    std::lock_guard lock(stateLock);
    if (!active_) return;
    pendingFrame_ = std::move(frame);
    if (deliveryScheduled_) return;
    deliveryScheduled_ = true;
  }
  std::weak_ptr<CaptureOutput> weak = weak_from_this();
  environment_.post([weak] {
    if (auto self = weak.lock()) self->deliverPending();
  });
}

void CaptureOutput::deliverPending() {
  std::optional<CapturedFrame> frame;
  {
    std::lock_guard lock(stateLock);
    deliveryScheduled_ = false;
    if (active_) frame = std::move(pendingFrame_);
    pendingFrame_.reset();
  }
  if (frame) {
    auto onFrame = onFrame_;
    onFrame(*frame);
  }
}

void CaptureOutput::reportFailure(const std::string& text) {
  bool reports = false;
  {
    std::lock_guard lock(stateLock);
    if (active_ && !hasReportedFailure_) {
      hasReportedFailure_ = true;
      active_ = false;
      pendingBuffer_.reset();
      pendingFrame_.reset();
      lastVideoBuffer_.reset();
      reports = true;
    }
  }
  if (!reports) return;
  cancelHealthTimer();
  auto onError = onError_;
  onError(text);
}

}  // namespace kiv
