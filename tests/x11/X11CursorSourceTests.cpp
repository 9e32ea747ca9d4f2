/*
 * Checks how X11 cursor images are read, cached, converted and encoded as PNG. The pixel
 * conversion is tested on its own with a table; the other tests use a private Xvfb, where a second
 * client moves the pointer and changes the cursor. The source hears of a change through its watch
 * on the loop, so a test has to run the loop before it can expect a new image.
 */
#include "platform/x11/capture/X11CursorSource.h"

#include <gtest/gtest.h>

#include "capture/CursorStream.h"
#include "protocol/KivValueRules.h"
#include "tests/support/X11TestServer.h"

// Xlib's macros clash with GoogleTest: include it last.
#include <X11/Xlib.h>
#include <X11/cursorfont.h>

namespace kiv {
namespace {

TEST(X11CursorSource, UnpremultipliesXFixesPixels) {
  struct Row {
    const char* what;
    unsigned long premultiplied;
    std::uint32_t straight;
  };
  // Each colour is scaled by 255 / alpha, rounded and capped at 255. Half alpha: 0x40 * 255 / 0x80
  // is 127.5 and becomes 0x80. Rounding: 0x10 * 255 / 0x40 is 63.75 and becomes 0x40. In the
  // capped row 0xff is above its alpha of 0x10 and stays 0xff.
  const Row rows[] = {
      {"opaque stays", 0xff102030ul, 0xff102030u},
      {"transparent is all zero", 0x00ffffff, 0},
      {"half alpha doubles the colour", 0x80400000ul, 0x80800000u},
      {"rounding", 0x40101010ul, 0x40404040u},
      {"a colour above alpha is capped", 0x10ff0000ul, 0x10ff0000u},
      {"high bits of a 64-bit long ignored", ~0ul << 32 | 0xff000000ul, 0xff000000u},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(unpremultipliedArgb(row.premultiplied), row.straight) << row.what;
  }
}

struct CursorServer : ::testing::Test {
  void SetUp() override {
    SKIP_WITHOUT_X_SERVER();
    ASSERT_TRUE(server.started()) << "Xvfb did not start";
    auto opened = X11CursorSource::open(loop, server.name());
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<X11CursorSource>>(opened));
    source = std::get<std::shared_ptr<X11CursorSource>>(opened);
    auto clientOpened = X11Connection::open(server.name());
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<X11Connection>>(clientOpened));
    connection = std::move(std::get<std::unique_ptr<X11Connection>>(clientOpened));
    client = connection->display();
  }

  // Declared first, so the server outlives the source and the client when the fixture goes.
  test::PrivateXvfb server{"800x600x24"};
  MainLoop loop;
  std::shared_ptr<X11CursorSource> source;
  std::unique_ptr<X11Connection> connection;  // the test's own client
  Display* client = nullptr;
};

TEST_F(CursorServer, ReadsTheImageOnlyAfterAChangeNotice) {
  ASSERT_TRUE(source->hasImages());
  auto first = source->currentCursor();
  ASSERT_TRUE(first);
  EXPECT_EQ(source->currentCursor(), first) << "unchanged: the cached object";
  EXPECT_EQ(source->imageReads(), 1u);

  // A window with the hand cursor under the pointer changes the displayed cursor.
  Window window = XCreateSimpleWindow(client, DefaultRootWindow(client), 0, 0, 800, 600, 0, 0, 0);
  XDefineCursor(client, window, XCreateFontCursor(client, XC_hand2));
  XMapWindow(client, window);
  XWarpPointer(client, None, DefaultRootWindow(client), 0, 0, 0, 0, 123, 45);
  XSync(client, False);

  std::shared_ptr<const CursorImage> second;
  // Until the loop has handled the notice, currentCursor gives back the cached object, so a
  // different pointer is the sign that the image was read again.
  ASSERT_TRUE(loop.runUntil(
      [&] {
        second = source->currentCursor();
        return second != first;
      },
      5.0))
      << "no cursor change notice";
  ASSERT_TRUE(second);
  EXPECT_NE(cursorImageHash(*second), cursorImageHash(*first));
  EXPECT_EQ(source->pointerLocation(), (CursorPoint{123, 45}));

  // Converted and encoded within the shape rules.
  for (const auto& image : {first, second}) {
    ASSERT_EQ(image->pixels.size(), std::size_t{image->pixelWidth} * image->pixelHeight);
    bool opaque = false, clear = false;
    for (std::uint32_t pixel : image->pixels) {
      opaque |= (pixel >> 24) == 0xff;
      clear |= pixel == 0;
    }
    EXPECT_TRUE(opaque && clear);
    auto png = renderCursorPNG(*image);
    ASSERT_TRUE(png);
    // The hotspot goes into the shape as a fraction of the image's size in points, not in pixels.
    KivCursorShape shape{0, *png, image->hotspotX / image->pointWidth,
                         image->hotspotY / image->pointHeight};
    EXPECT_NO_THROW(validate(shape));
    // The PNG has twice the pixels each way: 24 by 24 becomes 48 by 48.
    EXPECT_EQ(pngDimensions(png->span(), kMaxCursorShapePngBytes),
              (KivPngSize{2 * image->pixelWidth, 2 * image->pixelHeight}));
  }
}

TEST_F(CursorServer, LostServerGivesNothing) {
  ASSERT_TRUE(source->pointerLocation());
  server.stop();
  EXPECT_FALSE(source->pointerLocation());
  EXPECT_FALSE(source->currentCursor());
  loop.runUntilIdle();  // the hung-up watch ends instead of spinning
}

}  // namespace
}  // namespace kiv
