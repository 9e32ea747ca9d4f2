#pragma once

// Forward declarations for the JSON coding overloads that each wire header
// declares next to its types:
//
//   void writeJson(json::JsonWriter& writer, const KivFrame& value);
//   void readJson(json::JsonValue json, KivFrame& out);
//
// The definitions (and every caller) include "protocol/KivJsonCoding.h".

namespace kiv::json {
class JsonWriter;
class JsonValue;
}  // namespace kiv::json
