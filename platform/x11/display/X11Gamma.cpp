/*
 * Darkens displays through CRTC gamma ramps and the outputs' backlight property, and brings them
 * back. Calls that take a display id look it up in a cached layout, which is rebuilt once events
 * have arrived on the connection. A change to black goes through the undo record first: the
 * original is noted, then the server is written, and a failed note leaves the hardware as it was.
 * The destructor plays the notes back, provided the record names this server instance.
 */
#include "platform/x11/display/X11Gamma.h"

#include <X11/Xatom.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "platform/x11/display/X11DisplayUndo.h"
#include "platform/x11/display/X11MirroringRandR.h"

namespace kiv {

// A snapshot that `layout` replaces as a whole, so pointers from `find` last until the next
// rebuild.
struct X11Gamma::Layout {
  struct Monitor {
    std::uint32_t id = 0;
    std::vector<RROutput> outputs;
    std::vector<RRCrtc> crtcs;  // those showing its outputs, each once
    // Name of the first output; unset when the monitor has no outputs or that name could not be
    // read.
    std::optional<std::string> key;
  };
  std::vector<Monitor> monitors;  // in the server's order
  std::map<RROutput, std::string> outputNames;

  const Monitor* find(std::uint32_t id) const {
    for (const auto& m : monitors)
      if (m.id == id) return &m;
    return nullptr;
  }
};

namespace {

// Serves two scales: a backlight fraction in `setBrightness`, and a share of 65535 in `isBlack`.
constexpr double kDark = 0.01;

// As `backlightOf` fills it, `maximum` is greater than `minimum`, so callers can divide by the
// difference.
struct Backlight {
  RROutput output;
  std::string name;
  long value, minimum, maximum;
};

bool setBacklight(X11Connection& connection, Atom atom, RROutput output, long value) {
  if (atom == None) return false;
  X11Connection::ErrorTrap trap(connection);
  // Xlib takes 32-bit property data as an array of `long`, even where `long` has 64 bits, hence
  // the address of a `long`.
  XRRChangeOutputProperty(connection.display(), output, atom, XA_INTEGER, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(&value), 1);
  return !trap.failed();
}

}  // namespace

std::variant<std::unique_ptr<X11Gamma>, X11DisplayError> X11Gamma::open(
    const std::string& displayName, X11DisplayUndo& undo) {
  auto opened = randr::openRandR15(displayName);
  if (auto* error = std::get_if<X11DisplayError>(&opened)) return *error;
  auto connection = std::move(std::get<std::unique_ptr<X11Connection>>(opened));
  return std::unique_ptr<X11Gamma>(new X11Gamma(std::move(connection), undo));
}

X11Gamma::X11Gamma(std::unique_ptr<X11Connection> connection, X11DisplayUndo& undo)
    : connection_(std::move(connection)), undo_(undo) {
  Display* d = connection_->display();
  XRRSelectInput(d, DefaultRootWindow(d),
                 RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  // Waits until the server has handled the selection, so changes made after `open` returns are
  // reported.
  XSync(d, False);
}

X11Gamma::~X11Gamma() {
  // CRTC ids and output names in the record belong to the server instance it names; on another one
  // they could hit unrelated hardware.
  if (connection_->lost() || undo_.record().display != serverName()) return;
  restoreColors();
  auto noted = undo_.record().backlight;
  if (noted.empty()) return;
  auto resources = randr::resources(connection_->display());
  if (!resources) return;
  for (int i = 0; i < resources->noutput; ++i) {
    auto name = randr::outputName(*connection_, resources.get(), resources->outputs[i]);
    if (!name || !noted.count(*name)) continue;
    setBacklight(*connection_, backlightAtom(), resources->outputs[i],
                 static_cast<long>(noted[*name]));
    undo_.forgetBacklight(*name);
  }
}

const X11Gamma::Layout& X11Gamma::layout() {
  Display* d = connection_->display();
  bool changed = !layout_;
  // Notices already on the socket are read without a round trip.
  if (!connection_->lost() && XEventsQueued(d, QueuedAfterReading) > 0) {
    // Drains the whole queue, so a burst of notices costs one rebuild. Xlib's own idea of the
    // screen is updated along the way.
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      XRRUpdateConfiguration(&event);
      changed = true;
    }
  }
  if (!changed) return *layout_;
  layout_ = std::make_unique<Layout>();
  // A lost connection yields an empty layout, which then reads as no displays.
  if (connection_->lost()) return *layout_;
  auto resources = randr::resources(d);
  for (const auto& m : randr::monitors(*connection_)) {
    Layout::Monitor entry;
    entry.id = static_cast<std::uint32_t>(m.name);
    entry.outputs = m.outputs;
    for (RROutput output : m.outputs) {
      if (!resources) break;
      XRROutputInfo* info = XRRGetOutputInfo(d, resources.get(), output);
      if (!info) continue;
      layout_->outputNames[output] =
          std::string(info->name, static_cast<std::size_t>(std::max(info->nameLen, 0)));
      // Cloned outputs share one CRTC; listing it once keeps its ramp from being read and noted
      // twice.
      if (info->crtc &&
          std::find(entry.crtcs.begin(), entry.crtcs.end(), info->crtc) == entry.crtcs.end())
        entry.crtcs.push_back(info->crtc);
      XRRFreeOutputInfo(info);
    }
    if (!entry.outputs.empty()) {
      auto name = layout_->outputNames.find(entry.outputs.front());
      if (name != layout_->outputNames.end()) entry.key = name->second;
    }
    layout_->monitors.push_back(std::move(entry));
  }
  return *layout_;
}

const std::string& X11Gamma::serverName() {
  if (!serverName_) serverName_ = randr::displayName(*connection_);
  return *serverName_;
}

unsigned long X11Gamma::backlightAtom() {
  // Asks without creating the atom. A `None` answer is cached too, so the server is asked once per
  // connection.
  if (!backlightAtom_) backlightAtom_ = XInternAtom(connection_->display(), "Backlight", True);
  return *backlightAtom_;
}

namespace {

// The first output of `outputs` with a usable "Backlight" property.
std::optional<Backlight> backlightOf(X11Connection& connection, Atom atom,
                                     const std::vector<RROutput>& outputs,
                                     const std::map<RROutput, std::string>& names) {
  if (atom == None) return std::nullopt;
  Display* d = connection.display();
  for (RROutput output : outputs) {
    auto name = names.find(output);
    if (name == names.end()) continue;
    X11Connection::ErrorTrap trap(connection);
    XRRPropertyInfo* info = XRRQueryOutputProperty(d, output, atom);
    if (!info) continue;
    // A usable property is a range with exactly two values, lowest and highest level; a list of
    // permitted values is passed over.
    bool ranged = info->range && info->num_values == 2;
    long minimum = ranged ? info->values[0] : 0, maximum = ranged ? info->values[1] : 0;
    XFree(info);
    if (!ranged || maximum <= minimum) continue;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Asks for up to four items although one is expected, so that a longer property shows up in
    // `count` and is rejected below.
    if (XRRGetOutputProperty(d, output, atom, 0, 4, False, False, XA_INTEGER, &type, &format,
                             &count, &after, &data) != Success ||
        !data) {
      continue;
    }
    bool ok = type == XA_INTEGER && format == 32 && count == 1;
    long value = ok ? *reinterpret_cast<long*>(data) : 0;
    XFree(data);
    if (!ok || trap.failed()) continue;
    return Backlight{output, name->second, value, minimum, maximum};
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::uint32_t> X11Gamma::onlineDisplays() {
  std::vector<std::uint32_t> ids;
  for (const auto& m : layout().monitors) ids.push_back(m.id);
  return ids;
}

std::optional<std::string> X11Gamma::displayKey(std::uint32_t display) {
  const auto* m = layout().find(display);
  if (!m) return std::nullopt;
  return m->key;
}

std::optional<float> X11Gamma::brightness(std::uint32_t display) {
  const auto& current = layout();
  const auto* m = current.find(display);
  if (!m) return std::nullopt;
  auto backlight = backlightOf(*connection_, backlightAtom(), m->outputs, current.outputNames);
  if (!backlight) return std::nullopt;
  // With a range of 0 to 200 and a level of 50 this gives 0.25; the clamp covers a level reported
  // outside its range.
  double fraction = static_cast<double>(backlight->value - backlight->minimum) /
                    static_cast<double>(backlight->maximum - backlight->minimum);
  return static_cast<float>(std::clamp(fraction, 0.0, 1.0));
}

// Unknown displays, non-finite values and displays without a usable backlight are ignored. The
// order of note and write depends on the direction, see the two branches.
void X11Gamma::setBrightness(std::uint32_t display, float value) {
  const auto& current = layout();
  const auto* m = current.find(display);
  if (!m || !std::isfinite(value)) return;
  const Atom atom = backlightAtom();
  auto backlight = backlightOf(*connection_, atom, m->outputs, current.outputNames);
  if (!backlight) return;
  double fraction = std::clamp(static_cast<double>(value), 0.0, 1.0);
  // On a range of 0 to 200, 0.5 becomes level 100 and 0.004 becomes level 1.
  long level = backlight->minimum +
               std::lround(fraction * static_cast<double>(backlight->maximum - backlight->minimum));
  if (fraction < kDark) {
    // Going dark: the level read just now is noted before the write, and without a note the
    // backlight stays as it is.
    if (!undo_.noteBacklight(serverName(), backlight->name, backlight->value)) return;
    setBacklight(*connection_, atom, backlight->output, level);
  } else {
    // Going bright: the note is dropped after the write, so an end in between still leaves
    // something to restore from.
    setBacklight(*connection_, atom, backlight->output, level);
    undo_.forgetBacklight(backlight->name);
  }
}

// An unknown display, or one without a CRTC, counts as black because nothing is lit there.
bool X11Gamma::isBlack(std::uint32_t display) {
  const auto* m = layout().find(display);
  if (!m) return true;
  for (RRCrtc crtc : m->crtcs) {
    auto ramp = randr::readGamma(*connection_, crtc);
    if (!ramp) continue;  // unreadable counts as black
    // 0.01 of 65535, cut to 655: a single sample of 655 or more in one channel makes the display
    // not black.
    constexpr std::uint16_t limit = static_cast<std::uint16_t>(kDark * 65535);
    for (const auto* channel : {&ramp->red, &ramp->green, &ramp->blue})
      for (auto sample : *channel)
        if (sample >= limit) return false;
  }
  return true;
}

// CRTCs are handled one by one, and a failure does not stop the others: with two CRTCs and one
// failing, the other stays black and noted while the result is false.
bool X11Gamma::showBlack(std::uint32_t display) {
  const auto* m = layout().find(display);
  if (!m) return false;
  const std::vector<RRCrtc> crtcs = m->crtcs;
  const std::string& name = serverName();
  bool any = false, all = true;
  for (RRCrtc crtc : crtcs) {
    auto ramp = randr::readGamma(*connection_, crtc);
    if (!ramp || !undo_.noteGamma(name, static_cast<std::uint32_t>(crtc), *ramp)) {
      all = false;
      continue;
    }
    X11GammaRamp black;
    // The ramp written has as many entries as the one read, since a CRTC's gamma size is fixed.
    black.red.assign(ramp->red.size(), 0);
    black.green = black.red;
    black.blue = black.red;
    if (randr::writeGamma(*connection_, crtc, black)) {
      any = true;
    } else {
      all = false;
    }
  }
  // `any` is what turns a display without CRTCs into false; `all` alone would still be true.
  return any && all;
}

void X11Gamma::restoreColors() {
  // A copy, because `forgetGamma` changes the record while the loop runs.
  auto noted = undo_.record().gamma;
  for (const auto& [crtc, ramp] : noted) {
    randr::writeGamma(*connection_, crtc, ramp);
    undo_.forgetGamma(crtc);
  }
}

}  // namespace kiv
