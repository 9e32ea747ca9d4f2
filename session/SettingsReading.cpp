/*
 * Reads a stored setting as on or off by the type it holds, with text going through a more lenient
 * parser; a missing key is off.
 */
#include "session/SettingsReading.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <string>
#include <variant>

#include "protocol/TextRules.h"

namespace kiv {

namespace {

bool textReading(std::string_view text) {
  const std::string_view trimmedText = trimmedView(text);
  std::string lower(trimmedText);
  // The cast matters because `tolower` is undefined for negative `char` values.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "yes" || lower == "true") return true;
  std::int64_t number = 0;
  const char* begin = lower.data();
  // `from_chars` rejects a leading plus, so the sign is skipped; only zero or non-zero matters.
  // "+2 days" is on, while "0.5" stops at the point, reads 0 and is off.
  if (!lower.empty() && (lower[0] == '+' || lower[0] == '-')) ++begin;
  const auto [end, error] = std::from_chars(begin, lower.data() + lower.size(), number);
  return error == std::errc() && end != begin && number != 0;
}

}  // namespace

bool settingBooleanReading(const SettingsStore& settings, std::string_view key) {
  const auto value = settings.value(key);
  if (!value) return false;
  if (const auto* b = std::get_if<bool>(&*value)) return *b;
  if (const auto* i = std::get_if<std::int64_t>(&*value)) return *i != 0;
  if (const auto* d = std::get_if<double>(&*value)) return *d != 0;
  if (const auto* s = std::get_if<std::string>(&*value)) return textReading(*s);
  return false;
}

}  // namespace kiv
