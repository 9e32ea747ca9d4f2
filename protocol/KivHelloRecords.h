#pragma once

// What the phone says about itself in `hello`, what the listener tells a
// phone about the one session the computer serves, and a channel's own state.
// Plain values: no state, any thread. Limits are checked by message
// validation, not here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/KivJsonFwd.h"
#include "protocol/Uuid.h"

namespace kiv {

// The phone's hello. Every optional capability is absent when the phone does
// not offer it; for the Boolean ones false means the same as absent.
struct KivClientInfo {
  // The phone's display name.
  std::string name;
  // The protocol version the phone speaks; only 1 is accepted.
  std::int64_t version = 0;
  // true: the phone draws the pointer itself from `cursor` messages.
  std::optional<bool> separateCursor;
  // The video codecs the phone decodes; present (even empty) also admits
  // frame receipts and key-frame requests.
  std::optional<std::vector<std::string>> videoCodecs;
  // true: the phone accepts pointer images (`cursorShape`).
  std::optional<bool> cursorShapes;
  // true: the phone understands `sessionState` and may take a session over.
  std::optional<bool> sessionHandoff;
  // true: the phone may be held while the computer sleeps, to wake it.
  std::optional<bool> wakesMac;
  std::optional<std::string> appVersion;
  std::optional<std::string> appBuild;

  // Member by member; texts are equal when canonically equivalent.
  friend bool operator==(const KivClientInfo& a, const KivClientInfo& b);
};

// What the computer's listener tells a phone that offered session handoff.
struct KivSessionState {
  enum class Kind : std::uint8_t { active, busy, moved };

  Kind kind = Kind::active;
  // The computer's name, as the listener was started with.
  std::string hostName;
  // busy: the name of the phone holding the session; moved: the name of the
  // phone that took it over; active: absent.
  std::optional<std::string> deviceName;
  // Present exactly when busy: the session to name when taking it over.
  std::optional<Uuid> sessionID;

  // Member by member; texts are equal when canonically equivalent.
  friend bool operator==(const KivSessionState& a, const KivSessionState& b);
};

std::string_view rawValue(KivSessionState::Kind value);
// The kind whose raw value is exactly `raw` (letter case matters).
std::optional<KivSessionState::Kind> kivSessionStateKindFromRawValue(std::string_view raw);

// A channel's state as it reports it to its owner; never sent. It moves
// only forward: idle, connecting, connected, then disconnected or failed.
struct KivConnectionState {
  enum class Kind : std::uint8_t { idle, connecting, connected, disconnected, failed };

  Kind kind = Kind::idle;
  // The user's sentence for `failed`; empty for the other kinds.
  std::string failureMessage;

  static KivConnectionState idle() { return {Kind::idle, {}}; }
  static KivConnectionState connecting() { return {Kind::connecting, {}}; }
  static KivConnectionState connected() { return {Kind::connected, {}}; }
  static KivConnectionState disconnected() { return {Kind::disconnected, {}}; }
  static KivConnectionState failed(std::string message) {
    return {Kind::failed, std::move(message)};
  }

  // true for disconnected and failed.
  bool isFinal() const { return kind == Kind::disconnected || kind == Kind::failed; }

  // Same kind and, for failed, the same sentence.
  friend bool operator==(const KivConnectionState& a, const KivConnectionState& b) {
    return a.kind == b.kind && (a.kind != Kind::failed || a.failureMessage == b.failureMessage);
  }
};

void writeJson(json::JsonWriter& writer, const KivClientInfo& value);
void readJson(json::JsonValue json, KivClientInfo& out);
void writeJson(json::JsonWriter& writer, KivSessionState::Kind value);
void readJson(json::JsonValue json, KivSessionState::Kind& out);
void writeJson(json::JsonWriter& writer, const KivSessionState& value);
void readJson(json::JsonValue json, KivSessionState& out);

}  // namespace kiv
