#pragma once

// Standard base64 of RFC 4648 ("+" and "/", "=" padding, no line
// breaks), written straight into the caller's memory.
//
// Encoding runs on AVX2 or SSSE3 when the CPU has them (chosen at each call,
// nothing cached), with a table-driven scalar loop for the last bytes and for
// other CPUs. Every kernel gives the same text.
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

// Writes base64EncodedLength(bytes.size()) characters at `out`, with the fastest kernel this
// CPU runs.
void base64EncodeTo(std::span<const std::uint8_t> bytes, char* out);

// The encoding kernels, named so tests and benchmarks can compare them.
enum class Base64Kernel { scalar, ssse3, avx2 };

// True when this CPU can run `kernel` (scalar always).
bool base64KernelSupported(Base64Kernel kernel);

// base64EncodeTo with a given kernel; one the CPU cannot run (see base64KernelSupported) falls
// back to scalar.
void base64EncodeWith(Base64Kernel kernel, std::span<const std::uint8_t> bytes, char* out);

// base64EncodeTo on the scalar kernel alone.
void base64EncodeScalarTo(std::span<const std::uint8_t> bytes, char* out);

// Appends the encoding of `bytes` to `out`. Reserves the room once, then grows and fills the
// string a slice at a time, so zero-filling new characters touches memory already in cache
// right before the encoder overwrites it instead of costing a second pass over a large text.
void appendBase64(std::string& out, std::span<const std::uint8_t> bytes);

// The bytes of a strict base64 text, or nothing when the text is not one.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace kiv::json
