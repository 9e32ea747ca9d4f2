// The phone's viewport: which part of the display it looks at and how many
// pixels it shows. A burst of requests is coalesced by one task that, every
// 0.1 s, takes the newest viewport and asks the running capture to show it in
// place; only when the capture cannot does the stream restart for it.
//
// A request that comes while the stream starts or restarts is kept, the
// newest only, and taken up once the first frame of that start is out: the
// phone often asks for its view before it has seen a frame.
//
// The task holds the model weakly and re-checks its operation identifier,
// `connectionID` and `captureID` after every wait.

#include <cmath>

#include "protocol/KivValueRules.h"
#include "session/CompanionModel.h"

namespace kiv {

namespace {

bool isValidViewport(const KivViewportRequest& request) {
  try {
    validateNormalizedRect(request.region);
  } catch (const std::exception&) {
    return false;
  }
  return request.pixelWidth >= 1 && request.pixelWidth <= CompanionModel::kMaxViewportPixels &&
         request.pixelHeight >= 1 && request.pixelHeight <= CompanionModel::kMaxViewportPixels;
}

}  // namespace

bool CompanionModel::isOverview(const KivRect& region) {
  return std::abs(region.x) <= 1e-6 && std::abs(region.y) <= 1e-6 &&
         std::abs(region.width - 1) <= 1e-6 && std::abs(region.height - 1) <= 1e-6;
}

void CompanionModel::handleViewportRequest(const KivViewportRequest& request) {
  if (!isSharing_ || !channel_ || !screenPermission_ || captureNeedsExplicitRetry_ ||
      !isValidViewport(request)) {
    return;
  }
  if (isViewportUpdating_ || !isStreaming_) {
    // Only a stream on its way keeps it.
    if (isViewportUpdating_ || isCaptureStarting_) heldViewport_ = request;
    return;
  }
  if (request == viewport_) return;
  viewport_ = request;
  if (viewportTaskAlive_) return;  // the running task takes the newest on its next step
  viewportUpdateOperation_ = Uuid::random();
  viewportTaskAlive_ = true;
  scheduleViewportStep(viewportUpdateOperation_, connectionID_, captureID_);
}

void CompanionModel::takeHeldViewport() {
  if (!heldViewport_) return;
  const KivViewportRequest held = *heldViewport_;
  heldViewport_.reset();
  handleViewportRequest(held);
}

void CompanionModel::scheduleViewportStep(const Uuid& operation, const Uuid& connectionID,
                                          const Uuid& captureID) {
  viewportTask_ = platform_.loop.after(
      kViewportStepSeconds, [weak = weak_from_this(), operation, connectionID, captureID] {
        if (auto self = weak.lock()) self->runViewportUpdate(operation, connectionID, captureID);
      });
}

void CompanionModel::endViewportTask(const Uuid& operation) {
  if (viewportUpdateOperation_ != operation) return;
  viewportTask_ = MainLoop::Handle();
  viewportTaskAlive_ = false;
}

bool CompanionModel::viewportStepMayGoOn(const Uuid& operation, const Uuid& connectionID,
                                         const Uuid& captureID) const {
  return viewportUpdateOperation_ == operation && isSharing_ && connectionID_ == connectionID &&
         captureID_ == captureID && channel_ && isStreaming_ && !captureNeedsExplicitRetry_;
}

void CompanionModel::runViewportUpdate(Uuid operation, Uuid connectionID, Uuid captureID) {
  if (viewportUpdateOperation_ != operation) return;  // cancelled
  const auto self = shared_from_this();
  if (!viewportStepMayGoOn(operation, connectionID, captureID) || isViewportUpdating_ ||
      isCaptureStarting_) {
    endViewportTask(operation);
    return;
  }
  viewportTask_ = MainLoop::Handle();
  const KivViewportRequest wanted = viewport_;
  applyViewportInPlace(
      wanted, connectionID,
      [weak = weak_from_this(), operation, connectionID, captureID, wanted](bool inPlace) {
        auto self = weak.lock();
        if (!self || self->viewportUpdateOperation_ != operation) return;
        if (!self->viewportStepMayGoOn(operation, connectionID, captureID)) {
          self->endViewportTask(operation);
          return;
        }
        if (self->viewport_ == wanted) {
          // A restart renews the operation, which ends this task.
          if (!inPlace) self->startCapture(true);
          self->endViewportTask(operation);
          return;
        }
        // A newer viewport came meanwhile: one more step, in place first.
        self->scheduleViewportStep(operation, connectionID, captureID);
      });
}

void CompanionModel::applyViewportInPlace(const KivViewportRequest& viewport,
                                          const Uuid& connectionID,
                                          std::function<void(bool)> done) {
  if (!hasCaptureFrame_ || isViewportUpdating_ || isCaptureStarting_) {
    done(false);
    return;
  }
  const Uuid capture = captureID_;
  auto finish = [weak = weak_from_this(), connectionID, capture, viewport, done](
                    bool applied, std::exception_ptr error) {
    if (error || !applied) {
      done(false);
      return;
    }
    if (auto self = weak.lock()) {
      if (self->isSharing_ && self->connectionID_ == connectionID && self->captureID_ == capture) {
        self->streamMetrics_->beginWindow(std::string("view=") +
                                          (isOverview(viewport.region) ? "overview" : "detail") +
                                          " update=in-place");
      }
    }
    done(true);
  };
  try {
    capture_->updateViewport(viewport, finish);
  } catch (const std::exception&) {
    done(false);
  }
}

}  // namespace kiv
