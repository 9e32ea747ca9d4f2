#pragma once

// Status sentences that more than one part of the session sets.

#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::sentences {

inline constexpr std::string_view kSignInToResume =
    "Sign in to this computer and choose Start sharing to resume.";
inline constexpr std::string_view kSharingResumed =
    "Sharing resumed. Reconnect from Pivra on your iPhone.";
inline constexpr std::string_view kPausedForSleep =
    "Sharing paused while this computer sleeps. It will resume after waking in this user "
    "session.";

// Why sharing cannot start when something else holds the listening port.
inline std::string portInUse(std::uint16_t port) {
  return "Port " + std::to_string(port) +
         " is already in use, so sharing can\u2019t start. Another copy of Pivra Companion may be "
         "running, in this session or another; quit it, or free the port, then choose Start "
         "sharing.";
}

}  // namespace kiv::sentences
