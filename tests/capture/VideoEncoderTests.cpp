/*
 * Drives VideoEncoder with fake compressors, so that presentation times, creation checks and error
 * mapping can be tested without real encoding. A factory passed to make receives the settings and
 * returns the function that later gets each picture and its time. The fakes and completions record
 * into locals of the test, which are read straight after encode returns, so both must have run by
 * then. The stream identifier check uses the default compressor instead.
 */
#include "capture/VideoEncoder.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/capture/HevcDecodeSupport.h"

namespace kiv {
namespace {

TEST(VideoEncoder, PresentationTimesAreStrictlyIncreasingMicroseconds) {
  struct Case {
    const char* what;
    double seconds;
    std::int64_t last;
    std::int64_t expected;
  };
  // A time that is not past last becomes last + 1: 3.0 s is 3,000,000 us, below 12,500,000, so the
  // result is 12,500,001. NaN ends the same way, 7 giving 8. 1.0000004 s is 1,000,000.4 us and
  // rounds down.
  const Case cases[] = {
      {"later: the time itself", 12.5, 12'000'000, 12'500'000},
      {"rounded to the microsecond", 1.0000004, 0, 1'000'000},
      {"the same time: one microsecond later", 12.5, 12'500'000, 12'500'001},
      {"earlier: one microsecond later", 3.0, 12'500'000, 12'500'001},
      {"not a number", std::nan(""), 7, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(VideoEncoder::nextPresentationTime(c.seconds, c.last), c.expected);
  }

  // Two frames submitted with the same uptime reach the compressor 1 us apart.
  std::vector<std::int64_t> times;
  // The fake holds times by reference; times is declared before the encoder and so outlives it.
  auto encoder = VideoEncoder::make(64, 48, 1'000'000, 24, [&](const X265Encoder::Settings&) {
    return [&](const PixelBuffer&, bool, std::int64_t time) {
      times.push_back(time);
      return X265Encoder::Result{};
    };
  });
  ASSERT_TRUE(encoder);
  auto picture = test::patternPicture(64, 48);
  encoder->encode(
      picture, false, [](VideoEncoder::Result) {}, 5.0);
  encoder->encode(
      picture, false, [](VideoEncoder::Result) {}, 5.0);
  // The first 5.0 s gives 5,000,000, which is the last time for the second frame and pushes it to
  // 5,000,001.
  EXPECT_EQ(times, (std::vector<std::int64_t>{5'000'000, 5'000'001}));
}

TEST(VideoEncoder, CreationChecks) {
  struct Case {
    std::int64_t width;
    std::int64_t height;
    std::int64_t bitRate;
    bool made;
  };
  // The refused rows have an odd height, a width past the 4096 that the last row accepts, and a
  // bit rate of zero.
  const Case cases[] = {
      {1920, 1081, 16'000'000, false}, {4098, 2048, 16'000'000, false}, {1920, 1080, 0, false},
      {2, 2, 16'000'000, true},        {4096, 4096, 5'000'000, true},
  };
  int compressorsMade = 0;
  auto fake = [&](const X265Encoder::Settings&) -> VideoEncoder::Compress {
    ++compressorsMade;
    return [](const PixelBuffer&, bool, std::int64_t) { return X265Encoder::Result{}; };
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " at " << c.bitRate);
    EXPECT_EQ(VideoEncoder::make(c.width, c.height, c.bitRate, 24, fake) != nullptr, c.made);
  }
  // Two of the five rows are accepted, so a count above 2 would mean that a refused size still
  // reached the factory.
  EXPECT_EQ(compressorsMade, 2) << "the checks come before the compressor";
  // A compressor that cannot be made: no encoder.
  EXPECT_FALSE(VideoEncoder::make(64, 48, 1'000'000, 24,
                                  [](const X265Encoder::Settings&) { return nullptr; }));
  // Every encoder has its own stream.
  auto a = VideoEncoder::make(64, 48, 1'000'000, 24);
  auto b = VideoEncoder::make(64, 48, 1'000'000, 24);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->streamID(), b->streamID());
}

TEST(VideoEncoder, EachCompressorResultBecomesOneCompletion) {
  using Kind = X265Encoder::Result::Kind;
  struct Case {
    const char* what;
    Kind kind;
    bool output;
    std::optional<VideoEncoder::EncodeError::Kind> error;
  };
  const Case cases[] = {
      {"a picture", Kind::picture, true, std::nullopt},
      {"nothing", Kind::nothing, false, std::nullopt},
      {"a failure", Kind::failed, false, VideoEncoder::EncodeError::Kind::status},
      {"malformed units", Kind::malformed, false, VideoEncoder::EncodeError::Kind::malformedOutput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto encoder = VideoEncoder::make(64, 48, 1'000'000, 24, [&](const X265Encoder::Settings&) {
      return [&](const PixelBuffer&, bool, std::int64_t) {
        X265Encoder::Result result;
        // The code and the bytes are the same for all four kinds, so a difference in the outcome
        // can come from the kind alone.
        result.kind = c.kind;
        result.code = -7;
        result.unit.data = Bytes{0, 0, 0, 2, 2, 1};
        return result;
      };
    });
    std::vector<VideoEncoder::Result> results;
    encoder->encode(
        test::patternPicture(64, 48), false,
        [&](VideoEncoder::Result result) { results.push_back(std::move(result)); }, 1);
    // Fatal, because results[0] is read below; it also catches a completion that runs twice.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].output.has_value(), c.output);
    ASSERT_EQ(results[0].error.has_value(), c.error.has_value());
    if (c.error) {
      EXPECT_EQ(results[0].error->kind, *c.error);
    }
    if (c.kind == Kind::failed) {
      EXPECT_EQ(results[0].error->status, -7);
    }
  }
}

}  // namespace
}  // namespace kiv
