#pragma once

// The session's displays from the display server's list: a monitor whose
// rectangle repeats an earlier one mirrors it and is left out (one that
// repeats the Pivra Display's is its mirror, even when listed first); bounds that are
// not finite are left out; sizes are truncated toward zero. The size, name and
// count rules follow in `CompanionModel::listedDisplays`.
//
// Pure; any thread.

#include <cstdint>
#include <vector>

#include "platform/screen/ScreenCapturePort.h"
#include "session/Platform.h"

namespace kiv {

// The virtual display's name in the server's list.
inline constexpr const char* kPivraDisplayName = "Pivra Display";

std::vector<ListedDisplay> listedDisplaysOf(const std::vector<ScreenDisplay>& screens);

// The main display's identifier; the first listed without one; 0 when none.
std::uint32_t mainDisplayID(const std::vector<ScreenDisplay>& screens);

}  // namespace kiv
