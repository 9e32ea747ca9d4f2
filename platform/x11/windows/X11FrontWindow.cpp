#include "platform/x11/windows/X11FrontWindow.h"

#include <sys/epoll.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "platform/window/WindowRescue.h"

namespace kiv {
namespace {

// The longest a window's later requests wait for the window manager to leave
// its maximised state: a bound against one that never answers, well above what
// a busy machine's takes (the wait ends once the window has left the state:
// `hasLeft`).
constexpr double kUnmaximizeWaitSeconds = 2;

struct XFreeDeleter {
  void operator()(void* data) const { XFree(data); }
};

// The atoms of the window-manager conventions, interned once per connection.
struct Atoms {
  Atom supportingCheck, activeWindow, frameExtents, wmState, stateFullScreen, stateHidden,
      stateMaxVert, stateMaxHorz, allowedActions, actionMove, actionResize, workArea,
      currentDesktop, clientList, strutPartial, strut, moveResize, wmPid, windowType, typeNormal;

  explicit Atoms(Display* display) {
    const char* names[] = {"_NET_SUPPORTING_WM_CHECK",     "_NET_ACTIVE_WINDOW",
                           "_NET_FRAME_EXTENTS",           "_NET_WM_STATE",
                           "_NET_WM_STATE_FULLSCREEN",     "_NET_WM_STATE_HIDDEN",
                           "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ",
                           "_NET_WM_ALLOWED_ACTIONS",      "_NET_WM_ACTION_MOVE",
                           "_NET_WM_ACTION_RESIZE",        "_NET_WORKAREA",
                           "_NET_CURRENT_DESKTOP",         "_NET_CLIENT_LIST",
                           "_NET_WM_STRUT_PARTIAL",        "_NET_WM_STRUT",
                           "_NET_MOVERESIZE_WINDOW",       "_NET_WM_PID",
                           "_NET_WM_WINDOW_TYPE",          "_NET_WM_WINDOW_TYPE_NORMAL"};
    Atom atoms[std::size(names)];
    XInternAtoms(display, const_cast<char**>(names), std::size(names), False, atoms);
    Atom* fields[] = {&supportingCheck, &activeWindow, &frameExtents, &wmState,
                      &stateFullScreen, &stateHidden,  &stateMaxVert, &stateMaxHorz,
                      &allowedActions,  &actionMove,   &actionResize, &workArea,
                      &currentDesktop,  &clientList,   &strutPartial, &strut,
                      &moveResize,      &wmPid,        &windowType,   &typeNormal};
    for (std::size_t i = 0; i < std::size(names); ++i) *fields[i] = atoms[i];
  }
};

// The window manager's conventions on one connection. With a loop, a request
// for a maximised window first asks the window manager to leave that state and
// holds the window's later requests until its notices say it did (`hasLeft`,
// or `kUnmaximizeWaitSeconds` passed); without one (the synchronous put-back
// and rescue) those wait for it themselves.
class Ewmh : public std::enable_shared_from_this<Ewmh> {
 public:
  Ewmh(std::unique_ptr<X11Connection> owned, X11Connection& connection, MainLoop* loop)
      : owned_(std::move(owned)),
        connection_(&connection),
        display_(connection.display()),
        root_(DefaultRootWindow(display_)),
        atoms_(display_),
        loop_(loop) {}

  static std::shared_ptr<Ewmh> make(std::unique_ptr<X11Connection> connection, MainLoop* loop) {
    X11Connection& c = *connection;
    auto ewmh = std::make_shared<Ewmh>(std::move(connection), c, loop);
    if (loop) {
      ewmh->watch_ =
          loop->watch(c.fd(), EPOLLIN, [weak = std::weak_ptr<Ewmh>(ewmh)](std::uint32_t) {
            if (auto self = weak.lock()) self->drain();
          });
    }
    return ewmh;
  }

  // A 32-bit property's items (XA_CARDINAL, XA_WINDOW, XA_ATOM...); absent when
  // the window or the property is missing or has another type or format.
  std::optional<std::vector<unsigned long>> property(Window window, Atom name, Atom type) {
    if (connection_->lost()) return std::nullopt;
    X11Connection::ErrorTrap trap(*connection_);
    Atom actualType = 0;
    int actualFormat = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* raw = nullptr;
    const int status = XGetWindowProperty(display_, window, name, 0, 4096, False, type, &actualType,
                                          &actualFormat, &count, &remaining, &raw);
    std::unique_ptr<unsigned char, XFreeDeleter> data(raw);
    noticeQueuedEvents();
    if (status != Success || trap.failed() || actualType != type || actualFormat != 32) {
      return std::nullopt;
    }
    // Format 32 arrives as longs, whatever their size.
    const auto* items = reinterpret_cast<const unsigned long*>(data.get());
    return std::vector<unsigned long>(items, items + count);
  }

  bool windowManagerRuns() {
    auto check = property(root_, atoms_.supportingCheck, XA_WINDOW);
    if (!check || check->empty() || (*check)[0] == 0) return false;
    auto self = property((*check)[0], atoms_.supportingCheck, XA_WINDOW);
    return self && !self->empty() && (*self)[0] == (*check)[0];
  }

  std::optional<WindowID> frontWindow() {
    if (!windowManagerRuns()) return std::nullopt;
    auto active = property(root_, atoms_.activeWindow, XA_WINDOW);
    if (!active || active->empty() || (*active)[0] == 0) return std::nullopt;
    return (*active)[0];
  }

  struct Extents {
    double left = 0, right = 0, top = 0, bottom = 0;
    bool operator==(const Extents&) const = default;
  };
  Extents extents(Window window) {
    auto values = property(window, atoms_.frameExtents, XA_CARDINAL);
    if (!values || values->size() < 4) return {};
    return {double((*values)[0]), double((*values)[1]), double((*values)[2]), double((*values)[3])};
  }

  std::optional<GlobalRect> windowFrame(WindowID id) {
    if (connection_->lost()) return std::nullopt;
    const auto window = static_cast<Window>(id);
    X11Connection::ErrorTrap trap(*connection_);
    XWindowAttributes attributes{};
    int x = 0, y = 0;
    Window child = 0;
    if (!XGetWindowAttributes(display_, window, &attributes) ||
        !XTranslateCoordinates(display_, window, root_, 0, 0, &x, &y, &child) || trap.failed()) {
      return std::nullopt;
    }
    const Extents e = extents(window);
    return GlobalRect{x - e.left, y - e.top, attributes.width + e.left + e.right,
                      attributes.height + e.top + e.bottom};
  }

  FrontWindowState windowState(WindowID id) {
    FrontWindowState state;
    auto atoms = property(static_cast<Window>(id), atoms_.wmState, XA_ATOM);
    if (!atoms) return state;
    for (unsigned long atom : *atoms) {
      if (atom == atoms_.stateFullScreen) state.fullScreen = true;
      if (atom == atoms_.stateHidden) state.minimized = true;
      if (atom == atoms_.stateMaxVert || atom == atoms_.stateMaxHorz) state.maximized = true;
    }
    return state;
  }

  bool allows(WindowID id, Atom action) {
    auto actions = property(static_cast<Window>(id), atoms_.allowedActions, XA_ATOM);
    if (!actions) return true;  // the window manager does not say: assume it does
    return std::find(actions->begin(), actions->end(), action) != actions->end();
  }

  bool canMove(WindowID id) { return windowFrame(id) && allows(id, atoms_.actionMove); }

  bool canResize(WindowID id) {
    if (!windowFrame(id) || !allows(id, atoms_.actionResize)) return false;
    X11Connection::ErrorTrap trap(*connection_);
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(display_, static_cast<Window>(id), &hints, &supplied) && !trap.failed() &&
        (hints.flags & PMinSize) && (hints.flags & PMaxSize) &&
        hints.min_width == hints.max_width && hints.min_height == hints.max_height) {
      return false;  // its size is fixed
    }
    return true;
  }

  GlobalRect visibleFrame(const GlobalRect& display, std::span<const DisplayFrame> displays) {
    auto intersect = [](const GlobalRect& a, const GlobalRect& b) {
      const double x = std::max(a.x, b.x), y = std::max(a.y, b.y);
      const double maxX = std::min(a.maxX(), b.maxX()), maxY = std::min(a.maxY(), b.maxY());
      return GlobalRect{x, y, std::max(0.0, maxX - x), std::max(0.0, maxY - y)};
    };
    if (std::optional<GlobalRect> area = workArea()) {
      const auto covered = std::count_if(displays.begin(), displays.end(), [&](const auto& d) {
        return !intersect(d.frame, *area).isEmpty();
      });
      const GlobalRect visible = intersect(display, *area);
      if (covered <= 1 && !visible.isEmpty()) return visible;
    }
    return lessStruts(display);
  }

  std::vector<WindowID> clientWindows() {
    if (!windowManagerRuns()) return {};
    auto list = property(root_, atoms_.clientList, XA_WINDOW);
    if (!list) return {};
    return std::vector<WindowID>(list->begin(), list->end());
  }

  std::uint64_t owner(WindowID id) {
    auto pid = property(static_cast<Window>(id), atoms_.wmPid, XA_CARDINAL);
    return pid && !pid->empty() ? (*pid)[0] : 0;
  }

  bool isNormal(WindowID id) {
    const auto window = static_cast<Window>(id);
    const std::optional<std::vector<unsigned long>> types =
        property(window, atoms_.windowType, XA_ATOM);
    if (types && !types->empty()) return types->front() == atoms_.typeNormal;
    if (connection_->lost()) return false;
    X11Connection::ErrorTrap trap(*connection_);
    Window transientFor = 0;
    const bool transient = XGetTransientForHint(display_, window, &transientFor) != 0;
    return !trap.failed() && !transient;
  }

  // With a loop, requests wait in one queue and go out one per loop round, so
  // that gathering many windows never holds timers, frames or input back by
  // more than one window's round trips.
  void maximize(WindowID id) {
    if (connection_->lost()) return;
    if (loop_) {
      enqueue([this, id] { maximizeNow(id); });
    } else {
      maximizeNow(id);
    }
  }

  void applyFrame(WindowID id, const GlobalRect& frame, bool setSize) {
    if (connection_->lost()) return;
    if (loop_) {
      enqueue([this, id, frame, setSize] { applyFrameNow(id, frame, setSize); });
    } else {
      applyFrameNow(id, frame, setSize);
    }
  }

  void setFullScreen(WindowID id, bool on) {
    if (connection_->lost()) return;
    if (loop_) {
      enqueue([this, id, on] { setFullScreenNow(id, on); });
    } else {
      setFullScreenNow(id, on);
    }
  }

  void relocateMaximized(WindowID id, DesktopWindowsPort::PlaceNormal place) {
    if (connection_->lost()) return;
    if (loop_) {
      enqueue([this, id, place = std::move(place)] { relocateNow(id, place); });
    } else {
      relocateNow(id, place);
    }
  }

  // Every managed window as it is now: its frame and state; windows without
  // a frame are left out.
  std::vector<RescueCandidate> windowsAsTheyAre() {
    std::vector<RescueCandidate> list;
    if (connection_->lost() || !windowManagerRuns()) return list;
    for (WindowID id : clientWindows())
      if (const auto frame = windowFrame(id)) list.push_back({id, *frame, windowState(id)});
    return list;
  }

  // Synchronous: the windows that no output shows, now or where they were
  // left (`asLeft`, read before the outputs changed: the window manager may
  // have pushed them onto the nearest output since), are moved as
  // `rescueMoves` says, but for those of `homes` whose home an output shows.
  // A maximised or full-screen window first leaves that state, and is moved
  // only once it has (`hasLeft`, within `seconds`); then it takes the state
  // again. False when a window stayed in its state (it is left where it is)
  // or the connection was lost.
  bool bringOntoOutputs(const std::vector<GlobalRect>& outputs, const GlobalRect& from,
                        const GlobalRect& primary, const std::vector<RescueCandidate>& asLeft,
                        const std::vector<X11WindowHome>& homes, double seconds) {
    const Clock::time_point deadline = Clock::now() + inSeconds(seconds);
    if (connection_->lost() || !windowManagerRuns()) return false;
    std::map<WindowID, GlobalRect> left;
    for (const auto& window : asLeft) left[window.window] = window.frame;
    std::set<WindowID> homeward;
    for (const auto& home : homes) {
      const GlobalRect frame{double(home.x), double(home.y), double(home.width),
                             double(home.height)};
      if (shownOnOutput(frame, outputs)) homeward.insert(home.window);
    }
    std::vector<RescueCandidate> candidates;
    for (auto& now : windowsAsTheyAre()) {
      if (homeward.count(now.window)) continue;
      // The state as it is now (the window manager acts on that); the frame
      // where it was left, when no output showed it there.
      if (auto found = left.find(now.window);
          found != left.end() && !shownOnOutput(found->second, outputs))
        now.frame = found->second;
      candidates.push_back(now);
    }
    const auto moves = rescueMoves(candidates, outputs, from, primary);
    std::vector<InState> leaving;
    for (const auto& move : moves) {
      if (!move.leavesState()) continue;
      const auto window = static_cast<Window>(move.window);
      leaving.push_back(inState(window));
      sendLeave(window, {.fullScreen = move.leaveFullScreen, .maximized = move.leaveMaximized});
    }
    const bool allLeft = leaveStates(leaving, deadline);
    for (const auto& move : moves) {
      const auto window = static_cast<Window>(move.window);
      if (!move.leavesState()) {
        moveResize(window, move.frame, true);
        continue;
      }
      const auto now = windowState(window);
      if (now.fullScreen || now.maximized) continue;  // never moved while the state holds
      // The normal frame, read now that the window manager has given it back.
      if (const auto normal = windowFrame(window))
        if (const auto target = rescuedNormalFrame(*normal, outputs, from, primary))
          moveResize(window, *target, true);
      if (move.leaveMaximized) sendMaximize(window, true);
      if (move.leaveFullScreen) sendFullScreen(window, true);
    }
    XSync(display_, False);
    return allLeft && !connection_->lost();
  }

  // Synchronous: leaves maximised states, moves every window to its home,
  // checks and asks again until every home holds or `seconds` pass, then
  // maximises those that were. Waits on the connection; never on a loop. A
  // window is moved only once it has left the maximised state (`hasLeft`): a
  // move while the window manager still holds that state would give the
  // window a maximised frame for its normal one.
  bool putBack(const std::vector<X11WindowHome>& homes, double seconds) {
    const Clock::time_point deadline = Clock::now() + inSeconds(seconds);
    if (connection_->lost() || !windowManagerRuns()) return false;
    std::vector<X11WindowHome> present;
    std::vector<InState> leaving;
    // Made full screen while it was away: its home is its normal frame, and
    // it is full screen again there.
    std::set<WindowID> fullScreen;
    for (const auto& home : homes) {
      if (!windowFrame(home.window)) continue;  // gone meanwhile
      present.push_back(home);
      const auto window = static_cast<Window>(home.window);
      const auto state = windowState(home.window);
      if (!state.maximized && !state.fullScreen) continue;
      leaving.push_back(inState(window));
      if (state.fullScreen) fullScreen.insert(home.window);
      sendLeave(window, state);
    }
    const bool left = leaveStates(leaving, deadline);
    if (!left)
      std::erase_if(present, [&](const X11WindowHome& h) {
        const auto state = windowState(h.window);
        return state.maximized || state.fullScreen;  // left where it is, in its state
      });
    auto home = [](const X11WindowHome& h) {
      return GlobalRect{double(h.x), double(h.y), double(h.width), double(h.height)};
    };
    for (const auto& h : present) moveResize(h.window, home(h), true);
    XSync(display_, False);
    // The window manager may still be placing windows after the screen
    // changed: a home holds once it reads back twice in a row, 100 ms apart.
    // A maximised window's home is its normal frame, checked before it is
    // maximised again.
    bool settled = false;
    int agreeing = 0;
    while (!connection_->lost()) {
      pumpUntil(std::min(deadline, Clock::now() + std::chrono::milliseconds(100)));
      bool all = true;
      for (const auto& h : present) {
        if (windowFrame(h.window) == home(h)) continue;
        all = false;
        // Maximised meanwhile (by a request made before the put-back began):
        // it leaves that state again before it is moved.
        const auto window = static_cast<Window>(h.window);
        if (windowState(h.window).maximized) {
          const InState was = inState(window);
          sendMaximize(window, false);
          if (!leaveStates({was}, deadline)) continue;
        }
        moveResize(h.window, home(h), true);
      }
      agreeing = all ? agreeing + 1 : 0;
      if (agreeing >= 2) {
        settled = true;
        break;
      }
      if (Clock::now() >= deadline) break;
    }
    for (const auto& h : present) {
      if (h.maximized) sendMaximize(static_cast<Window>(h.window), true);
      if (fullScreen.count(h.window)) sendFullScreen(static_cast<Window>(h.window), true);
    }
    XSync(display_, False);
    return settled && left;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static Clock::duration inSeconds(double value) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
  }

  // Waits on the connection until the server sends something or `until`
  // passes, and reads what came (the connection may be a RandR client's: its
  // idea of the screen follows). For the synchronous paths only: never on a
  // loop.
  void awaitEvents(Clock::time_point until) {
    if (connection_->lost()) return;
    // Counts what round trips already queued, and sends what waits to go out.
    if (XPending(display_) == 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return;
      pollfd p{connection_->fd(), POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max())));
    }
    while (!connection_->lost() && XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      XRRUpdateConfiguration(&event);
    }
  }

  // Reads what the server sends until `until`.
  void pumpUntil(Clock::time_point until) {
    while (!connection_->lost() && Clock::now() < until) awaitEvents(until);
  }

  // The size of a window's own area (without the window manager's frame);
  // absent when the window is gone.
  std::optional<std::pair<int, int>> clientSize(Window window) {
    if (connection_->lost()) return std::nullopt;
    X11Connection::ErrorTrap trap(*connection_);
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, window, &attributes) || trap.failed()) return std::nullopt;
    return std::pair{attributes.width, attributes.height};
  }

  // Whether a window asked to leave a maximised or full-screen state has left
  // it as the window manager shows it: the state gone from its property and
  // its own size no longer the one it had in the state. The property alone
  // is not enough: the window manager drops the state from it (and changes
  // the frame's extents) before it gives the window its normal size back, and
  // a move made in between is applied to the maximised frame. A window gone
  // meanwhile has left.
  bool hasLeft(Window window, const std::optional<std::pair<int, int>>& sizeInState) {
    const auto size = clientSize(window);
    if (!size) return true;
    const auto state = windowState(window);
    return !state.maximized && !state.fullScreen && size != sizeInState;
  }

  struct InState {
    Window window;
    std::optional<std::pair<int, int>> size;
  };
  InState inState(Window window) { return {window, clientSize(window)}; }

  // Synchronous: waits until each of `windows` (asked to leave a maximised or
  // full-screen state) has left it (`hasLeft`), woken by the windows' own
  // notices (their state property, their size). False when `deadline` came
  // first.
  bool leaveStates(const std::vector<InState>& windows, Clock::time_point deadline) {
    for (const InState& was : windows)
      XSelectInput(display_, was.window, PropertyChangeMask | StructureNotifyMask);
    // After the selection: a change made before it is read here, one after
    // it wakes the wait.
    XSync(display_, False);
    const auto allLeft = [&] {
      return std::all_of(windows.begin(), windows.end(),
                         [&](const InState& was) { return hasLeft(was.window, was.size); });
    };
    bool left = false;
    while (!(left = allLeft()) && !connection_->lost() && Clock::now() < deadline)
      awaitEvents(deadline);
    // Unchecked, like every selection here: a window gone meanwhile answers
    // with an error the connection counts.
    for (const InState& was : windows) XSelectInput(display_, was.window, NoEventMask);
    return left;
  }

  void maximizeNow(WindowID id) {
    if (connection_->lost()) return;
    const auto window = static_cast<Window>(id);
    if (auto held = waiting_.find(window); held != waiting_.end()) {
      held->second.next.push_back([this, id] { maximizeNow(id); });
      return;
    }
    sendMaximize(window, true);
    XFlush(display_);
  }

  void applyFrameNow(WindowID id, const GlobalRect& frame, bool setSize) {
    if (connection_->lost()) return;
    const auto window = static_cast<Window>(id);
    if (auto held = waiting_.find(window); held != waiting_.end()) {
      held->second.next.push_back(
          [this, id, frame, setSize] { applyFrameNow(id, frame, setSize); });
      return;
    }
    const FrontWindowState state = loop_ ? windowState(id) : FrontWindowState{};
    if (state.maximized || state.fullScreen) {
      // A maximised window's decorations may differ (borders dropped), and the
      // new size is given without them; a full-screen window's normal frame
      // is where it goes when it leaves that state: the window manager leaves
      // the state first (and restores the decorations). A full-screen window
      // is full screen again after the move, on the output of its new normal
      // frame.
      leaveStateThen(id, state, [this, id, window, frame, setSize, state] {
        moveResize(id, frame, setSize);
        if (state.fullScreen) {
          sendFullScreen(window, true);
          XFlush(display_);
        }
      });
      return;
    }
    moveResize(id, frame, setSize);
  }

  // With a loop: asks the window manager to leave `state` (maximised, full
  // screen or both) and holds the window's later requests until it has
  // (`hasLeft`, or `kUnmaximizeWaitSeconds` passed), without holding the
  // loop; then runs `then`, unless the state still holds (the window manager
  // kept it): a window is never moved while it does.
  void leaveStateThen(WindowID id, const FrontWindowState& state, std::function<void()> then) {
    const auto window = static_cast<Window>(id);
    // Selected before the size is read: that read's error check covers it.
    XSelectInput(display_, window, PropertyChangeMask);
    Waiting& waiting = waiting_[window];
    waiting.sizeInState = clientSize(window);
    waiting.next.push_back([this, id, then = std::move(then)] {
      if (const auto now = windowState(id); now.maximized || now.fullScreen) return;
      then();
    });
    sendLeave(window, state);
    XFlush(display_);
    waiting.limit = loop_->after(kUnmaximizeWaitSeconds, [this, window] { release(window); });
  }

  void setFullScreenNow(WindowID id, bool on) {
    if (connection_->lost()) return;
    const auto window = static_cast<Window>(id);
    if (auto held = waiting_.find(window); held != waiting_.end()) {
      held->second.next.push_back([this, id, on] { setFullScreenNow(id, on); });
      return;
    }
    sendFullScreen(window, on);
    XFlush(display_);
  }

  // Leaves the maximised or full-screen state the window is in now (holding
  // later requests as `applyFrameNow` does, until `hasLeft`), reads the normal
  // frame, gives it the place `place` says, and takes the state again. A
  // window in neither state is placed and maximised.
  void relocateNow(WindowID id, const DesktopWindowsPort::PlaceNormal& place) {
    if (connection_->lost()) return;
    const auto window = static_cast<Window>(id);
    if (auto held = waiting_.find(window); held != waiting_.end()) {
      held->second.next.push_back([this, id, place] { relocateNow(id, place); });
      return;
    }
    // Read now, not from an earlier look: the user may have changed it since.
    const FrontWindowState state = windowState(id);
    const bool fullScreen = state.fullScreen;
    const bool maximized = state.maximized || !fullScreen;
    auto finish = [this, id, window, place, fullScreen, maximized] {
      const auto normal = windowFrame(id);
      if (!normal) return;
      // A copy: the caller's placement may drop what it captured.
      if (auto run = place)
        if (auto target = run(*normal)) moveResize(id, *target, true);
      if (maximized) sendMaximize(window, true);
      if (fullScreen) sendFullScreen(window, true);
      XFlush(display_);
    };
    if (loop_ && (state.maximized || state.fullScreen)) {
      // Left where it is, as it is, when the window manager keeps the state.
      leaveStateThen(id, state, std::move(finish));
      return;
    }
    finish();
  }

  void enqueue(std::function<void()> request) {
    requests_.push_back(std::move(request));
    schedulePump();
  }

  void schedulePump() {
    if (pumpPosted_ || requests_.empty()) return;
    pumpPosted_ = true;
    loop_->post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->pump();
    });
  }

  // One request per loop round: the next waits for the round after.
  void pump() {
    pumpPosted_ = false;
    if (requests_.empty()) return;
    auto request = std::move(requests_.front());
    requests_.pop_front();
    request();
    schedulePump();
  }

  struct Waiting {
    std::optional<std::pair<int, int>> sizeInState;
    // The window's requests made meanwhile, in order.
    std::deque<std::function<void()>> next;
    MainLoop::Handle limit;
  };

  void sendMaximize(Window window, bool add) {
    constexpr long sourcePager = 2;
    send(window, atoms_.wmState,
         {add ? 1L : 0L, long(atoms_.stateMaxVert), long(atoms_.stateMaxHorz), sourcePager, 0});
  }

  void sendFullScreen(Window window, bool add) {
    constexpr long sourcePager = 2;
    send(window, atoms_.wmState, {add ? 1L : 0L, long(atoms_.stateFullScreen), 0, sourcePager, 0});
  }

  // Asks the window manager to leave the full-screen and maximised states
  // that `state` names.
  void sendLeave(Window window, const FrontWindowState& state) {
    if (state.fullScreen) sendFullScreen(window, false);
    if (state.maximized) sendMaximize(window, false);
  }

  void moveResize(WindowID id, const GlobalRect& frame, bool setSize) {
    if (connection_->lost()) return;
    const auto window = static_cast<Window>(id);
    constexpr long sourcePager = 2;  // a request on the user's behalf
    // North-west gravity: the position is the outer frame's top left, the
    // same point `windowFrame` reports. (Static gravity would mean the client's
    // own position outside its original border, which the window manager
    // reports nowhere: a bordered window would creep by its border width.)
    const Extents e = extents(window);
    long flags = NorthWestGravity | (1L << 8) | (1L << 9) | (sourcePager << 12);
    if (setSize) flags |= (1L << 10) | (1L << 11);
    send(window, atoms_.moveResize,
         {flags, std::lround(frame.x), std::lround(frame.y),
          std::max(1L, std::lround(frame.width - e.left - e.right)),
          std::max(1L, std::lround(frame.height - e.top - e.bottom))});
    XFlush(display_);
  }

  // The window has left its maximised state (or the wait is over): its held
  // requests go out first, in order, ahead of every request made since.
  void release(Window window) {
    auto found = waiting_.find(window);
    if (found == waiting_.end()) return;
    auto next = std::move(found->second.next);
    waiting_.erase(found);
    // Unchecked: the next request's read (or the next trap) takes its error.
    if (!connection_->lost()) XSelectInput(display_, window, NoEventMask);
    for (auto request = next.rbegin(); request != next.rend(); ++request)
      requests_.push_front(std::move(*request));
    schedulePump();
  }

  // Reads the notifications that have arrived; a held window whose state and
  // decorations changed is released.
  void drain() {
    drainPosted_ = false;
    if (connection_->lost()) return;
    std::vector<Window> changed;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type != PropertyNotify) continue;
      const Atom atom = event.xproperty.atom;
      if (atom == atoms_.wmState || atom == atoms_.frameExtents)
        changed.push_back(event.xproperty.window);
    }
    for (Window window : changed) {
      auto held = waiting_.find(window);
      if (held == waiting_.end()) continue;
      // The window manager's last word on leaving the state is the property,
      // written again once the normal size is back.
      if (hasLeft(window, held->second.sizeInState)) release(window);
    }
  }

  // A round trip may have read notifications into Xlib's queue, where the
  // loop's watch on the socket cannot see them: they are read by a later task.
  void noticeQueuedEvents() {
    if (!loop_ || waiting_.empty() || drainPosted_ || XQLength(display_) == 0) return;
    drainPosted_ = true;
    loop_->post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->drain();
    });
  }

 private:
  std::optional<GlobalRect> workArea() {
    auto area = property(root_, atoms_.workArea, XA_CARDINAL);
    if (!area || area->size() < 4) return std::nullopt;
    std::size_t desktop = 0;
    if (auto current = property(root_, atoms_.currentDesktop, XA_CARDINAL);
        current && !current->empty() && ((*current)[0] + 1) * 4 <= area->size()) {
      desktop = (*current)[0];
    }
    const unsigned long* a = area->data() + desktop * 4;
    return GlobalRect{double(a[0]), double(a[1]), double(a[2]), double(a[3])};
  }

  // The display's frame less every panel's strut that reaches into it.
  GlobalRect lessStruts(const GlobalRect& display) {
    const double rootWidth = DisplayWidth(display_, DefaultScreen(display_));
    const double rootHeight = DisplayHeight(display_, DefaultScreen(display_));
    std::vector<unsigned long> windows;
    if (auto clients = property(root_, atoms_.clientList, XA_WINDOW)) windows = *clients;
    {
      X11Connection::ErrorTrap trap(*connection_);
      Window rootReturn = 0, parent = 0;
      Window* children = nullptr;
      unsigned int count = 0;
      if (XQueryTree(display_, root_, &rootReturn, &parent, &children, &count) && children) {
        std::unique_ptr<Window, XFreeDeleter> owned(children);
        windows.insert(windows.end(), children, children + count);
      }
      trap.failed();
    }
    double minX = display.x, minY = display.y, maxX = display.maxX(), maxY = display.maxY();
    for (unsigned long window : windows) {
      std::vector<double> s(12, 0);
      if (auto partial = property(window, atoms_.strutPartial, XA_CARDINAL);
          partial && partial->size() >= 12) {
        std::copy_n(partial->begin(), 12, s.begin());
      } else if (auto strut = property(window, atoms_.strut, XA_CARDINAL);
                 strut && strut->size() >= 4) {
        std::copy_n(strut->begin(), 4, s.begin());
        s[5] = s[7] = rootHeight - 1;
        s[9] = s[11] = rootWidth - 1;
      } else {
        continue;
      }
      // A strut covers [start, end] along its edge, end inclusive.
      auto acrossY = [&](double start, double end) {
        return start < display.maxY() && end >= display.y;
      };
      auto acrossX = [&](double start, double end) {
        return start < display.maxX() && end >= display.x;
      };
      if (s[0] > display.x && acrossY(s[4], s[5])) minX = std::max(minX, s[0]);
      if (rootWidth - s[1] < display.maxX() && s[1] > 0 && acrossY(s[6], s[7])) {
        maxX = std::min(maxX, rootWidth - s[1]);
      }
      if (s[2] > display.y && acrossX(s[8], s[9])) minY = std::max(minY, s[2]);
      if (rootHeight - s[3] < display.maxY() && s[3] > 0 && acrossX(s[10], s[11])) {
        maxY = std::min(maxY, rootHeight - s[3]);
      }
    }
    if (maxX <= minX || maxY <= minY) return display;
    return {minX, minY, maxX - minX, maxY - minY};
  }

  void send(Window window, Atom type, std::initializer_list<long> data) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    std::copy(data.begin(), data.end(), event.xclient.data.l);
    XSendEvent(display_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  }

  std::unique_ptr<X11Connection> owned_;
  X11Connection* connection_;
  Display* display_;
  Window root_;
  Atoms atoms_;
  MainLoop* loop_;
  MainLoop::Handle watch_;
  std::map<Window, Waiting> waiting_;
  std::deque<std::function<void()>> requests_;
  bool pumpPosted_ = false;
  bool drainPosted_ = false;
};

}  // namespace

std::variant<FrontWindowPort, X11ConnectionError> X11FrontWindow::open(
    const std::string& displayName, MainLoop* loop) {
  auto opened = X11Connection::open(displayName);
  if (auto* error = std::get_if<X11ConnectionError>(&opened)) return *error;
  auto ewmh = Ewmh::make(std::move(std::get<std::unique_ptr<X11Connection>>(opened)), loop);
  FrontWindowPort port;
  port.isTrusted = [] { return true; };
  port.visibleFrame = [ewmh](const GlobalRect& display, std::span<const DisplayFrame> displays) {
    return ewmh->visibleFrame(display, displays);
  };
  port.frontWindow = [ewmh] { return ewmh->frontWindow(); };
  port.windowFrame = [ewmh](WindowID id) { return ewmh->windowFrame(id); };
  port.windowState = [ewmh](WindowID id) { return ewmh->windowState(id); };
  port.canMove = [ewmh](WindowID id) { return ewmh->canMove(id); };
  port.canResize = [ewmh](WindowID id) { return ewmh->canResize(id); };
  port.applyFrame = [ewmh](WindowID id, const GlobalRect& frame, bool setSize) {
    ewmh->applyFrame(id, frame, setSize);
  };
  return port;
}

std::variant<DesktopWindowsPort, X11ConnectionError> X11FrontWindow::openWindows(
    const std::string& displayName, MainLoop* loop) {
  auto opened = X11Connection::open(displayName);
  if (auto* error = std::get_if<X11ConnectionError>(&opened)) return *error;
  auto ewmh = Ewmh::make(std::move(std::get<std::unique_ptr<X11Connection>>(opened)), loop);
  DesktopWindowsPort port;
  port.clientWindows = [ewmh] { return ewmh->clientWindows(); };
  port.owner = [ewmh](WindowID id) { return ewmh->owner(id); };
  port.isNormal = [ewmh](WindowID id) { return ewmh->isNormal(id); };
  port.windowState = [ewmh](WindowID id) { return ewmh->windowState(id); };
  port.windowFrame = [ewmh](WindowID id) { return ewmh->windowFrame(id); };
  port.applyFrame = [ewmh](WindowID id, const GlobalRect& frame, bool setSize) {
    ewmh->applyFrame(id, frame, setSize);
  };
  port.maximize = [ewmh](WindowID id) { ewmh->maximize(id); };
  port.setFullScreen = [ewmh](WindowID id, bool on) { ewmh->setFullScreen(id, on); };
  port.relocateMaximized = [ewmh](WindowID id, DesktopWindowsPort::PlaceNormal place) {
    ewmh->relocateMaximized(id, std::move(place));
  };
  return port;
}

std::vector<RescueCandidate> X11FrontWindow::windowsAsTheyAre(X11Connection& connection) {
  Ewmh ewmh(nullptr, connection, nullptr);
  return ewmh.windowsAsTheyAre();
}

bool X11FrontWindow::bringWindowsOntoOutputs(X11Connection& connection,
                                             const std::vector<GlobalRect>& outputs,
                                             const GlobalRect& from, const GlobalRect& primary,
                                             const std::vector<RescueCandidate>& asLeft,
                                             const std::vector<X11WindowHome>& homes,
                                             double seconds) {
  if (outputs.empty() || primary.width <= 0 || primary.height <= 0) return true;
  Ewmh ewmh(nullptr, connection, nullptr);
  return ewmh.bringOntoOutputs(outputs, from, primary, asLeft, homes, seconds);
}

bool X11FrontWindow::putWindowsBack(X11Connection& connection,
                                    const std::vector<X11WindowHome>& homes, double seconds) {
  if (homes.empty()) return true;
  Ewmh ewmh(nullptr, connection, nullptr);
  return ewmh.putBack(homes, seconds);
}

}  // namespace kiv
