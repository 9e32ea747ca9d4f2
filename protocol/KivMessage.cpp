/*
 * Answers, for each kind of message, what its name is, which side may send it and what the phone
 * must have offered for it. One constant table holds a row per kind, and the lookups by kind read
 * it directly. The overload taking a whole message looks inside input messages and falls back to
 * the table for the rest. offersCapability then tests the capability so found against the phone's
 * hello.
 */
#include "protocol/KivMessage.h"

#include <algorithm>

namespace kiv {
namespace {

struct CaseInfo {
  std::string_view name;
  KivMessageDirection direction;
  KivCapability needs;
};

using D = KivMessageDirection;
using C = KivCapability;

// Indexed by KivMessageKind.
constexpr std::array<CaseInfo, kKivMessageKindCount> kCases{{
    {"hello", D::phoneToMac, C::none},
    {"frame", D::macToPhone, C::none},
    {"cursor", D::macToPhone, C::separateCursor},
    {"input", D::phoneToMac, C::none},
    {"viewport", D::phoneToMac, C::none},
    {"selectDisplay", D::phoneToMac, C::none},
    {"status", D::macToPhone, C::none},
    {"sessionState", D::macToPhone, C::sessionHandoff},
    {"takeOverSession", D::phoneToMac, C::sessionHandoff},
    {"dictationStatus", D::macToPhone, C::none},
    {"textRequest", D::phoneToMac, C::none},
    {"textResult", D::macToPhone, C::none},
    {"keyRequest", D::phoneToMac, C::none},
    {"keyResult", D::macToPhone, C::none},
    {"requestAppCatalog", D::phoneToMac, C::none},
    {"appCatalog", D::macToPhone, C::none},
    {"requestAppIcon", D::phoneToMac, C::none},
    {"appIcon", D::macToPhone, C::none},
    {"ping", D::both, C::none},
    {"pong", D::both, C::none},
    {"videoFrame", D::macToPhone, C::hevc},
    {"frameReceipt", D::phoneToMac, C::videoCodecs},
    {"requestKeyFrame", D::phoneToMac, C::videoCodecs},
    {"cursorShape", D::macToPhone, C::cursorShapes},
    {"setPivraOnly", D::phoneToMac, C::none},
    {"macAction", D::phoneToMac, C::none},
}};

}  // namespace

// The kind indexes the table unchecked, so it must be one of the declared enumerators;
// frameReceipt, for example, is 21 and reads the 22nd row.
std::string_view caseName(KivMessageKind kind) {
  return kCases[static_cast<std::size_t>(kind)].name;
}

KivMessageDirection messageDirection(KivMessageKind kind) {
  return kCases[static_cast<std::size_t>(kind)].direction;
}

KivCapability requiredCapability(KivMessageKind kind) {
  return kCases[static_cast<std::size_t>(kind)].needs;
}

// The table can't answer for input, whose need depends on the value it carries, so that case is
// settled before the lookup by kind.
KivCapability requiredCapability(const KivMessage& message) {
  if (const auto* input = message.get<KivMessage::Input>()) {
    const auto& value = input->input.value;
    if (std::holds_alternative<KivInput::MoveTracked>(value) ||
        std::holds_alternative<KivInput::MoveAbsolute>(value)) {
      return KivCapability::separateCursor;
    }
    return KivCapability::none;
  }
  return requiredCapability(message.kind());
}

bool offersCapability(const KivClientInfo& clientInfo, KivCapability capability) {
  switch (capability) {
    case KivCapability::none:
      return true;
    case KivCapability::separateCursor:
      return clientInfo.separateCursor == true;
    case KivCapability::sessionHandoff:
      return clientInfo.sessionHandoff == true;
    case KivCapability::cursorShapes:
      return clientInfo.cursorShapes == true;
    case KivCapability::videoCodecs:
      return clientInfo.videoCodecs.has_value();
    // The match is exact and case-sensitive. An empty codec list satisfies videoCodecs but not
    // hevc.
    case KivCapability::hevc: {
      if (!clientInfo.videoCodecs) return false;
      const auto& codecs = *clientInfo.videoCodecs;
      return std::find(codecs.begin(), codecs.end(), "hevc") != codecs.end();
    }
  }
  return false;
}

}  // namespace kiv
