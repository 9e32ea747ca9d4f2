/*
 * Blacks out a chosen set of displays through their colour tables and, where a level can be read,
 * their backlight, and undoes both later. Each update compares the wanted displays with those
 * online and those already dark, restores first, then saves levels, then darkens. Levels are kept
 * by display key rather than by number and handed to the store callback, so a later run given them
 * can still put them back. Between updates, reassertDarkness() repeats the darkening where
 * something else has undone it.
 */
#include "capture/OtherDisplaysDarkener.h"

#include <algorithm>
#include <cmath>

#include "platform/store/SettingsStore.h"
#include "platform/x11/display/X11Gamma.h"

namespace kiv {

namespace {
constexpr float kDark = 0.01f;
}

// The functions hold the backend by reference, so it must outlive the returned hardware and any
// darkener built from it.
OtherDisplaysDarkener::Hardware OtherDisplaysDarkener::liveHardware(X11Gamma& backend) {
  Hardware hardware;
  hardware.onlineDisplays = [&backend] { return backend.onlineDisplays(); };
  hardware.uuid = [&backend](std::uint32_t display) { return backend.displayKey(display); };
  hardware.brightness = [&backend](std::uint32_t display) { return backend.brightness(display); };
  hardware.setBrightness = [&backend](std::uint32_t display, float value) {
    backend.setBrightness(display, value);
  };
  hardware.isBlack = [&backend](std::uint32_t display) { return backend.isBlack(display); };
  hardware.showBlack = [&backend](std::uint32_t display) { return backend.showBlack(display); };
  hardware.restoreColors = [&backend] { backend.restoreColors(); };
  return hardware;
}

OtherDisplaysDarkener::OtherDisplaysDarkener(Hardware hardware,
                                             std::function<void(const SavedBrightness&)> storeSaved,
                                             SavedBrightness saved)
    : hardware_(std::move(hardware)),
      storeSaved_(std::move(storeSaved)),
      saved_(std::move(saved)) {}

// Wanted displays that are offline are ignored, and dark ones that went offline count as ones to
// restore, so they are darkened afresh when they return. With 1 and 2 dark and only 2 wanted, 1 is
// restored, 2 is blacked again and nothing is newly darkened. The result is true when a display
// left the dark set or joined it.
bool OtherDisplaysDarkener::setDarkened(const std::set<std::uint32_t>& wanted) {
  auto list = hardware_.onlineDisplays();
  std::set<std::uint32_t> online(list.begin(), list.end());
  std::set<std::uint32_t> target;
  std::set_intersection(wanted.begin(), wanted.end(), online.begin(), online.end(),
                        std::inserter(target, target.end()));
  std::set<std::uint32_t> toRestore;
  std::set_difference(darkened_.begin(), darkened_.end(), target.begin(), target.end(),
                      std::inserter(toRestore, toRestore.end()));
  std::set<std::uint32_t> toDarken;
  std::set_difference(target.begin(), target.end(), darkened_.begin(), darkened_.end(),
                      std::inserter(toDarken, toDarken.end()));

  if (!toRestore.empty()) {
    // One restore resets every display's table: the ones staying dark go black again.
    hardware_.restoreColors();
    for (auto display : toRestore) darkened_.erase(display);
    for (auto display : darkened_) {
      if (online.count(display)) hardware_.showBlack(display);
    }
  }

  bool savedChanged = false;
  // Goes through the online displays rather than just those being restored, so levels handed to
  // the constructor from an earlier run are handled too. An entry whose display is offline waits
  // here until it is back.
  for (auto display : online) {
    if (target.count(display)) continue;
    auto key = hardware_.uuid(display);
    if (!key) continue;
    auto entry = saved_.find(*key);
    if (entry == saved_.end()) continue;
    auto level = hardware_.brightness(display);
    // Only a display still dark gets the saved level; one the user raised is left alone.
    if (level && std::fabs(*level) < kDark) hardware_.setBrightness(display, entry->second);
    saved_.erase(entry);
    savedChanged = true;
  }

  for (auto display : toDarken) {
    auto key = hardware_.uuid(display);
    // An existing entry is never overwritten: if the display is already at 0 from an earlier run,
    // saving again would replace the real level, say 0.8, with 0.
    if (!key || saved_.count(*key)) continue;
    if (auto level = hardware_.brightness(display)) {
      saved_[*key] = *level;
      savedChanged = true;
    }
  }
  // Stored before any display goes dark, so a crash cannot lose a level.
  if (savedChanged && storeSaved_) storeSaved_(saved_);

  bool darkenedAny = false;
  for (auto display : toDarken) {
    auto key = hardware_.uuid(display);
    bool backlightOff = false;
    // The backlight is lowered only when a level to return to is on record, and is then read back,
    // since the request alone does not prove that it changed.
    if (key && saved_.count(*key) && hardware_.brightness(display)) {
      hardware_.setBrightness(display, 0.0f);
      const auto level = hardware_.brightness(display);
      backlightOff = level && std::fabs(*level) < kDark;
    }
    // Dark only when the table or the backlight really changed (the display
    // server may refuse, or the change may not be noted for undoing): the next
    // update tries again.
    if (hardware_.showBlack(display) || backlightOff) {
      darkened_.insert(display);
      darkenedAny = true;
    }
  }
  return !toRestore.empty() || darkenedAny;
}

// Leaves the dark set and the saved levels as they are. Offline displays are skipped, and the
// backlight is lowered only where a saved level exists to undo it.
void OtherDisplaysDarkener::reassertDarkness() {
  auto list = hardware_.onlineDisplays();
  std::set<std::uint32_t> online(list.begin(), list.end());
  for (auto display : darkened_) {
    if (!online.count(display)) continue;
    if (!hardware_.isBlack(display)) hardware_.showBlack(display);
    auto key = hardware_.uuid(display);
    if (!key || !saved_.count(*key)) continue;
    auto level = hardware_.brightness(display);
    if (level && *level > kDark) hardware_.setBrightness(display, 0.0f);
  }
}

OtherDisplaysDarkener::SavedBrightness OtherDisplaysDarkener::loadSavedBrightness(
    const SettingsStore& settings) {
  SavedBrightness saved;
  auto dictionary = settings.dictionary(savedBrightnessKey);
  if (!dictionary) return saved;
  for (const auto& [key, value] : *dictionary) {
    // Accepts both number types, since a level such as 1 may be held as a whole number; entries of
    // other types are skipped.
    if (auto* number = std::get_if<double>(&value)) {
      saved[key] = static_cast<float>(*number);
    } else if (auto* whole = std::get_if<std::int64_t>(&value)) {
      saved[key] = static_cast<float>(*whole);
    }
  }
  return saved;
}

// NaN is rejected as well, because both comparisons are false for it.
bool OtherDisplaysDarkener::isValidSavedBrightness(double value) {
  return value >= 0.0 && value <= 1.0;
}

void OtherDisplaysDarkener::storeSavedBrightness(SettingsStore& settings,
                                                 const SavedBrightness& saved) {
  // With nothing left to restore the key is removed, so the next load finds no dictionary and
  // returns an empty map.
  if (saved.empty()) {
    settings.remove(savedBrightnessKey);
    return;
  }
  SettingDictionary dictionary;
  for (const auto& [key, value] : saved) dictionary[key] = static_cast<double>(value);
  settings.set(savedBrightnessKey, std::move(dictionary));
}

}  // namespace kiv
