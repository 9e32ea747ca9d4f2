// Darkening the other displays while the phone alone is used.

#include "session/CompanionModel.h"

namespace kiv {

void CompanionModel::darkenFollowingLocalInput() {
  const auto self = shared_from_this();
  if (isSystemSleeping_) return;
  const double now = platform_.loop.uptime();
  auto readIdle = platform_.localIdleSeconds;
  // Unreadable idle time counts as local input now: the displays are never
  // darkened without knowing that nobody works at the computer.
  const std::optional<double> idle = readIdle ? readIdle() : std::nullopt;
  if (!idle || now - lastPhoneInputAt_ > *idle + 2.0) {
    if (darkener_->setDarkened({})) {
      recordEvent(darkener_->darkened().empty() ? ConnectionEvent::otherDisplaysLit
                                                : ConnectionEvent::otherDisplaysDark);
    }
    darkener_->reassertDarkness();
    return;
  }
  std::set<std::uint32_t> wanted;
  const auto& hardware = darkener_->hardware();
  const auto virtualID = pivraDisplay_->displayID();
  if (hardware.onlineDisplays) {
    for (const auto id : hardware.onlineDisplays()) {
      if (!virtualID || id != *virtualID) wanted.insert(id);
    }
  }
  if (darkener_->setDarkened(wanted)) {
    recordEvent(darkener_->darkened().empty() ? ConnectionEvent::otherDisplaysLit
                                              : ConnectionEvent::otherDisplaysDark);
  }
  darkener_->reassertDarkness();
}

}  // namespace kiv
