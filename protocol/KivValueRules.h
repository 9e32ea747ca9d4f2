#pragma once

// Rules on single wire records and values: the checks that message validation applies to the
// payloads it holds, and that producers run on what they build before handing it on (the
// capture output on every HEVC frame, the cursor stream on every cursor shape, the app
// catalog on every application and icon, the text ledger on every text request).
//
// Every validator either returns or throws KivProtocolException carrying the first failed
// rule's error (invalidMessage unless stated); nothing is clamped or repaired. Predicates
// never throw. Byte payloads are read only as far as a rule needs (a PNG's first 33 bytes,
// the 4-byte prefixes of an HEVC payload). Pure functions, any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/KivDictationRecords.h"
#include "protocol/KivHostStatusRecords.h"
#include "protocol/KivProtocolError.h"
#include "protocol/KivRequestRecords.h"
#include "protocol/KivStreamRecords.h"

namespace kiv {

// --- Limits shared with producers ---
inline constexpr std::size_t kMaxVideoFrameDataBytes = 3 * 1024 * 1024;
inline constexpr std::size_t kMaxLengthPrefixedUnits = 256;
inline constexpr std::size_t kMaxCursorShapePngBytes = 131'072;
inline constexpr std::uint32_t kMaxCursorShapePixels = 256;
inline constexpr std::size_t kMaxAppIconPngBytes = 65'536;
inline constexpr std::uint32_t kAppIconPixels = 64;
inline constexpr std::size_t kMaxTextRequestUtf16 = 16'384;
inline constexpr std::size_t kMaxDictationTextUtf16 = 16'384;
inline constexpr std::size_t kMaxCatalogApps = 512;
inline constexpr std::size_t kMaxAppNameUtf16 = 160;
inline constexpr std::size_t kMaxNameBytes = 255;
inline constexpr std::size_t kMaxHostBytes = 255;
inline constexpr std::int64_t kMaxDisplayDimension = 32'768;

// --- Record validators ---

// sequence not 0; width and height 2...4096; canvas 1...32768; data at most 3 MiB of 1 to 256
// length-prefixed units; region normalised; key frame: 3...8 parameter sets of 2...1024 bytes,
// otherwise none.
void validate(const KivVideoFrame& frame);

// id at least 0; hot spot finite within 0...1; PNG of at most 131,072 bytes and 256 x 256.
void validate(const KivCursorShape& shape);

// revision 1...2^31-1; text and finalizedText at most 16,384 UTF-16 units; text begins with
// finalizedText; a final update's text equals its finalizedText.
void validate(const KivDictationUpdate& update);

// Non-empty text (invalidMessage) of at most 16,384 UTF-16 units (oversizedMessage).
void validate(const KivTextRequest& request);

// At most 512 apps, bundle identifiers distinct, each app passing validateInstalledApp.
void validate(const KivAppCatalog& catalog);

// Finite, x, y >= 0, width, height >= 0.01, right and bottom edges at most 1.000001.
void validateNormalizedRect(double x, double y, double width, double height);
void validateNormalizedRect(const KivRect& rect);

// Bundle identifier valid; name 1...160 UTF-16 units, trimmed, without control characters.
void validateInstalledApp(std::string_view bundleID, std::string_view name);

// Each route: port not 0, host at most 255 bytes and an allowed peer host.
void validateConnectionRoutes(std::span<const KivConnectionRoute> routes);

// Each display: id not 0, a valid name, width and height 1...32768.
void validateDisplays(std::span<const KivDisplayInfo> displays);

struct KivPngSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const KivPngSize&) const = default;
};

// Reads the PNG signature and IHDR chunk only: 33 bytes up to `limit`, 1...32768 pixels each
// way, 8-bit, colour type 0/2/3/4/6, compression and filter 0, interlace 0 or 1.
KivPngSize pngDimensions(std::span<const std::uint8_t> data, std::size_t limit);

// --- Predicates ---

// Trimmed text not empty, at most 255 bytes, no control characters.
bool isValidName(std::string_view text);

// 1...255 bytes of [A-Za-z0-9.-] with no empty part between dots.
bool isValidBundleID(std::string_view text);

// Absent, or at most 8 distinct entries of 1...32 characters [a-z0-9].
bool isValidCodecList(const std::optional<std::vector<std::string>>& list);

// Every present entry 1...32 characters of digits and '.'.
bool isValidVersionStrings(std::span<const std::optional<std::string>> list);

// Every entry 1...32 ASCII letters.
bool isValidMacActionList(std::span<const std::string> list);

// 1 to 256 units, each a 4-byte big-endian length L >= 2 followed by L bytes, nothing after.
bool isValidLengthPrefixedUnits(std::span<const std::uint8_t> data);

// Throws KivProtocolException(error) when `condition` is false.
void requireRule(bool condition, KivProtocolError error = KivProtocolError::invalidMessage);

}  // namespace kiv
