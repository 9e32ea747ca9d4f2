/*
 * Keeps at most one virtual display alive through a port of server operations, and turns the three
 * sizes into pixels and text. enable creates the display and then applies the size; disable and
 * the destructor take it away. A removal from outside comes back through post to
 * handleTermination, which compares the generation noted at creation with the current one, so a
 * notice about an earlier display changes nothing.
 */
#include "capture/PivraDisplay.h"

#include "platform/x11/display/X11VirtualMonitor.h"

namespace kiv {

namespace {
// Indexed by the numeric value of PivraDisplaySize, so the order must match the enumerators:
// balanced is 1 and gives 1280.
constexpr std::array<int, 3> kWidths = {960, 1280, 1440};
}

std::string_view rawValue(PivraDisplaySize size) {
  switch (size) {
    case PivraDisplaySize::largerText:
      return "largerText";
    case PivraDisplaySize::balanced:
      return "balanced";
    case PivraDisplaySize::moreSpace:
      return "moreSpace";
  }
  return {};
}

std::optional<PivraDisplaySize> pivraDisplaySize(std::string_view text) {
  for (auto size : allPivraDisplaySizes) {
    if (rawValue(size) == text) return size;
  }
  return std::nullopt;
}

int width(PivraDisplaySize size) {
  return kWidths[static_cast<std::size_t>(size)];
}

int height(PivraDisplaySize size) {
  // The multiplication comes first because 10 / 16 alone is 0 in integers: 960 * 10 / 16 gives
  // 600.
  return width(size) * 10 / 16;
}

std::string label(PivraDisplaySize size) {
  switch (size) {
    case PivraDisplaySize::largerText:
      return "Larger text \u00B7 960 \u00D7 600";
    case PivraDisplaySize::balanced:
      return "Balanced \u00B7 1280 \u00D7 800";
    case PivraDisplaySize::moreSpace:
      return "More space \u00B7 1440 \u00D7 900";
  }
  return {};
}

PivraDisplay::Monitors PivraDisplay::liveMonitors(X11VirtualMonitor& backend) {
  Monitors port;
  port.isSupported = [&backend] { return backend.isSupported(); };
  port.create = [&backend](int w, int h, std::function<void()> onRemoved) {
    return backend.create(w, h, std::move(onRemoved));
  };
  port.resize = [&backend](std::uint32_t id, int w, int h) { return backend.resize(id, w, h); };
  port.remove = [&backend](std::uint32_t id) { backend.remove(id); };
  return port;
}

PivraDisplay::PivraDisplay(Monitors monitors, std::function<void(std::function<void()>)> post)
    : monitors_(std::move(monitors)),
      post_(std::move(post)),
      alive_(std::make_shared<PivraDisplay*>(this)) {}

PivraDisplay::~PivraDisplay() {
  alive_.reset();
  disable();
}

bool PivraDisplay::isSupported() {
  if (!supported_) supported_ = monitors_.isSupported && monitors_.isSupported();
  return *supported_;
}

bool PivraDisplay::enable(PivraDisplaySize size) {
  if (!isSupported()) return false;
  if (displayID_) return applySize(size);
  std::uint64_t generation = ++generation_;
  std::weak_ptr<PivraDisplay*> weak = alive_;
  auto post = post_;
  // Captures copies and a weak pointer instead of this, so the port may keep it longer than the
  // controller lives.
  auto onRemoved = [weak, post, generation] {
    post([weak, generation] {
      if (auto alive = weak.lock()) (*alive)->handleTermination(generation);
    });
  };
  auto created = monitors_.create(width(size), height(size), std::move(onRemoved));
  if (!created) return false;
  displayID_ = *created;
  return applySize(size);
}

bool PivraDisplay::applySize(PivraDisplaySize size) {
  if (!displayID_) return false;
  return monitors_.resize(*displayID_, width(size), height(size));
}

void PivraDisplay::disable() {
  if (!displayID_) return;
  std::uint32_t id = *displayID_;
  // Forgotten before the port is called, so a removal notice already queued no longer matches and
  // is ignored.
  displayID_.reset();
  ++generation_;
  if (monitors_.remove) monitors_.remove(id);
}

void PivraDisplay::handleTermination(std::uint64_t generation) {
  // A notice about a display that was switched off (or replaced) meanwhile.
  if (!displayID_ || generation != generation_) return;
  displayID_.reset();
  ++generation_;
  // Called through a copy and after the state is off, so the owner may call enable or replace
  // onTerminated from inside it.
  if (auto callback = onTerminated) callback();
}

}  // namespace kiv
