#pragma once

// Live dictation on the wire: the phone's commands (begin, a new transcript revision, end) and
// the computer's status of the session. Plain values: no state, any thread. Revision, prefix and
// length rules are checked by message validation after decoding, not here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/KivJsonFwd.h"
#include "protocol/Uuid.h"

namespace kiv {

// How the computer applies the transcript. The computer only sends `liveReplacement`.
enum class KivDictationMode : std::uint8_t { liveReplacement, finalizedOnly };

std::string_view rawValue(KivDictationMode value);
std::optional<KivDictationMode> kivDictationModeFromRawValue(std::string_view raw);

// A new revision of a dictation session's transcript.
struct KivDictationUpdate {
  Uuid sessionID;
  // Grows from update to update within a session.
  std::int64_t revision = 0;
  // The whole transcript so far: the finalized part, then the part recognition may still change.
  std::string text;
  // The leading part of `text` that will not change any more.
  std::string finalizedText;
  // true on the session's last update.
  bool isFinal = false;

  bool operator==(const KivDictationUpdate&) const = default;
};

// The computer's report on one dictation session.
struct KivDictationStatus {
  enum class Phase : std::uint8_t { active, ended, failed };

  Uuid sessionID;
  Phase phase = Phase::active;
  // Absent in answers about a session that never ran on the computer.
  std::optional<KivDictationMode> mode;
  // A sentence for the user about the session.
  std::string message;
  // The highest revision the computer took without error; 0 when there is none.
  std::int64_t revision = 0;

  bool operator==(const KivDictationStatus&) const = default;
};

std::string_view rawValue(KivDictationStatus::Phase value);
std::optional<KivDictationStatus::Phase> kivDictationPhaseFromRawValue(std::string_view raw);

// The phone's dictation command, carried in the `dictation` input.
struct KivDictationCommand {
  // Start a session typing into the field that has the keyboard focus.
  struct Begin {
    Uuid sessionID;
    bool operator==(const Begin&) const = default;
  };
  struct Update {
    KivDictationUpdate update;
    bool operator==(const Update&) const = default;
  };
  struct End {
    Uuid sessionID;
    bool operator==(const End&) const = default;
  };

  using Value = std::variant<Begin, Update, End>;

  Value value;

  // Only for tests and diagnostics; the protocol gives commands no equality of their own.
  bool operator==(const KivDictationCommand&) const = default;
};

// The case's wire name: "begin", "update" or "end".
std::string_view caseName(const KivDictationCommand& command);

// JSON form: the enumerations are their raw value text; the records are objects of their fields
// (`mode` left out when absent); a command is a one-key object named after its case.
// Reading throws KivProtocolException.
void writeJson(json::JsonWriter& writer, KivDictationMode value);
void readJson(json::JsonValue json, KivDictationMode& out);
void writeJson(json::JsonWriter& writer, KivDictationStatus::Phase value);
void readJson(json::JsonValue json, KivDictationStatus::Phase& out);
void writeJson(json::JsonWriter& writer, const KivDictationUpdate& value);
void readJson(json::JsonValue json, KivDictationUpdate& out);
void writeJson(json::JsonWriter& writer, const KivDictationStatus& value);
void readJson(json::JsonValue json, KivDictationStatus& out);
void writeJson(json::JsonWriter& writer, const KivDictationCommand& value);
void readJson(json::JsonValue json, KivDictationCommand& out);

}  // namespace kiv
