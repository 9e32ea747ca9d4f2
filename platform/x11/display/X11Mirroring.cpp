/*
 * Rearranges displays by mirroring and moving them, and can return them to how they were. Steps
 * are queued between `beginConfiguration` and `completeConfiguration`; nothing reaches the server
 * until `apply` turns them into a target state per CRTC. `apply` notes the originals in the undo
 * record, enlarges the screen if needed, writes the changed CRTCs and then moves monitors that
 * have no CRTC. If a write fails, the CRTCs are rolled back. `restoreNoted`, also run by the
 * destructor while CRTC notes remain, works from the undo record instead.
 */
#include "platform/x11/display/X11Mirroring.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "platform/x11/display/X11DisplayUndo.h"
#include "platform/x11/display/X11MirroringRandR.h"

namespace kiv {

namespace {

// RandR transforms hold 16.16 fixed-point numbers: 1.5 becomes 98304, and 1.0 becomes 65536.
std::int32_t toFixed(double value) {
  return static_cast<std::int32_t>(std::lround(value * 65536.0));
}

}  // namespace

std::string description(X11DisplayError error) {
  switch (error) {
    case X11DisplayError::noServer:
      return "No X server is available. Screen sharing and remote control need an X11 session.";
    case X11DisplayError::noRandR:
      return "This X server can’t arrange displays: it lacks RandR 1.5.";
  }
  return {};
}

std::variant<std::unique_ptr<X11Mirroring>, X11DisplayError> X11Mirroring::open(
    const std::string& displayName, X11DisplayUndo& undo) {
  auto opened = randr::openRandR15(displayName);
  if (auto* error = std::get_if<X11DisplayError>(&opened)) return *error;
  auto connection = std::move(std::get<std::unique_ptr<X11Connection>>(opened));
  return std::unique_ptr<X11Mirroring>(new X11Mirroring(std::move(connection), undo));
}

X11Mirroring::X11Mirroring(std::unique_ptr<X11Connection> connection, X11DisplayUndo& undo)
    : connection_(std::move(connection)), undo_(undo) {}

X11Mirroring::~X11Mirroring() {
  // CRTCs still noted were changed by this run and not put back: put them back.
  if (!undo_.record().crtcs.empty()) restoreNoted();
}

// True when no CRTC note is left. The screen size does not count towards the result: a refused
// size stays in the record without making this false.
bool X11Mirroring::restoreNoted() {
  auto& connection = *connection_;
  if (connection.lost() || undo_.record().display != randr::displayName(connection)) return false;
  // Held until the function returns, so other clients cannot step in between the CRTC changes and
  // the resize.
  randr::ServerGrab grab(connection);
  // A copy, since `forgetCrtc` alters the record. CRTCs that `putBackCrtcs` does not return keep
  // their notes for a later try.
  const auto noted = undo_.record().crtcs;
  for (auto crtc : randr::putBackCrtcs(connection, noted)) undo_.forgetCrtc(crtc);
  const bool complete = undo_.record().crtcs.empty();
  // The screen as before the first change: its noted size, or the area the
  // outputs and a live virtual display need, whatever another client set.
  if (auto screen = undo_.record().screen) {
    auto resources = randr::resources(connection.display());
    auto [right, bottom] = randr::crtcExtent(connection, resources.get());
    // Starts from the noted size and only grows: noted 1920 × 1080 with outputs reaching 2560
    // across gives 2560 × 1080.
    X11ScreenSize target = *screen;
    target.width = std::max(target.width, right);
    target.height = std::max(target.height, bottom);
    Atom virtualName = XInternAtom(connection.display(), randr::kVirtualMonitorName, True);
    if (auto monitor =
            virtualName != None ? randr::monitor(connection, virtualName) : std::nullopt) {
      target.width = std::max(target.width, monitor->x + monitor->width);
      target.height = std::max(target.height, monitor->y + monitor->height);
    }
    const auto now = randr::screenSize(connection);
    bool atTarget = target.width == now.width && target.height == now.height;
    if (!atTarget) {
      // Physical size follows the pixels to keep the density: 508 mm at 1920 wide becomes 677 mm
      // at 2560. The inner maximum prevents a division by zero, the outer one a physical size of
      // zero.
      target.mmWidth = std::max(1, screen->mmWidth * target.width / std::max(screen->width, 1));
      target.mmHeight = std::max(1, screen->mmHeight * target.height / std::max(screen->height, 1));
      atTarget = randr::setScreenSize(connection, target);
    }
    // Back to its own size, and no virtual display needs more: nothing left to
    // undo. A size the server refused stays noted, for the next try.
    if (atTarget && target == *screen && !undo_.record().virtualMonitor) undo_.forgetScreen();
  }
  XSync(connection.display(), False);
  return complete;
}

// An empty list clears the notes and succeeds even on a lost connection; a list with entries needs
// the server's name and so a live one.
bool X11Mirroring::noteWindowHomes(std::vector<X11WindowHome> homes) {
  if (homes.empty()) {
    undo_.forgetWindows();
    return true;
  }
  if (connection_->lost()) return false;
  return undo_.noteWindows(randr::displayName(*connection_), std::move(homes));
}

std::vector<std::uint32_t> X11Mirroring::onlineDisplays() {
  std::vector<std::uint32_t> ids;
  for (const auto& m : randr::monitors(*connection_))
    ids.push_back(static_cast<std::uint32_t>(m.name));
  return ids;
}

std::optional<X11DisplayRect> X11Mirroring::bounds(std::uint32_t display) {
  auto m = randr::monitor(*connection_, display);
  if (!m) return std::nullopt;
  return X11DisplayRect{m->x, m->y, m->width, m->height};
}

// Mirroring is inferred from geometry: two monitors covering the same rectangle. The virtual
// monitor is preferred as master, otherwise the earliest match in the server's order. If A and B
// both cover 1920 × 1080 at 0,0 and A is listed first, B reports A and A reports 0, so two
// displays do not name each other.
std::uint32_t X11Mirroring::mirrorMaster(std::uint32_t display) {
  auto list = randr::monitors(*connection_);
  auto self =
      std::find_if(list.begin(), list.end(), [&](const auto& m) { return m.name == display; });
  // A monitor without outputs, such as the virtual one, can be a master but is not itself a
  // mirror.
  if (self == list.end() || self->outputs.empty()) return 0;
  auto sameArea = [&](const randr::Monitor& m) {
    return m.name != self->name && m.x == self->x && m.y == self->y && m.width == self->width &&
           m.height == self->height;
  };
  Atom virtualName = XInternAtom(connection_->display(), randr::kVirtualMonitorName, True);
  for (const auto& m : list)
    if (virtualName != None && m.name == virtualName && sameArea(m))
      return static_cast<std::uint32_t>(m.name);
  for (auto it = list.begin(); it != self; ++it)
    if (sameArea(*it)) return static_cast<std::uint32_t>(it->name);
  return 0;
}

// Tries the monitor that holds the primary output, then one flagged primary, then the first
// listed; 0 means there are no monitors.
std::uint32_t X11Mirroring::mainDisplay() {
  auto list = randr::monitors(*connection_);
  if (list.empty()) return 0;
  RROutput primary =
      XRRGetOutputPrimary(connection_->display(), DefaultRootWindow(connection_->display()));
  for (const auto& m : list)
    if (primary && std::find(m.outputs.begin(), m.outputs.end(), primary) != m.outputs.end())
      return static_cast<std::uint32_t>(m.name);
  for (const auto& m : list)
    if (m.primary) return static_cast<std::uint32_t>(m.name);
  return static_cast<std::uint32_t>(list.front().name);
}

// One configuration at a time: a second begin fails until the first is completed or cancelled.
bool X11Mirroring::beginConfiguration() {
  if (pending_ || connection_->lost()) return false;
  pending_.emplace();
  return true;
}

// A `master` of 0 ends mirroring. Ids are not checked here; an unknown one makes
// `completeConfiguration` fail.
bool X11Mirroring::configureMirror(std::uint32_t display, std::uint32_t master) {
  if (!pending_) return false;
  pending_->push_back({display, true, master, 0, 0});
  return true;
}

bool X11Mirroring::configureOrigin(std::uint32_t display, std::int32_t x, std::int32_t y) {
  if (!pending_) return false;
  pending_->push_back({display, false, 0, x, y});
  return true;
}

void X11Mirroring::cancelConfiguration() {
  pending_.reset();
}

bool X11Mirroring::completeConfiguration() {
  if (!pending_) return false;
  auto steps = std::move(*pending_);
  // Cleared before applying, so a failed configuration needs no cancel before the next begin.
  pending_.reset();
  return apply(steps);
}

// Words the failure for the user. With a scaling transform the scale is taken to be the cause, and
// the text names the mode to add; without one, just the position or mode is blamed.
std::string X11Mirroring::describeRefusal(_XRRScreenResources* resources,
                                          const X11CrtcState& target) {
  std::string outputs;
  for (auto output : target.outputs) {
    auto name = randr::outputName(*connection_, resources, output);
    if (!name) continue;
    if (!outputs.empty()) outputs += ", ";
    outputs += *name;
  }
  if (outputs.empty()) outputs = "An output";
  const auto size = randr::modeSize(resources, target);
  if (!size || target.hasIdentityTransform())
    return "The X server refused " + outputs + "\u2019s new position or mode.";
  // The size it was to show: the mode's size scaled by the transform.
  const int width = static_cast<int>(std::lround(size->first * (target.transform[0] / 65536.0)));
  const int height = static_cast<int>(std::lround(size->second * (target.transform[4] / 65536.0)));
  return outputs + " has no " + std::to_string(width) + " \u00d7 " + std::to_string(height) +
         " mode, and its driver can\u2019t scale " + std::to_string(size->first) + " \u00d7 " +
         std::to_string(size->second) + " to that size. Add a " + std::to_string(width) +
         " \u00d7 " + std::to_string(height) + " mode to " + outputs +
         " with xrandr --newmode and --addmode.";
}

// Planning comes first and can fail without touching the server; from the screen resize on,
// changes are live. `refusal_` is filled when a CRTC is refused, and stays empty for other
// failures.
bool X11Mirroring::apply(const std::vector<Step>& steps) {
  refusal_.clear();
  auto& connection = *connection_;
  Display* d = connection.display();
  auto list = randr::monitors(connection);
  auto resources = randr::resources(d);
  if (!resources) return false;
  auto find = [&](std::uint32_t name) -> const randr::Monitor* {
    for (const auto& m : list)
      if (m.name == name) return &m;
    return nullptr;
  };

  // `current` keeps what the server had at the start, for the notes and the rollback; `target`
  // collects the effect of the steps.
  std::map<RRCrtc, X11CrtcState> current, target;
  std::map<Atom, randr::Monitor> movedMonitors;  // displays without CRTCs (the virtual one)
  for (const auto& step : steps) {
    const auto* m = find(step.display);
    if (!m) return false;
    auto crtcs = randr::crtcsOf(connection, resources.get(), *m);
    if (crtcs.empty()) {
      // Nothing scans it: it cannot mirror anything, and ending its mirroring is a no-op.
      if (step.isMirror && step.master != 0) return false;
      if (step.isMirror) continue;
      if (m->x != step.x || m->y != step.y) {
        auto moved = *m;
        moved.x = step.x;
        moved.y = step.y;
        movedMonitors[m->name] = moved;
      }
      continue;
    }
    for (RRCrtc crtc : crtcs) {
      // Read at the first step that touches the CRTC. Later steps build on `target`, so ending a
      // mirroring and then setting an origin takes the mode from the first and the position from
      // the second.
      if (!current.count(crtc)) {
        auto state = randr::readCrtc(connection, resources.get(), crtc);
        if (!state) return false;
        current[crtc] = *state;
        target[crtc] = *state;
      }
      auto& t = target[crtc];
      if (!step.isMirror) {
        // Keeps a CRTC's offset inside its monitor: for a monitor at x 1920 with a second CRTC at
        // 2880, moving it to 0 puts that CRTC at 960.
        t.x = step.x + (current[crtc].x - m->x);
        t.y = step.y + (current[crtc].y - m->y);
        continue;
      }
      // Starts from the default transform, so the scaling of an earlier mirroring does not carry
      // over to the new one.
      t.transform = X11CrtcState{}.transform;
      if (step.master == 0) {
        // Ending a mirroring this program made gives the CRTC back the mode
        // and transform it had before (its position comes from the origins).
        const auto& record = undo_.record();
        auto noted = record.crtcs.find(static_cast<std::uint32_t>(crtc));
        // The note must come from this server instance, and a noted mode of 0 stands for a CRTC
        // that was off; in either case the present mode stays.
        if (noted != record.crtcs.end() && record.display == randr::displayName(connection) &&
            noted->second.mode != 0) {
          t.mode = noted->second.mode;
          t.rotation = noted->second.rotation;
          t.transform = noted->second.transform;
        }
        continue;
      }
      const auto* master = find(step.master);
      // Refuses an empty master, which would give a scale of zero.
      if (!master || master->width <= 0 || master->height <= 0) return false;
      // The master's own size where the outputs offer it, else a scaling transform.
      if (auto mode = randr::modeOfSize(connection, resources.get(), t.outputs, master->width,
                                        master->height, t.rotation))
        t.mode = *mode;
      // Measured after the mode choice, so an exact match skips the scaling below.
      auto size = randr::modeSize(resources.get(), t);
      if (!size) return false;
      t.x = master->x;
      t.y = master->y;
      if (size->first != master->width || size->second != master->height) {
        // Entries 0 and 4 are the horizontal and vertical scale of the 3 × 3 matrix. A 1920 × 1080
        // master on a 1280 × 720 mode gives 98304 for both.
        t.transform[0] = toFixed(static_cast<double>(master->width) / size->first);
        t.transform[4] = toFixed(static_cast<double>(master->height) / size->second);
      }
    }
  }

  std::vector<RRCrtc> changed;
  // CRTCs whose target equals their present state are neither noted nor written, which avoids a
  // needless mode set.
  for (const auto& [crtc, state] : target)
    if (!(state == current[crtc])) changed.push_back(crtc);
  if (changed.empty() && movedMonitors.empty()) return true;

  // The undo record first: a change that could not be undone after a crash is not made.
  std::string name = randr::displayName(connection);
  for (RRCrtc crtc : changed)
    if (!undo_.noteCrtc(name, static_cast<std::uint32_t>(crtc), current[crtc])) return false;

  auto screen = randr::screenSize(connection);
  // Takes in the present extent as well as the targets, because CRTCs move one after another and
  // the server rejects one that reaches outside the screen. A 1280 wide CRTC moved to x 1920 needs
  // a width of 3200.
  auto [right, bottom] = randr::crtcExtent(connection, resources.get());
  for (RRCrtc crtc : changed) {
    if (auto area = randr::scannedArea(resources.get(), target[crtc])) {
      right = std::max(right, area->x + area->width);
      bottom = std::max(bottom, area->y + area->height);
    }
  }
  for (const auto& [atom, m] : movedMonitors) {
    right = std::max(right, m.x + m.width);
    bottom = std::max(bottom, m.y + m.height);
  }

  // Held to the end, rollback included, so other clients do not act on a half-finished
  // arrangement.
  randr::ServerGrab grab(connection);
  // The screen is enlarged here but not shrunk; going back to the noted size is left to
  // `restoreNoted`.
  if (right > screen.width || bottom > screen.height) {
    if (!undo_.noteScreen(name, screen)) return false;
    X11ScreenSize larger{std::max(right, screen.width), std::max(bottom, screen.height), 0, 0};
    larger.mmWidth = screen.mmWidth * larger.width / std::max(screen.width, 1);
    larger.mmHeight = screen.mmHeight * larger.height / std::max(screen.height, 1);
    if (!randr::setScreenSize(connection, larger)) return false;
    // Read again so that the CRTC writes use the configuration as it is after the resize.
    resources = randr::resources(d);
    if (!resources) return false;
  }

  std::vector<RRCrtc> applied;
  bool ok = true;
  for (RRCrtc crtc : changed) {
    if (!randr::applyCrtc(connection, resources.get(), crtc, target[crtc], current[crtc])) {
      ok = false;
      refusal_ = describeRefusal(resources.get(), target[crtc]);
      // The failed CRTC may hold a pending transform: put it back with the rest.
      applied.push_back(crtc);
      break;
    }
    applied.push_back(crtc);
  }
  if (ok) {
    // Reached once the CRTC writes have succeeded. Setting a monitor under an existing name
    // replaces it, which is how a monitor without outputs is moved.
    for (const auto& [atom, m] : movedMonitors) {
      XRRMonitorInfo* info = XRRAllocateMonitor(d, 0);
      if (!info) {
        ok = false;
        break;
      }
      info->name = atom;
      info->primary = m.primary;
      // Marks the monitor as set by a client, not generated by the server from its outputs.
      info->automatic = False;
      info->x = m.x;
      info->y = m.y;
      info->width = m.width;
      info->height = m.height;
      info->mwidth = m.mmWidth;
      info->mheight = m.mmHeight;
      X11Connection::ErrorTrap trap(connection);
      XRRSetMonitor(d, DefaultRootWindow(d), info);
      XRRFreeMonitors(info);
      if (trap.failed()) {
        ok = false;
        break;
      }
    }
  }
  if (!ok) {
    auto fresh = randr::resources(d);
    // Undone in reverse order, starting with the CRTC that failed. The state is read afresh as the
    // starting point, and if that fails the intended target stands in for it.
    for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
      auto now = randr::readCrtc(connection, fresh.get(), *it);
      randr::applyCrtc(connection, fresh.get(), *it, current[*it], now ? *now : target[*it]);
    }
    // What rolled back cleanly needs no undoing any more.
    for (RRCrtc crtc : changed) {
      auto now = randr::readCrtc(connection, fresh.get(), crtc);
      auto noted = undo_.record().crtcs.find(static_cast<std::uint32_t>(crtc));
      // Compared with the note and not with `current`: a CRTC that an earlier configuration had
      // already changed is back at `current` but still differs from its original, and keeps its
      // note.
      if (now && noted != undo_.record().crtcs.end() && *now == noted->second)
        undo_.forgetCrtc(static_cast<std::uint32_t>(crtc));
    }
    return false;
  }

  // CRTCs that are back as first noted no longer need undoing.
  auto noted = undo_.record().crtcs;
  // Walks a copy because notes are dropped on the way. CRTCs these steps did not touch are not in
  // `target`, so their notes stay.
  for (const auto& [crtc, original] : noted) {
    auto it = target.find(static_cast<RRCrtc>(crtc));
    if (it != target.end() && it->second == original) undo_.forgetCrtc(crtc);
  }
  return true;
}

}  // namespace kiv
