#pragma once

// What the computer tells the phone about itself (`KivHostStatus`, always a complete snapshot), the
// routes and displays it embeds, and the window and power actions the phone may ask for.
// Plain values: no state, any thread. List sizes, text lengths, address rules and the
// double-click range are checked by message validation, not here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/KivJsonFwd.h"
#include "protocol/Uuid.h"

namespace kiv {

// One way to reach the computer's listener: a numeric address or the computer's ".local" name, and
// a port.
struct KivConnectionRoute {
  std::string host;
  std::uint16_t port = 0;

  bool operator==(const KivConnectionRoute&) const = default;
};

// One display of the computer the phone may choose; identified by `id`. Sizes are points.
struct KivDisplayInfo {
  std::uint32_t id = 0;
  std::string name;
  std::int64_t width = 0;
  std::int64_t height = 0;

  bool operator==(const KivDisplayInfo&) const = default;
};

// An action the phone can ask of the computer with the `macAction` message.
enum class KivMacAction : std::uint8_t { sleep, windowLeft, windowRight, windowFill, windowCenter };

std::string_view rawValue(KivMacAction value);
std::optional<KivMacAction> kivMacActionFromRawValue(std::string_view raw);

// Every action, in declaration order.
extern const std::array<KivMacAction, 5> kAllKivMacActions;

// A complete snapshot of the computer's state for the phone. The optional fields are left out of
// the JSON when absent; an absent flag is not the same as false. The nine `...Available` fields are
// capability flags: present and true means the computer offers the feature.
struct KivHostStatus {
  std::string hostName;
  bool screenPermission = false;
  bool controlPermission = false;
  bool streaming = false;
  bool controlEnabled = false;
  std::string message;
  std::optional<bool> updatingViewport;
  std::optional<bool> liveDictationAvailable;
  std::optional<bool> pointerHoldAvailable;
  std::optional<bool> systemKeysAvailable;
  std::optional<bool> textAcknowledgmentsAvailable;
  std::optional<std::string> inputError;
  std::optional<bool> appShortcutsAvailable;
  std::optional<Uuid> cursorStreamID;
  std::optional<bool> countedClicksAvailable;
  std::optional<bool> absolutePointerAvailable;
  // Seconds.
  std::optional<double> doubleClickInterval;
  // Raw values of the video codecs the computer can send; empty: JPEG frames only.
  std::optional<std::vector<std::string>> videoCodecs;
  // In the computer's order of preference.
  std::optional<std::vector<KivConnectionRoute>> connectionRoutes;
  std::optional<std::vector<KivDisplayInfo>> displays;
  std::optional<std::uint32_t> selectedDisplayID;
  std::optional<std::string> appVersion;
  std::optional<std::string> appBuild;
  std::optional<bool> keyAcknowledgmentsAvailable;
  std::optional<bool> magnifyAvailable;
  // true: on; false: off and can be switched on; absent: not available.
  std::optional<bool> pivraOnly;
  // true only in the last status sent as the computer goes to sleep.
  std::optional<bool> asleep;
  // Raw values of the `KivMacAction` cases the phone may send, in declaration order.
  std::optional<std::vector<std::string>> macActions;

  bool operator==(const KivHostStatus&) const = default;
};

// JSON form: records are objects of their fields, optional ones left out when absent;
// `KivMacAction` is its raw value text. Reading throws KivProtocolException.
void writeJson(json::JsonWriter& writer, const KivConnectionRoute& value);
void readJson(json::JsonValue json, KivConnectionRoute& out);
void writeJson(json::JsonWriter& writer, const KivDisplayInfo& value);
void readJson(json::JsonValue json, KivDisplayInfo& out);
void writeJson(json::JsonWriter& writer, KivMacAction value);
void readJson(json::JsonValue json, KivMacAction& out);
void writeJson(json::JsonWriter& writer, const KivHostStatus& value);
void readJson(json::JsonValue json, KivHostStatus& out);

}  // namespace kiv

template <>
struct std::hash<kiv::KivConnectionRoute> {
  std::size_t operator()(const kiv::KivConnectionRoute& route) const noexcept {
    std::size_t seed = std::hash<std::string>{}(route.host);
    return seed ^ (std::hash<std::uint16_t>{}(route.port) + 0x9e3779b97f4a7c15ULL + (seed << 6) +
                   (seed >> 2));
  }
};
