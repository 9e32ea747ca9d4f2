#include "platform/x11/display/X11DisplayUndo.h"

#include "platform/store/SettingsStore.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "platform/x11/display/X11MirroringRandR.h"
#include "platform/x11/windows/X11FrontWindow.h"

#include <X11/Xatom.h>

namespace kiv {

namespace {

constexpr const char* kHeader = "pivra-display-undo 1";
constexpr std::size_t kMaxFileBytes = 8 * 1024 * 1024;
constexpr std::size_t kMaxRamp = 65536;
constexpr std::size_t kMaxOutputs = 64;
constexpr std::size_t kMaxWindows = 120;

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[16384];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxFileBytes) return std::nullopt;
  }
  return text;
}

template <typename T>
bool readInto(std::istringstream& in, T& value) {
  long long v = 0;
  if (!(in >> v)) return false;
  if (!std::in_range<T>(v)) return false;
  value = static_cast<T>(v);
  return true;
}

std::string restOfLine(std::istringstream& in) {
  std::string rest;
  std::getline(in >> std::ws, rest);
  return rest;
}

}  // namespace

bool X11CrtcState::hasIdentityTransform() const {
  return transform == X11CrtcState{}.transform;
}

std::filesystem::path X11DisplayUndo::defaultPath() {
  return companionConfigFolder() / "display-undo.txt";
}

std::string X11DisplayUndo::serialize(const X11DisplayUndoRecord& record) {
  std::ostringstream out;
  out << kHeader << "\n";
  out << "display " << record.display << "\n";
  if (record.writer != 0) out << "writer " << record.writer << "\n";
  if (record.screen)
    out << "screen " << record.screen->width << " " << record.screen->height << " "
        << record.screen->mmWidth << " " << record.screen->mmHeight << "\n";
  if (record.virtualMonitor) out << "monitor\n";
  for (const auto& [crtc, state] : record.crtcs) {
    out << "crtc " << crtc << " " << state.x << " " << state.y << " " << state.mode << " "
        << state.rotation;
    for (auto t : state.transform) out << " " << t;
    out << " " << state.outputs.size();
    for (auto o : state.outputs) out << " " << o;
    out << "\n";
  }
  for (const auto& [crtc, ramp] : record.gamma) {
    out << "gamma " << crtc << " " << ramp.red.size();
    for (const auto* channel : {&ramp.red, &ramp.green, &ramp.blue})
      for (auto v : *channel) out << " " << v;
    out << "\n";
  }
  for (const auto& [output, value] : record.backlight)
    out << "backlight " << value << " " << output << "\n";
  for (const auto& home : record.windows)
    out << "window " << home.window << " " << home.x << " " << home.y << " " << home.width << " "
        << home.height << " " << (home.maximized ? 1 : 0) << "\n";
  return out.str();
}

std::optional<X11DisplayUndoRecord> X11DisplayUndo::parse(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != kHeader) return std::nullopt;
  X11DisplayUndoRecord record;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "display") {
      record.display = restOfLine(in);
    } else if (kind == "writer") {
      if (!readInto(in, record.writer) || record.writer <= 0) return std::nullopt;
    } else if (kind == "window") {
      X11WindowHome home;
      int maximized = 0;
      if (!readInto(in, home.window) || home.window == 0 || !readInto(in, home.x) ||
          !readInto(in, home.y) || !readInto(in, home.width) || !readInto(in, home.height) ||
          home.width <= 0 || home.height <= 0 || !readInto(in, maximized) || maximized < 0 ||
          maximized > 1 || record.windows.size() >= kMaxWindows)
        return std::nullopt;
      home.maximized = maximized == 1;
      record.windows.push_back(home);
    } else if (kind == "screen") {
      X11ScreenSize size;
      if (!readInto(in, size.width) || !readInto(in, size.height) || !readInto(in, size.mmWidth) ||
          !readInto(in, size.mmHeight) || size.width <= 0 || size.height <= 0)
        return std::nullopt;
      record.screen = size;
    } else if (kind == "monitor") {
      record.virtualMonitor = true;
    } else if (kind == "crtc") {
      std::uint32_t crtc = 0;
      X11CrtcState state;
      std::size_t count = 0;
      if (!readInto(in, crtc) || !readInto(in, state.x) || !readInto(in, state.y) ||
          !readInto(in, state.mode) || !readInto(in, state.rotation))
        return std::nullopt;
      for (auto& t : state.transform)
        if (!readInto(in, t)) return std::nullopt;
      if (!readInto(in, count) || count > kMaxOutputs) return std::nullopt;
      state.outputs.resize(count);
      for (auto& o : state.outputs)
        if (!readInto(in, o)) return std::nullopt;
      record.crtcs[crtc] = std::move(state);
    } else if (kind == "gamma") {
      std::uint32_t crtc = 0;
      std::size_t size = 0;
      if (!readInto(in, crtc) || !readInto(in, size) || size == 0 || size > kMaxRamp)
        return std::nullopt;
      X11GammaRamp ramp;
      for (auto* channel : {&ramp.red, &ramp.green, &ramp.blue}) {
        channel->resize(size);
        for (auto& v : *channel)
          if (!readInto(in, v)) return std::nullopt;
      }
      record.gamma[crtc] = std::move(ramp);
    } else if (kind == "backlight") {
      std::int64_t value = 0;
      if (!readInto(in, value)) return std::nullopt;
      auto output = restOfLine(in);
      if (output.empty()) return std::nullopt;
      record.backlight[output] = value;
    } else {
      return std::nullopt;
    }
  }
  return record;
}

X11DisplayUndo::~X11DisplayUndo() {
  if (windowWorker_.joinable()) windowWorker_.join();
}

X11DisplayUndo::X11DisplayUndo(std::filesystem::path path) : path_(std::move(path)) {
  if (auto text = readWholeFile(path_)) {
    if (auto record = parse(*text)) record_ = std::move(*record);
  }
}

bool X11DisplayUndo::save() {
  if (record_.empty()) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    return !ec;
  }
  record_.writer = getpid();
  try {
    // Written before the change it records, so on the loop and waited for;
    // but not synced: the record is about one run of the X server, which a
    // crash of the computer ends too, and what a crash of this process leaves
    // (the old record or the new one) is already on the file system.
    writeFileAtomicallyUnsynced(path_, serialize(record_));
    return true;
  } catch (const SettingsMediumFailure&) {
    return false;
  }
}

bool X11DisplayUndo::begin(const std::string& display) {
  // One record is about one display server instance. A record about another
  // (another display, or an earlier server of this name) means nothing here:
  // it is dropped rather than mixed with this one or blocking every change.
  if (!record_.empty() && record_.display != display) record_ = {};
  if (record_.empty()) record_.display = display;
  return true;
}

bool X11DisplayUndo::noteScreen(const std::string& display, const X11ScreenSize& original) {
  if (!begin(display)) return false;
  if (record_.screen) return true;
  record_.screen = original;
  if (save()) return true;
  record_.screen.reset();
  return false;
}

bool X11DisplayUndo::noteVirtualMonitor(const std::string& display) {
  if (!begin(display)) return false;
  if (record_.virtualMonitor) return true;
  record_.virtualMonitor = true;
  if (save()) return true;
  record_.virtualMonitor = false;
  return false;
}

bool X11DisplayUndo::noteCrtc(const std::string& display, std::uint32_t crtc,
                              const X11CrtcState& original) {
  if (!begin(display)) return false;
  if (record_.crtcs.count(crtc)) return true;
  record_.crtcs[crtc] = original;
  if (save()) return true;
  record_.crtcs.erase(crtc);
  return false;
}

bool X11DisplayUndo::noteGamma(const std::string& display, std::uint32_t crtc,
                               const X11GammaRamp& original) {
  if (!begin(display)) return false;
  if (record_.gamma.count(crtc)) return true;
  record_.gamma[crtc] = original;
  if (save()) return true;
  record_.gamma.erase(crtc);
  return false;
}

bool X11DisplayUndo::noteBacklight(const std::string& display, const std::string& output,
                                   std::int64_t original) {
  if (!begin(display)) return false;
  if (record_.backlight.count(output)) return true;
  record_.backlight[output] = original;
  if (save()) return true;
  record_.backlight.erase(output);
  return false;
}

bool X11DisplayUndo::noteWindows(const std::string& display, std::vector<X11WindowHome> homes) {
  if (homes.size() > kMaxWindows) homes.resize(kMaxWindows);
  if (homes.empty()) {
    forgetWindows();
    return true;
  }
  if (!begin(display)) return false;
  auto previous = std::exchange(record_.windows, std::move(homes));
  if (save()) return true;
  record_.windows = std::move(previous);
  return false;
}

void X11DisplayUndo::forgetWindows() {
  if (!record_.windows.empty()) {
    record_.windows.clear();
    save();
  }
}

void X11DisplayUndo::forgetScreen() {
  if (record_.screen) {
    record_.screen.reset();
    save();
  }
}

void X11DisplayUndo::forgetVirtualMonitor() {
  if (record_.virtualMonitor) {
    record_.virtualMonitor = false;
    save();
  }
}

void X11DisplayUndo::forgetCrtc(std::uint32_t crtc) {
  if (record_.crtcs.erase(crtc)) save();
}

void X11DisplayUndo::forgetGamma(std::uint32_t crtc) {
  if (record_.gamma.erase(crtc)) save();
}

void X11DisplayUndo::forgetBacklight(const std::string& output) {
  if (record_.backlight.erase(output)) save();
}

namespace {

// The areas the enabled CRTCs scan, the primary output's first (else the
// first CRTC's), and the windows no output shows, now or as they were left
// (`asLeft`, read before the outputs went back), moved onto it; windows put
// back home (`homes`) stay there. False when a window could not be moved (its
// window manager kept it maximised or full screen).
bool bringWindowsOntoOutputs(X11Connection& connection, const std::vector<RescueCandidate>& asLeft,
                             const std::vector<X11WindowHome>& homes) {
  if (connection.lost()) return false;
  Display* d = connection.display();
  auto resources = randr::resources(d);
  if (!resources) return false;
  const RROutput primary = XRRGetOutputPrimary(d, DefaultRootWindow(d));
  std::vector<GlobalRect> outputs;
  double right = 0;
  for (int i = 0; i < resources->ncrtc; ++i) {
    auto state = randr::readCrtc(connection, resources.get(), resources->crtcs[i]);
    if (!state || !state->mode) continue;
    auto area = randr::scannedArea(resources.get(), *state);
    if (!area || area->width <= 0 || area->height <= 0) continue;
    const GlobalRect rect{double(area->x), double(area->y), double(area->width),
                          double(area->height)};
    const bool isPrimary = std::find(state->outputs.begin(), state->outputs.end(),
                                     static_cast<std::uint32_t>(primary)) != state->outputs.end();
    outputs.insert(isPrimary ? outputs.begin() : outputs.end(), rect);
    right = std::max(right, rect.maxX());
  }
  if (outputs.empty()) return true;
  // Where the virtual display was: right of the outputs.
  const GlobalRect from{right, 0, 1e6, 1e6};
  return X11FrontWindow::bringWindowsOntoOutputs(connection, outputs, from, outputs.front(), asLeft,
                                                 homes);
}

}  // namespace

bool X11DisplayUndo::restore(X11Connection& connection, Windows windows) {
  return restore(connection, windows, LoopPoster());
}

bool X11DisplayUndo::restore(X11Connection& connection, Windows windows, const LoopPoster& loop) {
  if (record_.empty() || connection.lost()) return true;
  if (record_.display != randr::displayName(connection)) {
    // Another server instance's changes: nothing of them can be put back here.
    record_ = {};
    save();
    return false;
  }
  Display* d = connection.display();
  bool ok = true;
  // The windows as the outputs leave them, before those go back: the window
  // manager pushes the ones on an area that disappears onto the nearest
  // output, where they would seem at home.
  std::vector<RescueCandidate> asLeft;
  if (!record_.crtcs.empty() || record_.virtualMonitor || record_.screen)
    asLeft = X11FrontWindow::windowsAsTheyAre(connection);
  {
    randr::ServerGrab grab(connection);
    // CRTCs first: they must be back inside the original screen before it shrinks.
    if (randr::putBackCrtcs(connection, record_.crtcs).size() != record_.crtcs.size()) ok = false;
    auto resources = randr::resources(d);
    if (record_.virtualMonitor) {
      Atom name = XInternAtom(d, randr::kVirtualMonitorName, False);
      if (randr::monitor(connection, name)) {
        X11Connection::ErrorTrap trap(connection);
        XRRDeleteMonitor(d, DefaultRootWindow(d), name);
        if (trap.failed()) ok = false;
      }
    }
    if (record_.screen && !(randr::screenSize(connection) == *record_.screen)) {
      resources = randr::resources(d);
      auto [right, bottom] = randr::crtcExtent(connection, resources.get());
      X11ScreenSize target = *record_.screen;
      // Never cut off an output the user has placed meanwhile.
      target.width = std::max(target.width, right);
      target.height = std::max(target.height, bottom);
      if (!randr::setScreenSize(connection, target)) ok = false;
    }
  }
  for (const auto& [crtc, ramp] : record_.gamma)
    if (!randr::setGamma(connection, crtc, ramp)) ok = false;
  if (!record_.backlight.empty()) {
    Atom backlight = XInternAtom(d, "Backlight", True);
    auto resources = randr::resources(d);
    if (backlight != None && resources) {
      for (int i = 0; i < resources->noutput; ++i) {
        auto name = randr::outputName(connection, resources.get(), resources->outputs[i]);
        if (!name || !record_.backlight.count(*name)) continue;
        long value = static_cast<long>(record_.backlight[*name]);
        X11Connection::ErrorTrap trap(connection);
        XRRChangeOutputProperty(d, resources->outputs[i], backlight, XA_INTEGER, 32,
                                PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
        if (trap.failed()) ok = false;
      }
    }
  }
  XSync(d, False);
  if (windows == Windows::inBackground) {
    if (windowWorker_.joinable()) windowWorker_.join();
    const std::vector<X11WindowHome> homes = record_.windows;
    windowWorker_ = std::thread([name = std::string(DisplayString(d)), homes, asLeft, loop,
                                 self = std::weak_ptr<X11DisplayUndo*>(self_)] {
      auto opened = X11Connection::open(name);
      auto* own = std::get_if<std::unique_ptr<X11Connection>>(&opened);
      if (!own) return;
      if (!homes.empty())
        X11FrontWindow::putWindowsBack(**own, homes, X11FrontWindow::kPutBackSeconds);
      bringWindowsOntoOutputs(**own, asLeft, homes);
      // Tried once, whatever came of it: a window the window manager would not
      // move is not tried at every launch.
      loop.post([self, homes] {
        auto undo = self.lock();
        if (undo && (*undo)->record_.windows == homes) (*undo)->forgetWindows();
      });
    });
    // Everything but the windows is back: the record keeps them alone.
    X11DisplayUndoRecord windowsOnly;
    if (!homes.empty()) {
      windowsOnly.display = record_.display;
      windowsOnly.windows = homes;
    }
    record_ = std::move(windowsOnly);
    save();
    return ok;
  }
  // The windows last: onto the screens as they are again.
  if (!record_.windows.empty() &&
      !X11FrontWindow::putWindowsBack(connection, record_.windows, X11FrontWindow::kPutBackSeconds))
    ok = false;
  // Then every window that no output shows (opened on the virtual display,
  // full screen there, or home on an output gone since) onto the primary one.
  if (!bringWindowsOntoOutputs(connection, asLeft, record_.windows)) ok = false;
  record_ = {};
  save();
  return ok;
}

// Signal handlers can reach no object: the pipe's write end is the one
// process-wide value, set while a guard exists.
namespace {
volatile sig_atomic_t gSignalPipe = -1;
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
struct sigaction gPrevious[std::size(kSignals)];
// The signals this guard handles: those the installing thread did not block.
bool gHandled[std::size(kSignals)];

void onTerminatingSignal(int signal) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signal);
  if (gSignalPipe >= 0) {
    ssize_t ignored = ::write(gSignalPipe, &byte, 1);
    (void)ignored;
  }
  errno = saved;
}
}  // namespace

std::unique_ptr<X11DisplayUndoSignals> X11DisplayUndoSignals::install(
    MainLoop& loop, std::function<void()> restore) {
  if (gSignalPipe >= 0) return nullptr;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  std::unique_ptr<X11DisplayUndoSignals> guard(new X11DisplayUndoSignals());
  guard->readFd_ = fds[0];
  guard->writeFd_ = fds[1];
  guard->restore_ = std::move(restore);
  auto* self = guard.get();
  guard->watch_ = loop.watch(fds[0], EPOLLIN, [self](std::uint32_t) {
    unsigned char byte = 0;
    if (::read(self->readFd_, &byte, 1) != 1) return;
    if (auto restore = self->restore_) restore();
    // End the way the signal would have ended the process.
    int signal = byte;
    ::signal(signal, SIG_DFL);
    ::raise(signal);
  });
  gSignalPipe = fds[1];
  struct sigaction action {};
  action.sa_handler = &onTerminatingSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // A blocked signal is read elsewhere (a signalfd on the loop) by an owner
  // that ends the program in order and restores the displays on its way out:
  // handling it here too would end the process before that owner could.
  sigset_t blocked;
  sigemptyset(&blocked);
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    gHandled[i] = sigismember(&blocked, kSignals[i]) != 1;
    if (gHandled[i]) sigaction(kSignals[i], &action, &gPrevious[i]);
  }
  return guard;
}

X11DisplayUndoSignals::~X11DisplayUndoSignals() {
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (gHandled[i]) sigaction(kSignals[i], &gPrevious[i], nullptr);
    gHandled[i] = false;
  }
  gSignalPipe = -1;
  watch_.cancel();
  ::close(readFd_);
  ::close(writeFd_);
}

}  // namespace kiv
