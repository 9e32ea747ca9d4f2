/*
 * Checks decoded or freshly built records against the limits of the protocol. The record
 * validators run their rules in order through requireRule, which throws at the first one that
 * fails, so later rules can rely on earlier ones. Shared shapes such as rectangles, PNG headers
 * and length-prefixed data have their own functions, which the record validators call. The
 * predicates return false instead of throwing, which leaves the choice of error to the caller.
 */
#include "protocol/KivValueRules.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <set>
#include <unordered_set>

#include "protocol/KivPeerAddress.h"
#include "protocol/TextRules.h"

namespace kiv {
namespace {

// Leaves room for rounding when an edge is computed as origin plus size: 0.5 + 0.5000005 passes,
// 0.5 + 0.500002 doesn't.
constexpr double kEdgeTolerance = 1.000001;
constexpr double kMinRectSide = 0.01;
constexpr std::int64_t kMaxVideoDimension = 4096;
constexpr std::size_t kMinParameterSets = 3;
constexpr std::size_t kMaxParameterSets = 8;
constexpr std::size_t kMinParameterSetBytes = 2;
constexpr std::size_t kMaxParameterSetBytes = 1024;
// The 8-byte signature plus the whole IHDR chunk: 4 bytes of length, 4 of type, 13 of data and 4
// of CRC.
constexpr std::size_t kPngHeaderBytes = 33;
constexpr std::uint32_t kMaxPngDimension = 32'768;
constexpr std::size_t kMaxShortTokenBytes = 32;
constexpr std::size_t kMaxCodecs = 8;

bool inRange(std::int64_t value, std::int64_t low, std::int64_t high) {
  return value >= low && value <= high;
}

// Fails for NaN and infinities as well as for values outside the range.
bool finiteIn(double value, double low, double high) {
  return std::isfinite(value) && value >= low && value <= high;
}

// The caller must guarantee four readable bytes. Each byte is widened to 32 bits unsigned before
// the shift, since a promoted signed int could overflow at << 24. Bytes 00 00 01 00 give 256.
std::uint32_t readBigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

template <typename Pred>
bool shortToken(std::string_view text, Pred allowed) {
  // The emptiness test is needed because all_of is true for an empty range.
  return !text.empty() && text.size() <= kMaxShortTokenBytes &&
         std::all_of(text.begin(), text.end(), allowed);
}

// Explicit ranges keep the result independent of the locale and reject bytes outside ASCII,
// whether char is signed or not.
bool isAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

// The condition is evaluated before the call, so a check that guards a later read must be an
// earlier statement of its own, as the size check in pngDimensions is.
void requireRule(bool condition, KivProtocolError error) {
  if (!condition) {
    throw KivProtocolException(error);
  }
}

void validate(const KivVideoFrame& frame) {
  requireRule(frame.sequence != 0);
  requireRule(inRange(frame.width, 2, kMaxVideoDimension));
  requireRule(inRange(frame.height, 2, kMaxVideoDimension));
  requireRule(inRange(frame.canvasWidth, 1, kMaxDisplayDimension));
  requireRule(inRange(frame.canvasHeight, 1, kMaxDisplayDimension));
  // The size limit comes before the walk over the units. Empty data passes this line but fails the
  // next, which needs at least one unit.
  requireRule(frame.data.size() <= kMaxVideoFrameDataBytes);
  requireRule(isValidLengthPrefixedUnits(frame.data.span()));
  validateNormalizedRect(frame.region);
  if (frame.isKeyFrame) {
    requireRule(frame.parameterSets.size() >= kMinParameterSets &&
                frame.parameterSets.size() <= kMaxParameterSets);
    for (const auto& set : frame.parameterSets) {
      requireRule(set.size() >= kMinParameterSetBytes && set.size() <= kMaxParameterSetBytes);
    }
  } else {
    // Parameter sets on any other frame are an error, not ignored.
    requireRule(frame.parameterSets.empty());
  }
}

void validate(const KivCursorShape& shape) {
  requireRule(shape.id >= 0);
  requireRule(finiteIn(shape.hotspotX, 0, 1) && finiteIn(shape.hotspotY, 0, 1));
  // pngDimensions throws by itself on a bad header, but it allows up to 32,768 pixels a side, so
  // the tighter cursor limit follows: 300 x 20 gets through the first and fails the second.
  const KivPngSize size = pngDimensions(shape.png.span(), kMaxCursorShapePngBytes);
  requireRule(size.width <= kMaxCursorShapePixels && size.height <= kMaxCursorShapePixels);
}

void validate(const KivDictationUpdate& update) {
  requireRule(inRange(update.revision, 1, INT32_MAX));
  requireRule(utf16Length(update.text) <= kMaxDictationTextUtf16);
  requireRule(utf16Length(update.finalizedText) <= kMaxDictationTextUtf16);
  // With text "hello world" and finalizedText "hello", an update passes while isFinal is false;
  // once it is true the two must match in full.
  requireRule(canonicallyStartsWith(update.text, update.finalizedText));
  if (update.isFinal) {
    requireRule(canonicallyEqual(update.text, update.finalizedText));
  }
}

void validate(const KivTextRequest& request) {
  requireRule(!request.text.empty());
  // Counts UTF-16 units, not bytes or characters, so an emoji outside the basic plane counts as
  // two.
  requireRule(utf16Length(request.text) <= kMaxTextRequestUtf16,
              KivProtocolError::oversizedMessage);
}

void validate(const KivAppCatalog& catalog) {
  // Checked first so that the reservation and both loops below are bounded by the limit.
  requireRule(catalog.apps.size() <= kMaxCatalogApps);
  std::unordered_set<std::string> seen;
  seen.reserve(catalog.apps.size());
  for (const auto& app : catalog.apps) {
    // insert reports false in second when the key is already present, so a repeated identifier
    // fails the whole catalog.
    requireRule(seen.insert(canonicalKey(app.bundleID)).second);
  }
  for (const auto& app : catalog.apps) {
    validateInstalledApp(app.bundleID, app.name);
  }
}

void validateNormalizedRect(double x, double y, double width, double height) {
  requireRule(std::isfinite(x) && std::isfinite(y) && std::isfinite(width));
  requireRule(y + height <= kEdgeTolerance && std::isfinite(height));
  // The minimum side also bounds the origin: x 0.995 can't pass, because even a width of 0.01
  // would end at 1.005.
  requireRule(x >= 0 && y >= 0 && width >= kMinRectSide && height >= kMinRectSide);
  requireRule(x + width <= kEdgeTolerance);
}

void validateNormalizedRect(const KivRect& rect) {
  validateNormalizedRect(rect.x, rect.y, rect.width, rect.height);
}

void validateInstalledApp(std::string_view bundleID, std::string_view name) {
  requireRule(isValidBundleID(bundleID));
  requireRule(!name.empty());
  requireRule(utf16Length(name) <= kMaxAppNameUtf16);
  // Equal sizes mean that trimming removed nothing; a name with a leading or trailing space is
  // refused, not shortened.
  requireRule(trimmedView(name).size() == name.size());
  requireRule(!hasControlCharacters(name));
}

void validateConnectionRoutes(std::span<const KivConnectionRoute> routes) {
  for (const auto& route : routes) {
    requireRule(route.port != 0);
    requireRule(route.host.size() <= kMaxHostBytes);
    // A host that is not allowed is reported as invalidMessage here, not nonLocalAddress. An empty
    // list of routes passes.
    requireRule(isAllowedPeerHost(route.host));
  }
}

void validateDisplays(std::span<const KivDisplayInfo> displays) {
  for (const auto& display : displays) {
    requireRule(display.id != 0);
    requireRule(isValidName(display.name));
    requireRule(inRange(display.width, 1, kMaxDisplayDimension));
    requireRule(inRange(display.height, 1, kMaxDisplayDimension));
  }
}

KivPngSize pngDimensions(std::span<const std::uint8_t> data, std::size_t limit) {
  static constexpr std::uint8_t kSignatureAndIhdr[16] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A,
                                                         0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D,
                                                         0x49, 0x48, 0x44, 0x52};
  // Must stay ahead of the reads below, which index up to byte 28 with no further bounds check.
  requireRule(data.size() >= kPngHeaderBytes && data.size() <= limit);
  requireRule(std::equal(data.begin(), data.begin() + 8, kSignatureAndIhdr));
  requireRule(std::equal(data.begin() + 8, data.begin() + 16, kSignatureAndIhdr + 8));
  // IHDR data starts at byte 16: width, height at 20, bit depth at 24, colour type at 25, then
  // compression, filter and interlace. The CRC at bytes 29 to 32 must be present but isn't
  // compared.
  const std::uint32_t width = readBigEndian32(data.data() + 16);
  requireRule(width >= 1 && width <= kMaxPngDimension);
  const std::uint32_t height = readBigEndian32(data.data() + 20);
  requireRule(height >= 1 && height <= kMaxPngDimension);
  requireRule(data[24] == 8);
  const std::uint8_t colourType = data[25];
  requireRule(colourType == 0 || colourType == 2 || colourType == 3 || colourType == 4 ||
              colourType == 6);
  requireRule(data[26] == 0);
  requireRule(data[27] == 0);
  requireRule(data[28] == 0 || data[28] == 1);
  return {width, height};
}

bool isValidName(std::string_view text) {
  // Trimming serves only the emptiness test. The byte limit covers the untrimmed text, and
  // surrounding spaces are accepted, unlike in application names.
  return !trimmedView(text).empty() && text.size() <= kMaxNameBytes && !hasControlCharacters(text);
}

bool isValidBundleID(std::string_view text) {
  if (text.empty() || text.size() > 255) {
    return false;
  }
  char previous = '.';  // a leading dot makes an empty first part
  for (char c : text) {
    if (c == '.') {
      if (previous == '.') {
        return false;
      }
    } else if (!isAsciiLetter(c) && !isDigit(c) && c != '-') {
      return false;
    }
    previous = c;
  }
  // A trailing dot leaves an empty last part. "com.app" and a single part such as "app" pass;
  // "com." and "com..app" fail.
  return previous != '.';
}

bool isValidCodecList(const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    return true;
  }
  if (list->size() > kMaxCodecs) {
    return false;
  }
  // The views point into the strings of list, which stays unchanged while the set exists.
  std::set<std::string_view> seen;
  for (const auto& codec : *list) {
    if (!shortToken(codec, [](char c) { return (c >= 'a' && c <= 'z') || isDigit(c); }) ||
        !seen.insert(codec).second) {
      return false;
    }
  }
  return true;
}

bool isValidVersionStrings(std::span<const std::optional<std::string>> list) {
  // Only characters and length are checked, not the form of a version, so "17.2" and "17." both
  // pass.
  return std::all_of(list.begin(), list.end(), [](const std::optional<std::string>& entry) {
    return !entry || shortToken(*entry, [](char c) { return isDigit(c) || c == '.'; });
  });
}

bool isValidMacActionList(std::span<const std::string> list) {
  return std::all_of(list.begin(), list.end(),
                     [](const std::string& entry) { return shortToken(entry, isAsciiLetter); });
}

// Walks from prefix to prefix without looking at the unit bytes. For 00 00 00 02 AA BB, 6 bytes
// remain, length 2 fits the 2 after the prefix, and offset becomes 6, the end: true. One more byte
// would leave a remainder of 1, too short for a prefix: false.
bool isValidLengthPrefixedUnits(std::span<const std::uint8_t> data) {
  if (data.empty()) {
    return false;
  }
  std::size_t offset = 0;
  std::size_t units = 0;
  while (offset != data.size()) {
    const std::size_t remaining = data.size() - offset;
    if (remaining < 4) {
      return false;
    }
    const std::uint32_t length = readBigEndian32(data.data() + offset);
    // remaining is at least 4 here, so the subtraction can't wrap, and the bound keeps offset from
    // passing the end, which the != in the loop relies on. units is tested before it is
    // incremented, so 256 units pass and a 257th fails.
    if (length < 2 || length > remaining - 4 || units == kMaxLengthPrefixedUnits) {
      return false;
    }
    ++units;
    offset += 4 + static_cast<std::size_t>(length);
  }
  return true;
}

}  // namespace kiv
