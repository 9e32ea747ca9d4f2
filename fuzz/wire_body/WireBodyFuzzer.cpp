// Feeds arbitrary bytes to the frame-body decoder. Any body that decodes must encode, and the
// encoding must be stable: decoding it and encoding again gives the very same frame. (The first
// encoding may differ from the input text, which may spell a number otherwise, as "1e2" or "-0";
// numerically the values are equal.)

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "platform/json/JsonReader.h"
#include "protocol/KivFraming.h"
#include "protocol/KivProtocolError.h"

namespace {

std::span<const std::uint8_t> bodyOf(const std::string& frame) {
  return {reinterpret_cast<const std::uint8_t*>(frame.data()) + kiv::kWireLengthFieldBytes,
          frame.size() - kiv::kWireLengthFieldBytes};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kiv::json::JsonReader reader;  // reused like the channel's, across inputs
  kiv::KivMessage message;
  try {
    message = kiv::decodeWireBody(std::span(data, size), reader);
  } catch (const kiv::KivProtocolException&) {
    return 0;
  }
  const std::string first = kiv::encodeWireMessage(message);
  const kiv::KivMessage again = kiv::decodeWireBody(bodyOf(first), reader);
  const std::string second = kiv::encodeWireMessage(again);
  const kiv::KivMessage third = kiv::decodeWireBody(bodyOf(second), reader);
  if (again.kind() != message.kind() || third.kind() != message.kind() ||
      kiv::encodeWireMessage(third) != second) {
    std::abort();
  }
  return 0;
}
