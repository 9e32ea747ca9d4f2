#pragma once

// A 128-bit universally unique identifier, as used for streams, channels,
// sessions and requests. Its text is the 36-character 8-4-4-4-12 form,
// written in upper case and read in either case.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

class Uuid {
 public:
  // The nil identifier (all zero bits).
  constexpr Uuid() = default;
  constexpr explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A random (version 4) identifier from the kernel's random source.
  static Uuid random();
  // Strict 8-4-4-4-12 hexadecimal text, either case; nothing otherwise.
  static std::optional<Uuid> parse(std::string_view text);

  // Upper-case 8-4-4-4-12 text.
  std::string toString() const;
  // Writes the 36 characters of toString() at `out`.
  void writeTo(char* out) const;

  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  bool isNil() const { return *this == Uuid(); }

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace kiv

template <>
struct std::hash<kiv::Uuid> {
  std::size_t operator()(const kiv::Uuid& uuid) const noexcept {
    std::uint64_t a = 0, b = 0;
    for (int i = 0; i < 8; ++i) a = (a << 8) | uuid.bytes()[i];
    for (int i = 8; i < 16; ++i) b = (b << 8) | uuid.bytes()[i];
    return std::hash<std::uint64_t>()(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
};
