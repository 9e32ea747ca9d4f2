#pragma once

// The virtual display on an X server. X gives a client no way to add a real
// output, so the "Pivra Display" is a RandR 1.5 monitor of that name over
// framebuffer area that no CRTC shows: the screen is enlarged to the right of
// what the outputs use, and the monitor covers the new area. Windows reach it
// only by being moved there; capture reads it like any other monitor.
//
// Life: `open` (once, at launch) connects, checks RandR 1.5, puts back what an
// earlier run's undo record holds, removes a "Pivra Display" left without a
// record, and watches the server's RandR notifications on the loop. `create` notes the screen size
// and the monitor in the undo record, then enlarges the screen and adds the monitor under a server
// grab (undoing the enlargement on failure). When the monitor disappears by any other hand (noticed
// from RandR notifications and, since a deleted monitor sends none, by looking once a second),
// `onRemoved` runs once. A change by another hand that shrinks the screen under the monitor
// (xrandr without --fb) is answered on the same notifications by enlarging the screen again; when
// the server refuses, the monitor is deleted and `onRemoved` runs. `remove` (and the destructor)
// deletes the monitor and gives the screen its size back.
//
// Display identifier: the monitor's name atom. Sizes in pixels.
// Thread: the loop thread only. Lifetime: the loop and `undo` must outlive it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/loop/MainLoop.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/display/X11Mirroring.h"

namespace kiv {

class X11DisplayUndo;

class X11VirtualMonitor {
 public:
  static std::variant<std::unique_ptr<X11VirtualMonitor>, X11DisplayError> open(
      const std::string& displayName, MainLoop& loop, X11DisplayUndo& undo);
  ~X11VirtualMonitor();

  // RandR 1.5 is there and the screen may grow by the largest size
  // (1440 × 900) beside what the outputs use now.
  bool isSupported();
  std::optional<std::uint32_t> create(int width, int height, std::function<void()> onRemoved);
  bool resize(std::uint32_t display, int width, int height);
  void remove(std::uint32_t display);

  // Reads pending notifications and reports a vanished monitor. The loop's
  // watch calls it; tests may too.
  void processEvents();

  X11Connection& connection() { return *connection_; }

  static constexpr int largestWidth = 1440;
  static constexpr int largestHeight = 900;
  // How often a live monitor is looked for (deletions send no notification).
  static constexpr double kPollSeconds = 1.0;

 private:
  X11VirtualMonitor(std::unique_ptr<X11Connection> connection, MainLoop& loop,
                    X11DisplayUndo& undo);
  bool place(int width, int height);
  void removeMonitor();
  // Gives the screen back its noted size, as far as the outputs allow.
  void shrinkScreen();
  // Grows the screen again when an outside change left part of the monitor
  // beyond it; false when that is needed and the server refuses.
  bool keepInsideScreen();

  std::unique_ptr<X11Connection> connection_;
  MainLoop& loop_;
  X11DisplayUndo& undo_;
  MainLoop::Handle watch_;
  MainLoop::Handle poll_;
  unsigned long atom_ = 0;
  bool live_ = false;
  // The screen before this program enlarged it.
  int baseWidth_ = 0, baseHeight_ = 0, baseMmWidth_ = 0, baseMmHeight_ = 0;
  int width_ = 0, height_ = 0;
  std::function<void()> onRemoved_;
};

}  // namespace kiv
