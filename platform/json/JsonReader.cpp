#include "platform/json/JsonReader.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "platform/json/StringScan.h"
#include "platform/json/Utf8.h"

namespace kiv::json {

using detail::JsonNode;
using detail::JsonNumberForm;

namespace {

// Zero bytes kept after the text: the first ends every scan (no JSON token
// holds a NUL byte outside a string, and inside one it is refused), and the
// rest let a string be scanned a whole step at a time from any byte up to
// that first zero.
constexpr std::size_t kPadding = 16;
static_assert(kPadding >= detail::kScanStep);

// Node extents and string lengths are 32-bit.
constexpr std::size_t kMaxText = std::numeric_limits<std::uint32_t>::max() - kPadding;

// After a text this large, a small one releases the buffers it grew.
constexpr std::size_t kShrinkAbove = 1024 * 1024;

bool isDigit(char c) {
  return static_cast<unsigned char>(c - '0') < 10;
}

bool isSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

char* skipSpace(char* p) {
  // Every byte above the space is something else: one test, for most texts.
  while (static_cast<unsigned char>(*p) <= ' ' && isSpace(*p)) ++p;
  return p;
}

// Reads four hex digits; false at the first that is not one.
bool readHex4(const char* p, unsigned& out) {
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    unsigned digit;
    if (isDigit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return false;
    }
    value = value * 16 + digit;
  }
  out = value;
  return true;
}

char* writeUtf8(char* out, unsigned codePoint) {
  if (codePoint < 0x80) {
    *out++ = static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    *out++ = static_cast<char>(0xC0 | (codePoint >> 6));
    *out++ = static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (codePoint >> 12));
    *out++ = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (codePoint >> 18));
    *out++ = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (codePoint & 0x3F));
  }
  return out;
}

// Powers of ten that a double holds exactly.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Copies `text` to `out` and zeroes the kPadding bytes after it. Most texts
// are a message of a few dozen bytes: those are copied here in blocks of a
// fixed size, the last overlapping the one before, which costs less than
// memcpy's choice of method.
void copyText(char* out, std::string_view text) {
  const char* in = text.data();
  const std::size_t size = text.size();
  if (size > 256) {
    std::memcpy(out, in, size);
  } else if (size >= 16) {
    for (std::size_t i = 0; i + 16 < size; i += 16) std::memcpy(out + i, in + i, 16);
    std::memcpy(out + size - 16, in + size - 16, 16);
  } else if (size >= 8) {
    std::memcpy(out, in, 8);
    std::memcpy(out + size - 8, in + size - 8, 8);
  } else {
    for (std::size_t i = 0; i < size; ++i) out[i] = in[i];
  }
  std::memset(out + size, 0, kPadding);
}

}  // namespace

// One pass over the text, appending a node per value and member name. Strings
// without escapes point into the reader's copy of the text; escaped ones are
// decoded in place (a decoded string is never longer than its text).
class JsonReader::Parser {
 public:
  // The reader's text buffer holds the text and its padding; its node buffer
  // grows as needed.
  Parser(JsonReader& reader, std::size_t size, std::size_t maxDepth)
      : begin_(reader.text_.get()),
        end_(begin_ + size),
        reader_(reader),
        nodes_(reader.nodes_.get()),
        top_(nodes_),
        limit_(nodes_ + reader.nodeCapacity_),
        open_(reader.open_.data()),
        maxDepth_(maxDepth) {}

  // Whitespace is looked for only where the token expected next is not
  // found: texts between programs seldom hold any.
  JsonValue run() {
    char* p = begin_;
    while (true) {
      // A value starts at p, or whitespace before it. (Tests in order of
      // frequency: a jump table here costs a mispredicted branch on most
      // values.)
      const char c = *p;
      if (isDigit(c) || c == '-') {
        p = readNumber(p, push());
      } else if (c == '"') {
        p = readString(p, push());
      } else if (c == '{' || c == '[') {
        const bool isObject = c == '{';
        if (depth_ == maxDepth_) fail("nesting deeper than the limit", p);
        open_[depth_++] = static_cast<std::uint32_t>(top_ - nodes_);
        JsonNode& node = push();
        node.type = isObject ? JsonType::object : JsonType::array;
        node.form = 0;
        node.extent = 0;
        node.count = 0;
        p = skipSpace(p + 1);
        if (*p != (isObject ? '}' : ']')) {
          if (isObject) p = readName(p);
          continue;  // its first value
        }
        close();
        ++p;
      } else if (c == 't') {
        p = readLiteral(p, "true", JsonType::boolean, 1);
      } else if (c == 'f') {
        p = readLiteral(p, "false", JsonType::boolean, 0);
      } else if (c == 'n') {
        p = readLiteral(p, "null", JsonType::null, 0);
      } else if (isSpace(c)) {
        p = skipSpace(p);
        continue;
      } else {
        fail(p == end_ ? "unexpected end of the text" : "unexpected character", p);
      }
      // A value ended: what follows it in the containers it closes, up to the
      // next value.
      while (true) {
        if (depth_ == 0) {
          p = skipSpace(p);
          if (p != end_) fail("content after the value", p);
          return JsonValue(nodes_);
        }
        JsonNode& container = nodes_[open_[depth_ - 1]];
        const bool isObject = container.type == JsonType::object;
        if (*p == ',') {
          ++container.count;
          ++p;
          if (isObject) p = readName(p);
          break;
        }
        if (*p == (isObject ? '}' : ']')) {
          ++container.count;
          close();
          ++p;
          continue;
        }
        if (!isSpace(*p)) fail(isObject ? "expected ',' or '}'" : "expected ',' or ']'", p);
        p = skipSpace(p);
      }
    }
  }

 private:
  // A new node, to be filled in.
  JsonNode& push() {
    if (top_ == limit_) [[unlikely]]
      grow();
    return *top_++;
  }

  void grow() {
    const std::size_t used = static_cast<std::size_t>(top_ - nodes_);
    const std::size_t capacity = std::max<std::size_t>(64, 2 * reader_.nodeCapacity_);
    auto nodes = std::make_unique_for_overwrite<JsonNode[]>(capacity);
    if (used != 0) std::memcpy(nodes.get(), nodes_, used * sizeof(JsonNode));
    reader_.nodes_ = std::move(nodes);
    reader_.nodeCapacity_ = capacity;
    nodes_ = reader_.nodes_.get();
    top_ = nodes_ + used;
    limit_ = nodes_ + capacity;
  }

  [[noreturn]] void fail(const char* what, const char* at) const {
    throw JsonParseError(std::string(what) + " at byte " + std::to_string(at - begin_));
  }

  void close() {
    const std::uint32_t index = open_[--depth_];
    nodes_[index].extent = static_cast<std::uint32_t>(top_ - nodes_ - index - 1);
  }

  // A member's name and its colon; returns where its value starts. (Inline,
  // as is readString: a call per name and string costs more than their
  // scanning, for the short ones messages are made of.)
  [[gnu::always_inline]] char* readName(char* p) {
    if (*p != '"') {
      p = skipSpace(p);
      if (*p != '"') fail(p == end_ ? "unexpected end of the text" : "expected a member name", p);
    }
    p = readString(p, push());
    if (*p != ':') {
      p = skipSpace(p);
      if (*p != ':') fail("expected ':'", p);
    }
    return p + 1;  // whitespace before the value is the value loop's
  }

  char* readLiteral(char* p, std::string_view word, JsonType type, std::uint8_t form) {
    if (std::memcmp(p, word.data(), word.size()) != 0) fail("unexpected character", p);
    JsonNode& node = push();
    node.type = type;
    node.form = form;
    node.extent = 0;
    return p + word.size();
  }

  // `p` is at the opening quote; returns the byte after the closing one.
  [[gnu::always_inline]] char* readString(char* p, JsonNode& node) {
    char* const start = p + 1;
    char* q = start;
    while (true) {
      const unsigned run = detail::plainRun(q);
      q += run;
      if (run == detail::kScanStep) continue;
      const auto c = static_cast<unsigned char>(*q);
      if (c == '"') break;
      if (c == '\\') return readEscapedString(start, q, node);
      q = checkCharacter(q);
    }
    node.type = JsonType::string;
    node.form = 0;
    node.chars = start;
    node.extent = static_cast<std::uint32_t>(q - start);
    return q + 1;
  }

  // Passes over one character that is not a quote or a backslash, or fails.
  char* checkCharacter(char* q) const {
    const auto c = static_cast<unsigned char>(*q);
    if (c < 0x20) fail(q == end_ ? "unterminated string" : "control character in a string", q);
    if (c < 0x80) return q + 1;
    const std::size_t length = utf8SequenceLength(reinterpret_cast<const unsigned char*>(q),
                                                  static_cast<std::size_t>(end_ - q));
    if (length == 0) fail("invalid UTF-8 in a string", q);
    return q + length;
  }

  // The rest of a string from its first backslash at `q`, decoded in place.
  char* readEscapedString(char* start, char* q, JsonNode& node) {
    char* out = q;
    while (*q != '"') {
      if (*q != '\\') {
        char* const next = checkCharacter(q);
        while (q < next) *out++ = *q++;
        continue;
      }
      switch (q[1]) {
        case '"':
        case '\\':
        case '/':
          *out++ = q[1];
          break;
        case 'b':
          *out++ = '\b';
          break;
        case 'f':
          *out++ = '\f';
          break;
        case 'n':
          *out++ = '\n';
          break;
        case 'r':
          *out++ = '\r';
          break;
        case 't':
          *out++ = '\t';
          break;
        case 'u': {
          unsigned codePoint;
          if (!readHex4(q + 2, codePoint)) fail("malformed \\u escape", q);
          if (codePoint >= 0xDC00 && codePoint <= 0xDFFF) fail("lone surrogate in an escape", q);
          if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
            unsigned low;
            if (q[6] != '\\' || q[7] != 'u' || !readHex4(q + 8, low) || low < 0xDC00 ||
                low > 0xDFFF) {
              fail("lone surrogate in an escape", q);
            }
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
            q += 6;
          }
          out = writeUtf8(out, codePoint);
          q += 6;
          continue;
        }
        default:
          fail(q + 1 == end_ ? "unterminated string" : "unknown escape", q);
      }
      q += 2;
    }
    node.type = JsonType::string;
    node.form = 0;
    node.chars = start;
    node.extent = static_cast<std::uint32_t>(out - start);
    return q + 1;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? : an integer without
  // fraction or exponent, exactly; any other as the nearest double.
  char* readNumber(char* p, JsonNode& node) {
    char* const start = p;
    const bool negative = *p == '-';
    if (negative) ++p;
    char* const integerStart = p;
    std::uint64_t digits = 0;  // the digits read, while there are at most 19
    if (*p == '0') {
      ++p;
    } else if (isDigit(*p)) {
      while (isDigit(*p)) digits = digits * 10 + static_cast<unsigned>(*p++ - '0');
    } else {
      fail("malformed number", p);
    }
    const std::size_t integerDigits = static_cast<std::size_t>(p - integerStart);
    std::size_t fractionDigits = 0;
    bool isInteger = true;
    if (*p == '.') {
      isInteger = false;
      char* const fractionStart = ++p;
      while (isDigit(*p)) digits = digits * 10 + static_cast<unsigned>(*p++ - '0');
      fractionDigits = static_cast<std::size_t>(p - fractionStart);
      if (fractionDigits == 0) fail("malformed number", p);
    }
    std::int64_t exponent = 0;
    if (*p == 'e' || *p == 'E') {
      isInteger = false;
      ++p;
      const bool negativeExponent = *p == '-';
      if (*p == '-' || *p == '+') ++p;
      char* const exponentStart = p;
      constexpr std::int64_t kSaturated = 1'000'000'000'000;  // far beyond any double
      while (isDigit(*p)) {
        if (exponent < kSaturated) exponent = exponent * 10 + (*p - '0');
        ++p;
      }
      if (p == exponentStart) fail("malformed number", p);
      if (negativeExponent) exponent = -exponent;
    }
    node.type = JsonType::number;
    if (isInteger) {
      readInteger(start, integerStart, p, negative, digits, node);
      return p;
    }
    // Exact when the digits and the power of ten are both exact doubles.
    const std::int64_t power = exponent - static_cast<std::int64_t>(fractionDigits);
    if (integerDigits + fractionDigits <= 19 && digits <= (std::uint64_t{1} << 53) &&
        power >= -22 && power <= 22) {
      double value = static_cast<double>(digits);
      value = power < 0 ? value / kExactPowersOfTen[-power] : value * kExactPowersOfTen[power];
      node.form = static_cast<std::uint8_t>(JsonNumberForm::real);
      node.real = negative ? -value : value;
      return p;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(start, p, value);
    if (error == std::errc::result_out_of_range) {
      // Too small for a double reads as zero; too large is refused.
      if (magnitude(integerStart, integerDigits, fractionDigits, exponent) > 0) {
        fail("number too large for a double", start);
      }
      value = negative ? -0.0 : 0.0;
    } else if (error != std::errc() || end != p || !std::isfinite(value)) {
      fail("malformed number", start);
    }
    node.form = static_cast<std::uint8_t>(JsonNumberForm::real);
    node.real = value;
    return p;
  }

  void readInteger(const char* start, const char* integerStart, const char* end, bool negative,
                   std::uint64_t digits, JsonNode& node) const {
    if (end - integerStart > 19) {
      // Only a 20-digit text can still fit: read it again, watching for overflow.
      bool overflow = end - integerStart > 20;
      digits = 0;
      for (const char* d = integerStart; d < end && !overflow; ++d) {
        overflow = __builtin_mul_overflow(digits, 10u, &digits) ||
                   __builtin_add_overflow(digits, static_cast<unsigned>(*d - '0'), &digits);
      }
      if (overflow) fail("integer outside the 64-bit range", start);
    }
    constexpr std::uint64_t kSignedMax = std::numeric_limits<std::int64_t>::max();
    if (negative) {
      if (digits > kSignedMax + 1) fail("integer outside the 64-bit range", start);
      node.form = static_cast<std::uint8_t>(JsonNumberForm::int64);
      node.int64 = static_cast<std::int64_t>(0 - digits);
    } else if (digits <= kSignedMax) {
      node.form = static_cast<std::uint8_t>(JsonNumberForm::int64);
      node.int64 = static_cast<std::int64_t>(digits);
    } else {
      node.form = static_cast<std::uint8_t>(JsonNumberForm::uint64);
      node.uint64 = digits;
    }
  }

  // The power of ten just above a nonzero number's magnitude: positive for
  // one of 1 or more, zero or negative below.
  static std::int64_t magnitude(const char* integerStart, std::size_t integerDigits,
                                std::size_t fractionDigits, std::int64_t exponent) {
    if (*integerStart != '0') return exponent + static_cast<std::int64_t>(integerDigits);
    const char* fraction = integerStart + 2;  // after "0."
    std::int64_t zeros = 0;
    while (zeros < static_cast<std::int64_t>(fractionDigits) && fraction[zeros] == '0') ++zeros;
    return exponent - zeros;
  }

  char* const begin_;
  char* const end_;
  JsonReader& reader_;
  JsonNode* nodes_;  // the reader's, until they grow
  JsonNode* top_;    // the next node
  JsonNode* limit_;
  std::uint32_t* const open_;   // the containers being read, by node index
  const std::size_t maxDepth_;  // at most open_'s size
  std::size_t depth_ = 0;
};

// ---- JsonObject -----------------------------------------------------------

std::optional<JsonValue> JsonObject::find(std::string_view key) const {
  for (JsonMember member : *this) {
    if (member.key == key) return member.value;
  }
  return std::nullopt;
}

bool JsonObject::hasDuplicateKeys() const {
  constexpr std::size_t kComparedPairwise = 16;
  if (size() <= kComparedPairwise) {
    for (Iterator it = begin(); it != end(); ++it) {
      for (Iterator earlier = begin(); earlier != it; ++earlier) {
        if ((*earlier).key == (*it).key) return true;
      }
    }
    return false;
  }
  std::vector<std::string_view> keys;
  keys.reserve(size());
  for (const JsonMember member : *this) keys.push_back(member.key);
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

// ---- JsonReader -----------------------------------------------------------

JsonReader::JsonReader(std::size_t maxDepth, std::size_t maxBytes)
    : maxDepth_(maxDepth), maxBytes_(std::min(maxBytes, kMaxText)) {}

JsonReader::~JsonReader() = default;

JsonValue JsonReader::parse(std::string_view text) {
  if (text.empty()) throw JsonParseError("empty JSON text");
  if (text.size() > maxBytes_) throw JsonParseError("JSON text is too long");
  // The buffers only grow. After one large text, start afresh at the next
  // small one instead of holding that memory for the reader's lifetime.
  const bool grown =
      textCapacity_ > kShrinkAbove || nodeCapacity_ * sizeof(JsonNode) > kShrinkAbove;
  if (grown && text.size() < kShrinkAbove / 4) {
    text_.reset();
    textCapacity_ = 0;
    nodes_.reset();
    nodeCapacity_ = 0;
  }
  // Each container opens at a byte of its own, which bounds how deep a text
  // can go.
  const std::size_t depthLimit = std::min(maxDepth_, text.size());
  try {
    if (textCapacity_ < text.size() + kPadding) {
      const std::size_t capacity = std::max<std::size_t>(text.size() + kPadding, 1024);
      text_.reset();
      textCapacity_ = 0;
      text_ = std::make_unique_for_overwrite<char[]>(capacity);
      textCapacity_ = capacity;
    }
    if (open_.size() < depthLimit) open_.resize(depthLimit);
    copyText(text_.get(), text);
    return Parser(*this, text.size(), depthLimit).run();
  } catch (const std::bad_alloc&) {
    throw JsonParseError("out of memory for JSON text");
  }
}

}  // namespace kiv::json
