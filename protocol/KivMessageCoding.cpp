/*
 * Turns messages into JSON text and back. One table pairs each case with its wire name and its
 * field list, and both directions run through it, so a field added there is written and read
 * alike. Encoding goes through writeJson into a string; decoding parses the text first, then lets
 * readJson pick the case by its name.
 */
#include "protocol/KivMessageCoding.h"

#include "protocol/KivJsonCoding.h"

namespace kiv {
namespace {

using M = KivMessage;

// The order must follow KivMessage::Value, which a static_assert checks when writeCases is
// instantiated. The names are not compared with those caseName returns, so a renamed case must
// change in both tables. Ping with value 7 becomes {"ping":{"_0":7}}.
const auto kMessageCases = kivCases(
    kivCase<M::Hello>("hello", [](auto& io, auto& c) { io("_0", c.clientInfo); }),
    kivCase<M::Frame>("frame", [](auto& io, auto& c) { io("_0", c.frame); }),
    kivCase<M::Cursor>("cursor", [](auto& io, auto& c) { io("_0", c.state); }),
    kivCase<M::Input>("input", [](auto& io, auto& c) { io("_0", c.input); }),
    kivCase<M::Viewport>("viewport", [](auto& io, auto& c) { io("_0", c.request); }),
    kivCase<M::SelectDisplay>("selectDisplay", [](auto& io, auto& c) { io("_0", c.displayID); }),
    kivCase<M::Status>("status", [](auto& io, auto& c) { io("_0", c.status); }),
    kivCase<M::SessionState>("sessionState", [](auto& io, auto& c) { io("_0", c.state); }),
    kivCase<M::TakeOverSession>(
        "takeOverSession", [](auto& io, auto& c) { io("expectedSessionID", c.expectedSessionID); }),
    kivCase<M::DictationStatus>("dictationStatus", [](auto& io, auto& c) { io("_0", c.status); }),
    kivCase<M::TextRequest>("textRequest", [](auto& io, auto& c) { io("_0", c.request); }),
    kivCase<M::TextResult>("textResult", [](auto& io, auto& c) { io("_0", c.result); }),
    kivCase<M::KeyRequest>("keyRequest", [](auto& io, auto& c) { io("_0", c.request); }),
    kivCase<M::KeyResult>("keyResult", [](auto& io, auto& c) { io("_0", c.result); }),
    kivCase<M::RequestAppCatalog>("requestAppCatalog", [](auto& io, auto& c) { io("id", c.id); }),
    kivCase<M::AppCatalog>("appCatalog", [](auto& io, auto& c) { io("_0", c.catalog); }),
    kivCase<M::RequestAppIcon>("requestAppIcon",
                               [](auto& io, auto& c) { io("bundleID", c.bundleID); }),
    kivCase<M::AppIcon>("appIcon", [](auto& io, auto& c) { io("_0", c.icon); }),
    kivCase<M::Ping>("ping", [](auto& io, auto& c) { io("_0", c.value); }),
    kivCase<M::Pong>("pong", [](auto& io, auto& c) { io("_0", c.value); }),
    kivCase<M::VideoFrame>("videoFrame", [](auto& io, auto& c) { io("_0", c.frame); }),
    kivCase<M::FrameReceipt>("frameReceipt", [](auto& io, auto& c) { io("_0", c.receipt); }),
    kivCase<M::RequestKeyFrame>("requestKeyFrame",
                                [](auto& io, auto& c) { io("streamID", c.streamID); }),
    kivCase<M::CursorShape>("cursorShape", [](auto& io, auto& c) { io("_0", c.shape); }),
    kivCase<M::SetPivraOnly>("setPivraOnly", [](auto& io, auto& c) { io("_0", c.enabled); }),
    kivCase<M::MacAction>("macAction", [](auto& io, auto& c) { io("_0", c.action); }));

}  // namespace

void writeJson(json::JsonWriter& writer, const KivMessage& value) {
  writeCases(writer, value.value, kMessageCases);
}

// The new case is put into `out` before its fields are read, so after an exception `out` may hold
// a partly filled case and its former value is lost.
void readJson(json::JsonValue json, KivMessage& out) {
  readCases(json, out.value, kMessageCases);
}

std::string encode(const KivMessage& message) {
  std::string out;
  encodeInto(out, message);
  return out;
}

// Text already in `out` stays in front of the message, so clear a reused buffer first if it should
// hold this message alone.
void encodeInto(std::string& out, const KivMessage& message) {
  json::JsonWriter writer(out);
  writeJson(writer, message);
}

KivMessage decodeMessage(json::JsonReader& reader, std::string_view text) {
  // Reading replaces the case whole, so the message starts as a small case
  // holding any value. (Not a constant one: the compiler then zero-fills the
  // whole message, which costs as much as reading a small one.)
  KivMessage message{KivMessage::Ping{text.size()}};
  // The starting Ping never reaches the caller: a known case replaces it, and any failure throws
  // before the return.
  readJson(parseJsonText(reader, text), message);
  return message;
}

// Makes a new reader for each call; a caller decoding many messages can pass its own to the other
// overload.
KivMessage decodeMessage(std::string_view text) {
  json::JsonReader reader;
  return decodeMessage(reader, text);
}

}  // namespace kiv
