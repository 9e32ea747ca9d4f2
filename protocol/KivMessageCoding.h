#pragma once

// The JSON text of a KivMessage: a one-key object named after the case,
// holding the case object ("_0" for an unlabelled value; "expectedSessionID",
// "id", "bundleID" and "streamID" for the four labelled ones):
//
//   {"ping":{"_0":42}}
//   {"takeOverSession":{"expectedSessionID":"6F1C...-..."}}
//   {"input":{"_0":{"releaseKeys":{}}}}
//
// Encoding throws json::JsonWriteError only for a double that is not finite.
// Decoding throws KivProtocolException(invalidMessage) for any malformed
// text or value; `detail` says which. The coding checks shape and types only;
// limits are message validation's. Pure functions; any thread (one
// json::JsonReader per thread).

#include <string>
#include <string_view>

#include "platform/json/JsonReader.h"
#include "protocol/KivJsonFwd.h"
#include "protocol/KivMessage.h"
#include "protocol/KivProtocolError.h"

namespace kiv {

void writeJson(json::JsonWriter& writer, const KivMessage& value);
void readJson(json::JsonValue json, KivMessage& out);

// The compact JSON text of the message.
std::string encode(const KivMessage& message);
// Appends the JSON text to `out` (for instance after a reserved length prefix).
void encodeInto(std::string& out, const KivMessage& message);

// Decodes one JSON text with a reader the caller keeps (its buffers are reused).
KivMessage decodeMessage(json::JsonReader& reader, std::string_view text);
// Convenience for one-off calls: makes a reader of its own each time.
KivMessage decodeMessage(std::string_view text);

}  // namespace kiv
