/*
 * Gives the request and answer records their JSON form. Each record has one generic lambda that
 * pairs JSON keys with members; writeJson hands it to writeRecord and readJson hands the same
 * lambda to readRecord. Both directions therefore share one list of keys and can't drift apart.
 */
#include "protocol/KivRequestRecords.h"

#include "protocol/KivJsonCoding.h"

namespace kiv {
namespace {

// The quoted names are the wire keys, so changing one changes the message format, while a member
// can be renamed freely. Both parameters are generic so that one body serves a const record being
// written and a mutable one being read.
constexpr auto kTextRequestFields = [](auto& io, auto& v) {
  io("id", v.id);
  io("text", v.text);
  io("submit", v.submit);
};

constexpr auto kTextResultFields = [](auto& io, auto& v) {
  io("id", v.id);
  io("forwarded", v.forwarded);
  io("message", v.message);
};

constexpr auto kKeyRequestFields = [](auto& io, auto& v) {
  io("id", v.id);
  io("key", v.key);
};

// Unlike a text answer, a key answer carries no message, so a refused key gives no reason.
constexpr auto kKeyResultFields = [](auto& io, auto& v) {
  io("id", v.id);
  io("forwarded", v.forwarded);
};

constexpr auto kInstalledAppFields = [](auto& io, auto& v) {
  io("bundleID", v.bundleID);
  io("name", v.name);
};

// The elements are KivInstalledApp records with their own field list above, so a key changed there
// changes the catalog's JSON too.
constexpr auto kAppCatalogFields = [](auto& io, auto& v) {
  io("requestID", v.requestID);
  io("apps", v.apps);
};

constexpr auto kAppIconFields = [](auto& io, auto& v) {
  io("bundleID", v.bundleID);
  io("png", v.png);
};

}  // namespace

void writeJson(json::JsonWriter& writer, const KivTextRequest& value) {
  writeRecord(writer, value, kTextRequestFields);
}
// Reading applies no length or emptiness rule; validate(const KivTextRequest&) does that and has
// to run on the result.
void readJson(json::JsonValue json, KivTextRequest& out) {
  readRecord(json, out, kTextRequestFields);
}

void writeJson(json::JsonWriter& writer, const KivTextResult& value) {
  writeRecord(writer, value, kTextResultFields);
}
void readJson(json::JsonValue json, KivTextResult& out) {
  readRecord(json, out, kTextResultFields);
}

void writeJson(json::JsonWriter& writer, const KivKeyRequest& value) {
  writeRecord(writer, value, kKeyRequestFields);
}
void readJson(json::JsonValue json, KivKeyRequest& out) {
  readRecord(json, out, kKeyRequestFields);
}

void writeJson(json::JsonWriter& writer, const KivKeyResult& value) {
  writeRecord(writer, value, kKeyResultFields);
}
void readJson(json::JsonValue json, KivKeyResult& out) {
  readRecord(json, out, kKeyResultFields);
}

void writeJson(json::JsonWriter& writer, const KivInstalledApp& value) {
  writeRecord(writer, value, kInstalledAppFields);
}
void readJson(json::JsonValue json, KivInstalledApp& out) {
  readRecord(json, out, kInstalledAppFields);
}

void writeJson(json::JsonWriter& writer, const KivAppCatalog& value) {
  writeRecord(writer, value, kAppCatalogFields);
}
void readJson(json::JsonValue json, KivAppCatalog& out) {
  readRecord(json, out, kAppCatalogFields);
}

void writeJson(json::JsonWriter& writer, const KivAppIcon& value) {
  writeRecord(writer, value, kAppIconFields);
}
void readJson(json::JsonValue json, KivAppIcon& out) {
  readRecord(json, out, kAppIconFields);
}

}  // namespace kiv
