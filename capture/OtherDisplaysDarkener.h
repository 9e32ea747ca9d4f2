#pragma once

// Makes a chosen set of displays dark, like a closed laptop lid, and every
// other display normal: brightness all the way down where the display has a
// controllable backlight, and a black colour table (gamma ramp) on all of them.
// Each display's brightness before darkening is remembered by its stable key
// ("uuid") and handed to `storeSaved`, so a run that ended with dark displays
// can give the brightness back at the next launch.
//
// Life: made with the hardware, the store operation and the saved values read
// back at launch; `darkened` starts empty. The owner calls `setDarkened` with
// the displays it wants dark (the empty set lights everything) and
// `reassertDarkness` to undo whatever lit a dark display meanwhile.
//
// Units: brightness is a fraction 0…1 of the backlight's range.
//
// Thread: the loop thread only; the hardware operations are synchronous.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kiv {

class SettingsStore;
class X11Gamma;

class OtherDisplaysDarkener {
 public:
  // The display hardware. Filled by the X11 backend (RandR gamma ramps and the
  // "Backlight" output property) or by the simulation.
  struct Hardware {
    // The online displays, at most 32, in the server's order; empty on error.
    std::function<std::vector<std::uint32_t>()> onlineDisplays;
    // A key that names the same physical display across runs; none when the
    // display has none.
    std::function<std::optional<std::string>(std::uint32_t)> uuid;
    // The backlight level 0…1; none when the display has no controllable backlight.
    std::function<std::optional<float>(std::uint32_t)> brightness;
    // Sets the backlight, clamped to 0…1; nothing where there is none.
    std::function<void(std::uint32_t, float)> setBrightness;
    // True when every sample of the display's colour table is below 0.01, and
    // also when the table cannot be read (so it is not rewritten every second).
    std::function<bool(std::uint32_t)> isBlack;
    // Sets the display's colour table to black; false when it was not set
    // (refused, or the original could not be kept for undoing).
    std::function<bool(std::uint32_t)> showBlack;
    // Gives every display darkened by `showBlack` its own colour table back.
    std::function<void()> restoreColors;
  };

  using SavedBrightness = std::map<std::string, float>;

  // The hardware over the X11 backend (which must outlive it).
  static Hardware liveHardware(X11Gamma& backend);

  // The user-settings key of the saved values: a dictionary from display key to
  // a number.
  static constexpr const char* savedBrightnessKey = "pivraOnly.savedBrightness";

  OtherDisplaysDarkener(Hardware hardware, std::function<void(const SavedBrightness&)> storeSaved,
                        SavedBrightness saved);

  // Makes exactly the online displays of `wanted` dark and restores the others.
  // True when a display was darkened or restored (changes of the saved values
  // alone do not count).
  bool setDarkened(const std::set<std::uint32_t>& wanted);
  // Re-applies black tables and zero brightness where they were lost.
  void reassertDarkness();

  const std::set<std::uint32_t>& darkened() const { return darkened_; }
  const SavedBrightness& saved() const { return saved_; }
  const Hardware& hardware() const { return hardware_; }

  // The saved values in the settings: entries whose value is a number, as
  // floats; none when the key is absent.
  static SavedBrightness loadSavedBrightness(const SettingsStore& settings);
  // The launch filter: 0 ≤ value ≤ 1 (not-a-number fails).
  static bool isValidSavedBrightness(double value);
  // Writes every value as a number; an empty map removes the key.
  static void storeSavedBrightness(SettingsStore& settings, const SavedBrightness& saved);

 private:
  Hardware hardware_;
  std::function<void(const SavedBrightness&)> storeSaved_;
  std::set<std::uint32_t> darkened_;
  SavedBrightness saved_;
};

}  // namespace kiv
