#pragma once

// The virtual display ("Pivra Display"): an extra display sized for the phone,
// present only while switched on, so that it can be streamed, windows can be
// moved onto it and the other displays can mirror it.
//
// Life: made off (no display). `enable` makes the display through the
// `Monitors` port and gives it the size's single mode; `applySize` changes the
// mode of the live display; `disable` removes it silently. When something else
// ends the display (another client, the display server), `onTerminated` is
// called once, from a task posted to the loop. Destroying the controller
// removes a live display: it never outlives the program.
//
// Sizes are in pixels of the display server's framebuffer; the three modes are
// 960 × 600, 1280 × 800 and 1440 × 900 (height = width × 10 / 16).
//
// Thread: the loop thread only; `post` (the loop's poster) is how removal
// notices reach the controller. Lifetime: the port's operations and `post`
// must stay usable while the controller lives; a removal notice that arrives
// after the controller is gone does nothing.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

class X11VirtualMonitor;

enum class PivraDisplaySize { largerText, balanced, moreSpace };

inline constexpr std::array<PivraDisplaySize, 3> allPivraDisplaySizes = {
    PivraDisplaySize::largerText, PivraDisplaySize::balanced, PivraDisplaySize::moreSpace};

// "largerText", "balanced", "moreSpace"; also the size's identifier.
std::string_view rawValue(PivraDisplaySize size);
// The size whose raw value is exactly `text` (letter case counts), else none.
std::optional<PivraDisplaySize> pivraDisplaySize(std::string_view text);
int width(PivraDisplaySize size);
int height(PivraDisplaySize size);
// For example "Balanced · 1280 × 800".
std::string label(PivraDisplaySize size);

class PivraDisplay {
 public:
  // What the display server offers for a virtual display. Filled by the X11
  // backend (a RandR monitor over framebuffer area no CRTC shows) or by the
  // simulation.
  struct Monitors {
    // Whether a virtual display of the largest size can be made here at all.
    std::function<bool()> isSupported;
    // Makes the virtual display with one mode of `width` × `height` pixels.
    // Returns its display identifier, or none when the server refused (nothing
    // is left behind). `onRemoved` runs on the loop thread when the display
    // ends by any other means than `remove`.
    std::function<std::optional<std::uint32_t>(int width, int height,
                                               std::function<void()> onRemoved)>
        create;
    // Gives the live display one mode of `width` × `height`; false when
    // refused (the display stays as it was).
    std::function<bool(std::uint32_t display, int width, int height)> resize;
    // Ends the display; its `onRemoved` is not called.
    std::function<void(std::uint32_t display)> remove;
  };

  // The port over the X11 backend (which must outlive the port).
  static Monitors liveMonitors(X11VirtualMonitor& backend);

  PivraDisplay(Monitors monitors, std::function<void(std::function<void()>)> post);
  ~PivraDisplay();
  PivraDisplay(const PivraDisplay&) = delete;
  PivraDisplay& operator=(const PivraDisplay&) = delete;

  // Asked of the port once, on first use, and kept.
  bool isSupported();
  // Makes the display if needed, then applies the size. A display whose size
  // was refused stays in place (the caller decides); false when unsupported or
  // when the display could not be made.
  bool enable(PivraDisplaySize size);
  // False while off; else whether the live display took the size.
  bool applySize(PivraDisplaySize size);
  // Removes the display without calling `onTerminated`.
  void disable();

  // Present exactly while the virtual display exists.
  std::optional<std::uint32_t> displayID() const { return displayID_; }

  // Set by the owner; called on the loop thread when the display was removed
  // by something other than `disable`.
  std::function<void()> onTerminated;

 private:
  void handleTermination(std::uint64_t generation);

  Monitors monitors_;
  std::function<void(std::function<void()>)> post_;
  std::optional<bool> supported_;
  std::optional<std::uint32_t> displayID_;
  // Which display a removal notice is about: each made display gets its own.
  std::uint64_t generation_ = 0;
  // Removal notices hold this weakly, so a late one after destruction is dropped.
  std::shared_ptr<PivraDisplay*> alive_;
};

}  // namespace kiv
