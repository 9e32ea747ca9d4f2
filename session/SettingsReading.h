#pragma once

// How the session reads a Boolean setting that the user (or another program)
// may have written in another form: a Boolean is itself; a number is on when
// it is not zero; a text is on when it says "yes" or "true" (any case) or
// begins with a non-zero whole number. Anything else, or nothing, is off.
//
// Pure; any thread.

#include <string_view>

#include "platform/store/SettingsStore.h"

namespace kiv {

bool settingBooleanReading(const SettingsStore& settings, std::string_view key);

}  // namespace kiv
