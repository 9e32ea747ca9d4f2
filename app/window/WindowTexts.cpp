/*
 * Turns model values into the sentences and row labels the window shows, each built from its
 * arguments and constants with no state kept between calls. The phone hint is the one with a
 * decision in it: it parses the phone's build text, compares it with the target build, and words
 * the advice by the result and by whether a download host is given. Absent optional fields shorten
 * a text or suppress it. Only the date text depends on the environment, through ICU's default
 * locale and time zone.
 */
#include "app/window/WindowTexts.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <limits>
#include <memory>

#include "app/window/WindowServices.h"

namespace kiv {

namespace {
// The spaces belong to the separator, so the next part is appended directly after it.
constexpr std::string_view kDot = " \u00b7 ";
}

BuildComparison compareBuildNumber(std::string_view text, std::int64_t target) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches a lone sign as well as empty text; a second sign fails the digit check below.
  if (text.empty()) return BuildComparison::notANumber;
  // Accumulated as a negative number so that the 64-bit minimum is reachable.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return BuildComparison::notANumber;
    const int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. The division truncates toward
    // zero, giving the smallest value that still fits: after 922337203685477580, a digit 8 lands
    // exactly on the minimum, while a 9 is refused.
    if (value < (kMin + digit) / 10) return BuildComparison::notANumber;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign is out
    // of range and must not be negated.
    if (value == kMin) return BuildComparison::notANumber;
    value = -value;
  }
  if (value == target) return BuildComparison::equal;
  return value < target ? BuildComparison::lower : BuildComparison::higher;
}

std::string madeForText() {
  return std::string(kTargetPhoneVersion) + " (" + std::to_string(kTargetPhoneBuild) + ")";
}

std::string pairedDeviceSummary(const PairedDevice& device) {
  // Without a name, the version, build and Tailscale fields are ignored.
  if (!device.name) return device.sharing ? "Waiting for a paired iPhone." : std::string();
  std::string summary = "Paired device: " + *device.name;
  if (device.appVersion && device.appBuild) {
    summary += std::string(kDot) + "Pivra " + *device.appVersion + " (" + *device.appBuild + ")";
  }
  if (device.viaTailscale) summary += std::string(kDot) + "via Tailscale";
  return summary;
}

std::optional<std::string> phoneVersionHint(const PairedDevice& device,
                                            std::string_view downloadHost) {
  if (!device.appVersion || !device.appBuild) return std::nullopt;
  const std::string runs =
      "This iPhone runs Pivra " + *device.appVersion + " (" + *device.appBuild + "), ";
  // Only the build decides; the version is just displayed. With target 46, "45" is lower, "046" is
  // equal and "46a" gives no hint.
  switch (compareBuildNumber(*device.appBuild, kTargetPhoneBuild)) {
    case BuildComparison::lower:
      if (downloadHost.empty()) {
        return runs + "older than the " + madeForText() +
               " this companion is made for. Update Pivra from the App Store.";
      }
      return runs + "older than the " + madeForText() +
             " this companion is made for. Update Pivra from the App Store, or install the "
             "companion made for it from Other versions at " +
             std::string(downloadHost) + ".";
    case BuildComparison::higher:
      if (downloadHost.empty()) {
        return runs + "newer than this companion. Get a newer companion where you got this one.";
      }
      return runs +
             "newer than this companion. Use Check for Updates, or get the matching companion "
             "at " +
             std::string(downloadHost) + ".";
    case BuildComparison::equal:
    case BuildComparison::notANumber:
      break;
  }
  return std::nullopt;
}

std::string displayLabel(const ListedDisplay& display) {
  return display.name + std::string(kDot) + std::to_string(display.width) + " \u00d7 " +
         std::to_string(display.height);
}

std::string addressLabel(const LocalAddress& address) {
  return address.host + std::string(kDot) + address.interface;
}

std::string lastCheckedText(std::chrono::system_clock::time_point date, const std::string& locale) {
  const icu::Locale where =
      locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.c_str());
  std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(
      icu::DateFormat::kMedium, icu::DateFormat::kShort, where));
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
  std::string text;
  if (format) {
    icu::UnicodeString formatted;
    // ICU's UDate is a double counting milliseconds since the Unix epoch, hence the conversion
    // above. If no formatter could be created, the date part stays empty.
    format->format(static_cast<UDate>(millis), formatted);
    formatted.toUTF8String(text);
  }
  return "Last checked " + text;
}

}  // namespace kiv
