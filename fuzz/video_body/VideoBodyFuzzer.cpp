// Feeds arbitrary bytes to the video-body decoder. A body that decodes and validates must
// survive encoding and decoding as the same frame, its payload byte for byte.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "platform/json/JsonReader.h"
#include "protocol/KivFraming.h"
#include "protocol/KivMessageValidation.h"
#include "protocol/KivProtocolError.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kiv::json::JsonReader reader;
  kiv::KivMessage message;
  try {
    message = kiv::decodeVideoFrameBody(std::span(data, size), reader);
  } catch (const kiv::KivProtocolException&) {
    return 0;
  }
  const auto* video = message.get<kiv::KivMessage::VideoFrame>();
  if (video == nullptr || video->frame.data.size() > size) {
    std::abort();
  }
  try {
    kiv::validate(message);
  } catch (const kiv::KivProtocolException&) {
    return 0;
  }
  auto bodyOf = [](const std::string& frame) {
    return std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size())
        .subspan(kiv::kWireLengthFieldBytes);
  };
  // Field for field the same frame (numbers by value), and an encoding
  // that is stable from the first round on.
  const std::string first = kiv::encodeWireMessage(message);
  const kiv::KivMessage again = kiv::decodeWireBody(bodyOf(first), reader);
  const auto* videoAgain = again.get<kiv::KivMessage::VideoFrame>();
  if (videoAgain == nullptr || !(videoAgain->frame == video->frame)) {
    std::abort();
  }
  const std::string second = kiv::encodeWireMessage(again);
  if (kiv::encodeWireMessage(kiv::decodeWireBody(bodyOf(second), reader)) != second) {
    std::abort();
  }
  return 0;
}
