#pragma once

// The desktop's XSETTINGS: the settings a desktop's settings daemon publishes
// to every X client (GTK and Qt read their double-click time there). The
// manager owns the selection "_XSETTINGS_S<screen>" and keeps the settings in
// the property "_XSETTINGS_SETTINGS" of its window.
//
// Thread: the thread that owns the connection. Each read asks the server
// afresh (two round trips): what the user changes shows at the next read.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kiv {

class X11Connection;

// The integer setting `name` in the property's bytes; none when absent, of
// another type, or when the bytes are malformed (every length is checked).
std::optional<std::int32_t> xsettingsInteger(std::span<const std::uint8_t> data,
                                             std::string_view name);

// "Net/DoubleClickTime" in seconds; none without a settings manager, without
// the setting, or for a value that is not positive.
std::optional<double> xsettingsDoubleClickSeconds(X11Connection& connection);

}  // namespace kiv
