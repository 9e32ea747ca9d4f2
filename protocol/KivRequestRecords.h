#pragma once

// The phone's requests that expect an answer and the computer's answers: text to type, a key to
// press, the catalog of installed applications and one application's icon. Plain values: no state,
// any thread. Lengths, catalog size, name and bundle-identifier rules and the PNG rule are checked
// by message validation, not here.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes/Bytes.h"
#include "protocol/KivInputRecords.h"
#include "protocol/KivJsonFwd.h"
#include "protocol/Uuid.h"

namespace kiv {

// Text to type into the focused element; `id` makes the request carried out at most once.
struct KivTextRequest {
  Uuid id;
  std::string text;
  // true: press Return after the text.
  bool submit = false;

  bool operator==(const KivTextRequest&) const = default;
};

// The answer to one text request, matched by `id`.
struct KivTextResult {
  Uuid id;
  // true when the text was typed.
  bool forwarded = false;
  // "Text forwarded to the X server." when typed, otherwise the reason it was not.
  std::string message;

  bool operator==(const KivTextResult&) const = default;
};

// A named key or shortcut to press; `id` makes the request carried out at most once.
struct KivKeyRequest {
  Uuid id;
  KivKey key = KivKey::enter;

  bool operator==(const KivKeyRequest&) const = default;
};

// The answer to one key request, matched by `id`.
struct KivKeyResult {
  Uuid id;
  bool forwarded = false;

  bool operator==(const KivKeyResult&) const = default;
};

// One application the phone may open; identified by `bundleID`.
struct KivInstalledApp {
  std::string bundleID;
  std::string name;

  bool operator==(const KivInstalledApp&) const = default;
};

// The answer to a catalog request: `requestID` is the request's id; apps in listing order.
struct KivAppCatalog {
  Uuid requestID;
  std::vector<KivInstalledApp> apps;

  bool operator==(const KivAppCatalog&) const = default;
};

// The answer to an icon request: a 64 x 64 PNG, absent when the computer has none or declines.
struct KivAppIcon {
  std::string bundleID;
  std::optional<Bytes> png;

  bool operator==(const KivAppIcon&) const = default;
};

// JSON form: objects of their fields; `png` is left out when absent and is base64 text when
// present. Reading throws KivProtocolException.
void writeJson(json::JsonWriter& writer, const KivTextRequest& value);
void readJson(json::JsonValue json, KivTextRequest& out);
void writeJson(json::JsonWriter& writer, const KivTextResult& value);
void readJson(json::JsonValue json, KivTextResult& out);
void writeJson(json::JsonWriter& writer, const KivKeyRequest& value);
void readJson(json::JsonValue json, KivKeyRequest& out);
void writeJson(json::JsonWriter& writer, const KivKeyResult& value);
void readJson(json::JsonValue json, KivKeyResult& out);
void writeJson(json::JsonWriter& writer, const KivInstalledApp& value);
void readJson(json::JsonValue json, KivInstalledApp& out);
void writeJson(json::JsonWriter& writer, const KivAppCatalog& value);
void readJson(json::JsonValue json, KivAppCatalog& out);
void writeJson(json::JsonWriter& writer, const KivAppIcon& value);
void readJson(json::JsonValue json, KivAppIcon& out);

}  // namespace kiv

template <>
struct std::hash<kiv::KivInstalledApp> {
  std::size_t operator()(const kiv::KivInstalledApp& app) const noexcept {
    std::size_t seed = std::hash<std::string>{}(app.bundleID);
    return seed ^
           (std::hash<std::string>{}(app.name) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  }
};
