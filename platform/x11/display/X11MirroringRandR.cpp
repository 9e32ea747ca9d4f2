/*
 * Reads monitors, CRTCs, screen size and gamma ramps through RandR into plain values, and writes
 * such values back. Callers first get a connection from `openRandR15`, then a resource list from
 * `resources`, which the CRTC and output helpers need to look up ids and modes. Restoring runs
 * through several of them: `putBackCrtcs` works out the room needed with `scannedArea`, grows the
 * screen, then compares `readCrtc` with the noted state and calls `applyCrtc` only on a
 * difference. Failures come back as an empty or false result. The state shared between calls is
 * Xlib's cached screen size, which `screenSize` reads and `setScreenSize` updates.
 */
#include "platform/x11/display/X11MirroringRandR.h"

#include <X11/Xatom.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace kiv::randr {

std::variant<std::unique_ptr<X11Connection>, X11DisplayError> openRandR15(
    const std::string& displayName) {
  auto opened = X11Connection::open(displayName);
  if (!std::holds_alternative<std::unique_ptr<X11Connection>>(opened)) {
    return X11DisplayError::noServer;
  }
  auto connection = std::move(std::get<std::unique_ptr<X11Connection>>(opened));
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(connection->display(), &event, &error) ||
      !XRRQueryVersion(connection->display(), &major, &minor) || major < 1 ||
      (major == 1 && minor < 5)) {
    return X11DisplayError::noRandR;
  }
  return connection;
}

namespace {
Window rootOf(X11Connection& connection) {
  return DefaultRootWindow(connection.display());
}
}  // namespace

Resources resources(Display* display) {
  // The Current variant returns what the server already knows and does not make it probe the
  // outputs again, which can be slow. The result may be null, so callers test it before use.
  return Resources(XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display)));
}

std::vector<Monitor> monitors(X11Connection& connection) {
  std::vector<Monitor> list;
  if (connection.lost()) return list;
  int count = 0;
  X11Connection::ErrorTrap trap(connection);
  // True asks for active monitors only. The reply is a single allocation that also holds the
  // output arrays, so the outputs are copied out below before one call frees it all.
  XRRMonitorInfo* infos = XRRGetMonitors(connection.display(), rootOf(connection), True, &count);
  if (trap.failed() || !infos) {
    if (infos) XRRFreeMonitors(infos);
    return list;
  }
  for (int i = 0; i < count && list.size() < kMaxDisplays; ++i) {
    const auto& info = infos[i];
    Monitor m;
    m.name = info.name;
    m.primary = info.primary;
    m.x = info.x;
    m.y = info.y;
    m.width = info.width;
    m.height = info.height;
    m.mmWidth = info.mwidth;
    m.mmHeight = info.mheight;
    m.outputs.assign(info.outputs, info.outputs + std::max(info.noutput, 0));
    list.push_back(std::move(m));
  }
  XRRFreeMonitors(infos);
  return list;
}

// Asks the server for the whole list on each call, so the answer reflects the present layout at
// the price of a round trip.
std::optional<Monitor> monitor(X11Connection& connection, Atom name) {
  for (auto& m : monitors(connection))
    if (m.name == name) return m;
  return std::nullopt;
}

std::vector<RRCrtc> crtcsOf(X11Connection& connection, XRRScreenResources* resources,
                            const Monitor& monitor) {
  std::vector<RRCrtc> crtcs;
  if (!resources) return crtcs;
  for (RROutput output : monitor.outputs) {
    XRROutputInfo* info = XRRGetOutputInfo(connection.display(), resources, output);
    if (!info) continue;
    // An output that is off has CRTC 0 and is skipped. Cloned outputs share a CRTC: two outputs
    // both on CRTC 63 give one entry, so a caller does not change the same CRTC twice.
    if (info->crtc && std::find(crtcs.begin(), crtcs.end(), info->crtc) == crtcs.end())
      crtcs.push_back(info->crtc);
    XRRFreeOutputInfo(info);
  }
  return crtcs;
}

std::optional<std::string> outputName(X11Connection& connection, XRRScreenResources* resources,
                                      RROutput output) {
  if (!resources) return std::nullopt;
  XRROutputInfo* info = XRRGetOutputInfo(connection.display(), resources, output);
  if (!info) return std::nullopt;
  // The length comes from the reply, and the name is copied because the reply is freed before
  // returning.
  std::string name(info->name, static_cast<std::size_t>(std::max(info->nameLen, 0)));
  XRRFreeOutputInfo(info);
  return name;
}

std::optional<X11CrtcState> readCrtc(X11Connection& connection, XRRScreenResources* resources,
                                     RRCrtc crtc) {
  if (!resources) return std::nullopt;
  // The trap covers both requests below, so an error in either discards the whole state and a
  // half-read one is never returned.
  X11Connection::ErrorTrap trap(connection);
  XRRCrtcInfo* info = XRRGetCrtcInfo(connection.display(), resources, crtc);
  if (!info) return std::nullopt;
  X11CrtcState state;
  state.x = info->x;
  state.y = info->y;
  state.mode = static_cast<std::uint32_t>(info->mode);
  state.rotation = info->rotation;
  for (int i = 0; i < info->noutput; ++i)
    state.outputs.push_back(static_cast<std::uint32_t>(info->outputs[i]));
  XRRFreeCrtcInfo(info);
  XRRCrtcTransformAttributes* attributes = nullptr;
  // The current transform is the one in effect, as opposed to a pending one that waits for the
  // next configuration. It is stored row by row, so index 0 is the horizontal scale and index 4
  // the vertical one, as `scannedArea` expects.
  if (XRRGetCrtcTransform(connection.display(), crtc, &attributes) && attributes) {
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c)
        state.transform[static_cast<std::size_t>(r * 3 + c)] =
            attributes->currentTransform.matrix[r][c];
    XFree(attributes);
  }
  if (trap.failed()) return std::nullopt;
  return state;
}

std::optional<std::pair<int, int>> modeSize(XRRScreenResources* resources,
                                            const X11CrtcState& state) {
  if (!resources || !state.mode) return std::nullopt;
  for (int i = 0; i < resources->nmode; ++i) {
    const auto& mode = resources->modes[i];
    if (mode.id != state.mode) continue;
    int w = static_cast<int>(mode.width), h = static_cast<int>(mode.height);
    // Modes are listed unrotated. A 1920 × 1080 mode turned by 90 degrees covers 1080 × 1920
    // pixels of the screen.
    if (state.rotation & (RR_Rotate_90 | RR_Rotate_270)) std::swap(w, h);
    return std::make_pair(w, h);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> modeOfSize(X11Connection& connection, XRRScreenResources* resources,
                                        const std::vector<std::uint32_t>& outputs, int width,
                                        int height, std::uint16_t rotation) {
  if (!resources || outputs.empty()) return std::nullopt;
  // Undoes the rotation before searching, the reverse of `modeSize`: a request for 1080 × 1920 at
  // 90 degrees looks for a 1920 × 1080 mode.
  if (rotation & (RR_Rotate_90 | RR_Rotate_270)) std::swap(width, height);
  std::vector<std::vector<RRMode>> offered;
  for (auto output : outputs) {
    XRROutputInfo* info = XRRGetOutputInfo(connection.display(), resources, output);
    // One output that cannot be read ends the search, since no mode could then be shown to suit
    // them all.
    if (!info) return std::nullopt;
    offered.emplace_back(info->modes, info->modes + std::max(info->nmode, 0));
    XRRFreeOutputInfo(info);
  }
  for (RRMode candidate : offered.front()) {
    bool sized = false;
    for (int i = 0; i < resources->nmode; ++i) {
      const auto& mode = resources->modes[i];
      if (mode.id == candidate) {
        sized = int(mode.width) == width && int(mode.height) == height;
        break;
      }
    }
    if (!sized) continue;
    // A CRTC sends one mode to all its outputs, so the same mode id must be in each list; an equal
    // size under another id does not count. With a single output the range is empty and the test
    // passes.
    bool everywhere = std::all_of(offered.begin() + 1, offered.end(), [&](const auto& modes) {
      return std::find(modes.begin(), modes.end(), candidate) != modes.end();
    });
    if (everywhere) return static_cast<std::uint32_t>(candidate);
  }
  return std::nullopt;
}

bool applyCrtc(X11Connection& connection, XRRScreenResources* resources, RRCrtc crtc,
               const X11CrtcState& target, const X11CrtcState& current) {
  if (connection.lost() || !resources) return false;
  X11Connection::ErrorTrap trap(connection);
  // The transform goes first because the server holds it as pending until the next configuration
  // of the CRTC, which is the request below. Reversing the two would leave the new scale unused.
  if (target.transform != current.transform) {
    XTransform transform;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c)
        transform.matrix[r][c] = target.transform[static_cast<std::size_t>(r * 3 + c)];
    // Without scaling, pixels map one to one and need no blending; a scaled picture is smoothed.
    const char* filter = target.hasIdentityTransform() ? "nearest" : "bilinear";
    XRRSetCrtcTransform(connection.display(), crtc, &transform, filter, nullptr, 0);
  }
  std::vector<RROutput> outputs(target.outputs.begin(), target.outputs.end());
  Status status =
      XRRSetCrtcConfig(connection.display(), resources, crtc, CurrentTime, target.x, target.y,
                       target.mode, target.rotation, outputs.empty() ? nullptr : outputs.data(),
                       static_cast<int>(outputs.size()));
  // Both tests are needed: the server can turn a configuration down through the reply's status
  // without raising an X error.
  return !trap.failed() && status == RRSetConfigSuccess;
}

X11ScreenSize screenSize(X11Connection& connection) {
  Display* d = connection.display();
  int screen = DefaultScreen(d);
  // Xlib's copy serves as the fallback when the server cannot be asked, and as the source of the
  // millimetres, which the geometry reply does not carry.
  X11ScreenSize cached{DisplayWidth(d, screen), DisplayHeight(d, screen), DisplayWidthMM(d, screen),
                       DisplayHeightMM(d, screen)};
  if (connection.lost()) return cached;
  Window root = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  X11Connection::ErrorTrap trap(connection);
  if (!XGetGeometry(d, rootOf(connection), &root, &x, &y, &width, &height, &border, &depth) ||
      trap.failed() || width == 0 || height == 0)
    return cached;
  if (int(width) == cached.width && int(height) == cached.height) return cached;
  // Keeps the pixel density: a cached 1920 pixels and 508 mm with a present width of 3840 gives
  // 508 * 3840 / 1920 = 1016 mm. The lower bounds avoid a division by zero and a size of 0 mm.
  return {int(width), int(height),
          std::max(1, cached.mmWidth * int(width) / std::max(cached.width, 1)),
          std::max(1, cached.mmHeight * int(height) / std::max(cached.height, 1))};
}

bool setScreenSize(X11Connection& connection, const X11ScreenSize& size) {
  if (connection.lost()) return false;
  X11Connection::ErrorTrap trap(connection);
  // RandR refuses a size of zero millimetres, hence the minimum of 1, repeated in the cached
  // values below.
  XRRSetScreenSize(connection.display(), rootOf(connection), size.width, size.height,
                   std::max(size.mmWidth, 1), std::max(size.mmHeight, 1));
  if (trap.failed()) return false;
  // Xlib's cached screen size follows only through the notify event; keep it
  // in step so that later reads see the new size at once.
  Screen* screen = DefaultScreenOfDisplay(connection.display());
  screen->width = size.width;
  screen->height = size.height;
  screen->mwidth = std::max(size.mmWidth, 1);
  screen->mheight = std::max(size.mmHeight, 1);
  return true;
}

std::optional<X11DisplayRect> scannedArea(XRRScreenResources* resources,
                                          const X11CrtcState& state) {
  auto size = modeSize(resources, state);
  if (!size) return std::nullopt;
  // Transform entries are 16.16 fixed point, so 65536 means 1.0. A 1920 × 1080 mode with both
  // scales at 87381 (about 1.3333) gives 2559.99 × 1439.99, which rounds to 2560 × 1440;
  // truncation would lose a pixel each way.
  double sx = state.transform[0] / 65536.0, sy = state.transform[4] / 65536.0;
  return X11DisplayRect{state.x, state.y, static_cast<int>(std::lround(size->first * sx)),
                        static_cast<int>(std::lround(size->second * sy))};
}

std::vector<std::uint32_t> putBackCrtcs(X11Connection& connection,
                                        const std::map<std::uint32_t, X11CrtcState>& originals) {
  std::vector<std::uint32_t> done;
  if (connection.lost() || originals.empty()) return done;
  auto list = resources(connection.display());
  if (!list) return done;
  auto screen = screenSize(connection);
  // Starting from the present size means the screen can only grow here. A noted CRTC that was off
  // has no area and adds nothing.
  int right = screen.width, bottom = screen.height;
  for (const auto& [crtc, original] : originals) {
    if (auto area = scannedArea(list.get(), original)) {
      right = std::max(right, area->x + area->width);
      bottom = std::max(bottom, area->y + area->height);
    }
  }
  // This must precede the CRTC changes, because the server refuses a CRTC that reaches beyond the
  // screen. The resource list is read again after the resize, so the steps below work from the new
  // configuration.
  if (right > screen.width || bottom > screen.height) {
    X11ScreenSize larger{right, bottom, 0, 0};
    larger.mmWidth = std::max(1, screen.mmWidth * right / std::max(screen.width, 1));
    larger.mmHeight = std::max(1, screen.mmHeight * bottom / std::max(screen.height, 1));
    if (setScreenSize(connection, larger)) list = resources(connection.display());
    if (!list) return done;
  }
  for (const auto& [crtc, original] : originals) {
    auto current = readCrtc(connection, list.get(), crtc);
    if (!current) continue;
    // A CRTC already in its noted state counts as done without a request, which avoids a needless
    // mode set. One that cannot be read or is refused is left out of the result, and the loop goes
    // on with the rest.
    if (*current == original || applyCrtc(connection, list.get(), crtc, original, *current))
      done.push_back(crtc);
  }
  return done;
}

std::pair<int, int> crtcExtent(X11Connection& connection, XRRScreenResources* resources) {
  int right = 0, bottom = 0;
  if (!resources) return {right, bottom};
  for (int i = 0; i < resources->ncrtc; ++i) {
    XRRCrtcInfo* info = XRRGetCrtcInfo(connection.display(), resources, resources->crtcs[i]);
    if (!info) continue;
    // A CRTC without a mode is off and takes no room. One at x 1920 that is 1280 wide puts the
    // right edge at 3200; with none enabled the result is 0, 0.
    if (info->mode) {
      right = std::max(right, info->x + static_cast<int>(info->width));
      bottom = std::max(bottom, info->y + static_cast<int>(info->height));
    }
    XRRFreeCrtcInfo(info);
  }
  return {right, bottom};
}

std::optional<X11GammaRamp> readGamma(X11Connection& connection, RRCrtc crtc) {
  if (connection.lost()) return std::nullopt;
  // The ramp's size comes with the reply, and a refused request gives no
  // reply: no further round trip asks for either.
  XRRCrtcGamma* gamma = XRRGetCrtcGamma(connection.display(), crtc);
  if (!gamma) return std::nullopt;
  X11GammaRamp ramp;
  const int n = std::max(gamma->size, 0);
  ramp.red.assign(gamma->red, gamma->red + n);
  ramp.green.assign(gamma->green, gamma->green + n);
  ramp.blue.assign(gamma->blue, gamma->blue + n);
  XRRFreeGamma(gamma);
  if (n == 0) return std::nullopt;
  return ramp;
}

bool setGamma(X11Connection& connection, RRCrtc crtc, const X11GammaRamp& ramp) {
  if (connection.lost()) return false;
  const int size = XRRGetCrtcGammaSize(connection.display(), crtc);
  // Only red is compared with the server's size; `writeGamma` checks that green and blue are as
  // long as red.
  if (size <= 0 || ramp.red.size() != static_cast<std::size_t>(size)) return false;
  return writeGamma(connection, crtc, ramp);
}

bool writeGamma(X11Connection& connection, RRCrtc crtc, const X11GammaRamp& ramp) {
  const int size = static_cast<int>(ramp.red.size());
  // The three lengths must agree because the copies below fill arrays allocated for the length of
  // red.
  if (connection.lost() || size == 0 || ramp.green.size() != ramp.red.size() ||
      ramp.blue.size() != ramp.red.size())
    return false;
  XRRCrtcGamma* gamma = XRRAllocGamma(size);
  if (!gamma) return false;
  std::copy(ramp.red.begin(), ramp.red.end(), gamma->red);
  std::copy(ramp.green.begin(), ramp.green.end(), gamma->green);
  std::copy(ramp.blue.begin(), ramp.blue.end(), gamma->blue);
  X11Connection::ErrorTrap trap(connection);
  XRRSetCrtcGamma(connection.display(), crtc, gamma);
  XRRFreeGamma(gamma);
  return !trap.failed();
}

std::string displayName(X11Connection& connection) {
  const char* name = DisplayString(connection.display());
  std::string text = name ? name : "";
  // Without a token the result is the bare name, which does not tell two servers started in turn
  // under that name apart.
  if (auto token = serverToken(connection)) text += " " + *token;
  return text;
}

std::optional<std::string> serverToken(X11Connection& connection) {
  if (connection.lost()) return std::nullopt;
  Display* d = connection.display();
  const Window root = DefaultRootWindow(d);
  const Atom name = XInternAtom(d, kServerTokenProperty, False);
  constexpr long kLength = 32;
  auto read = [&]() -> std::optional<std::string> {
    X11Connection::ErrorTrap trap(connection);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    // The length is counted in units of four bytes, so 32 / 4 = 8 units read the first 32
    // characters. Anything appended after them is ignored, which makes the first token written the
    // one that counts.
    const int status = XGetWindowProperty(d, root, name, 0, kLength / 4, False, XA_STRING, &type,
                                          &format, &count, &remaining, &data);
    std::optional<std::string> token;
    // A property of another type or format, or one shorter than 32 characters, counts as no token.
    if (status == Success && !trap.failed() && type == XA_STRING && format == 8 &&
        count == static_cast<unsigned long>(kLength) && data)
      token = std::string(reinterpret_cast<const char*>(data), count);
    if (data) XFree(data);
    return token;
  };
  if (auto token = read()) return token;
  // Appended, not replaced: when two clients make one at once, both read back
  // the first.
  std::random_device random;
  std::string fresh;
  const char* digits = "0123456789abcdef";
  for (long i = 0; i < kLength; ++i) fresh += digits[random() % 16];
  {
    X11Connection::ErrorTrap trap(connection);
    XChangeProperty(d, root, name, XA_STRING, 8, PropModeAppend,
                    reinterpret_cast<const unsigned char*>(fresh.data()), kLength);
    XSync(d, False);
    if (trap.failed()) return std::nullopt;
  }
  // Reads back instead of returning `fresh`, since another client's token may have landed first.
  return read();
}

ServerGrab::ServerGrab(X11Connection& connection) : connection_(connection) {
  // Requests reach the server in order, so what this connection sends afterwards runs under the
  // grab without waiting here. Grabs do not nest: the first ungrab on a connection ends it.
  if (!connection_.lost()) XGrabServer(connection_.display());
}

ServerGrab::~ServerGrab() {
  if (!connection_.lost()) {
    XUngrabServer(connection_.display());
    // Sends the ungrab at once; left in Xlib's buffer, it would keep the other clients blocked.
    XSync(connection_.display(), False);
  }
}

}  // namespace kiv::randr
