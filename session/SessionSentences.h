#pragma once

// Status sentences that more than one part of the session sets.

#include <string_view>

namespace kiv::sentences {

inline constexpr std::string_view kSignInToResume =
    "Sign in to this computer and choose Start sharing to resume.";
inline constexpr std::string_view kSharingResumed =
    "Sharing resumed. Reconnect from Pivra on your iPhone.";
inline constexpr std::string_view kPausedForSleep =
    "Sharing paused while this computer sleeps. It will resume after waking in this user "
    "session.";

}  // namespace kiv::sentences
