// Strict unpadded base64url: any text that decodes is the canonical encoding of its bytes, and
// any bytes encode to a text that decodes back to them.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/KivPairingLink.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = kiv::decodeBase64URL(text)) {
    if (bytes->empty() || kiv::encodeBase64URL(*bytes) != text) {
      std::abort();
    }
  }
  const std::string encoded = kiv::encodeBase64URL(std::span(data, size));
  auto decoded = kiv::decodeBase64URL(encoded);
  if (size == 0) {
    if (decoded) std::abort();
  } else if (!decoded || *decoded != std::vector<std::uint8_t>(data, data + size)) {
    std::abort();
  }
  return 0;
}
