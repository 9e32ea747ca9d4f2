/*
 * Drives a cursor stream step by step on a virtual clock and checks which states and shapes it
 * hands to its callbacks. A simulated source supplies the pointer position and image and counts
 * how often each is read, while the fixture records what is offered and can refuse it. A start
 * takes the first sample at once, and later samples come only as the loop is advanced. Shapes must
 * be accepted before a state may name them, so several tests depend on the order of the two
 * callbacks within a step. The last test checks the PNG drawing on its own by decoding the result
 * with libpng.
 */
#include "capture/CursorStream.h"

#include <gtest/gtest.h>
#include <png.h>

#include <random>

#include "platform/cursor/SimulatedCursorSource.h"
#include "protocol/KivValueRules.h"

namespace kiv {
namespace {

constexpr std::uint32_t kDisplay = 7;
constexpr CursorDisplayBounds kBounds{100, 50, 1000, 500};

// A stream on the virtual clock over a simulated pointer, recording what it sends.
struct CursorFixture : ::testing::Test {
  MainLoop loop{MainLoop::Mode::virtualTime};
  SimulatedCursorSource source;
  std::map<std::uint32_t, CursorDisplayBounds> displays{{kDisplay, kBounds}};
  // Declared after the loop, source and display map because its initialiser uses the first two and
  // its callback reads the third. Reverse destruction releases the fixture's hold on the stream
  // before they go.
  std::shared_ptr<CursorStream> stream =
      CursorStream::make(loop, source.port(), [this](std::uint32_t id) {
        auto it = displays.find(id);
        return it == displays.end() ? CursorDisplayBounds{} : it->second;
      });
  Uuid streamID = Uuid::random();
  // Holds every offer, refused ones included, so its size counts callback calls and not accepted
  // states. The same goes for the shapes.
  std::vector<KivCursorState> states;
  std::vector<KivCursorShape> shapes;
  // What the state callback returns. False tells the stream that the state was not taken.
  bool acceptStates = true;
  bool acceptShapes = true;

  void SetUp() override { source.state().location = CursorPoint{600, 300}; }

  void start(bool withShapes) {
    stream->start(
        kDisplay, streamID, withShapes,
        [this](const KivCursorState& state) {
          states.push_back(state);
          return acceptStates;
        },
        [this](const KivCursorShape& shape) {
          shapes.push_back(shape);
          return acceptShapes;
        });
  }
  void step(int count = 1) {
    // One interval at a time, so that a count of steps in a test equals the number of samples
    // taken.
    for (int i = 0; i < count; ++i) loop.advance(CursorStream::stepInterval);
  }
};

// The start itself is step 1, so images are read at steps 1, 5 and 9 while the location is read on
// each step. This is why other tests advance by 4 to have a new image noticed.
TEST_F(CursorFixture, SamplesOnStartThenEverySixtiethAndShapesEveryFourthStep) {
  source.state().image = SimulatedCursorSource::solidImage(16, 16);
  start(true);
  EXPECT_EQ(source.state().locationReads, 1);
  EXPECT_EQ(source.state().imageReads, 1);
  EXPECT_EQ(stream->tick(), 1);
  step(3);
  EXPECT_EQ(source.state().locationReads, 4);
  EXPECT_EQ(source.state().imageReads, 1);
  step();  // step 5
  EXPECT_EQ(source.state().imageReads, 2);
  step(4);  // step 9
  EXPECT_EQ(source.state().imageReads, 3);

  stream->stop();
  step(10);
  // Nine reads were made before the stop, and ten further intervals add none.
  EXPECT_EQ(source.state().locationReads, 9);
  EXPECT_FALSE(stream->isRunning());
  EXPECT_EQ(stream->tick(), 0);
}

TEST_F(CursorFixture, SendsOnlyChangesAndOffersARefusedStateAgain) {
  start(false);
  ASSERT_EQ(states.size(), 1u);
  step(5);
  EXPECT_EQ(states.size(), 1u) << "an unchanged state is not sent again";

  acceptStates = false;
  source.state().location = CursorPoint{700, 300};
  step();
  step();
  ASSERT_EQ(states.size(), 3u) << "a refused state is offered on every step";
  EXPECT_EQ(states[1], states[2]);
  acceptStates = true;
  step();
  step();
  // The first of the two steps offers the state a third time and has it accepted; the second finds
  // nothing new to send.
  EXPECT_EQ(states.size(), 4u);
  EXPECT_EQ(stream->lastSent(), states.back());

  // A new start sends its first state even when nothing changed.
  start(false);
  EXPECT_EQ(states.size(), 5u);
  EXPECT_EQ(states[4], states[3]);
}

TEST_F(CursorFixture, NormalisesThePointerToTheDisplay) {
  struct Row {
    const char* what;
    std::optional<CursorPoint> location;
    std::uint32_t display;
    std::optional<KivPoint> point;
    bool hasSize;
  };
  // The display covers x from 100 up to but not including 1100, and y from 50 up to but not
  // including 550. Display 99 is not in the map, so its bounds come back empty and neither a point
  // nor a size can be worked out.
  const Row rows[] = {
      {"inside", CursorPoint{600, 300}, kDisplay, KivPoint{0.5, 0.5}, true},
      {"top-left corner is inside", CursorPoint{100, 50}, kDisplay, KivPoint{0, 0}, true},
      {"right edge is outside", CursorPoint{1100, 300}, kDisplay, std::nullopt, true},
      {"bottom edge is outside", CursorPoint{600, 550}, kDisplay, std::nullopt, true},
      {"another display", CursorPoint{-10, 300}, kDisplay, std::nullopt, true},
      {"no pointer", std::nullopt, kDisplay, std::nullopt, true},
      {"unknown display", CursorPoint{600, 300}, 99, std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    source.state().location = row.location;
    states.clear();
    // Starting again without a stop is allowed, and each start sends its state before returning,
    // so no step is needed.
    stream->start(
        row.display, streamID, false,
        [this](const KivCursorState& state) {
          states.push_back(state);
          return true;
        },
        nullptr);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].streamID, streamID);
    EXPECT_EQ(states[0].point, row.point);
    EXPECT_FALSE(states[0].shapeID);
    if (row.hasSize) {
      // Without a shape the size falls back to 18 x 26 points over the display's size, even when
      // the pointer is elsewhere.
      EXPECT_EQ(states[0].normalizedSize, (KivSize{18.0 / 1000, 26.0 / 500}));
    } else {
      EXPECT_FALSE(states[0].normalizedSize);
    }
  }
}

TEST_F(CursorFixture, ShapeGoesOutBeforeAnyStateNamesIt) {
  // A copy, so that the hotspot can be changed.
  auto image = std::make_shared<CursorImage>(*SimulatedCursorSource::solidImage(24, 2));
  image->hotspotX = 6;
  image->hotspotY = 3;  // beyond the image: clamped to 1
  source.state().image = image;
  acceptShapes = false;
  start(true);
  ASSERT_EQ(shapes.size(), 1u);
  EXPECT_EQ(shapes[0].id, 0);
  // 6 of 24 points. The PNG below is 48 x 4 because each point is drawn as two pixels each way.
  EXPECT_DOUBLE_EQ(shapes[0].hotspotX, 0.25);
  EXPECT_DOUBLE_EQ(shapes[0].hotspotY, 1);
  EXPECT_EQ(pngDimensions(shapes[0].png.span(), kMaxCursorShapePngBytes), (KivPngSize{48, 4}));
  ASSERT_TRUE(stream->currentShape());
  EXPECT_FALSE(states.back().shapeID) << "not yet accepted";
  EXPECT_EQ(states.back().normalizedSize, (KivSize{18.0 / 1000, 26.0 / 500}));

  step();  // offered again first, refused again
  EXPECT_EQ(shapes.size(), 2u);
  // A refused shape stays a single pending entry, however often it is offered.
  EXPECT_EQ(stream->pendingShapes().size(), 1u);

  acceptShapes = true;
  step();
  EXPECT_EQ(shapes.size(), 3u);
  EXPECT_TRUE(stream->pendingShapes().empty());
  // The shape is accepted and named by a state within the same step, since pending shapes go
  // first.
  ASSERT_EQ(states.back().shapeID, 0);
  // 24 x 2 points: the height is raised to one point of the display.
  EXPECT_EQ(states.back().normalizedSize, (KivSize{24.0 / 1000, 2.0 / 500}));

  step(8);  // the same image again: cached, nothing new
  EXPECT_EQ(shapes.size(), 3u);
  EXPECT_EQ(stream->nextShapeID(), 1);
}

// Random pixels at twice the point size, as on a display of scale 2.
std::shared_ptr<const CursorImage> noiseImage(std::uint32_t points, unsigned seed) {
  auto image =
      std::make_shared<CursorImage>(*SimulatedCursorSource::solidImage(2 * points, 2 * points));
  // Halves the point size again. Left at 256 points, the image would be refused for its width and
  // the byte limit would never be reached.
  image->pointWidth = image->pointHeight = points;
  std::mt19937 random(seed);
  // Noise hardly compresses, which keeps the PNG large, and the fixed seed makes it the same on
  // each run.
  for (auto& pixel : image->pixels) pixel = random();
  return image;
}

TEST_F(CursorFixture, UnusableImagesAreCachedWithoutIdentifier) {
  struct Row {
    const char* what;
    std::shared_ptr<const CursorImage> image;
  };
  const Row rows[] = {
      {"wider than 128 points", SimulatedCursorSource::solidImage(129, 10, 1)},
      {"taller than 128 points", SimulatedCursorSource::solidImage(10, 129, 2)},
      {"PNG over its byte limit", noiseImage(128, 3)},
  };
  start(true);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    source.state().image = row.image;
    step(4);
    EXPECT_EQ(stream->nextShapeID(), 0);
    EXPECT_FALSE(stream->currentShape());
    EXPECT_TRUE(stream->pendingShapes().empty());
    EXPECT_FALSE(states.back().shapeID);
  }
  // Failures take a cache entry too, so an unusable image is recognised when it is seen again.
  EXPECT_EQ(stream->shapeCacheSize(), 3u);
  EXPECT_TRUE(shapes.empty());

  source.state().image = SimulatedCursorSource::solidImage(16, 16, 4);
  step(4);
  ASSERT_EQ(shapes.size(), 1u);
  EXPECT_EQ(shapes[0].id, 0) << "failures consume no identifier";
  EXPECT_EQ(states.back().shapeID, 0);
}

TEST_F(CursorFixture, OldestShapeIsEvictedAndSentAgainUnderANewIdentifier) {
  start(true);
  // Shades 0 to 64 take identifiers 0 to 64. The cache holds 64 entries, so the last shade pushes
  // out shade 0.
  for (std::uint32_t shade = 0; shade < 65; ++shade) {
    source.state().image = SimulatedCursorSource::solidImage(8, 8, shade);
    step(4);
  }
  EXPECT_EQ(stream->shapeCacheSize(), 64u);
  EXPECT_EQ(shapes.size(), 65u);

  source.state().image = SimulatedCursorSource::solidImage(8, 8, 0);
  step(4);
  ASSERT_EQ(shapes.size(), 66u);
  EXPECT_EQ(shapes.back().id, 65);
  EXPECT_EQ(shapes.back().png, shapes.front().png);
  // Leaving the cache does not withdraw an identifier: 0 still counts as published although the
  // same picture now goes by 65.
  EXPECT_TRUE(stream->publishedShapeIDs().contains(0));
  EXPECT_EQ(states.back().shapeID, 65);
  EXPECT_EQ(stream->shapeCacheSize(), 64u);

  // Shade 1 was evicted by the return of shade 0; shade 2 is still known.
  source.state().image = SimulatedCursorSource::solidImage(8, 8, 2);
  step(4);
  EXPECT_EQ(shapes.size(), 66u);
  EXPECT_EQ(states.back().shapeID, 2);
}

TEST_F(CursorFixture, PostedMovesAreReportedForAMomentAndAcknowledged) {
  stream->notePostedMove({200, 100}, 9);
  EXPECT_EQ(stream->acknowledgedMove(), 0u) << "ignored while stopped";

  start(false);
  stream->notePostedMove({200, 100}, 4);
  step();
  // The posted point stands in for the source's (600, 300): (200 - 100) / 1000 and (100 - 50) /
  // 500 are both 0.1.
  EXPECT_EQ(states.back().point, (KivPoint{0.1, 0.1}));
  EXPECT_EQ(states.back().acknowledgedMove, 4u);

  stream->notePostedMove({300, 100}, std::nullopt);  // an unsequenced move
  step();
  EXPECT_EQ(states.back().point, (KivPoint{0.2, 0.1}));
  // A move without a number leaves the last acknowledged number as it was.
  EXPECT_EQ(states.back().acknowledgedMove, 4u);
  step(3);  // 0.05 s have passed: the server's pointer again
  EXPECT_EQ(states.back().point, (KivPoint{0.5, 0.5}));

  // The server already near the posted point: its own position is used at once.
  stream->notePostedMove({600.3, 300.2}, 5);
  EXPECT_EQ(stream->currentCursorLocation(), (CursorPoint{600, 300}));
  step();
  // The point has not changed since the last state, so the new acknowledgement alone is enough to
  // have one sent.
  EXPECT_EQ(states.back().acknowledgedMove, 5u);

  stream->stop();
  EXPECT_EQ(stream->acknowledgedMove(), 0u);
}

TEST_F(CursorFixture, CallbacksMayStopOrDropTheStream) {
  source.state().image = SimulatedCursorSource::solidImage(8, 8);
  std::weak_ptr<CursorStream> weak = stream;
  int sends = 0;
  stream->start(
      kDisplay, streamID, true,
      [&](const KivCursorState&) {
        ++sends;
        return true;
      },
      [&](const KivCursorShape&) {
        // Drops the fixture's only shared pointer, so the running step has to keep the stream
        // alive until it has also sent the state.
        stream.reset();  // the owner lets go inside the callback
        return true;
      });
  // The step that was running finishes; then the stream is gone and nothing follows.
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(sends, 1);
  step(5);
  EXPECT_EQ(sends, 1);

  stream = CursorStream::make(loop, source.port(), [](std::uint32_t) { return kBounds; });
  stream->start(
      kDisplay, streamID, false,
      [&](const KivCursorState&) {
        ++sends;
        stream->stop();
        return true;
      },
      nullptr);
  step(5);
  EXPECT_EQ(sends, 2);
  // Stopping clears the last sent state, and the step that was under way must not store it again
  // once the callback returns.
  EXPECT_FALSE(stream->lastSent());

  // A restart for the same stream from inside a loop step leaves one loop running.
  bool armed = false, restarted = false;
  // A named std::function, so that the callback can pass itself to the new start.
  std::function<bool(const KivCursorState&)> restartOnce = [&](const KivCursorState&) {
    if (armed && !restarted) {
      restarted = true;
      stream->start(kDisplay, streamID, false, restartOnce, nullptr);
    }
    return true;
  };
  stream->start(kDisplay, streamID, false, restartOnce, nullptr);
  // Set only now because the start above already calls back once, and the restart must come from a
  // loop step instead.
  armed = true;
  source.state().location = CursorPoint{700, 300};  // the next step sends, and restarts
  step();
  ASSERT_TRUE(restarted);
  const int reads = source.state().locationReads;
  step(6);
  // A leftover second loop would read the location twice per step, giving 12 reads here instead of
  // 6.
  EXPECT_EQ(source.state().locationReads, reads + 6);
}

TEST(CursorPng, DrawsEachPointAsTwoByTwoPixelsWithStraightAlpha) {
  CursorImage image;
  image.pixelWidth = image.pointWidth = 2;
  image.pixelHeight = image.pointHeight = 1;
  // Alpha is the top byte, then red, green and blue: a half-transparent red point beside a fully
  // clear one.
  image.pixels = {0x80ff0000u, 0x00000000u};
  auto png = renderCursorPNG(image);
  ASSERT_TRUE(png);
  png_image decoded{};
  decoded.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&decoded, png->data(), png->size()));
  // Must come after the header is read, which fills in the format, and before the buffer is sized,
  // since PNG_IMAGE_SIZE depends on it.
  decoded.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(decoded));
  ASSERT_TRUE(png_image_finish_read(&decoded, nullptr, rgba.data(), 0, nullptr));
  ASSERT_EQ(decoded.width, 4u);
  ASSERT_EQ(decoded.height, 2u);
  const std::vector<std::uint8_t> red{255, 0, 0, 128}, clear{0, 0, 0, 0};
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      // Four bytes per pixel and four pixels per row: x = 2, y = 1 starts at byte 24. The left two
      // columns belong to the red point.
      std::vector<std::uint8_t> pixel(rgba.begin() + (y * 4 + x) * 4,
                                      rgba.begin() + (y * 4 + x) * 4 + 4);
      EXPECT_EQ(pixel, x < 2 ? red : clear) << x << "," << y;
    }
  }
  image.pointWidth = 0;
  EXPECT_FALSE(renderCursorPNG(image));
}

}  // namespace
}  // namespace kiv
