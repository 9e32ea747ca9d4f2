#pragma once

// The protocol's limits on whole messages. The framing runs `validate(KivMessage)` on every
// message before encoding it and right after decoding it; a message that breaks any rule is
// refused whole with the first failing rule's error (invalidMessage unless stated) and is
// never clamped or repaired.
//
// Only three rules raise something else: a hello version other than 1 (unsupportedVersion,
// judged before every other field), an input text over 65,536 bytes and a text request over
// 16,384 UTF-16 units (oversizedMessage).
//
// The per-payload validators are public too, so a producer can check what it builds (the
// companion session its host status, the listener its session states) before sending.
// Pure functions, any thread; byte payloads are read only as far as a rule needs.

#include "protocol/KivMessage.h"
#include "protocol/KivValueRules.h"

namespace kiv {

inline constexpr std::size_t kMaxInputTextBytes = 65'536;
inline constexpr std::size_t kMaxMessageTextBytes = 4'096;
inline constexpr std::size_t kMaxJpegBytes = 3'144'704;
inline constexpr std::size_t kMinJpegBytes = 4;
inline constexpr std::int64_t kMaxJpegDimension = 8'192;
inline constexpr std::int64_t kMaxViewportPixels = 4'096;
inline constexpr std::size_t kMaxHeldKeys = 128;
inline constexpr std::size_t kMaxRoutes = 8;
inline constexpr std::size_t kMaxDisplays = 16;
inline constexpr std::size_t kMaxMacActions = 8;
inline constexpr double kMinDoubleClickInterval = 0.05;
inline constexpr double kMaxDoubleClickInterval = 2.0;
inline constexpr double kMaxScrollPixels = 10'000;

void validate(const KivMessage& message);

void validate(const KivClientInfo& hello);
void validate(const KivFrame& frame);
void validate(const KivCursorState& state);
void validate(const KivInput& input);
void validate(const KivViewportRequest& request);
void validate(const KivHostStatus& status);
void validate(const KivSessionState& state);
void validate(const KivDictationStatus& status);
void validate(const KivAppIcon& icon);

}  // namespace kiv
