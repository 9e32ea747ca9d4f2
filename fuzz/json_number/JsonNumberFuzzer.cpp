// Feeds arbitrary text to the JSON reader. Any number it reads must be written by the writer
// in a form the reader takes back as the very same value, to the bit (the sign of zero too),
// and any integer it reads must come back as the same integer.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/json/JsonReader.h"
#include "platform/json/JsonWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kiv::json::JsonReader reader;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kiv::json::JsonValue value;
  try {
    value = reader.parse(text);
  } catch (const kiv::json::JsonParseError&) {
    return 0;
  }
  const auto number = value.number();
  const auto whole = value.int64();
  if (!number) return 0;
  std::string out;
  kiv::json::JsonWriter(out).number(*number);
  const auto back = reader.parse(out).number();  // throws (and fails) when refused
  if (!back || std::memcmp(&*back, &*number, sizeof *number) != 0) std::abort();
  if (whole) {
    out.clear();
    kiv::json::JsonWriter(out).int64(*whole);
    if (reader.parse(out).int64() != whole) std::abort();
  }
  return 0;
}
