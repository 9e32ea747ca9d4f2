#pragma once

// The system's power assertions: a held assertion keeps the computer (or its
// screen) from going idle until it is released. One port, filled by the Linux
// backend (SystemPowerAssertions) or by the simulation.
//
// Kinds, by their type names:
//   "PreventUserIdleSystemSleep"   the computer does not suspend for idleness
//                                  (never blocks a sleep the user asks for)
//   "PreventUserIdleDisplaySleep"  the screen saver and display power saving
//                                  do not start for idleness
//
// Thread: the loop thread. Nothing here waits: `create` answers later, as loop
// work, and `release` returns at once (what it asks of the system goes out
// without waiting for an answer).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

inline constexpr std::string_view kPreventUserIdleSystemSleep = "PreventUserIdleSystemSleep";
inline constexpr std::string_view kPreventUserIdleDisplaySleep = "PreventUserIdleDisplaySleep";

struct PowerAssertionPort {
  // The answer to `create`: the assertion's identifier (never 0) when the
  // system holds it, absent when the system refused, cannot be asked or does
  // not know the type. Absent means "not held": ask again on the next change.
  using Created = std::function<void(std::optional<std::uint32_t> id)>;
  // Asks for an assertion of `type` with a human-readable `reason`; `done` runs
  // once, later, on the loop thread (never inside the call), within the
  // backend's own time-outs.
  std::function<void(const std::string& type, const std::string& reason, Created done)> create;
  // Releases an identifier that `create` answered. Unknown identifiers and
  // identifiers released before are ignored.
  std::function<void(std::uint32_t id)> release;
};

}  // namespace kiv
