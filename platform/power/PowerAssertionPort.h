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
// Thread: the loop thread. Each operation returns within a short, bounded time
// (every system call it makes has a time-out); it never reports anything else.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

inline constexpr std::string_view kPreventUserIdleSystemSleep = "PreventUserIdleSystemSleep";
inline constexpr std::string_view kPreventUserIdleDisplaySleep = "PreventUserIdleDisplaySleep";

struct PowerAssertionPort {
  // Takes an assertion of `type` with a human-readable `reason`: its identifier
  // (never 0) when the system holds it, absent when the system refused, cannot
  // be asked or does not know the type. Absent means "not held": ask again on
  // the next change.
  std::function<std::optional<std::uint32_t>(const std::string& type, const std::string& reason)>
      create;
  // Releases an identifier that `create` returned. Unknown identifiers and
  // identifiers released before are ignored.
  std::function<void(std::uint32_t id)> release;
};

}  // namespace kiv
