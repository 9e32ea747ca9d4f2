#pragma once

// The pointer as a stream of its own, for a phone that draws the pointer
// itself: while a capture runs, the stream samples the pointer 60 times a
// second on the loop's continuous clock and hands a `KivCursorState` to `send`
// whenever it differs from the last one accepted. With shapes on, it also
// identifies the system cursor's image every fourth step, renders each new
// image once as a PNG and hands it to `sendShape` before any state names it.
//
// Life: stopped -> start (one step at once, then one step every 1/60 s)
//       -> stop (or a new start, which always stops first).
// A restart begins with empty caches, shape identifiers from 0, no state sent
// and acknowledged move 0, so the phone receives every shape again.
//
// States: the point and size are normalised to the display's bounds (global
// display points); the point is absent when the pointer is elsewhere (the
// right and bottom edges are outside), the size when the bounds are empty. A
// state names a shape only once `sendShape` accepted it; until then it
// carries the default size of 18 x 26 points.
//
// Posted moves: for 0.05 s of uptime after `notePostedMove` the stream reports
// the posted point instead of the server's (unless the server's is within 0.5
// points of it), so the point and the acknowledged move agree.
//
// Thread: the loop thread, callbacks included. Lifetime: owned through
// shared_ptr (`make`); the polling timer holds it weakly and ends once the
// stream identifier it was started for is gone. `send` and `sendShape` may
// stop, restart or drop the stream. The loop must outlive the stream.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "platform/cursor/CursorSourcePort.h"
#include "platform/loop/MainLoop.h"
#include "protocol/KivStreamRecords.h"
#include "protocol/Uuid.h"

namespace kiv {

// A display's bounds in global display points.
using CursorDisplayBounds = DesktopRect;

class CursorStream : public std::enable_shared_from_this<CursorStream> {
  struct Key {};

 public:
  // Hands a state or shape on; true when it went out (or was queued).
  using SendState = std::function<bool(const KivCursorState&)>;
  using SendShape = std::function<bool(const KivCursorShape&)>;
  // A display's bounds; empty when the display is unknown (wired to the display list).
  using DisplayBounds = std::function<CursorDisplayBounds(std::uint32_t displayID)>;

  struct Shape {
    std::int64_t id = 0;
    double width = 0;  // points
    double height = 0;
    bool operator==(const Shape&) const = default;
  };

  static constexpr double stepInterval = 1.0 / 60;
  static constexpr int shapeSampleEvery = 4;
  static constexpr std::size_t shapeCacheCapacity = 64;
  static constexpr double postedPointLifetime = 0.05;  // seconds of uptime
  static constexpr double postedPointTolerance = 0.5;  // points
  static constexpr double defaultWidth = 18;           // points
  static constexpr double defaultHeight = 26;

  static std::shared_ptr<CursorStream> make(MainLoop& loop, CursorSourcePort source,
                                            DisplayBounds displayBounds);
  CursorStream(Key, MainLoop& loop, CursorSourcePort source, DisplayBounds displayBounds);
  ~CursorStream();
  CursorStream(const CursorStream&) = delete;
  CursorStream& operator=(const CursorStream&) = delete;

  // Stops, stores the stream's display, identifier, shapes switch and
  // callbacks, runs one step at once and starts the 60 Hz loop.
  void start(std::uint32_t displayID, Uuid streamID, bool includesShapes, SendState send,
             SendShape sendShape);
  // Cancels the loop and clears the stream, its callbacks and every cache;
  // the display and the posted time stay. Harmless when stopped.
  void stop();
  // One step: pending shapes first, then the state when it changed.
  void publishCursor();
  // The session posted a pointer move for the phone to `point` (global
  // points), with the move's sequence number for tracked and absolute moves.
  // Ignored while stopped.
  void notePostedMove(CursorPoint point, std::optional<std::uint64_t> sequence);
  // The pointer in global display points: the posted point for a moment after
  // a remote move, otherwise the server's (absent when it cannot be read).
  std::optional<CursorPoint> currentCursorLocation();

  bool isRunning() const { return streamID_.has_value(); }
  const std::optional<Uuid>& streamID() const { return streamID_; }
  std::uint32_t displayID() const { return displayID_; }
  std::uint64_t acknowledgedMove() const { return acknowledgedMove_; }
  const std::optional<KivCursorState>& lastSent() const { return lastSent_; }
  bool includesShapes() const { return includesShapes_; }
  std::int64_t tick() const { return tick_; }
  std::int64_t nextShapeID() const { return nextShapeID_; }
  const std::optional<Shape>& currentShape() const { return currentShape_; }
  const std::deque<KivCursorShape>& pendingShapes() const { return pendingShapes_; }
  const std::set<std::int64_t>& publishedShapeIDs() const { return publishedShapeIDs_; }
  std::size_t shapeCacheSize() const { return shapeOrder_.size(); }

 private:
  void scheduleStep(Uuid loopStreamID, std::uint64_t generation);
  void captureCursorShape();
  KivCursorState makeState();

  MainLoop& loop_;
  CursorSourcePort source_;
  DisplayBounds displayBounds_;

  MainLoop::Handle task_;
  std::uint64_t generation_ = 0;  // renewed by start and stop; a stale step ends
  std::optional<Uuid> streamID_;
  std::uint32_t displayID_ = 0;
  std::uint64_t acknowledgedMove_ = 0;
  std::optional<KivCursorState> lastSent_;
  std::optional<CursorPoint> postedPoint_;
  double postedAt_ = 0;
  SendState send_;
  SendShape sendShape_;
  bool includesShapes_ = false;
  std::int64_t tick_ = 0;
  std::map<std::uint64_t, std::optional<std::int64_t>> shapeIDs_;
  std::deque<std::uint64_t> shapeOrder_;
  std::int64_t nextShapeID_ = 0;
  std::optional<Shape> currentShape_;
  std::deque<KivCursorShape> pendingShapes_;
  std::set<std::int64_t> publishedShapeIDs_;

  // The last image hashed and its hash: the source returns the same object
  // while the cursor is unchanged, so it is hashed once.
  std::shared_ptr<const CursorImage> hashedImage_;
  std::uint64_t hashedValue_ = 0;
};

// The hash that identifies a cursor image: its pixels, pixel and point sizes and
// hot spot (0 and -0 alike).
std::uint64_t cursorImageHash(const CursorImage& image);

// The image drawn at twice its point size as an RGBA PNG; absent when either
// pixel dimension falls outside 1...256 (images up to 128 x 128 points) or the
// image is malformed.
std::optional<Bytes> renderCursorPNG(const CursorImage& image);

}  // namespace kiv
