#pragma once

// The texts of the main window that are built at run time from the model's
// values: the paired-device summary, the phone-version hint, the made-for text,
// the display and address picker rows and the "Last checked" date. Pure
// functions of their arguments; any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "session/Platform.h"
#include "transport/LocalAddress.h"

namespace kiv {

enum class BuildComparison { equal, lower, higher, notANumber };

// `text` read whole as a signed 64-bit decimal (one optional leading sign, then
// ASCII digits only; leading zeros allowed) and compared with `target`.
BuildComparison compareBuildNumber(std::string_view text, std::int64_t target);

// "1.1 (46)".
std::string madeForText();

struct PairedDevice {
  std::optional<std::string> name;
  std::optional<std::string> appVersion;
  std::optional<std::string> appBuild;
  bool viaTailscale = false;
  // Sharing is on (the listener runs): only then is a phone awaited.
  bool sharing = true;
};

// "Waiting for a paired iPhone." while sharing, or "Paired device: <name>[ · Pivra <v> (<b>)][ ·
// via Tailscale]"; empty without a phone while sharing is off (the status line says so).
std::string pairedDeviceSummary(const PairedDevice& device);

// The hint for a phone older or newer than the one this companion is made for;
// none without both version and build, or for an equal or unreadable build.
// `downloadHost` is the host of the product's download site; empty for a build
// without one, whose hint names no site.
std::optional<std::string> phoneVersionHint(const PairedDevice& device,
                                            std::string_view downloadHost);

// "<name> · <width> × <height>".
std::string displayLabel(const ListedDisplay& display);
// "<host> · <interface>".
std::string addressLabel(const LocalAddress& address);

// "Last checked " and the date in the locale's abbreviated date and short time
// (ICU's medium date and short time), in the local time zone. `locale` is an
// ICU locale name such as "en_US"; empty: the default locale.
std::string lastCheckedText(std::chrono::system_clock::time_point date,
                            const std::string& locale = {});

}  // namespace kiv
