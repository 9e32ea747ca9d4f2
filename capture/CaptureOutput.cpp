#include "capture/CaptureOutput.h"

#include <dirent.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "capture/ScreenCapture.h"
#include "capture/VideoEncoder.h"
#include "platform/loop/SerialQueue.h"
#include "platform/media/I420Picture.h"
#include "platform/media/TurboJpegEncoder.h"
#include "protocol/KivValueRules.h"

namespace kiv {

namespace {

// Processor seconds used so far by this process's threads named `name`, from
// /proc/self/task (each thread's time on a processor, in nanoseconds); 0 when
// none runs, absent when the threads cannot be listed.
std::optional<double> threadsProcessorSeconds(const std::string& name) {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return std::nullopt;
  std::uint64_t total = 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    char comm[32] = {};
    if (FILE* file = std::fopen((task + "/comm").c_str(), "re")) {
      if (!std::fgets(comm, sizeof comm, file)) comm[0] = 0;
      std::fclose(file);
    }
    std::string_view threadName(comm);
    if (!threadName.empty() && threadName.back() == '\n') threadName.remove_suffix(1);
    if (threadName != name) continue;
    unsigned long long nanoseconds = 0;
    if (FILE* file = std::fopen((task + "/schedstat").c_str(), "re")) {
      if (std::fscanf(file, "%llu", &nanoseconds) == 1) total += nanoseconds;
      std::fclose(file);
    }
  }
  closedir(tasks);
  return static_cast<double>(total) / 1e9;
}

}  // namespace

struct CaptureOutput::MemoryRelease {
  std::atomic<int> remaining{2};
  std::function<void()> release;
  TaskQueue encodeQueue;

  // Any thread: one of the two is done; after the second, the release runs
  // in a task that keeps the queue alive until it ran (the output may be gone).
  void partDone() {
    if (--remaining != 0 || !release) return;
    TaskQueue queue = encodeQueue;
    encodeQueue.async([release = release, queue] { release(); });
  }
};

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
  environment.makeVideoEncoder = [](std::int64_t width, std::int64_t height, std::int64_t bitRate) {
    return VideoEncoder::make(width, height, bitRate, kVideoFrameRate);
  };
  environment.encodeWork = [] { return threadsProcessorSeconds("frame-encode"); };
  environment.releaseFreedMemory = [] { malloc_trim(0); };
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
      plan_(plan),
      memoryRelease_(std::make_shared<MemoryRelease>()) {
  memoryRelease_->release = environment_.releaseFreedMemory;
  memoryRelease_->encodeQueue = environment_.encodeQueue;
}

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
  sink.canTake = [weak] {
    auto self = weak.lock();
    return self && self->canTake();
  };
  return sink;
}

bool CaptureOutput::canTake() {
  std::lock_guard lock(stateLock);
  if (!active_ || isChangingPlan_ || pendingBuffer_) return false;
  return inJpegMode() || videoCredit_ || grabAhead_;
}

void CaptureOutput::setStreamWake(std::function<void()> wake) {
  std::lock_guard lock(stateLock);
  streamWake_ = std::move(wake);
}

void CaptureOutput::wakeStream() {
  std::function<void()> wake;
  {
    std::lock_guard lock(stateLock);
    if (!active_) return;
    wake = streamWake_;
  }
  if (wake) wake();
}

bool CaptureOutput::isActive() {
  std::lock_guard lock(stateLock);
  return active_;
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
        accepted = acceptBuffer(sample.buffer, now, sample.grabSeconds);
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

bool CaptureOutput::acceptBuffer(Buffer buffer, double capturedAt, double grabSeconds) {
  if (!active_ || isChangingPlan_) return false;
  if (buffer->width != plan_.pixelWidth || buffer->height != plan_.pixelHeight) return false;
  pendingBuffer_ = std::move(buffer);  // an older buffer not yet taken is dropped
  pendingCapturedAt_ = capturedAt;
  if (grabSeconds > 0) grabLeadEstimate_ += kAverageWeight * (grabSeconds - grabLeadEstimate_);
  return true;
}

void CaptureOutput::didStop(ScreenStreamStop reason) {
  reportFailure(reason == ScreenStreamStop::displayRemoved
                    ? std::string(description(ScreenCapture::CaptureError::displayUnavailable))
                    : std::string(kStreamStoppedText));
}

void CaptureOutput::checkEncodingHealth() {
  {
    std::lock_guard lock(stateLock);
    // While results come they are the progress: the processor time, a walk
    // over every thread of the process on this (the grabbing) thread, is read
    // only once they lag by a watchdog interval.
    if (!active_ || !encoding_ || !encodingProgressAt_ ||
        environment_.uptime() - *encodingProgressAt_ < kWatchdogInterval) {
      lastEncodeWork_.reset();
      return;
    }
  }
  // Read outside the lock: it may look at every thread of the process.
  const auto measure = environment_.encodeWork;
  const std::optional<double> work = measure ? measure() : std::nullopt;
  std::optional<double> stalledFor;
  {
    std::lock_guard lock(stateLock);
    if (active_ && encoding_ && encodingProgressAt_) {
      const double now = environment_.uptime();
      // Processor time used since the last look: the encoder is working.
      if (work && lastEncodeWork_ && *work > *lastEncodeWork_) encodingProgressAt_ = now;
      stalledFor = now - *encodingProgressAt_;
    }
    lastEncodeWork_ = work;
  }
  if (stalledFor && *stalledFor >= kStallSeconds) reportFailure(kEncodeStalledText);
}

void CaptureOutput::replacePlan(const Plan& plan, std::function<void()> done) {
  std::weak_ptr<CaptureOutput> weak = weak_from_this();
  auto post = environment_.post;
  environment_.captureQueue.async([weak, plan, post, done = std::move(done)]() mutable {
    if (auto self = weak.lock()) {
      std::shared_ptr<VideoEncoder> earlier;  // released after the lock
      std::unique_lock lock(self->stateLock);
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
        // Closed once the new size's first frame was coded (`runVideoJob`):
        // closing joins its threads, which on a busy machine can take long.
        if (self->videoEncoder_) {
          earlier = std::move(self->replacedEncoder_);
          self->replacedEncoder_ = std::move(self->videoEncoder_);
        }
        self->videoEncoder_.reset();
        self->videoEncoderStreamID_.reset();
      }
      // A frame of the old plan still being coded: the new plan's first
      // picture is grabbed now, so it waits ready for the encoder instead of
      // being grabbed only once that frame is done (and, after a change of
      // size, dropped). Still one picture in flight.
      if (self->videoInFlight_) self->grabAhead_ = true;
      self->isChangingPlan_ = false;
      lock.unlock();
      if (earlier) self->releaseOnEncodeQueue(std::move(earlier));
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
  if (videoEncoder_) retiredEncoder_ = std::move(videoEncoder_);
  videoEncoder_.reset();
  retiredReplacedEncoder_ = std::move(replacedEncoder_);
  replacedEncoder_.reset();
  videoEncoderStreamID_.reset();
  streamWake_ = nullptr;
  releaseDue_ = true;
}

void CaptureOutput::releaseRetiredEncoder() {
  std::shared_ptr<VideoEncoder> encoder, replaced;
  {
    std::lock_guard lock(stateLock);
    if (!releaseDue_) return;
    releaseDue_ = false;
    encoder = std::move(retiredEncoder_);
    retiredEncoder_.reset();
    replaced = std::move(retiredReplacedEncoder_);
    retiredReplacedEncoder_.reset();
  }
  // The encoder counts as closed in a task queued from this one: a frame in
  // flight holds it too, and its result, queued while it was coded, runs
  // before that task and closes the encoder if it is the last to let go.
  TaskQueue encodeQueue = environment_.encodeQueue;
  encodeQueue.async([encoder = std::move(encoder), replaced = std::move(replaced), encodeQueue,
                     memoryRelease = memoryRelease_]() mutable {
    encoder.reset();
    replaced.reset();
    encodeQueue.async([memoryRelease] { memoryRelease->partDone(); });
  });
}

void CaptureOutput::streamEnded() {
  std::call_once(streamEnded_, [this] { memoryRelease_->partDone(); });
}

void CaptureOutput::releaseOnEncodeQueue(std::shared_ptr<VideoEncoder> encoder) {
  // The last reference may also be a frame in flight; then that one closes it,
  // on the encode queue as well.
  environment_.encodeQueue.async([encoder = std::move(encoder)]() mutable { encoder.reset(); });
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
  if (now - lastKeyFrameRequestAt_ < kKeyFrameRequestSpacing) return false;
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
  bool starts = false;
  bool roomForAPicture = false;
  {
    std::lock_guard lock(stateLock);
    if (!active_) return;
    if (!encoding_ && hasPendingWork()) {
      starts = true;
      encoding_ = true;
      encodingProgressAt_ = environment_.uptime();
    } else {
      // Nothing to encode now. A credit that just came finds no picture
      // waiting: the stream may grab the next change at once.
      roomForAPicture =
          !isChangingPlan_ && !pendingBuffer_ && !inJpegMode() && (videoCredit_ || grabAhead_);
    }
  }
  if (roomForAPicture) wakeStream();
  if (!starts) return;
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
  videoInFlight_ = true;
  grabAhead_ = false;
  ++videoEncodeCount_;
  const bool force = forceKeyFrame_ || !videoEncoder_;
  forceKeyFrame_ = false;
  refreshDue_ = false;
  if (pendingBuffer_) {
    lastVideoBuffer_ = std::move(pendingBuffer_);
    pendingBuffer_.reset();
    refreshesRemaining_ = kStillRefreshes;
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
    // The waiting buffer was taken: the next picture may be grabbed meanwhile.
    wakeStream();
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
  const PixelBuffer* source = job.buffer.get();
  if (source->format == PixelBuffer::Format::i420) {
    // A planar picture meant for video (the output fell back to JPEG).
    if (!jpegScratch_) jpegScratch_ = std::make_unique<PixelBuffer>();
    if (!convertI420ToBgra(*source, *jpegScratch_)) return std::nullopt;
    source = jpegScratch_.get();
  }
  const PixelBuffer& picture = *source;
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

std::shared_ptr<VideoEncoder> CaptureOutput::encoderForPlan(const Plan& plan) {
  {
    std::lock_guard lock(stateLock);
    if (videoEncoder_ && videoEncoderSize_ == std::make_pair(plan.pixelWidth, plan.pixelHeight)) {
      return videoEncoder_;
    }
  }
  std::shared_ptr<VideoEncoder> encoder;
  if (environment_.makeVideoEncoder && videoBitRate_) {
    encoder = environment_.makeVideoEncoder(plan.pixelWidth, plan.pixelHeight, *videoBitRate_);
  }
  if (!encoder) return nullptr;
  std::lock_guard lock(stateLock);
  videoEncoder_ = encoder;
  videoEncoderStreamID_ = encoder->streamID();
  videoEncoderSize_ = {plan.pixelWidth, plan.pixelHeight};
  videoSequence_ = 0;
  return encoder;
}

bool CaptureOutput::runVideoJob(VideoJob job) {
  std::shared_ptr<VideoEncoder> encoder = encoderForPlan(job.plan);
  if (!encoder) {
    // No encoder: JPEG for the rest of the session, starting with this picture.
    std::shared_ptr<VideoEncoder> replaced;
    {
      std::lock_guard lock(stateLock);
      videoUnavailable_ = true;
      if (!pendingBuffer_) {
        pendingBuffer_ = std::move(job.buffer);
        pendingCapturedAt_ = job.capturedAt;
      }
      replaced = std::move(replacedEncoder_);
      replacedEncoder_.reset();
    }
    if (replaced) releaseOnEncodeQueue(std::move(replaced));
    return true;
  }
  // One frame in flight: the loop ends here with `encoding` still set and
  // resumes on the encode queue once the encoder's result is handled.
  std::uint64_t encodeCount;
  {
    std::lock_guard lock(stateLock);
    encodeCount = videoEncodeCount_;
  }
  scheduleGrabAhead(encodeCount);
  const double submittedAt = environment_.uptime();
  std::weak_ptr<CaptureOutput> weak = weak_from_this();
  TaskQueue encodeQueue = environment_.encodeQueue;
  auto completion = [weak, encodeQueue, encoder, plan = job.plan, capturedAt = job.capturedAt,
                     submittedAt](VideoEncoder::Result result) {
    if (weak.expired()) return;
    encodeQueue.async(
        [weak, encoder, plan, capturedAt, submittedAt, result = std::move(result)]() mutable {
          auto self = weak.lock();
          if (!self) return;
          self->handleVideoOutput(encoder, plan, capturedAt, submittedAt, std::move(result));
          // Not held across the next job: an encoder the plan replaced is
          // closed behind that job's result (below), not before it.
          encoder.reset();
          self->encodePending();
        });
  };
  encoder->encode(job.buffer, job.forceKeyFrame, completion, submittedAt);
  // The frame was coded and its result queued: an encoder that a change of
  // size replaced is closed now, after that result on the same queue, so the
  // new size's first frame does not wait for the old encoder's threads.
  std::shared_ptr<VideoEncoder> replaced;
  {
    std::lock_guard lock(stateLock);
    if (replacedEncoder_ != encoder) {
      replaced = std::move(replacedEncoder_);
      replacedEncoder_.reset();
    }
  }
  if (replaced) releaseOnEncodeQueue(std::move(replaced));
  return false;
}

void CaptureOutput::handleVideoOutput(const std::shared_ptr<VideoEncoder>& encoder,
                                      const Plan& plan, double capturedAt, double submittedAt,
                                      VideoEncoder::Result result) {
  const double now = environment_.uptime();
  bool failed = result.error.has_value();
  std::optional<KivVideoFrame> frame;
  if (result.output) {
    std::lock_guard lock(stateLock);
    if (active_ && videoEncoder_ == encoder) {
      KivVideoFrame video;
      video.codec = KivVideoCodec::hevc;
      video.streamID = encoder->streamID();
      video.sequence = ++videoSequence_;
      video.isKeyFrame = result.output->isKeyFrame;
      if (video.isKeyFrame) video.parameterSets = std::move(result.output->parameterSets);
      video.data = std::move(result.output->data);
      video.width = plan.pixelWidth;
      video.height = plan.pixelHeight;
      video.canvasWidth = plan.canvasWidth;
      video.canvasHeight = plan.canvasHeight;
      video.region = plan.region;
      frame = std::move(video);
    }
  }
  if (frame) {
    try {
      validate(*frame);
    } catch (const KivProtocolException&) {
      frame.reset();
      failed = true;
    }
  }
  bool active;
  int failures;
  std::uint64_t encodeCount;
  {
    std::lock_guard lock(stateLock);
    encodingProgressAt_ = now;
    videoInFlight_ = false;
    grabAhead_ = false;
    const double took = now - submittedAt;
    encodeEstimate_ =
        videoEncodeCount_ <= 1 ? took : encodeEstimate_ + kAverageWeight * (took - encodeEstimate_);
    if (failed) {
      ++consecutiveEncodingFailures_;
      // The next job makes a new encoder, with a new stream and a key frame.
      if (videoEncoder_ == encoder) {
        videoEncoder_.reset();
        videoEncoderStreamID_.reset();
      }
    } else {
      consecutiveEncodingFailures_ = 0;
    }
    if (!frame) videoCredit_ = true;
    active = active_;
    failures = consecutiveEncodingFailures_;
    encodeCount = videoEncodeCount_;
  }
  if (active && failures > kMaxConsecutiveFailures) {
    reportFailure(kEncodeFailedText);
    return;
  }
  if (!frame) {
    wakeStream();  // the credit came back
    return;
  }

  // Each video frame goes to the loop thread in a task of its own.
  std::weak_ptr<CaptureOutput> weak = weak_from_this();
  auto captured = std::make_shared<CapturedFrame>(
      CapturedFrame{std::move(*frame), capturedAt, now - submittedAt});
  environment_.post([weak, captured] {
    auto self = weak.lock();
    if (!self) return;
    bool active;
    {
      std::lock_guard lock(self->stateLock);
      active = self->active_;
    }
    if (!active) return;
    auto onFrame = self->onFrame_;
    onFrame(*captured);
  });
  // A picture that stops changing is encoded again, up to twice, 0.3 s apart.
  environment_.captureQueue.schedule(kStillRefreshDelay, 0, [weak, encodeCount] {
    if (auto self = weak.lock()) self->refreshStillFrame(encodeCount);
  });
}

void CaptureOutput::refreshStillFrame(std::uint64_t encodeCount) {
  {
    std::lock_guard lock(stateLock);
    if (!active_ || videoEncodeCount_ != encodeCount || refreshesRemaining_ <= 0 ||
        pendingBuffer_ || !lastVideoBuffer_) {
      return;
    }
    --refreshesRemaining_;
    refreshDue_ = true;
  }
  scheduleEncoding();
}

void CaptureOutput::scheduleGrabAhead(std::uint64_t encodeCount) {
  double delay;
  {
    std::lock_guard lock(stateLock);
    delay = std::max(0.0, encodeEstimate_ - grabLeadEstimate_);
  }
  std::weak_ptr<CaptureOutput> weak = weak_from_this();
  environment_.captureQueue.schedule(delay, 0, [weak, encodeCount] {
    if (auto self = weak.lock()) self->allowGrabAhead(encodeCount);
  });
}

void CaptureOutput::allowGrabAhead(std::uint64_t encodeCount) {
  {
    std::lock_guard lock(stateLock);
    // Only for the frame still being encoded, and while nothing waits already.
    if (!active_ || !videoInFlight_ || videoEncodeCount_ != encodeCount || pendingBuffer_) return;
    grabAhead_ = true;
  }
  wakeStream();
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
