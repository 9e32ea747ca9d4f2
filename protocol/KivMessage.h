#pragma once

// The one message type the phone and the computer exchange, in both directions.
// Each of the 26 cases carries exactly one value. On the wire a message is a
// one-key JSON object named after the case, whose case object holds the value
// under "_0" or under its label (see KivMessageCoding.h).
//
// Which side sends a case, and which capability of the phone's hello it
// needs, are data here (messageDirection, requiredCapability) so the channel
// can enforce them without a second table.
//
// Plain values; messages have no equality of their own. Any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/KivDictationRecords.h"
#include "protocol/KivHelloRecords.h"
#include "protocol/KivHostStatusRecords.h"
#include "protocol/KivInputRecords.h"
#include "protocol/KivRequestRecords.h"
#include "protocol/KivStreamRecords.h"
#include "protocol/Uuid.h"

namespace kiv {

// The cases in declaration order; the value is the case's index in
// KivMessage::Value. Never written on the wire (the wire names the case).
enum class KivMessageKind : std::uint8_t {
  hello,
  frame,
  cursor,
  input,
  viewport,
  selectDisplay,
  status,
  sessionState,
  takeOverSession,
  dictationStatus,
  textRequest,
  textResult,
  keyRequest,
  keyResult,
  requestAppCatalog,
  appCatalog,
  requestAppIcon,
  appIcon,
  ping,
  pong,
  videoFrame,
  frameReceipt,
  requestKeyFrame,
  cursorShape,
  setPivraOnly,
  macAction,
};

inline constexpr std::size_t kKivMessageKindCount = 26;

struct KivMessage {
  // Phone to computer, the first message and only then.
  struct Hello {
    KivClientInfo clientInfo;
  };
  // Computer to phone: a JPEG frame.
  struct Frame {
    KivFrame frame;
  };
  // Computer to phone: the pointer's state.
  struct Cursor {
    KivCursorState state;
  };
  // Phone to computer: one act of remote control.
  struct Input {
    KivInput input;
  };
  // Phone to computer: the region to capture and its size.
  struct Viewport {
    KivViewportRequest request;
  };
  // Phone to computer: the display to stream.
  struct SelectDisplay {
    std::uint32_t displayID = 0;
  };
  // Computer to phone.
  struct Status {
    KivHostStatus status;
  };
  // Computer to phone: active, busy or moved.
  struct SessionState {
    KivSessionState state;
  };
  // Phone to computer: take over the session another phone holds ("expectedSessionID").
  struct TakeOverSession {
    Uuid expectedSessionID;
  };
  // Computer to phone.
  struct DictationStatus {
    KivDictationStatus status;
  };
  // Phone to computer, answered with textResult.
  struct TextRequest {
    KivTextRequest request;
  };
  struct TextResult {
    KivTextResult result;
  };
  // Phone to computer, answered with keyResult.
  struct KeyRequest {
    KivKeyRequest request;
  };
  struct KeyResult {
    KivKeyResult result;
  };
  // Phone to computer, answered with appCatalog ("id").
  struct RequestAppCatalog {
    Uuid id;
  };
  struct AppCatalog {
    KivAppCatalog catalog;
  };
  // Phone to computer, answered with appIcon ("bundleID").
  struct RequestAppIcon {
    std::string bundleID;
  };
  struct AppIcon {
    KivAppIcon icon;
  };
  // Both directions: a liveness probe and its answer, with the same number.
  struct Ping {
    std::uint64_t value = 0;
  };
  struct Pong {
    std::uint64_t value = 0;
  };
  // Computer to phone, only in the binary video body: an HEVC frame.
  struct VideoFrame {
    KivVideoFrame frame;
  };
  // Phone to computer.
  struct FrameReceipt {
    KivFrameReceipt receipt;
  };
  // Phone to computer: a key frame on that stream, please ("streamID").
  struct RequestKeyFrame {
    Uuid streamID;
  };
  // Computer to phone: one pointer image.
  struct CursorShape {
    KivCursorShape shape;
  };
  // Phone to computer: switch the Pivra-only mode.
  struct SetPivraOnly {
    bool enabled = false;
  };
  // Phone to computer: sleep or a window arrangement.
  struct MacAction {
    KivMacAction action = KivMacAction::sleep;
  };

  using Value =
      std::variant<Hello, Frame, Cursor, Input, Viewport, SelectDisplay, Status, SessionState,
                   TakeOverSession, DictationStatus, TextRequest, TextResult, KeyRequest, KeyResult,
                   RequestAppCatalog, AppCatalog, RequestAppIcon, AppIcon, Ping, Pong, VideoFrame,
                   FrameReceipt, RequestKeyFrame, CursorShape, SetPivraOnly, MacAction>;

  Value value;

  KivMessageKind kind() const { return static_cast<KivMessageKind>(value.index()); }
  template <class Case>
  bool is() const {
    return std::holds_alternative<Case>(value);
  }
  template <class Case>
  const Case* get() const {
    return std::get_if<Case>(&value);
  }
};

static_assert(std::variant_size_v<KivMessage::Value> == kKivMessageKindCount);

enum class KivMessageDirection : std::uint8_t { phoneToMac, macToPhone, both };

// What the phone's hello must offer for a message to travel.
enum class KivCapability : std::uint8_t {
  none,
  separateCursor,  // `separateCursor` is true
  sessionHandoff,  // `sessionHandoff` is true
  cursorShapes,    // `cursorShapes` is true
  videoCodecs,     // `videoCodecs` is present, even empty
  hevc,            // `videoCodecs` contains "hevc"
};

// The case's wire name, e.g. "takeOverSession".
std::string_view caseName(KivMessageKind kind);
inline std::string_view caseName(const KivMessage& message) {
  return caseName(message.kind());
}

KivMessageDirection messageDirection(KivMessageKind kind);
inline KivMessageDirection messageDirection(const KivMessage& message) {
  return messageDirection(message.kind());
}

// The capability a case needs whatever its value; for `input` that is none,
// since only some inputs need one (see the message overload).
KivCapability requiredCapability(KivMessageKind kind);
// The capability this message needs: for `input`, `separateCursor` for the
// tracked and absolute pointer moves and none for the other inputs.
KivCapability requiredCapability(const KivMessage& message);

// Whether the hello offers the capability (true only for true, never for
// false or absent).
bool offersCapability(const KivClientInfo& clientInfo, KivCapability capability);

// Whether the computer may send the case (macToPhone or both).
inline bool isSentByMac(KivMessageKind kind) {
  return messageDirection(kind) != KivMessageDirection::phoneToMac;
}
// Whether the phone may send the case (phoneToMac or both).
inline bool isSentByPhone(KivMessageKind kind) {
  return messageDirection(kind) != KivMessageDirection::macToPhone;
}

}  // namespace kiv
