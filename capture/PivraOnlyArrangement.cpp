/*
 * Makes the other displays mirror one virtual display and later puts displays and windows back.
 * activate records mirror masters, origins and window frames before it changes anything, then
 * mirrors in one configuration and moves the saved windows onto the virtual display;
 * followVirtualDisplay and adoptNewDisplays keep this current while active. deactivate applies the
 * records and hands the saved windows to two timed passes, which also collect windows left on the
 * virtual display. liveDisplays and liveWindows build the ports through which the rest of the code
 * reaches the display server and the windows.
 */
#include "capture/PivraOnlyArrangement.h"

#include "platform/window/WindowRescue.h"
#include "platform/x11/display/X11DisplayUndo.h"
#include "platform/x11/display/X11Mirroring.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

namespace kiv {

namespace {
constexpr std::size_t kMaxDisplays = 32;
// The first delay counts from deactivate, the second from the end of the first pass, so the second
// pass comes about 0.8 + 1.6 = 2.4 seconds after deactivate.
constexpr double kFirstRestoreSeconds = 0.8;
constexpr double kSecondRestoreSeconds = 1.6;

bool contains(const std::vector<std::uint32_t>& list, std::uint32_t display) {
  return std::find(list.begin(), list.end(), display) != list.end();
}
}  // namespace

// Each operation holds a reference to the backend, so the backend must outlive the port and its
// copies. Rectangles are widened to double here, and originOf rounds them back to whole pixels.
PivraOnlyArrangement::Displays PivraOnlyArrangement::liveDisplays(X11Mirroring& backend) {
  Displays port;
  port.onlineDisplays = [&backend] { return backend.onlineDisplays(); };
  port.bounds = [&backend](std::uint32_t display) -> std::optional<DisplayBounds> {
    auto rect = backend.bounds(display);
    if (!rect) return std::nullopt;
    return DisplayBounds{double(rect->x), double(rect->y), double(rect->width),
                         double(rect->height)};
  };
  port.mirrorMaster = [&backend](std::uint32_t display) { return backend.mirrorMaster(display); };
  port.mainDisplay = [&backend] { return backend.mainDisplay(); };
  port.beginConfiguration = [&backend] { return backend.beginConfiguration(); };
  port.configureMirror = [&backend](std::uint32_t display, std::uint32_t master) {
    return backend.configureMirror(display, master);
  };
  port.configureOrigin = [&backend](std::uint32_t display, DisplayOrigin origin) {
    return backend.configureOrigin(display, origin.x, origin.y);
  };
  port.completeConfiguration = [&backend] { return backend.completeConfiguration(); };
  port.cancelConfiguration = [&backend] { backend.cancelConfiguration(); };
  port.keepWindowHomes = [&backend](const std::vector<SavedWindow>& windows) {
    std::vector<X11WindowHome> homes;
    for (const auto& saved : windows) {
      const auto& f = saved.normalFrame ? *saved.normalFrame : saved.frame;
      // Drops frames that cannot be recorded as 32-bit integers: the limit of 1e6 keeps the
      // rounded values far inside the range. The negated comparisons also reject not-a-number
      // sizes, for which a plain "less than 1" would be false. A skipped window merely has no
      // recorded home; the others are still noted.
      if (!std::isfinite(f.x) || !std::isfinite(f.y) || !(f.width >= 1) || !(f.height >= 1) ||
          std::fabs(f.x) > 1e6 || std::fabs(f.y) > 1e6 || f.width > 1e6 || f.height > 1e6)
        continue;
      homes.push_back({saved.window, static_cast<std::int32_t>(std::lround(f.x)),
                       static_cast<std::int32_t>(std::lround(f.y)),
                       static_cast<std::int32_t>(std::lround(f.width)),
                       static_cast<std::int32_t>(std::lround(f.height)), saved.maximized});
    }
    backend.noteWindowHomes(std::move(homes));
  };
  port.lastRefusal = [&backend] { return backend.lastRefusal(); };
  port.restoreRecorded = [&backend] { return backend.restoreNoted(); };
  return port;
}

PivraOnlyArrangement::Windows PivraOnlyArrangement::liveWindows(DesktopWindowsPort port) {
  auto shared = std::make_shared<const DesktopWindowsPort>(std::move(port));
  // Windows without an owning process are applications of their own.
  constexpr std::uint64_t kAlone = std::uint64_t{1} << 63;
  // Groups windows by process id. A window without one gets its own id with the top bit set, which
  // no real process id reaches: window 42 becomes 2^63 + 42 and cannot fall into the group of
  // process 42.
  auto applicationOf = [shared](std::uint64_t window) {
    const std::uint64_t pid = shared->owner(window);
    return pid != 0 ? pid : (kAlone | window);
  };
  // One look at the window list serves a whole pass: `applications` reads
  // each window's owner once and keeps the answer for the `windows` calls that
  // follow, and each window's state is read once per pass (every read is a
  // round trip to the server, made on the loop).
  struct Pass {
    std::map<std::uint64_t, std::vector<std::uint64_t>> windows;
    std::map<std::uint64_t, FrontWindowState> states;
  };
  auto pass = std::make_shared<Pass>();
  // Reads a window's state from the server at the first question and answers the later ones from
  // the pass, so asking for minimized, fullScreen and maximized costs one round trip. The answer
  // can be out of date until applications or forgetStates clears it.
  auto stateOf = [shared, pass](std::uint64_t window) {
    auto found = pass->states.find(window);
    if (found == pass->states.end())
      found = pass->states.emplace(window, shared->windowState(window)).first;
    return found->second;
  };
  Windows w;
  w.isTrusted = [] { return true; };
  // Starts a new pass: the remembered lists and states are thrown away first, so callers that need
  // current states must call this before the state questions. An application enters the list when
  // its first window is met, hence once, in the order of the window list.
  w.applications = [shared, applicationOf, pass] {
    std::vector<Application> list;
    *pass = {};
    for (auto window : shared->clientWindows()) {
      const auto id = applicationOf(window);
      auto& windows = pass->windows[id];
      if (windows.empty()) list.push_back({id, true, false});
      windows.push_back(window);
    }
    return list;
  };
  w.windows = [shared, applicationOf,
               pass](std::uint64_t application) -> std::optional<std::vector<std::uint64_t>> {
    // Normally answered from the lists that applications has just built. An id not found there
    // falls through to a fresh walk over the client windows, which gives an empty list, not none,
    // when nothing matches.
    if (auto found = pass->windows.find(application); found != pass->windows.end())
      return found->second;
    std::vector<std::uint64_t> list;
    for (auto window : shared->clientWindows())
      if (applicationOf(window) == application) list.push_back(window);
    return list;
  };
  // Only the states go; the window lists of the pass remain usable.
  w.forgetStates = [pass] { pass->states.clear(); };
  w.isStandard = [shared](std::uint64_t window) { return shared->isNormal(window); };
  w.isMinimized = [stateOf](std::uint64_t window) { return stateOf(window).minimized; };
  w.isFullScreen = [stateOf](std::uint64_t window) { return stateOf(window).fullScreen; };
  w.isMaximized = [stateOf](std::uint64_t window) { return stateOf(window).maximized; };
  w.frame = [shared](std::uint64_t window) { return shared->windowFrame(window); };
  // A move needs the current size, and setSize below needs the current position, so both read the
  // frame first and do nothing when it cannot be read.
  w.setPosition = [shared](std::uint64_t window, double x, double y) {
    auto frame = shared->windowFrame(window);
    if (!frame) return;
    shared->applyFrame(window, {x, y, frame->width, frame->height}, false);
  };
  w.setSize = [shared](std::uint64_t window, double width, double height) {
    auto frame = shared->windowFrame(window);
    if (!frame) return;
    shared->applyFrame(window, {frame->x, frame->y, width, height}, true);
  };
  w.setFrame = [shared](std::uint64_t window, const DisplayBounds& frame) {
    shared->applyFrame(window, frame, true);
  };
  w.maximize = [shared](std::uint64_t window) { shared->maximize(window); };
  // Left empty when the port lacks the operation, because moveWindow tests the function itself to
  // choose its path. Wrapping it regardless would make that test succeed and then call an empty
  // function.
  if (shared->setFullScreen) {
    w.setFullScreen = [shared](std::uint64_t window, bool on) {
      shared->setFullScreen(window, on);
    };
  }
  if (shared->relocateMaximized) {
    w.relocateMaximized =
        [shared](std::uint64_t window,
                 std::function<std::optional<DisplayBounds>(const DisplayBounds&)> place) {
          shared->relocateMaximized(window, std::move(place));
        };
  }
  return w;
}

DisplayBounds PivraOnlyArrangement::gatheredFrame(const SavedWindow& window,
                                                  const DisplayBounds& target) {
  return placedOn(window.frame, window.display, target);
}

// Places one window and keeps its special state. With placeNormal set and a port that can
// relocate, the port does the whole job and frame is not used; otherwise the window leaves full
// screen, is placed, is maximized again if placeNormal was given, and returns to full screen last.
void PivraOnlyArrangement::moveWindow(
    std::uint64_t window, const DisplayBounds& frame,
    std::function<std::optional<DisplayBounds>(const DisplayBounds&)> placeNormal) {
  if (placeNormal && windows_.relocateMaximized) {
    windows_.relocateMaximized(window, std::move(placeNormal));
    return;
  }
  const bool fullScreen = windows_.setFullScreen && windows_.isFullScreen(window);
  if (fullScreen) windows_.setFullScreen(window, false);
  if (windows_.setFrame) {
    windows_.setFrame(window, frame);
  } else {
    // The position is set a second time because the resize in between may have shifted the window
    // or been judged against its old place.
    windows_.setPosition(window, frame.x, frame.y);
    windows_.setSize(window, frame.width, frame.height);
    windows_.setPosition(window, frame.x, frame.y);
  }
  if (placeNormal && windows_.maximize) windows_.maximize(window);
  if (fullScreen) windows_.setFullScreen(window, true);
}

// Moves each saved window that is not minimized into bounds, computing from its recorded frame and
// display, not from where it stands now. Calling it again after a size change therefore does not
// add up earlier shifts. Empty or not-a-number bounds move nothing.
void PivraOnlyArrangement::gatherWindows(const std::vector<SavedWindow>& windows,
                                         const DisplayBounds& bounds) {
  if (!(bounds.width > 0) || !(bounds.height > 0)) return;
  for (const auto& saved : windows) {
    if (saved.minimized) continue;
    std::function<std::optional<DisplayBounds>(const DisplayBounds&)> placeNormal;
    if (saved.maximized) {
      // The normal frame is learnt on the way: the first time it is the
      // window's home, kept for the way back (and in the undo record).
      placeNormal = [this, alive = std::weak_ptr<bool>(alive_), id = saved.window,
                     display = saved.display, bounds](const DisplayBounds& normal) {
        // The port may call this later, when the arrangement no longer exists, so the weak pointer
        // has to be tested before savedWindows_ is touched. Returning none gives the port no place
        // for the window.
        if (alive.expired()) return std::optional<DisplayBounds>();
        DisplayBounds home = normal;
        for (auto& kept : savedWindows_) {
          if (kept.window != id) continue;
          // Only the first normal frame reported counts as the home. At a later gathering the port
          // would report the frame placed on the virtual display, and storing that would lose the
          // way back.
          if (!kept.normalFrame) {
            kept.normalFrame = normal;
            if (displays_.keepWindowHomes) displays_.keepWindowHomes(savedWindows_);
          }
          home = *kept.normalFrame;
        }
        return std::optional<DisplayBounds>(placedOn(home, display, bounds));
      };
    }
    moveWindow(saved.window, gatheredFrame(saved, bounds), std::move(placeNormal));
  }
}

// Looks for windows that no remaining display shows and moves them onto one. The target is the
// main display, or the first usable output when the main display is the virtual one or has no
// width. Returns true when there was something to move, and false without outputs, since there is
// then nowhere to go.
bool PivraOnlyArrangement::bringWindowsOntoOutputs(std::uint32_t virtualDisplay,
                                                   const DisplayBounds& from,
                                                   const std::vector<SavedWindow>& homes) {
  if (!windows_.isTrusted || !windows_.isTrusted()) return false;
  std::vector<DisplayBounds> outputs;
  for (auto display : onlineDisplays()) {
    if (display == virtualDisplay) continue;
    if (auto b = displays_.bounds(display); b && b->width > 0 && b->height > 0)
      outputs.push_back(*b);
  }
  if (outputs.empty()) return false;
  auto main = displays_.bounds(displays_.mainDisplay());
  const DisplayBounds target =
      main && displays_.mainDisplay() != virtualDisplay && main->width > 0 ? *main : outputs[0];
  // Windows on their way home (their requests may still wait in the port's
  // queue) are left to that, unless no output shows their home.
  std::set<std::uint64_t> homeward;
  for (const auto& saved : homes)
    if (shownOnOutput(saved.normalFrame ? *saved.normalFrame : saved.frame, outputs))
      homeward.insert(saved.window);
  // A fresh pass: every state below is read now.
  std::vector<RescueCandidate> candidates;
  for (const auto& application : windows_.applications()) {
    if (!application.regular || application.terminated) continue;
    auto list = windows_.windows(application.id);
    if (!list) continue;
    for (auto window : *list) {
      if (homeward.count(window)) continue;
      auto frame = windows_.frame(window);
      if (!frame) continue;
      candidates.push_back(
          {window, *frame,
           FrontWindowState{.fullScreen = windows_.isFullScreen(window),
                            .minimized = windows_.isMinimized(window),
                            .maximized = windows_.isMaximized && windows_.isMaximized(window)}});
    }
  }
  // rescueMoves decides which candidates move and whether they must leave a state first; the loop
  // below only carries that out. from is the area the virtual display had.
  const auto moves = rescueMoves(candidates, outputs, from, target);
  for (const auto& move : moves) {
    if (!move.leavesState()) {
      moveWindow(move.window, move.frame, nullptr);
      continue;
    }
    // Captures its rectangles by value, because the port may ask for the normal frame after this
    // method has returned.
    auto placeNormal = [outputs, from, target](const DisplayBounds& normal) {
      return rescuedNormalFrame(normal, outputs, from, target);
    };
    if (windows_.relocateMaximized) {
      // The port leaves the state, waits for the window manager, places the
      // normal frame and takes the state again.
      windows_.relocateMaximized(move.window, placeNormal);
      continue;
    }
    // A port that cannot wait for the window manager: the frame in the state
    // is placed as the normal one would be.
    const auto left = std::find_if(candidates.begin(), candidates.end(),
                                   [&](const auto& c) { return c.window == move.window; });
    moveWindow(move.window, placedOn(left->frame, from, target),
               move.leaveMaximized
                   ? std::function<std::optional<DisplayBounds>(const DisplayBounds&)>(placeNormal)
                   : nullptr);
  }
  return !moves.empty();
}

PivraOnlyArrangement::PivraOnlyArrangement(MainLoop& loop, Displays displays, Windows windows)
    : loop_(loop), displays_(std::move(displays)), windows_(std::move(windows)) {}

// Cuts the list to kMaxDisplays, so every caller works on the same bounded set; displays beyond
// the 32nd are neither mirrored nor restored.
std::vector<std::uint32_t> PivraOnlyArrangement::onlineDisplays() {
  auto list = displays_.onlineDisplays();
  if (list.size() > kMaxDisplays) list.resize(kMaxDisplays);
  return list;
}

// Rounds to the nearest pixel, since a plain conversion would cut off the fraction: 1919.6 becomes
// 1920, not 1919. None means the display has no readable bounds, and callers then record no origin
// for it.
std::optional<DisplayOrigin> PivraOnlyArrangement::originOf(std::uint32_t display) {
  auto bounds = displays_.bounds(display);
  if (!bounds) return std::nullopt;
  return DisplayOrigin{static_cast<std::int32_t>(std::lround(bounds->x)),
                       static_cast<std::int32_t>(std::lround(bounds->y))};
}

// All or nothing: the first refused display cancels the open configuration, so no display is left
// mirrored alone. When beginConfiguration fails there is nothing to cancel.
bool PivraOnlyArrangement::mirrorAll(const std::vector<std::uint32_t>& displays,
                                     std::uint32_t master) {
  if (!displays_.beginConfiguration()) return false;
  for (auto display : displays) {
    if (!displays_.configureMirror(display, master)) {
      displays_.cancelConfiguration();
      return false;
    }
  }
  return displays_.completeConfiguration();
}

// Returns true at once when already active, without comparing the virtual display given. It fails
// when that display is offline or is the only one. Until mirrorAll has succeeded no member is
// changed, so a failed call leaves the former records and a pending restore as they were.
bool PivraOnlyArrangement::activate(std::uint32_t virtualDisplay, bool saveWindows) {
  if (isActive_) return true;
  auto online = onlineDisplays();
  if (!contains(online, virtualDisplay)) return false;
  std::vector<std::uint32_t> others;
  for (auto display : online)
    if (display != virtualDisplay) others.push_back(display);
  if (others.empty()) return false;

  // Everything to be restored is read before mirrorAll, because mirroring changes the masters and
  // origins, and the window manager may then move windows.
  std::map<std::uint32_t, DisplayOrigin> origins;
  for (auto display : online)
    if (auto origin = originOf(display)) origins[display] = *origin;
  std::map<std::uint32_t, std::uint32_t> masters;
  for (auto display : others) masters[display] = displays_.mirrorMaster(display);
  std::vector<SavedWindow> windows;
  if (saveWindows) windows = collectWindows(others);
  std::uint32_t mainDisplay = displays_.mainDisplay();

  if (!mirrorAll(others, virtualDisplay)) return false;

  // Stops the passes of an earlier deactivate, which would otherwise pull the windows off the
  // virtual display again.
  restoreTask_.cancel();
  mirrored_ = others;
  previousMasters_ = std::move(masters);
  previousOrigins_ = std::move(origins);
  savedWindows_ = std::move(windows);
  previousMainDisplay_ = mainDisplay;
  isActive_ = true;
  virtualDisplay_ = virtualDisplay;
  // Stays empty if the bounds cannot be read below, so a later followVirtualDisplay sees a
  // difference and gathers then.
  gatheredInto_.reset();
  // The homes of this gathering replace any left from an earlier one.
  if (displays_.keepWindowHomes) displays_.keepWindowHomes(savedWindows_);
  if (!savedWindows_.empty()) {
    if (auto bounds = displays_.bounds(virtualDisplay)) {
      gatherWindows(savedWindows_, *bounds);
      gatheredInto_ = *bounds;
    }
  }
  return true;
}

// Gathers the saved windows again when the virtual display's bounds differ from those last used,
// for example after a change from 1280 × 800 to 1440 × 900. Unchanged bounds return false, so
// repeated calls do not disturb windows the user has moved.
bool PivraOnlyArrangement::followVirtualDisplay(std::uint32_t virtualDisplay) {
  if (!isActive_ || savedWindows_.empty()) return false;
  const auto bounds = displays_.bounds(virtualDisplay);
  if (!bounds || bounds == gatheredInto_) return false;
  // The states read at the gathering may have changed since.
  if (windows_.forgetStates) windows_.forgetStates();
  gatherWindows(savedWindows_, *bounds);
  gatheredInto_ = *bounds;
  return true;
}

// Mirrors displays that appeared, or stopped mirroring, while active. Displays already mirroring
// the virtual one are left out, so the call opens no configuration when nothing has changed.
bool PivraOnlyArrangement::adoptNewDisplays(std::uint32_t virtualDisplay) {
  if (!isActive_) return false;
  auto online = onlineDisplays();
  if (!contains(online, virtualDisplay)) return false;
  std::vector<std::uint32_t> newcomers;
  for (auto display : online) {
    if (display != virtualDisplay && displays_.mirrorMaster(display) != virtualDisplay)
      newcomers.push_back(display);
  }
  if (newcomers.empty()) return false;
  // Read before mirrorAll, which would replace these origins with mirrored ones.
  std::map<std::uint32_t, DisplayOrigin> origins;
  for (auto display : newcomers)
    if (auto origin = originOf(display)) origins[display] = *origin;

  if (!mirrorAll(newcomers, virtualDisplay)) return false;

  for (auto display : newcomers) {
    // A display already recorded had only stopped mirroring: its records stand.
    if (contains(mirrored_, display)) continue;
    mirrored_.push_back(display);
    // Master 0 makes deactivate return this display to showing its own picture.
    previousMasters_[display] = 0;
    auto origin = origins.find(display);
    if (origin != origins.end() && !previousOrigins_.count(display))
      previousOrigins_[display] = origin->second;
  }
  return true;
}

// Also true when no display but the virtual one is online, as there is then none that fails to
// mirror.
bool PivraOnlyArrangement::mirrorsAll(std::uint32_t virtualDisplay) {
  if (!isActive_) return false;
  for (auto display : onlineDisplays())
    if (display != virtualDisplay && displays_.mirrorMaster(display) != virtualDisplay)
      return false;
  return true;
}

// Undoes activate in one configuration: mirroring first, then origins, each only for displays
// still online. A single refusal cancels the whole configuration, and restoredAsSaved_ keeps the
// outcome. The records are cleared either way, so a second call does nothing.
void PivraOnlyArrangement::deactivate() {
  if (!isActive_) return;
  isActive_ = false;
  auto list = onlineDisplays();
  std::set<std::uint32_t> online(list.begin(), list.end());

  if (displays_.beginConfiguration()) {
    bool ok = true;
    for (auto display : mirrored_) {
      if (!online.count(display)) continue;
      auto master = previousMasters_.count(display) ? previousMasters_[display] : 0u;
      // A former master that has been unplugged cannot be mirrored again. If display 3 mirrored
      // display 5 and 5 is gone, display 3 gets 0 and stands alone.
      std::uint32_t target = online.count(master) ? master : 0;
      if (!displays_.configureMirror(display, target)) {
        ok = false;
        break;
      }
    }
    if (ok) {
      for (const auto& [display, origin] : previousOrigins_) {
        if (!online.count(display)) continue;
        if (!displays_.configureOrigin(display, origin)) {
          ok = false;
          break;
        }
      }
    }
    if (ok) {
      ok = displays_.completeConfiguration();
    } else {
      displays_.cancelConfiguration();
    }
    restoredAsSaved_ = ok;
  } else {
    restoredAsSaved_ = false;
  }
  // Another client may have changed the displays meanwhile so that the
  // configuration above could not reach the recorded state: the record decides.
  if (displays_.restoreRecorded) restoredAsSaved_ = displays_.restoreRecorded();

  // Taken out before the records are cleared; the timed passes work on this list and no longer on
  // savedWindows_.
  auto windows = std::move(savedWindows_);
  mirrored_.clear();
  previousMasters_.clear();
  previousOrigins_.clear();
  savedWindows_.clear();
  gatheredInto_.reset();
  restoreTask_.cancel();
  // Windows opened on the virtual display meanwhile need the restore too.
  if (windows_.isTrusted && windows_.isTrusted()) scheduleRestore(std::move(windows));
}

// Runs the same restore twice, so windows that were not yet settled at the first pass get another
// chance. Both passes share one list. A new activate cancels whichever pass is pending.
void PivraOnlyArrangement::scheduleRestore(std::vector<SavedWindow> windows) {
  auto shared = std::make_shared<const std::vector<SavedWindow>>(std::move(windows));
  const auto virtualDisplay = virtualDisplay_;
  // Read now because the virtual display may be gone when the timers fire; without bounds an empty
  // rectangle is used.
  const auto from = displays_.bounds(virtualDisplay).value_or(DisplayBounds{});
  // The handle belongs to this object, so the timers never outlive it.
  restoreTask_ = loop_.after(kFirstRestoreSeconds, [this, shared, virtualDisplay, from] {
    restoreWindows(*shared);
    bringWindowsOntoOutputs(virtualDisplay, from, *shared);
    restoreTask_ = loop_.after(kSecondRestoreSeconds, [this, shared, virtualDisplay, from] {
      restoreWindows(*shared);
      bringWindowsOntoOutputs(virtualDisplay, from, *shared);
      // Back home: nothing is left for an undo after the program ends.
      if (displays_.keepWindowHomes) displays_.keepWindowHomes({});
    });
  });
}

// Lists the windows whose centre lies on one of the given displays, with the state and display
// needed to gather and restore them. Windows that are full screen, not standard or without a
// usable frame are left out; minimized ones are recorded, though gatherWindows does not move them.
std::vector<PivraOnlyArrangement::SavedWindow> PivraOnlyArrangement::collectWindows(
    const std::vector<std::uint32_t>& displays) {
  std::vector<SavedWindow> saved;
  if (!windows_.isTrusted || !windows_.isTrusted()) return saved;
  std::vector<DisplayBounds> bounds;
  for (auto display : displays) {
    if (auto b = displays_.bounds(display)) bounds.push_back(*b);
  }
  const auto isMaximized = windows_.isMaximized;
  for (const auto& application : windows_.applications()) {
    if (!application.regular || application.terminated) continue;
    auto list = windows_.windows(application.id);
    if (!list) continue;
    // Bounds the server round trips an application with very many windows can cause;
    // maxSavedWindows further down limits the whole list.
    std::size_t count = std::min(list->size(), maxWindowsPerApplication);
    for (std::size_t i = 0; i < count; ++i) {
      auto window = (*list)[i];
      if (!windows_.isStandard(window)) continue;
      if (windows_.isFullScreen(window)) continue;
      const bool minimized = windows_.isMinimized(window);
      auto frame = windows_.frame(window);
      if (!frame || !(frame->width > 0) || !(frame->height > 0)) continue;
      // The centre assigns a window that spans two displays to one of them. With displays at 0 and
      // 1920, a window at x = 1800 and 400 wide has its centre at 2000 and belongs to the second.
      double cx = frame->x + frame->width / 2;
      double cy = frame->y + frame->height / 2;
      auto display = std::find_if(bounds.begin(), bounds.end(),
                                  [&](const DisplayBounds& b) { return b.contains(cx, cy); });
      if (display == bounds.end()) continue;
      saved.push_back({.window = window,
                       .frame = *frame,
                       .maximized = isMaximized && isMaximized(window),
                       .display = *display,
                       .minimized = minimized});
      if (saved.size() >= maxSavedWindows) return saved;
    }
  }
  return saved;
}

// Sends each window to its recorded home. It reads no current position, so running it twice asks
// for the same result.
void PivraOnlyArrangement::restoreWindows(const std::vector<SavedWindow>& windows) {
  for (const auto& saved : windows) {
    // A maximised window goes back by its own normal frame where it is known.
    const auto& frame = saved.normalFrame ? *saved.normalFrame : saved.frame;
    if (!std::isfinite(frame.x) || !std::isfinite(frame.y) || !std::isfinite(frame.width) ||
        !std::isfinite(frame.height))
      continue;
    if (windows_.setFrame) {
      windows_.setFrame(saved.window, frame);
    } else {
      windows_.setPosition(saved.window, frame.x, frame.y);
      windows_.setSize(saved.window, frame.width, frame.height);
      windows_.setPosition(saved.window, frame.x, frame.y);
    }
    // Maximized only after the placement, so that the window takes the state on the display its
    // home lies on.
    if (saved.maximized && windows_.maximize) windows_.maximize(saved.window);
  }
}

}  // namespace kiv
