#pragma once

// The Pivra-only mode's display arrangement: every display other than the
// virtual one mirrors the virtual display, so that all windows gather on it;
// afterwards the displays get back their own mirroring and origins and the
// windows that were on them go back where they were.
//
// Life: made inactive. `activate` makes the other displays mirror the virtual
// display in one configuration, records what it changed and moves the saved
// windows onto the virtual display (maximised ones maximised again there); `adoptNewDisplays`
// (called about once a second while active) mirrors displays attached since;
// `deactivate` restores mirroring and origins in one configuration (then,
// where the backend keeps a record, whatever another client changed since),
// and about 0.8 s and 2.4 s later puts the saved windows back and brings every
// window that no other display shows onto the main one (a new activation
// cancels that). A configuration is all-or-nothing: a refused step cancels it. The
// saved windows' homes are kept with the configuration's undo record from
// their gathering until the second restore, so that a program that ends
// meanwhile (or dies) has them put back with the displays.
//
// Coordinates: display bounds, origins and window frames are in the global
// desktop space in pixels (origin at the top left of the framebuffer, y down).
//
// Thread: the loop thread only, the restore timers included. Lifetime: the
// loop and the ports must outlive the arrangement; destroying it cancels a
// pending window restore.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/geometry/DesktopGeometry.h"
#include "platform/loop/MainLoop.h"
#include "platform/window/DesktopWindowsPort.h"

namespace kiv {

class X11Mirroring;

struct DisplayOrigin {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const DisplayOrigin&) const = default;
};

// Left and top edges inside, right and bottom edges outside.
using DisplayBounds = DesktopRect;

class PivraOnlyArrangement {
 public:
  struct SavedWindow {
    std::uint64_t window = 0;
    DisplayBounds frame;
    bool maximized = false;
    // The bounds of the display the window's centre lay on.
    DisplayBounds display = {};
    // Minimised: not gathered (nothing shows it), but put back where it was,
    // since the window manager moves hidden windows too when outputs change.
    bool minimized = false;
    // A maximised window's own (unmaximised) frame, once the window manager
    // has shown it; the window gets it back before it is maximised again.
    std::optional<DisplayBounds> normalFrame = std::nullopt;
    bool operator==(const SavedWindow&) const = default;
  };

  // The display configuration. Filled by the X11 backend (RandR CRTCs scanning
  // the virtual display's area) or by the simulation. Display identifier 0
  // means no display.
  struct Displays {
    // The online displays, at most 32, in the server's order; empty on error.
    std::function<std::vector<std::uint32_t>()> onlineDisplays;
    std::function<std::optional<DisplayBounds>(std::uint32_t)> bounds;
    // The display this one mirrors now, 0 when none.
    std::function<std::uint32_t(std::uint32_t)> mirrorMaster;
    std::function<std::uint32_t()> mainDisplay;
    // A configuration: begin, any number of steps, then complete (applies them
    // all as one; false leaves every display as it was) or cancel. A step's
    // false means the configuration must be cancelled.
    std::function<bool()> beginConfiguration;
    // `master` 0 ends the display's mirroring.
    std::function<bool(std::uint32_t display, std::uint32_t master)> configureMirror;
    std::function<bool(std::uint32_t display, DisplayOrigin origin)> configureOrigin;
    std::function<bool()> completeConfiguration;
    std::function<void()> cancelConfiguration;
    // Optional: after the restore's configuration, puts back whatever this
    // program changed as first recorded, whatever another client has done to
    // the displays since (moved or resized outputs, a smaller screen). True
    // when everything is back as recorded.
    std::function<bool()> restoreRecorded;
    // Optional: keeps the gathered windows' homes with the record of what the
    // configuration changed, so that whoever undoes it after this program
    // ended puts the windows back too; an empty list forgets them.
    std::function<void(const std::vector<SavedWindow>&)> keepWindowHomes;
    // Optional: why the last configuration was refused, in the user's words
    // (which output could not show which size, and what would help); empty
    // when not known.
    std::function<std::string()> lastRefusal;
  };

  struct Application {
    std::uint64_t id = 0;
    bool regular = true;  // an ordinary application with windows of its own
    bool terminated = false;
  };

  // The windows of running applications. Filled by the window backend (EWMH)
  // or by the simulation. Each query is bounded by the backend's time-out.
  struct Windows {
    // Whether window control is allowed at all.
    std::function<bool()> isTrusted;
    // The running applications, in the desktop's order.
    std::function<std::vector<Application>()> applications;
    // An application's windows; none on error.
    std::function<std::optional<std::vector<std::uint64_t>>(std::uint64_t application)> windows;
    // An ordinary top-level document window (no dialog, panel, dock or desktop).
    std::function<bool(std::uint64_t window)> isStandard;
    // Optional: states may be read once per pass (a pass begins with
    // `applications`); this forgets them, so that the next read asks anew.
    std::function<void()> forgetStates;
    // Errors count as false.
    std::function<bool(std::uint64_t window)> isMinimized;
    std::function<bool(std::uint64_t window)> isFullScreen;
    // The window's frame, none when it cannot be read.
    std::function<std::optional<DisplayBounds>(std::uint64_t window)> frame;
    // Errors are ignored by the caller.
    std::function<void(std::uint64_t window, double x, double y)> setPosition;
    std::function<void(std::uint64_t window, double width, double height)> setSize;
    // Optional (empty: maximised windows are treated as any other). Errors
    // count as false / are ignored.
    std::function<bool(std::uint64_t window)> isMaximized;
    std::function<void(std::uint64_t window)> maximize;
    // Optional: origin and size in one request (empty: position, size, position).
    std::function<void(std::uint64_t window, const DisplayBounds& frame)> setFrame;
    // Optional: full screen on or off (empty: full-screen windows are left alone).
    std::function<void(std::uint64_t window, bool on)> setFullScreen;
    // Optional: moves a maximised or full-screen window by its normal frame:
    // the state left (waiting for the window manager), the normal frame
    // placed, the state taken again (see `DesktopWindowsPort::
    // relocateMaximized`); empty: the frame in the state is moved and a
    // maximised window maximised again.
    std::function<void(std::uint64_t window,
                       std::function<std::optional<DisplayBounds>(const DisplayBounds& normal)>)>
        relocateMaximized;
  };

  static constexpr std::size_t maxWindowsPerApplication = 24;
  static constexpr std::size_t maxSavedWindows = 120;

  // The display port over the X11 backend (which must outlive the port).
  static Displays liveDisplays(X11Mirroring& backend);
  // The window port over the window manager's windows: one application per
  // owning process (windows without one stand alone); always trusted.
  static Windows liveWindows(DesktopWindowsPort port);

  // Where a saved window goes on the virtual display: its size capped to the
  // display's, at the same offset from the display's top left as on its own
  // display, moved left and up as far as needed to lie inside.
  static DisplayBounds gatheredFrame(const SavedWindow& window, const DisplayBounds& target);

  PivraOnlyArrangement(MainLoop& loop, Displays displays, Windows windows);

  // True when already active (nothing changes) or when every other online
  // display now mirrors the virtual one. False, with nothing stored, when the
  // virtual display is not online, there is no other display, or the
  // configuration was refused. `saveWindows`: collect the other displays'
  // windows so that deactivation can put them back.
  bool activate(std::uint32_t virtualDisplay, bool saveWindows);
  // Restores the still-online displays' mirroring and origins (one
  // configuration; a refused step leaves them as they are), forgets the
  // records and schedules the window restore. Nothing while inactive.
  void deactivate();
  // While active: makes online displays that do not mirror the virtual display
  // mirror it. True when it configured at least one.
  bool adoptNewDisplays(std::uint32_t virtualDisplay);
  // While active: every online display but the virtual one mirrors it now.
  bool mirrorsAll(std::uint32_t virtualDisplay);
  // While active: when the virtual display's bounds are no longer those the
  // windows were gathered into (its size changed), gathers the saved windows
  // into the new bounds, clamped as at activation; their homes stay. True
  // when it gathered them again.
  bool followVirtualDisplay(std::uint32_t virtualDisplay);

  // Standard, non-full-screen windows (minimised ones marked so) whose centre
  // lies on one of `displays`, at most 24 looked at per application and 120
  // in all.
  std::vector<SavedWindow> collectWindows(const std::vector<std::uint32_t>& displays);
  // Each window's frame in one request where the port has one (otherwise
  // position, size, position again), then maximised again when it was;
  // errors ignored. (The live port gives a window full screen now, made so
  // while it was away, the frame as its normal one, and full screen again.)
  void restoreWindows(const std::vector<SavedWindow>& windows);
  // Moves the saved windows onto the display of `bounds` (nothing on X11
  // brings windows along when the displays they were on mirror another).
  // Minimised windows stay where they are.
  void gatherWindows(const std::vector<SavedWindow>& windows, const DisplayBounds& bounds);
  // Every window of the running applications that no online display but the
  // virtual one shows (opened there during the mode, full screen, left where
  // an unplugged display was) is brought onto the main display by the rule of
  // platform/window/WindowRescue.h (from `from`, in its own state, states read
  // now); those of `homes` whose home an output shows are left to their way
  // home. True when it moved one.
  bool bringWindowsOntoOutputs(std::uint32_t virtualDisplay, const DisplayBounds& from,
                               const std::vector<SavedWindow>& homes = {});

  bool isActive() const { return isActive_; }
  std::optional<std::uint32_t> previousMainDisplay() const { return previousMainDisplay_; }
  const std::vector<std::uint32_t>& mirrored() const { return mirrored_; }
  const std::map<std::uint32_t, std::uint32_t>& previousMasters() const { return previousMasters_; }
  const std::map<std::uint32_t, DisplayOrigin>& previousOrigins() const { return previousOrigins_; }
  const std::vector<SavedWindow>& savedWindows() const { return savedWindows_; }
  bool restorePending() const { return restoreTask_.active(); }
  // Whether the last deactivation put every display back as it was recorded
  // (false when another client's change could not be undone).
  bool restoredAsSaved() const { return restoredAsSaved_; }

 private:
  std::vector<std::uint32_t> onlineDisplays();
  std::optional<DisplayOrigin> originOf(std::uint32_t display);
  // Runs one configuration of mirror steps onto `master`; false (cancelled) at
  // the first refused step.
  bool mirrorAll(const std::vector<std::uint32_t>& displays, std::uint32_t master);
  void scheduleRestore(std::vector<SavedWindow> windows);
  // Moves one window to `frame` in its own state (maximised: its normal
  // frame placed by `placeNormal`; full screen: left and taken again).
  void moveWindow(std::uint64_t window, const DisplayBounds& frame,
                  std::function<std::optional<DisplayBounds>(const DisplayBounds&)> placeNormal);

  MainLoop& loop_;
  Displays displays_;
  Windows windows_;

  bool isActive_ = false;
  std::optional<std::uint32_t> previousMainDisplay_;
  std::vector<std::uint32_t> mirrored_;
  std::map<std::uint32_t, std::uint32_t> previousMasters_;
  std::map<std::uint32_t, DisplayOrigin> previousOrigins_;
  std::vector<SavedWindow> savedWindows_;
  // Where the saved windows were last gathered.
  std::optional<DisplayBounds> gatheredInto_;
  std::uint32_t virtualDisplay_ = 0;
  // Lets late window-manager callbacks find out that this object is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  MainLoop::Handle restoreTask_;
  bool restoredAsSaved_ = true;
};

}  // namespace kiv
