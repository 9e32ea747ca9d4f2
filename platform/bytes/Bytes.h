#pragma once

// An immutable byte string shared between its copies: copying a Bytes copies
// a pointer, never the payload, so a JPEG or HEVC frame travels from the
// encoder to the wire without being duplicated. Equality compares contents.
// Copies may be read from any thread.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace kiv {

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::vector<std::uint8_t>&& bytes)
      : storage_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}
  // Copies the given bytes once.
  static Bytes copyOf(std::span<const std::uint8_t> bytes) {
    return Bytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  Bytes(std::initializer_list<std::uint8_t> bytes) : Bytes(std::vector<std::uint8_t>(bytes)) {}

  const std::uint8_t* data() const { return storage_ ? storage_->data() : nullptr; }
  std::size_t size() const { return storage_ ? storage_->size() : 0; }
  bool empty() const { return size() == 0; }
  std::span<const std::uint8_t> span() const { return {data(), size()}; }
  std::uint8_t operator[](std::size_t index) const { return (*storage_)[index]; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size(); }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size()) return false;
    if (a.data() == b.data() || a.size() == 0) return true;
    return std::memcmp(a.data(), b.data(), a.size()) == 0;
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> storage_;
};

}  // namespace kiv
