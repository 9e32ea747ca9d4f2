// The HEVC encoder of the media layer and the NAL-unit rules under it: what a
// real libx265 encoder produces for synthetic pictures, and that FFmpeg's
// decoder shows those pictures at their own size.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <x265.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "platform/media/HevcNalUnits.h"
#include "platform/media/I420Picture.h"
#include "platform/media/X265Encoder.h"
#include "protocol/KivValueRules.h"
#include "tests/capture/HevcDecodeSupport.h"

namespace kiv {
namespace {

using Unit = std::vector<std::uint8_t>;

// A unit of `type` with a payload byte.
Unit nal(int type, std::uint8_t payload = 0xAB) {
  return {static_cast<std::uint8_t>(type << 1), 1, payload};
}

std::optional<HevcAccessUnit> split(const std::vector<Unit>& units) {
  std::vector<std::span<const std::uint8_t>> spans(units.begin(), units.end());
  return makeHevcAccessUnit(spans);
}

TEST(HevcNalUnits, SortsThePicturesUnits) {
  const int vps = hevc::kVps, sps = hevc::kSps, pps = hevc::kPps;
  const int idr = 19, cra = 21, trail = 1, sei = 39;
  struct Case {
    const char* what;
    std::vector<Unit> units;
    std::optional<bool> keyFrame;  // absent: malformed
    std::size_t dataUnits;
  };
  const Case cases[] = {
      {"IDR with its parameter sets", {nal(vps), nal(sps), nal(pps), nal(idr)}, true, 1},
      {"a CRA picture is a key frame too", {nal(vps), nal(sps), nal(pps), nal(cra)}, true, 1},
      {"SEI stays in the data", {nal(vps), nal(sps), nal(pps), nal(sei), nal(idr)}, true, 2},
      {"a picture of two slices", {nal(trail), nal(trail)}, false, 2},
      {"parameter sets on a non-key picture are left out", {nal(sps), nal(trail)}, false, 1},
      {"a key frame without its PPS", {nal(vps), nal(sps), nal(idr)}, std::nullopt, 0},
      {"a key frame with two SPS",
       {nal(vps), nal(sps), nal(sps), nal(pps), nal(idr)},
       std::nullopt,
       0},
      {"no coded slice", {nal(vps), nal(sps), nal(pps), nal(sei)}, std::nullopt, 0},
      {"a unit shorter than its header", {nal(trail), Unit{2}}, std::nullopt, 0},
      {"nothing at all", {}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto unit = split(c.units);
    ASSERT_EQ(unit.has_value(), c.keyFrame.has_value());
    if (!unit) continue;
    EXPECT_EQ(unit->isKeyFrame, *c.keyFrame);
    if (unit->isKeyFrame) {
      ASSERT_EQ(unit->parameterSets.size(), 3u);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(hevcNalType(unit->parameterSets[i].span()), vps + i);
    } else {
      EXPECT_TRUE(unit->parameterSets.empty());
    }
    EXPECT_EQ(unit->data.size(), c.dataUnits * (4 + 3));
    EXPECT_TRUE(isValidLengthPrefixedUnits(unit->data.span()));
  }
  // The length prefix is big-endian and the unit follows unchanged.
  auto unit = split({nal(trail, 0x5C)});
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->data, (Bytes{0, 0, 0, 3, 2, 1, 0x5C}));
}

X265Encoder::Settings settings(int width, int height, std::int64_t bitRate = 2'000'000) {
  return {width, height, bitRate, 24};
}

// The coded picture of one encode, which must be a picture.
HevcAccessUnit encodeOne(X265Encoder& encoder, const PixelBuffer& picture, bool force,
                         std::int64_t time) {
  auto result = encoder.encode(picture, force, time);
  EXPECT_EQ(result.kind, X265Encoder::Result::Kind::picture);
  return result.unit;
}

TEST(X265Encoder, SizeAndBitRateChecks) {
  struct Case {
    int width;
    int height;
    std::int64_t bitRate;
    bool made;
  };
  const Case cases[] = {
      {1920, 1081, 16'000'000, false}, {4098, 2048, 16'000'000, false},
      {1920, 1080, 0, false},          {0, 0, 1'000'000, false},
      {2, 2, 16'000'000, true},        {4096, 4096, 16'000'000, true},
      {1920, 1080, 5'000'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " at " << c.bitRate);
    EXPECT_EQ(X265Encoder::make(settings(c.width, c.height, c.bitRate)) != nullptr, c.made);
  }
}

TEST(X265Encoder, ThePoolFollowsTheCpusTheProcessMayUse) {
  struct Row {
    int cpus;
    int pool;
  };
  const Row rows[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {6, 5}, {9, 8}, {64, 8}};
  for (const Row& row : rows)
    EXPECT_EQ(X265Encoder::poolThreadsFor(row.cpus), row.pool) << row.cpus;

  // A thread kept to some of the CPUs (as `taskset` keeps a process) sizes the
  // pool by those, not by every online CPU.
  cpu_set_t mask;
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  int allowed = 0, pool = 0;
  std::thread([&] {
    cpu_set_t fewer;
    CPU_ZERO(&fewer);
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&fewer) < 3; ++cpu) {
      if (CPU_ISSET(cpu, &mask)) CPU_SET(cpu, &fewer);
    }
    if (sched_setaffinity(0, sizeof fewer, &fewer) != 0) return;
    allowed = CPU_COUNT(&fewer);
    pool = X265Encoder::poolThreads();
  }).join();
  ASSERT_GT(allowed, 0);
  EXPECT_EQ(pool, X265Encoder::poolThreadsFor(allowed));
}

// The process's threads, by id.
std::set<int> threadIDs() {
  std::set<int> ids;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return ids;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ids.insert(std::atoi(entry->d_name));
  }
  closedir(tasks);
  return ids;
}

TEST(X265Encoder, ThePoolThreadsRunAtTheCreatorsPriority) {
  // On a busy machine the picture in flight is coded only as fast as the pool
  // threads get processors: below every other program's threads, a 1080p
  // stream fell to 1-3 pictures a second and stalled around new encoders.
  const std::set<int> before = threadIDs();
  errno = 0;
  const int own = getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  auto encoder = X265Encoder::make(settings(640, 360));
  ASSERT_TRUE(encoder);
  // The pool threads have started and worked once a picture is coded.
  for (int i = 0; i < 3; ++i) encodeOne(*encoder, *test::patternPicture(640, 360, i), i == 0, i);
  int pool = 0;
  for (int id : threadIDs()) {
    if (before.count(id)) continue;
    errno = 0;
    const int priority = getpriority(PRIO_PROCESS, static_cast<id_t>(id));
    if (priority == -1 && errno != 0) continue;  // gone meanwhile
    ++pool;
    EXPECT_EQ(priority, own) << "thread " << id;
  }
  EXPECT_GE(pool, std::min(X265Encoder::poolThreads(), 2));
}

TEST(X265Encoder, KeyFramesFirstAndOnRequestOnly) {
  auto encoder = X265Encoder::make(settings(96, 64));
  ASSERT_TRUE(encoder);
  std::vector<bool> keys;
  for (int i = 0; i < 8; ++i) {
    auto unit = encodeOne(*encoder, *test::patternPicture(96, 64, i), i == 5, 1000 + i);
    keys.push_back(unit.isKeyFrame);
    EXPECT_TRUE(isValidLengthPrefixedUnits(unit.data.span()));
    EXPECT_EQ(unit.parameterSets.size(), unit.isKeyFrame ? 3u : 0u);
    if (unit.isKeyFrame) {
      // The forced key frame is an IDR, so a decoder can start there.
      const int type = hevcNalType(unit.data.span().subspan(4));
      EXPECT_TRUE(type == 19 || type == 20) << type;
      auto size = hevcSpsCroppedSize(unit.parameterSets[1].span());
      EXPECT_EQ(size, (HevcPictureSize{96, 64}));
    }
  }
  EXPECT_EQ(keys, (std::vector<bool>{true, false, false, false, false, true, false, false}));

  // A picture of another size is refused.
  auto wrong = encoder->encode(*test::patternPicture(98, 64), false, 2000);
  EXPECT_EQ(wrong.kind, X265Encoder::Result::Kind::failed);
}

TEST(HevcNalUnits, ExtraCropThroughTheConformanceWindow) {
  // Real SPS: one without a window (64 x 48) and one where libx265 pads itself (66 x 48).
  for (auto [width, height] : {std::pair{64, 48}, std::pair{66, 48}}) {
    SCOPED_TRACE(testing::Message() << width << "x" << height);
    auto encoder = X265Encoder::make(settings(width, height));
    ASSERT_TRUE(encoder);
    auto unit = encodeOne(*encoder, *test::patternPicture(width, height), false, 1);
    const Bytes& sps = unit.parameterSets.at(1);
    EXPECT_EQ(hevcSpsCroppedSize(sps.span()), (HevcPictureSize{width, height}));

    auto cropped = hevcSpsWithExtraCrop(sps.span(), 6, 4);
    ASSERT_TRUE(cropped);
    EXPECT_EQ(hevcSpsCroppedSize(cropped->span()), (HevcPictureSize{width - 6, height - 4}));
    auto again = hevcSpsWithExtraCrop(cropped->span(), 2, 0);
    ASSERT_TRUE(again);
    EXPECT_EQ(hevcSpsCroppedSize(again->span()), (HevcPictureSize{width - 8, height - 4}));
    auto same = hevcSpsWithExtraCrop(sps.span(), 0, 0);
    ASSERT_TRUE(same);
    EXPECT_EQ(hevcSpsCroppedSize(same->span()), (HevcPictureSize{width, height}));

    EXPECT_FALSE(hevcSpsWithExtraCrop(sps.span(), 3, 0)) << "odd for 4:2:0";
    EXPECT_FALSE(hevcSpsWithExtraCrop(sps.span(), width, 0)) << "nothing left";
    EXPECT_FALSE(hevcSpsWithExtraCrop(unit.parameterSets[0].span(), 2, 2)) << "not an SPS";
  }
  EXPECT_FALSE(hevcSpsCroppedSize(std::vector<std::uint8_t>{hevc::kSps << 1, 1}));
}

// What was encoded is what FFmpeg's decoder shows, at the picture's own size,
// including pictures below one coding tree block (padded, then cropped), from
// BGRA pictures and from planar ones converted beforehand (as the capture
// thread does for video).
TEST(X265Encoder, FfmpegDecodesThePicturesAtTheirOwnSize) {
  for (const bool planar : {false, true}) {
    for (auto [width, height] :
         {std::pair{160, 96}, std::pair{2, 2}, std::pair{34, 20}, std::pair{20, 34}}) {
      SCOPED_TRACE(testing::Message() << width << "x" << height << (planar ? " I420" : " BGRA"));
      auto encoder = X265Encoder::make(settings(width, height, 8'000'000));
      ASSERT_TRUE(encoder);
      std::vector<std::shared_ptr<PixelBuffer>> pictures;
      std::vector<KivVideoFrame> frames;
      for (int i = 0; i < 4; ++i) {
        pictures.push_back(test::patternPicture(width, height, i));
        PixelBuffer input = *pictures.back();
        if (planar) {
          const PixelBuffer& bgra = *pictures.back();
          ASSERT_TRUE(
              convertBgraToI420({bgra.bytes.data(), bgra.width, bgra.height, bgra.stride}, input));
          ASSERT_EQ(input.format, PixelBuffer::Format::i420);
        }
        auto unit = encodeOne(*encoder, input, i == 2, 10 + i);
        KivVideoFrame frame;
        frame.isKeyFrame = unit.isKeyFrame;
        frame.parameterSets = unit.parameterSets;
        frame.data = unit.data;
        frames.push_back(frame);
      }
      auto decoded = test::decodeWithFfmpeg(frames, width, height);
      ASSERT_TRUE(decoded) << "ffmpeg could not decode the stream at " << width << "x" << height;
      ASSERT_EQ(decoded->size(), pictures.size());
      for (std::size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_LT(test::meanDifference(*pictures[i], (*decoded)[i].data()), 12.0)
            << "picture " << i;
      }
    }
  }
}

// Each picture is coded exactly as libx265 codes it with nothing but the preset,
// the tune, the rate and the colour set (the encoder's own defaults for the
// rest, as a program that hands libx265 just those settings gets): the same
// slices, byte for byte, over enough pictures for the rate control's estimates
// to steer the quantiser. Only units that carry no picture (parameter sets,
// which repeat, and information messages) may differ.
TEST(X265Encoder, CodesThePicturesAsThePresetDoes) {
  constexpr int kWidth = 1280, kHeight = 720, kPictures = 24;
  constexpr std::int64_t kBitRate = 16'000'000;
  auto ours = X265Encoder::make(settings(kWidth, kHeight, kBitRate));
  ASSERT_TRUE(ours);

  struct ParamFree {
    void operator()(x265_param* param) const { x265_param_free(param); }
  };
  struct EncoderClose {
    void operator()(x265_encoder* encoder) const { x265_encoder_close(encoder); }
  };
  std::unique_ptr<x265_param, ParamFree> param(x265_param_alloc());
  ASSERT_EQ(x265_param_default_preset(param.get(), "ultrafast", "zerolatency"), 0);
  param->sourceWidth = kWidth;
  param->sourceHeight = kHeight;
  param->fpsNum = 24;
  param->fpsDenom = 1;
  param->internalCsp = X265_CSP_I420;
  param->logLevel = X265_LOG_NONE;
  param->bAnnexB = 0;
  param->frameNumThreads = 1;
  param->rc.rateControlMode = X265_RC_ABR;
  param->rc.bitrate = kBitRate / 1000;
  param->rc.vbvMaxBitrate = param->rc.vbvBufferSize = kBitRate * 3 / 2 / 1000;
  for (const char* name : {"colorprim", "transfer", "colormatrix"}) {
    ASSERT_EQ(x265_param_parse(param.get(), name, "bt709"), 0);
  }
  ASSERT_EQ(x265_param_parse(param.get(), "range", "limited"), 0);
  std::unique_ptr<x265_encoder, EncoderClose> reference(x265_encoder_open(param.get()));
  ASSERT_TRUE(reference);

  // The coded slices of a stream of length-prefixed units.
  const auto slices = [](std::span<const std::uint8_t> units) {
    std::vector<std::vector<std::uint8_t>> found;
    while (units.size() >= 4) {
      const std::size_t length = (std::size_t{units[0]} << 24) | (std::size_t{units[1]} << 16) |
                                 (std::size_t{units[2]} << 8) | units[3];
      if (length > units.size() - 4) break;
      const auto unit = units.subspan(4, length);
      if (hevcNalType(unit) < 32) found.emplace_back(unit.begin(), unit.end());
      units = units.subspan(4 + length);
    }
    return found;
  };
  for (int i = 0; i < kPictures; ++i) {
    SCOPED_TRACE(testing::Message() << "picture " << i);
    // Bars of colour that move across a background whose shade changes, as a
    // busy screen does.
    auto bgra = PixelBuffer::make(kWidth, kHeight);
    const auto fill = [&](int left, int top, int width, int height, std::uint32_t colour) {
      for (int y = std::max(top, 0); y < std::min(top + height, kHeight); ++y) {
        for (int x = std::max(left, 0); x < std::min(left + width, kWidth); ++x) {
          std::memcpy(bgra->row(y) + 4 * x, &colour, 4);
        }
      }
    };
    fill(0, 0, kWidth, kHeight, 0x203040u + static_cast<std::uint32_t>(i % 64));
    for (int bar = 0; bar < 12; ++bar) {
      fill((i * 7 + bar * 107) % kWidth, bar * 60 + (i * 5) % 40, 94, 54,
           0x10000u * static_cast<std::uint32_t>((bar * 37 + i) % 256) +
               0x100u * static_cast<std::uint32_t>(bar * 19) +
               static_cast<std::uint32_t>(255 - bar * 20));
    }
    PixelBuffer planar;
    ASSERT_TRUE(
        convertBgraToI420({bgra->bytes.data(), bgra->width, bgra->height, bgra->stride}, planar));
    const auto unit = encodeOne(*ours, planar, i == 0, 1000 + i);

    x265_picture input;
    x265_picture_init(param.get(), &input);
    input.planes[0] = planar.planeY();
    input.planes[1] = planar.planeU();
    input.planes[2] = planar.planeV();
    input.stride[0] = kWidth;
    input.stride[1] = input.stride[2] = kWidth / 2;
    input.pts = i;
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    ASSERT_EQ(x265_encoder_encode(reference.get(), &nals, &count, &input, nullptr), 1);
    std::vector<std::uint8_t> theirs;
    for (std::uint32_t n = 0; n < count; ++n) {
      theirs.insert(theirs.end(), nals[n].payload, nals[n].payload + nals[n].sizeBytes);
    }
    const auto expected = slices(theirs);
    ASSERT_FALSE(expected.empty());
    ASSERT_TRUE(slices(unit.data.span()) == expected);
  }
}

}  // namespace
}  // namespace kiv
