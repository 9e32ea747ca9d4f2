/*
 * Runs one screen stream at a time and feeds its pictures to a `CaptureOutput` made for that
 * stream. A start goes through asynchronous steps: stop the previous stream, list the displays,
 * make the new stream, start it. Each start and stop draws a new `generation_`, which the later
 * steps compare with their own copy to notice that they were overtaken. A viewport change keeps
 * the stream, reconfigures it and then replaces the output's plan.
 */
#include "capture/ScreenCapture.h"

#include "protocol/KivProtocolError.h"
#include "protocol/KivValueRules.h"

namespace kiv {

std::string_view description(ScreenCapture::CaptureError error) {
  switch (error) {
    case ScreenCapture::CaptureError::displayUnavailable:
      return "The selected display is no longer available. Choose another display.";
  }
  // Reached only by a value outside the enumeration.
  return "The selected display is no longer available. Choose another display.";
}

ScreenCapture::CaptureException::CaptureException(CaptureError error)
    : std::runtime_error(std::string(description(error))), error(error) {}

struct ScreenCapture::StartRequest {
  Uuid generation;
  std::uint32_t displayID = 0;
  KivViewportRequest viewport;
  bool showsCursor = true;
  std::optional<std::int64_t> videoBitRate;
  CaptureOutput::OnFrame onFrame;
  CaptureOutput::OnError onError;
  StartCompletion completion;

  // The completion is moved out before it is called, so it runs at most once, even if it leads
  // back here.
  void finish(std::exception_ptr error = nullptr) {
    auto done = std::move(completion);
    completion = nullptr;
    if (done) done(error);
  }
};

std::shared_ptr<ScreenCapture> ScreenCapture::make(Platform platform) {
  return std::make_shared<ScreenCapture>(Key{}, std::move(platform));
}

ScreenCapture::ScreenCapture(Key, Platform platform) : platform_(std::move(platform)) {}

ScreenCapture::~ScreenCapture() {
  // The output is retired at once, but `streamEnded` waits for the stream's answer. The callback
  // holds stream and output and not `this`, so both outlive this object until then.
  retire(output_);
  if (stream_) {
    stream_->stop(
        [stream = stream_, output = output_](std::optional<std::string>) { streamEnded(output); });
  } else {
    streamEnded(output_);
  }
}

void ScreenCapture::validateViewport(const KivViewportRequest& viewport) {
  validateNormalizedRect(viewport.region);
  // Both limits are inclusive: a side of 1 or 4096 passes, 0 or 4097 does not.
  requireRule(viewport.pixelWidth >= 1 && viewport.pixelWidth <= 4096 &&
              viewport.pixelHeight >= 1 && viewport.pixelHeight <= 4096);
}

// Call it without holding `stateLock`: it takes the lock itself, and the encoder has to be
// released outside it. Null is accepted, so callers need not check whether an output exists.
void ScreenCapture::retire(const std::shared_ptr<CaptureOutput>& output) {
  if (!output) return;
  output->cancelHealthTimer();
  {
    std::lock_guard lock(output->stateLock);
    output->deactivate();
  }
  // Closing the encoder joins its threads: after the lock, on the encode queue.
  output->releaseRetiredEncoder();
}

void ScreenCapture::streamEnded(const std::shared_ptr<CaptureOutput>& output) {
  if (output) output->streamEnded();
}

void ScreenCapture::start(std::uint32_t displayID, const KivViewportRequest& viewport,
                          bool showsCursor, std::optional<std::int64_t> videoBitRate,
                          CaptureOutput::OnFrame onFrame, CaptureOutput::OnError onError,
                          StartCompletion completion) {
  // Checked before anything changes: if the check throws, the running capture and its generation
  // stay as they were and `completion` is not called.
  validateViewport(viewport);
  auto request = std::make_shared<StartRequest>();
  request->generation = Uuid::random();
  request->displayID = displayID;
  request->viewport = viewport;
  request->showsCursor = showsCursor;
  request->videoBitRate = videoBitRate;
  request->onFrame = std::move(onFrame);
  request->onError = std::move(onError);
  request->completion = std::move(completion);
  // From here an earlier start still in progress is stale, and its next generation check ends it.
  generation_ = request->generation;

  retire(output_);
  // The members are empty until the new stream is installed. Meanwhile `updateViewport` reports
  // false, and video credit and key frame requests do nothing.
  std::shared_ptr<CaptureOutput> retired = std::move(output_);
  std::shared_ptr<ScreenStream> previous = std::move(stream_);

  std::weak_ptr<ScreenCapture> weak = weak_from_this();
  auto resume = [weak, request] {
    auto self = weak.lock();
    // When the owner is gone the request still completes, without an error, so its caller is not
    // left waiting.
    if (!self) return request->finish();
    self->continueStart(request);
  };
  if (previous) {
    // Its error is of no interest; the old stream stays alive until it answers.
    previous->stop([previous, resume, retired](std::optional<std::string>) {
      streamEnded(retired);
      resume();
    });
  } else {
    streamEnded(retired);
    platform_.post(resume);
  }
}

void ScreenCapture::continueStart(std::shared_ptr<StartRequest> request) {
  if (generation_ != request->generation) return request->finish();
  std::weak_ptr<ScreenCapture> weak = weak_from_this();
  platform_.screen.shareableDisplays([weak, request](ScreenDisplayList list) {
    auto self = weak.lock();
    if (!self) return request->finish();
    self->startWithDisplays(request, std::move(list));
  });
}

void ScreenCapture::startWithDisplays(std::shared_ptr<StartRequest> request,
                                      ScreenDisplayList list) {
  // A listing error is reported even for an overtaken start; the generation is compared only after
  // it.
  if (list.error) {
    return request->finish(std::make_exception_ptr(ScreenPlatformError(*list.error)));
  }
  if (generation_ != request->generation) return request->finish();
  const ScreenDisplay* display = nullptr;
  for (const auto& candidate : list.displays) {
    if (candidate.id == request->displayID) {
      display = &candidate;
      break;
    }
  }
  if (!display) {
    return request->finish(
        std::make_exception_ptr(CaptureException(CaptureError::displayUnavailable)));
  }

  // The same plan fills the stream's configuration and goes to the output, so both work with one
  // source area and picture size.
  const auto plan = CaptureViewportGeometry::makePlan(request->viewport, display->width,
                                                      display->height, display->pointPixelScale);
  ScreenStreamConfiguration configuration;
  configuration.sourceX = plan.sourceRect.x;
  configuration.sourceY = plan.sourceRect.y;
  configuration.sourceWidth = plan.sourceRect.width;
  configuration.sourceHeight = plan.sourceRect.height;
  configuration.width = static_cast<int>(plan.pixelWidth);
  configuration.height = static_cast<int>(plan.pixelHeight);
  configuration.minimumFrameInterval = kFrameInterval;
  // The presence of a bit rate selects video, not its value: 0 still gets the video queue depth
  // and i420 pictures, while an empty optional gets the JPEG depth and the configuration's default
  // format.
  configuration.queueDepth = request->videoBitRate ? kVideoQueueDepth : kJpegQueueDepth;
  configuration.showsCursor = request->showsCursor;
  // The video encoder takes planar pictures, converted on the capture thread.
  if (request->videoBitRate) configuration.pixelFormat = ScreenPixelFormat::i420;

  CaptureOutput::Environment environment = platform_.outputEnvironment();
  // Copied out first, because `environment` is moved into the output before the stream needs the
  // queue.
  TaskQueue captureQueue = environment.captureQueue;
  auto output = CaptureOutput::make(plan, request->videoBitRate, request->onFrame, request->onError,
                                    std::move(environment));
  auto made = platform_.screen.makeStream(*display, configuration, captureQueue, output->sink());
  if (auto* error = std::get_if<std::string>(&made)) {
    retire(output);
    streamEnded(output);
    return request->finish(std::make_exception_ptr(ScreenPlatformError(*error)));
  }
  auto stream = std::get<std::shared_ptr<ScreenStream>>(std::move(made));
  if (stream->wake) output->setStreamWake(stream->wake);

  // Installed before the stream has started, so that a `stop` or another `start` in the meantime
  // finds this stream and can stop it. The display's size and scale are kept so that
  // `updateViewport` can plan without listing the displays again.
  output_ = output;
  stream_ = stream;
  configuration_ = configuration;
  logicalWidth_ = display->width;
  logicalHeight_ = display->height;
  pointPixelScale_ = display->pointPixelScale;
  viewport_ = request->viewport;
  appliedPlan_ = plan;

  std::weak_ptr<ScreenCapture> weak = weak_from_this();
  stream->start([weak, request, output, stream](std::optional<std::string> error) {
    auto self = weak.lock();
    // True only while `self` is alive, so the members may be reset below. For an overtaken start
    // they are empty or belong to a newer one and must be left alone.
    const bool current = self && self->generation_ == request->generation;
    if (error || !current) {
      retire(output);
      if (current) {
        self->stream_.reset();
        self->output_.reset();
      }
    }
    if (error) {
      streamEnded(output);
      return request->finish(std::make_exception_ptr(ScreenPlatformError(*error)));
    }
    if (!current) {
      // Overtaken while starting: stop the new stream, then report no error.
      return stream->stop([request, stream, output](std::optional<std::string>) {
        streamEnded(output);
        request->finish();
      });
    }
    request->finish();
  });
}

void ScreenCapture::updateViewport(const KivViewportRequest& viewport,
                                   UpdateCompletion completion) {
  validateViewport(viewport);
  // Outcomes known at once are posted, so the completion does not run inside the caller's own
  // call.
  auto report = [post = platform_.post, completion](bool applied, std::exception_ptr error) {
    post([completion, applied, error] { completion(applied, error); });
  };
  if (!stream_ || !output_ || !configuration_ || logicalWidth_ <= 0) {
    return report(false, nullptr);
  }
  const Uuid generation = generation_;
  const auto plan =
      CaptureViewportGeometry::makePlan(viewport, logicalWidth_, logicalHeight_, pointPixelScale_);
  // A viewport that gives the plan already applied is only recorded; the stream is not touched and
  // the result is true.
  if (appliedPlan_ && *appliedPlan_ == plan) {
    viewport_ = viewport;
    return report(true, nullptr);
  }
  auto output = output_;
  auto stream = stream_;
  {
    std::lock_guard lock(output->stateLock);
    // Set before the stream is reconfigured, since pictures of the new size can arrive before the
    // output has the new plan. An update error clears it again.
    output->setChangingPlan(true);
  }
  configuration_->sourceX = plan.sourceRect.x;
  configuration_->sourceY = plan.sourceRect.y;
  configuration_->sourceWidth = plan.sourceRect.width;
  configuration_->sourceHeight = plan.sourceRect.height;
  configuration_->width = static_cast<int>(plan.pixelWidth);
  configuration_->height = static_cast<int>(plan.pixelHeight);

  std::weak_ptr<ScreenCapture> weak = weak_from_this();
  // Requires the same generation and the same stream, and returns a strong reference that keeps
  // the object alive while the result is stored.
  auto stillCurrent = [weak, generation, stream] {
    auto self = weak.lock();
    return self && self->generation_ == generation && self->stream_ == stream ? self : nullptr;
  };
  // The captures are copies, including `viewport`, which is a reference parameter and may be gone
  // by the time the stream answers.
  stream->update(*configuration_, [=](std::optional<std::string> error) {
    if (error) {
      {
        std::lock_guard lock(output->stateLock);
        output->setChangingPlan(false);
      }
      return completion(false, std::make_exception_ptr(ScreenPlatformError(*error)));
    }
    if (!stillCurrent()) return completion(false, nullptr);
    // Asked again once the plan is replaced, because a start or stop may have come in between.
    // Only then do the applied plan and viewport become the recorded ones.
    output->replacePlan(plan, [=] {
      auto self = stillCurrent();
      if (!self) return completion(false, nullptr);
      self->appliedPlan_ = plan;
      self->viewport_ = viewport;
      // Pictures of the new size that came while the plan changed were refused;
      // a still screen would send no other.
      if (stream->refresh) stream->refresh();
      completion(true, nullptr);
    });
  });
}

void ScreenCapture::stop() {
  // Overtakes a start in progress, which then finishes at its next generation check.
  generation_ = Uuid::random();
  retire(output_);
  std::shared_ptr<CaptureOutput> retired = std::move(output_);
  configuration_.reset();
  appliedPlan_.reset();
  if (auto stream = std::move(stream_)) {
    // The nested callbacks hold the stream and its output until the stop is answered, since the
    // members no longer do.
    platform_.post([stream, retired] {
      stream->stop([stream, retired](std::optional<std::string>) { streamEnded(retired); });
    });
  } else {
    streamEnded(retired);
  }
}

void ScreenCapture::grantVideoCredit() {
  if (!output_) return;
  auto output = output_;
  {
    std::lock_guard lock(output->stateLock);
    // The credit is set under the lock, but encoding is scheduled after the lock is released.
    output->setVideoCredit(true);
  }
  // Wakes the stream when no picture waited for the credit.
  output->scheduleEncoding();
}

void ScreenCapture::requestKeyFrame(const Uuid& videoStreamID) {
  if (!output_) return;
  auto output = output_;
  bool accepted;
  {
    std::lock_guard lock(output->stateLock);
    // The output decides by the stream identifier whether it takes the request; a refused one
    // schedules nothing.
    accepted = output->requestKeyFrame(videoStreamID);
  }
  if (accepted) output->scheduleEncoding();
}

}  // namespace kiv
