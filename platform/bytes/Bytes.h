#pragma once

// An immutable byte string shared between its copies: copying a Bytes copies
// a pointer, never the payload, so a JPEG or HEVC frame travels from the
// encoder to the wire without being duplicated. Equality compares contents.
// Copies may be read from any thread.
//
// ByteBuffer, below, is the other kind: one owner's buffer that received
// bytes are written into.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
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

// A growable buffer that a reader writes into in place (a socket read, a
// decryption). Unlike std::vector it never zero-fills: bytes added by
// `resize` or `reserve` hold whatever the memory held until the reader writes
// them, and pages are first touched by the reader itself. kPadding readable
// bytes always follow the capacity, so a parser that reads in wide blocks past
// the end of its input (simdjson) reads the contents where they are instead of
// copying them into a padded buffer of its own. One owner, one thread; moving
// hands the memory over, copying copies the contents.
class ByteBuffer {
 public:
  static constexpr std::size_t kPadding = 64;

  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept
      : storage_(std::move(other.storage_)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    storage_ = std::move(other.storage_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }
  ByteBuffer(const ByteBuffer& other) { assign(other.begin(), other.end()); }
  ByteBuffer& operator=(const ByteBuffer& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }

  // Room for exactly `capacity` bytes (never less than the size); the
  // contents are kept. Taking less room releases the old memory.
  void reserve(std::size_t capacity) {
    if (capacity < size_) capacity = size_;
    if (capacity == capacity_) return;
    // Default-initialised: no byte is written here but the padding.
    std::unique_ptr<std::uint8_t[]> storage(new std::uint8_t[capacity + kPadding]);
    if (size_ != 0) std::memcpy(storage.get(), storage_.get(), size_);
    std::memset(storage.get() + capacity, 0, kPadding);
    storage_ = std::move(storage);
    capacity_ = capacity;
  }
  // Sets the size; bytes beyond the old size are not written. Grows the room
  // to exactly `size` when it is short (reserve first to grow once).
  void resize(std::size_t size) {
    if (size > capacity_) reserve(size);
    size_ = size;
  }
  template <class Iterator>
  void assign(Iterator first, Iterator last) {
    const auto count = static_cast<std::size_t>(std::distance(first, last));
    size_ = 0;
    if (count > capacity_) reserve(count);
    std::copy(first, last, storage_.get());
    size_ = count;
  }
  // Gives the memory back: size and capacity 0.
  void release() {
    storage_.reset();
    size_ = 0;
    capacity_ = 0;
  }

  std::uint8_t* data() { return storage_.get(); }
  const std::uint8_t* data() const { return storage_.get(); }
  std::size_t size() const { return size_; }
  // Bytes that fit without growing, the padding not counted.
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t front() const { return storage_[0]; }
  std::uint8_t* begin() { return data(); }
  std::uint8_t* end() { return data() + size_; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }
  std::span<const std::uint8_t> span() const { return {data(), size_}; }
  // At least kPadding readable bytes follow the contents whenever the
  // buffer has storage.
  std::size_t readableAfter() const { return storage_ ? capacity_ - size_ + kPadding : 0; }

 private:
  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace kiv
