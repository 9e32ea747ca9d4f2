/*
 * Turns an encoder's HEVC units for one picture into a video frame's payload, and reads or
 * rewrites the crop recorded in an SPS. The first job looks only at unit headers and copies whole
 * units. The SPS functions share one path: strip the 2-byte header, remove the emulation
 * prevention bytes, then walk the bit fields with a reader that remembers failure. Rewriting the
 * crop also writes the bits out again and puts the escape bytes back, because variable-length
 * offsets can shift everything after them.
 */
#include "platform/media/HevcNalUnits.h"

#include <array>
#include <limits>

namespace kiv {
namespace {

// RBSP bits of a NAL unit's payload: emulation prevention bytes removed.
std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(payload.size());
  int zeros = 0;
  for (std::uint8_t byte : payload) {
    // Only a 3 behind two zeros is an escape, so 00 00 03 01 becomes 00 00 01. The count restarts
    // because the dropped byte broke the run of zeros.
    if (zeros >= 2 && byte == 3) {
      zeros = 0;
      continue;
    }
    zeros = byte == 0 ? zeros + 1 : 0;
    out.push_back(byte);
  }
  return out;
}

// Emulation prevention bytes put back.
void escapeInto(std::span<const std::uint8_t> rbsp, std::vector<std::uint8_t>& out) {
  int zeros = 0;
  for (std::uint8_t byte : rbsp) {
    if (zeros >= 2 && byte <= 3) {
      out.push_back(3);
      // The inserted 3 ends the run, and the byte itself is then counted afresh: 00 00 00 becomes
      // 00 00 03 00 with one zero pending.
      zeros = 0;
    }
    zeros = byte == 0 ? zeros + 1 : 0;
    out.push_back(byte);
  }
}

// Reads bits from the highest of each byte down. Failure is sticky and reads past the end give 0,
// so a caller can parse a whole run of fields and check failed() once at the end. The bytes are
// borrowed and must outlive the reader.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool failed() const { return failed_; }
  std::size_t position() const { return position_; }
  std::size_t size() const { return bytes_.size() * 8; }

  std::uint32_t bit() {
    if (position_ >= size()) {
      failed_ = true;
      return 0;
    }
    const std::uint32_t value = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1;
    ++position_;
    return value;
  }
  std::uint32_t bits(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 1) | bit();
    return value;
  }
  void skip(std::size_t count) {
    if (position_ + count > size()) failed_ = true;
    position_ = std::min(position_ + count, size());
  }
  // Exp-Golomb, unsigned; values above 2^31 count as unreadable.
  std::uint32_t ue() {
    int leadingZeros = 0;
    while (!failed_ && bit() == 0) {
      // 31 leading zeros is the longest prefix accepted, which keeps the shift below 32 bits and
      // the result within 32 bits.
      if (++leadingZeros > 31) {
        failed_ = true;
        return 0;
      }
    }
    if (failed_) return 0;
    // For the bits 00101, two leading zeros give 4 - 1 = 3, and the two bits after the 1 add 01,
    // so the value is 4.
    return (std::uint32_t{1} << leadingZeros) - 1 + bits(leadingZeros);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
  bool failed_ = false;
};

class BitWriter {
 public:
  void bit(std::uint32_t value) {
    // Each new byte starts as zero, so only set bits need writing and an unfinished last byte is
    // already padded with zeros.
    if (used_ % 8 == 0) bytes_.push_back(0);
    if (value) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (used_ % 8));
    ++used_;
  }
  void bits(std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bit((value >> i) & 1);
  }
  void ue(std::uint32_t value) {
    // Widened first, so that adding 1 to the largest 32-bit value does not wrap. A value of 4 is
    // coded as 5, binary 101, behind two zeros: 00101.
    const std::uint64_t coded = std::uint64_t{value} + 1;
    int length = 0;
    while ((coded >> length) > 1) ++length;
    for (int i = 0; i < length; ++i) bit(0);
    for (int i = length; i >= 0; --i) bit((coded >> i) & 1);
  }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t used_ = 0;
};

// The fields of an SPS up to its conformance window.
struct SpsHead {
  std::size_t sizeFieldsEnd = 0;  // bit position after pic_height_in_luma_samples
  std::size_t windowEnd = 0;      // bit position after the conformance window
  std::uint32_t chromaFormat = 0;
  bool separateColourPlanes = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::array<std::uint32_t, 4> window{};  // left, right, top, bottom, in chroma units
};

std::optional<SpsHead> readSpsHead(BitReader& reader) {
  SpsHead head;
  reader.bits(4);  // sps_video_parameter_set_id
  const std::uint32_t maxSubLayersMinus1 = reader.bits(3);
  reader.bit();  // sps_temporal_id_nesting_flag
  // profile_tier_level(1, maxSubLayersMinus1): the general part is 96 bits.
  reader.skip(96);
  // The 3-bit count is at most 7, so the indexes below stay inside these arrays.
  std::array<bool, 8> profilePresent{}, levelPresent{};
  for (std::uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    profilePresent[i] = reader.bit();
    levelPresent[i] = reader.bit();
  }
  // Flags and padding together take 16 bits: with a count of 2, four flag bits are read and 2 * (8
  // - 2) = 12 skipped.
  if (maxSubLayersMinus1 > 0) reader.skip(2 * (8 - maxSubLayersMinus1));
  for (std::uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    if (profilePresent[i]) reader.skip(88);
    if (levelPresent[i]) reader.skip(8);
  }
  reader.ue();  // sps_seq_parameter_set_id
  head.chromaFormat = reader.ue();
  if (head.chromaFormat > 3) return std::nullopt;
  if (head.chromaFormat == 3) head.separateColourPlanes = reader.bit();
  head.width = reader.ue();
  head.height = reader.ue();
  head.sizeFieldsEnd = reader.position();
  // Without the flag the offsets stay zero, and windowEnd lies just one bit after sizeFieldsEnd.
  if (reader.bit()) {
    for (auto& offset : head.window) offset = reader.ue();
  }
  head.windowEnd = reader.position();
  // This one check covers every read above, since fields past the end were read as 0.
  if (reader.failed()) return std::nullopt;
  return head;
}

// Luma pixels per chroma unit of the conformance window, across and down.
std::pair<std::uint32_t, std::uint32_t> cropUnits(const SpsHead& head) {
  if (head.separateColourPlanes || head.chromaFormat == 0 || head.chromaFormat == 3) {
    return {1, 1};
  }
  return {2, head.chromaFormat == 1 ? 2u : 1u};
}

std::optional<HevcPictureSize> croppedSize(const SpsHead& head) {
  const auto [unitX, unitY] = cropUnits(head);
  // Summed in 64 bits because two offsets near the 32-bit limit would wrap and look like a small
  // crop. For 4:2:0 at height 1088, a bottom offset of 4 crops 2 * 4 = 8 rows and leaves 1080.
  const std::uint64_t cropX =
      std::uint64_t{unitX} * (std::uint64_t{head.window[0]} + head.window[1]);
  const std::uint64_t cropY =
      std::uint64_t{unitY} * (std::uint64_t{head.window[2]} + head.window[3]);
  // Keeps at least one pixel each way, so the subtractions below cannot go under zero.
  if (cropX >= head.width || cropY >= head.height) return std::nullopt;
  if (head.width > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
      head.height > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
    return std::nullopt;
  }
  return HevcPictureSize{static_cast<int>(head.width - cropX),
                         static_cast<int>(head.height - cropY)};
}

}  // namespace

int hevcNalType(std::span<const std::uint8_t> unit) {
  if (unit.size() < 2) return -1;
  // A first byte of 0x42 gives 0x21, which is 33, an SPS.
  return (unit[0] >> 1) & 0x3f;
}

std::optional<HevcAccessUnit> makeHevcAccessUnit(
    std::span<const std::span<const std::uint8_t>> units) {
  // Indexed by type minus kVps, which yields the order VPS, SPS, PPS whatever order the units came
  // in.
  std::array<std::optional<std::span<const std::uint8_t>>, 3> sets;
  bool repeatedSet = false;
  bool hasSlice = false;
  bool isKeyFrame = false;
  std::size_t dataSize = 0;
  for (const auto& unit : units) {
    const int type = hevcNalType(unit);
    if (type < 0 || unit.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    if (type >= hevc::kVps && type <= hevc::kPps) {
      auto& slot = sets[type - hevc::kVps];
      // Only noted here: whether a repeat matters depends on the picture being a key frame, which
      // a later unit may decide.
      repeatedSet = repeatedSet || slot.has_value();
      slot = unit;
      continue;
    }
    if (type < hevc::kFirstNonVcl) hasSlice = true;
    if (type >= hevc::kFirstIrap && type <= hevc::kLastIrap) isKeyFrame = true;
    dataSize += 4 + unit.size();
  }
  if (!hasSlice) return std::nullopt;

  HevcAccessUnit out;
  out.isKeyFrame = isKeyFrame;
  if (isKeyFrame) {
    if (repeatedSet) return std::nullopt;
    for (const auto& set : sets) {
      if (!set) return std::nullopt;
      out.parameterSets.push_back(Bytes::copyOf(*set));
    }
  }
  std::vector<std::uint8_t> data;
  data.reserve(dataSize);
  for (const auto& unit : units) {
    const int type = hevcNalType(unit);
    if (type >= hevc::kVps && type <= hevc::kPps) continue;
    // The first pass refused longer units, so the cast loses nothing.
    const auto length = static_cast<std::uint32_t>(unit.size());
    for (int shift = 24; shift >= 0; shift -= 8) {
      data.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    data.insert(data.end(), unit.begin(), unit.end());
  }
  out.data = Bytes(std::move(data));
  return out;
}

std::optional<HevcPictureSize> hevcSpsCroppedSize(std::span<const std::uint8_t> sps) {
  // A unit shorter than its header has type -1 and stops here, so subspan(2) stays within bounds.
  if (hevcNalType(sps) != hevc::kSps) return std::nullopt;
  const std::vector<std::uint8_t> rbsp = unescape(sps.subspan(2));
  BitReader reader(rbsp);
  auto head = readSpsHead(reader);
  if (!head) return std::nullopt;
  return croppedSize(*head);
}

std::optional<Bytes> hevcSpsWithExtraCrop(std::span<const std::uint8_t> sps, int extraRight,
                                          int extraBottom) {
  if (hevcNalType(sps) != hevc::kSps || extraRight < 0 || extraBottom < 0) return std::nullopt;
  const std::vector<std::uint8_t> rbsp = unescape(sps.subspan(2));
  BitReader reader(rbsp);
  auto head = readSpsHead(reader);
  if (!head) return std::nullopt;
  const auto [unitX, unitY] = cropUnits(*head);
  // The window counts in chroma units, so an odd crop of 4:2:0 cannot be expressed. A bottom crop
  // of 8 luma rows there adds 4 to the offset.
  if (extraRight % unitX != 0 || extraBottom % unitY != 0) return std::nullopt;
  head->window[1] += extraRight / unitX;
  head->window[3] += extraBottom / unitY;
  if (!croppedSize(*head)) return std::nullopt;

  // The last set bit of the RBSP is its stop bit; everything before it is kept.
  std::size_t stopBit = rbsp.size() * 8;
  while (stopBit > 0) {
    --stopBit;
    if ((rbsp[stopBit / 8] >> (7 - stopBit % 8)) & 1) break;
  }
  // A stop bit inside the fields already parsed, or none found, means there is no valid tail to
  // copy.
  if (stopBit < head->windowEnd) return std::nullopt;

  BitWriter writer;
  // A second reader starts again at bit 0, as the first has already moved past the window.
  BitReader copy(rbsp);
  for (std::size_t i = 0; i < head->sizeFieldsEnd; ++i) writer.bit(copy.bit());
  writer.bit(1);  // conformance_window_flag
  for (std::uint32_t offset : head->window) writer.ue(offset);
  // Passes over the old flag and offsets, which were just replaced.
  copy.skip(head->windowEnd - head->sizeFieldsEnd);
  for (std::size_t i = head->windowEnd; i < stopBit; ++i) writer.bit(copy.bit());
  writer.bit(1);  // rbsp_stop_one_bit, then zeros to the byte boundary
  // The header is kept as it is; only the payload is escaped again, since the shifted bits can
  // form new byte patterns that need it.
  std::vector<std::uint8_t> out(sps.begin(), sps.begin() + 2);
  escapeInto(writer.bytes(), out);
  return Bytes(std::move(out));
}

}  // namespace kiv
