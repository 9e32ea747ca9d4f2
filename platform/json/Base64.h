#pragma once

// Standard base64 of RFC 4648 ("+" and "/", "=" padding, no line
// breaks), table-driven and written straight into the caller's memory.
//
// Decoding is strict: the length must be a multiple of four, padding appears
// only at the end (at most two "="), every other character belongs to the
// alphabet, and the unused bits of the last group are zero, so every byte
// string has exactly one accepted text.
//
// Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::json {

// Number of characters the encoding of `byteCount` bytes takes.
constexpr std::size_t base64EncodedLength(std::size_t byteCount) {
  return (byteCount + 2) / 3 * 4;
}

// Writes base64EncodedLength(bytes.size()) characters at `out`.
void base64EncodeTo(std::span<const std::uint8_t> bytes, char* out);

// Appends the encoding of `bytes` to `out`.
void appendBase64(std::string& out, std::span<const std::uint8_t> bytes);

// The bytes of a strict base64 text, or nothing when the text is not one.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace kiv::json
