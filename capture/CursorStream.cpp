/*
 * Samples the pointer in a self-rescheduling timer step and passes on what changed. A step may
 * identify the cursor image, offers queued shapes oldest first, then builds a state and sends it
 * if it differs from the last accepted one. What a callback refuses is offered again by a later
 * step. Since callbacks can stop or restart the stream, the code compares the generation after
 * calling them and leaves the new run's fields alone when it moved on.
 */
#include "capture/CursorStream.h"

#include <algorithm>
#include <cmath>

#include "protocol/KivProtocolError.h"
#include "protocol/KivValueRules.h"

namespace kiv {
namespace {

// NaN needs its own test because std::clamp would return it unchanged: its comparisons with both
// limits are false.
double clampUnit(double value) {
  if (std::isnan(value)) return 0;
  return std::clamp(value, 0.0, 1.0);
}

}  // namespace

std::shared_ptr<CursorStream> CursorStream::make(MainLoop& loop, CursorSourcePort source,
                                                 DisplayBounds displayBounds) {
  return std::make_shared<CursorStream>(Key{}, loop, std::move(source), std::move(displayBounds));
}

CursorStream::CursorStream(Key, MainLoop& loop, CursorSourcePort source,
                           DisplayBounds displayBounds)
    : loop_(loop), source_(std::move(source)), displayBounds_(std::move(displayBounds)) {}

CursorStream::~CursorStream() {
  task_.cancel();
}

// Stopping first renews the generation and empties the caches, so the values stored below belong
// to the new run only. The generation is read before the first step so that a restart from inside
// a callback can be noticed.
void CursorStream::start(std::uint32_t displayID, Uuid streamID, bool includesShapes,
                         SendState send, SendShape sendShape) {
  stop();
  displayID_ = displayID;
  streamID_ = streamID;
  includesShapes_ = includesShapes;
  send_ = std::move(send);
  sendShape_ = std::move(sendShape);
  const std::uint64_t generation = generation_;
  auto self = shared_from_this();
  publishCursor();
  // The first step's callbacks may have stopped or restarted the stream.
  if (generation_ != generation || streamID_ != streamID) return;
  scheduleStep(streamID, generation);
}

// Arms one step. The next is armed only after publishing, so a slow callback delays the following
// step instead of letting steps pile up. The strong reference lasts for one step, and the check
// before publishing ends a step left over from an earlier run.
void CursorStream::scheduleStep(Uuid loopStreamID, std::uint64_t generation) {
  task_ = loop_.after(stepInterval, [weak = weak_from_this(), loopStreamID, generation] {
    auto self = weak.lock();
    if (!self || self->generation_ != generation || self->streamID_ != loopStreamID) return;
    self->publishCursor();
    if (self->generation_ != generation || self->streamID_ != loopStreamID) return;
    self->scheduleStep(loopStreamID, generation);
  });
}

// The generation moves on even when nothing runs, which invalidates steps already holding an older
// number. The last hashed image may stay, as its hash depends on the image alone and not on the
// run.
void CursorStream::stop() {
  ++generation_;
  task_.cancel();
  streamID_.reset();
  send_ = nullptr;
  sendShape_ = nullptr;
  includesShapes_ = false;
  lastSent_.reset();
  postedPoint_.reset();
  acknowledgedMove_ = 0;
  tick_ = 0;
  nextShapeID_ = 0;
  shapeIDs_.clear();
  shapeOrder_.clear();
  pendingShapes_.clear();
  publishedShapeIDs_.clear();
  currentShape_.reset();
}

void CursorStream::publishCursor() {
  if (!streamID_ || !send_) return;
  auto self = shared_from_this();  // the callbacks may drop the owner's reference
  const std::uint64_t generation = generation_;

  if (includesShapes_) {
    ++tick_;
    // Samples on ticks 1, 5, 9 and so on, so the first step after a start already looks at the
    // image.
    if (tick_ % shapeSampleEvery == 1) captureCursorShape();
    while (!pendingShapes_.empty() && sendShape_) {
      // Shape and callback are copied because the callback may call stop(), which clears the queue
      // and the member function while the call is still running.
      const KivCursorShape shape = pendingShapes_.front();
      SendShape sendShape = sendShape_;
      const bool accepted = sendShape(shape);
      if (generation_ != generation) return;
      // A refused shape stays at the front and holds back those behind it; the state below still
      // goes out, without naming it.
      if (!accepted) break;
      pendingShapes_.pop_front();
      publishedShapeIDs_.insert(shape.id);
    }
  }

  KivCursorState state = makeState();
  if (lastSent_ && *lastSent_ == state) return;
  SendState send = send_;
  const bool accepted = send(state);
  if (generation_ != generation) return;
  // Recorded only on acceptance, so a refused state still counts as a change in the next step.
  if (accepted) lastSent_ = std::move(state);
}

KivCursorState CursorStream::makeState() {
  const CursorDisplayBounds bounds =
      displayBounds_ ? displayBounds_(displayID_) : CursorDisplayBounds{};
  const std::optional<CursorPoint> location = currentCursorLocation();

  KivCursorState state;
  state.streamID = *streamID_;
  state.acknowledgedMove = acknowledgedMove_;
  if (location && !bounds.isEmpty() && location->x >= bounds.x &&
      location->x < bounds.x + bounds.width && location->y >= bounds.y &&
      location->y < bounds.y + bounds.height) {
    state.point = KivPoint{clampUnit((location->x - bounds.x) / bounds.width),
                           clampUnit((location->y - bounds.y) / bounds.height)};
  }
  const bool published = currentShape_ && publishedShapeIDs_.contains(currentShape_->id);
  if (published) state.shapeID = currentShape_->id;
  if (!bounds.isEmpty()) {
    if (published) {
      // At least one point and at most the whole display: a 24-point-wide cursor on a 1920-point
      // display gives 0.0125.
      state.normalizedSize = KivSize{
          std::min(std::max(currentShape_->width / bounds.width, 1 / bounds.width), 1.0),
          std::min(std::max(currentShape_->height / bounds.height, 1 / bounds.height), 1.0)};
    } else {
      state.normalizedSize = KivSize{std::min(defaultWidth / bounds.width, 1.0),
                                     std::min(defaultHeight / bounds.height, 1.0)};
    }
  }
  return state;
}

void CursorStream::notePostedMove(CursorPoint point, std::optional<std::uint64_t> sequence) {
  if (!streamID_) return;
  postedPoint_ = point;
  postedAt_ = loop_.uptime();
  // A move without a number keeps the earlier acknowledgement while still replacing the posted
  // point.
  if (sequence) acknowledgedMove_ = *sequence;
}

// Reading also ends the override: once the real pointer has caught up or the time is over, the
// posted point is dropped, so later calls follow the real pointer until another move is posted.
std::optional<CursorPoint> CursorStream::currentCursorLocation() {
  std::optional<CursorPoint> real =
      source_.pointerLocation ? source_.pointerLocation() : std::nullopt;
  if (!postedPoint_) return real;
  if (real &&
      std::hypot(real->x - postedPoint_->x, real->y - postedPoint_->y) < postedPointTolerance) {
    postedPoint_.reset();
    return real;
  }
  if (loop_.uptime() - postedAt_ >= postedPointLifetime) {
    postedPoint_.reset();
    return real;
  }
  return postedPoint_;
}

void CursorStream::captureCursorShape() {
  std::shared_ptr<const CursorImage> image =
      source_.currentCursor ? source_.currentCursor() : nullptr;
  if (!image) return;
  if (!(image->pointWidth > 0) || !(image->pointHeight > 0) || image->pixelWidth == 0 ||
      image->pixelHeight == 0 ||
      image->pixels.size() != static_cast<std::size_t>(image->pixelWidth) * image->pixelHeight) {
    return;
  }
  // Comparing addresses is enough because the stored pointer keeps the old image alive, so a new
  // image cannot reuse its address.
  if (image != hashedImage_) {
    hashedValue_ = cursorImageHash(*image);
    hashedImage_ = image;
  }
  const std::uint64_t hash = hashedValue_;
  const Shape sized{0, image->pointWidth, image->pointHeight};

  // A known hash skips rendering. An entry without an identifier marks an image that could not be
  // rendered or validated; it clears the current shape, so states fall back to the default size.
  if (auto cached = shapeIDs_.find(hash); cached != shapeIDs_.end()) {
    if (!cached->second) {
      currentShape_.reset();
    } else if (!currentShape_ || currentShape_->id != *cached->second) {
      currentShape_ = Shape{*cached->second, sized.width, sized.height};
    }
    return;
  }

  std::optional<std::int64_t> id;
  if (std::optional<Bytes> png = renderCursorPNG(*image)) {
    KivCursorShape shape;
    shape.id = nextShapeID_;
    shape.png = std::move(*png);
    shape.hotspotX = clampUnit(image->hotspotX / image->pointWidth);
    shape.hotspotY = clampUnit(image->hotspotY / image->pointHeight);
    try {
      validate(shape);
      // The number is used up only after validation, so a rejected image leaves no gap in the
      // identifiers.
      id = nextShapeID_++;
      pendingShapes_.push_back(std::move(shape));
    } catch (const KivProtocolException&) {
      // Remembered below as unusable.
    }
  }
  shapeIDs_[hash] = id;
  shapeOrder_.push_back(hash);
  // The oldest entry goes first, however recently it was used: the 65th image evicts the first,
  // which would get a new identifier if it came back.
  if (shapeOrder_.size() > shapeCacheCapacity) {
    shapeIDs_.erase(shapeOrder_.front());
    shapeOrder_.pop_front();
  }
  if (id) {
    currentShape_ = Shape{*id, sized.width, sized.height};
  } else {
    currentShape_.reset();
  }
}

// The dimensions are mixed in before the pixels, so the same pixel sequence laid out as 2 x 8 and
// as 4 x 4 gives different input.
std::uint64_t cursorImageHash(const CursorImage& image) {
  std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
  auto mix = [&hash](const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) {
      hash ^= bytes[i];
      hash *= 0x100000001b3ull;
    }
  };
  auto mixDouble = [&mix](double value) {
    const double canonical = value == 0 ? 0.0 : value;  // -0 hashes as 0
    mix(&canonical, sizeof canonical);
  };
  mix(&image.pixelWidth, sizeof image.pixelWidth);
  mix(&image.pixelHeight, sizeof image.pixelHeight);
  mix(image.pixels.data(), image.pixels.size() * sizeof(std::uint32_t));
  mixDouble(image.hotspotX);
  mixDouble(image.hotspotY);
  mixDouble(image.pointWidth);
  mixDouble(image.pointHeight);
  return hash;
}

}  // namespace kiv
