#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/json/Base64.h"

namespace kiv::json {
namespace {

constexpr Base64Kernel kVectorKernels[] = {Base64Kernel::ssse3, Base64Kernel::avx2};

std::string encodeWith(Base64Kernel kernel, std::span<const std::uint8_t> bytes) {
  // A guard byte past the end catches a kernel that writes one character too many.
  std::string out(base64EncodedLength(bytes.size()) + 1, '#');
  base64EncodeWith(kernel, bytes, out.data());
  EXPECT_EQ(out.back(), '#') << "kernel wrote past the end, " << bytes.size() << " bytes";
  out.pop_back();
  return out;
}

std::string encodeScalar(std::span<const std::uint8_t> bytes) {
  std::string out(base64EncodedLength(bytes.size()), '\0');
  base64EncodeScalarTo(bytes, out.data());
  return out;
}

std::vector<std::uint8_t> randomBytes(std::mt19937& rng, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

// Every vector kernel this CPU runs gives the scalar text at every length around its block
// sizes and tails, reading each byte from a buffer that ends right at the input.
TEST(Base64, VectorKernelsMatchScalarAtEveryLength) {
  std::mt19937 rng(7);
  for (const Base64Kernel kernel : kVectorKernels) {
    if (!base64KernelSupported(kernel)) continue;
    for (std::size_t size = 0; size <= 200; ++size) {
      const std::vector<std::uint8_t> bytes = randomBytes(rng, size);
      const std::string expected = encodeScalar(bytes);
      ASSERT_EQ(encodeWith(kernel, bytes), expected)
          << "kernel " << static_cast<int>(kernel) << ", " << size << " bytes";
      std::string viaDefault(expected.size(), '\0');
      base64EncodeTo(bytes, viaDefault.data());
      ASSERT_EQ(viaDefault, expected) << size << " bytes";
    }
  }
}

// Large random buffers and every 6-bit value in every lane position (a run of all byte
// values and their complements), encoded and decoded back.
TEST(Base64, VectorKernelsMatchScalarOnLargeBuffersAndRoundTrip) {
  std::mt19937 rng(11);
  std::vector<std::vector<std::uint8_t>> inputs;
  for (const std::size_t size : {1000u, 4096u, 6144u, 6145u, 65537u, 300'000u}) {
    inputs.push_back(randomBytes(rng, size));
  }
  std::vector<std::uint8_t> allValues;
  for (int shift = 0; shift < 3; ++shift) {
    for (int i = 0; i < 256 + shift; ++i) allValues.push_back(static_cast<std::uint8_t>(i));
    for (int i = 0; i < 256; ++i) allValues.push_back(static_cast<std::uint8_t>(~i));
  }
  inputs.push_back(allValues);
  for (const auto& bytes : inputs) {
    const std::string expected = encodeScalar(bytes);
    for (const Base64Kernel kernel : kVectorKernels) {
      if (!base64KernelSupported(kernel)) continue;
      ASSERT_EQ(encodeWith(kernel, bytes), expected)
          << "kernel " << static_cast<int>(kernel) << ", " << bytes.size() << " bytes";
    }
    const auto decoded = base64Decode(expected);
    ASSERT_TRUE(decoded.has_value()) << bytes.size() << " bytes";
    EXPECT_EQ(*decoded, bytes);
  }
}

// appendBase64 grows the text slice by slice; the result is the one-shot encoding after
// whatever the string held.
TEST(Base64, AppendKeepsPrefixAndMatchesOneShot) {
  std::mt19937 rng(3);
  for (const std::size_t size : {0u, 2u, 6143u, 6144u, 6145u, 20'000u}) {
    const std::vector<std::uint8_t> bytes = randomBytes(rng, size);
    std::string out = "prefix:";
    appendBase64(out, bytes);
    EXPECT_EQ(out, "prefix:" + encodeScalar(bytes)) << size << " bytes";
  }
}

}  // namespace
}  // namespace kiv::json
