#include "platform/x11/display/X11Gamma.h"

#include <X11/Xatom.h>

#include <algorithm>
#include <cmath>

#include "platform/x11/display/X11DisplayUndo.h"
#include "platform/x11/display/X11MirroringRandR.h"

namespace kiv {

namespace {

constexpr double kDark = 0.01;

struct Backlight {
  RROutput output;
  std::string name;
  long value, minimum, maximum;
};

// The first output of the display with a usable "Backlight" property.
std::optional<Backlight> backlightOf(X11Connection& connection, std::uint32_t display) {
  Display* d = connection.display();
  Atom atom = XInternAtom(d, "Backlight", True);
  if (atom == None) return std::nullopt;
  auto m = randr::monitor(connection, display);
  auto resources = randr::resources(d);
  if (!m || !resources) return std::nullopt;
  for (RROutput output : m->outputs) {
    X11Connection::ErrorTrap trap(connection);
    XRRPropertyInfo* info = XRRQueryOutputProperty(d, output, atom);
    if (!info) continue;
    bool ranged = info->range && info->num_values == 2;
    long minimum = ranged ? info->values[0] : 0, maximum = ranged ? info->values[1] : 0;
    XFree(info);
    if (!ranged || maximum <= minimum) continue;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XRRGetOutputProperty(d, output, atom, 0, 4, False, False, XA_INTEGER, &type, &format,
                             &count, &after, &data) != Success ||
        !data) {
      continue;
    }
    bool ok = type == XA_INTEGER && format == 32 && count == 1;
    long value = ok ? *reinterpret_cast<long*>(data) : 0;
    XFree(data);
    if (!ok || trap.failed()) continue;
    auto name = randr::outputName(connection, resources.get(), output);
    if (!name) continue;
    return Backlight{output, *name, value, minimum, maximum};
  }
  return std::nullopt;
}

bool setBacklight(X11Connection& connection, RROutput output, long value) {
  Display* d = connection.display();
  Atom atom = XInternAtom(d, "Backlight", True);
  if (atom == None) return false;
  X11Connection::ErrorTrap trap(connection);
  XRRChangeOutputProperty(d, output, atom, XA_INTEGER, 32, PropModeReplace,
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
    : connection_(std::move(connection)), undo_(undo) {}

X11Gamma::~X11Gamma() {
  if (connection_->lost() || undo_.record().display != randr::displayName(*connection_)) return;
  restoreColors();
  auto noted = undo_.record().backlight;
  if (noted.empty()) return;
  auto resources = randr::resources(connection_->display());
  if (!resources) return;
  for (int i = 0; i < resources->noutput; ++i) {
    auto name = randr::outputName(*connection_, resources.get(), resources->outputs[i]);
    if (!name || !noted.count(*name)) continue;
    setBacklight(*connection_, resources->outputs[i], static_cast<long>(noted[*name]));
    undo_.forgetBacklight(*name);
  }
}

std::vector<std::uint32_t> X11Gamma::onlineDisplays() {
  std::vector<std::uint32_t> ids;
  for (const auto& m : randr::monitors(*connection_))
    ids.push_back(static_cast<std::uint32_t>(m.name));
  return ids;
}

std::optional<std::string> X11Gamma::displayKey(std::uint32_t display) {
  auto m = randr::monitor(*connection_, display);
  if (!m || m->outputs.empty()) return std::nullopt;
  auto resources = randr::resources(connection_->display());
  return randr::outputName(*connection_, resources.get(), m->outputs.front());
}

std::optional<float> X11Gamma::brightness(std::uint32_t display) {
  auto backlight = backlightOf(*connection_, display);
  if (!backlight) return std::nullopt;
  double fraction = static_cast<double>(backlight->value - backlight->minimum) /
                    static_cast<double>(backlight->maximum - backlight->minimum);
  return static_cast<float>(std::clamp(fraction, 0.0, 1.0));
}

void X11Gamma::setBrightness(std::uint32_t display, float value) {
  auto backlight = backlightOf(*connection_, display);
  if (!backlight || !std::isfinite(value)) return;
  double fraction = std::clamp(static_cast<double>(value), 0.0, 1.0);
  long level = backlight->minimum +
               std::lround(fraction * static_cast<double>(backlight->maximum - backlight->minimum));
  std::string name = randr::displayName(*connection_);
  if (fraction < kDark) {
    if (!undo_.noteBacklight(name, backlight->name, backlight->value)) return;
    setBacklight(*connection_, backlight->output, level);
  } else {
    setBacklight(*connection_, backlight->output, level);
    undo_.forgetBacklight(backlight->name);
  }
}

bool X11Gamma::isBlack(std::uint32_t display) {
  auto m = randr::monitor(*connection_, display);
  if (!m) return true;
  auto resources = randr::resources(connection_->display());
  for (RRCrtc crtc : randr::crtcsOf(*connection_, resources.get(), *m)) {
    auto ramp = randr::readGamma(*connection_, crtc);
    if (!ramp) continue;  // unreadable counts as black
    constexpr std::uint16_t limit = static_cast<std::uint16_t>(kDark * 65535);
    for (const auto* channel : {&ramp->red, &ramp->green, &ramp->blue})
      for (auto sample : *channel)
        if (sample >= limit) return false;
  }
  return true;
}

bool X11Gamma::showBlack(std::uint32_t display) {
  auto m = randr::monitor(*connection_, display);
  if (!m) return false;
  auto resources = randr::resources(connection_->display());
  std::string name = randr::displayName(*connection_);
  bool any = false, all = true;
  for (RRCrtc crtc : randr::crtcsOf(*connection_, resources.get(), *m)) {
    auto ramp = randr::readGamma(*connection_, crtc);
    if (!ramp || !undo_.noteGamma(name, static_cast<std::uint32_t>(crtc), *ramp)) {
      all = false;
      continue;
    }
    X11GammaRamp black;
    black.red.assign(ramp->red.size(), 0);
    black.green = black.red;
    black.blue = black.red;
    if (randr::setGamma(*connection_, crtc, black)) {
      any = true;
    } else {
      all = false;
    }
  }
  return any && all;
}

void X11Gamma::restoreColors() {
  auto noted = undo_.record().gamma;
  for (const auto& [crtc, ramp] : noted) {
    randr::setGamma(*connection_, crtc, ramp);
    undo_.forgetGamma(crtc);
  }
}

}  // namespace kiv
