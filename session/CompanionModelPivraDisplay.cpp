// Darkening the other displays while the phone alone is used.

#include "session/CompanionModel.h"

namespace kiv {

namespace {

// When a change of the outputs takes away the area under the pointer, the X
// server moves the pointer onto an output that remains, and that move restarts
// the idle count as input would. So does the Pivra-only mode's own answer to
// the change (the outputs mirror the Pivra Display again at the next check).
// A restart from a little before a screen change is handled (the notice comes
// after the change) until just after that check is no one at the computer.
constexpr double kServerMoveBeforeNotice = 1.0;
constexpr double kServerMoveAfterNotice = CompanionModel::kPivraOnlyCheckSeconds + 1.0;

}  // namespace

void CompanionModel::darkenFollowingLocalInput() {
  const auto self = shared_from_this();
  if (isSystemSleeping_) return;
  const double now = platform_.loop.uptime();
  auto readIdle = platform_.localIdleSeconds;
  // Unreadable idle time counts as local input now: the displays are never
  // darkened without knowing that nobody works at the computer.
  const std::optional<double> idle = readIdle ? readIdle() : std::nullopt;
  bool localInputLast = !idle;
  if (idle) {
    const double inputAt = now - *idle;
    localInputLast = inputAt > lastPhoneInputAt_ + 2.0;
    // A restart at a screen change says nothing of the person: the input
    // before it is unknown, so the displays stay as the last reading left them.
    const bool atScreenChange = inputAt >= lastScreenChangeAt_ - kServerMoveBeforeNotice &&
                                inputAt <= lastScreenChangeAt_ + kServerMoveAfterNotice;
    if (localInputLast && atScreenChange) localInputLast = darkener_->darkened().empty();
  }
  if (localInputLast) {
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
