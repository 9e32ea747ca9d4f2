#pragma once

// The pointer and the cursor image of an X server, for the cursor stream.
//
// Position: XQueryPointer on the root window (one round trip per call; X has
// no core event for pointer motion over other clients' windows). Root
// coordinates are global display points at `pixelsPerPoint` 1.
//
// Image: XFixes. The server announces every change of the displayed cursor
// (XFixesSelectCursorInput); the image is read with XFixesGetCursorImage only
// after such a notice, and otherwise the cached image is returned as the same
// object, without any request to the server. XFixes delivers premultiplied
// ARGB in longs; the port carries straight alpha.
//
// Without XFixes the source still reports positions and has no image. A lost
// server gives absent positions and no image from then on.
//
// Thread: the loop thread; the source has its own connection, watched on the
// loop so that change notices are read as they come. Lifetime: shared by the
// port's operations; the loop must outlive it.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "platform/cursor/CursorSourcePort.h"
#include "platform/loop/MainLoop.h"
#include "platform/x11/X11Connection.h"

namespace kiv {

class X11CursorSource : public std::enable_shared_from_this<X11CursorSource> {
  struct Key {};

 public:
  // `displayName` empty: DISPLAY.
  static std::variant<std::shared_ptr<X11CursorSource>, X11ConnectionError> open(
      MainLoop& loop, const std::string& displayName = {});

  X11CursorSource(Key, MainLoop& loop, std::unique_ptr<X11Connection> connection);
  ~X11CursorSource();
  X11CursorSource(const X11CursorSource&) = delete;
  X11CursorSource& operator=(const X11CursorSource&) = delete;

  // The port; its operations keep this source alive.
  CursorSourcePort port();

  std::optional<CursorPoint> pointerLocation();
  std::shared_ptr<const CursorImage> currentCursor();

  // False when the server lacks XFixes: positions only.
  bool hasImages() const { return hasXFixes_; }
  // How many images were read from the server so far.
  std::uint64_t imageReads() const { return imageReads_; }

 private:
  void readEvents();

  MainLoop& loop_;
  std::unique_ptr<X11Connection> connection_;
  MainLoop::Handle watch_;
  bool hasXFixes_ = false;
  int xfixesEventBase_ = 0;
  bool imageChanged_ = true;
  std::shared_ptr<const CursorImage> image_;
  std::uint64_t imageReads_ = 0;
};

// One XFixes cursor pixel (premultiplied ARGB in the low 32 bits of a long) as
// straight-alpha 0xAARRGGBB.
std::uint32_t unpremultipliedArgb(unsigned long premultiplied);

}  // namespace kiv
