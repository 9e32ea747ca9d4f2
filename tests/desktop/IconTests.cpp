/*
 * Covers the two steps from an entry's Icon value to a picture: finding the file through the icon
 * themes, then drawing it into a square PNG. The lookup tests fill theme folders with dummy files,
 * since only the path counts there. The renderer tests use real images and read the resulting PNG
 * back, then try damaged files and the size limits.
 */
#include <gtest/gtest.h>

#include "platform/desktop/IconRenderer.h"
#include "platform/desktop/IconTheme.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/IconFixture.h"

namespace kiv {
namespace {

constexpr const char* kHicolorIndex =
    "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps,64x64/apps,128x128/apps,scalable/apps\n"
    "[48x48/apps]\nSize=48\nType=Threshold\n[64x64/apps]\nSize=64\nType=Fixed\n"
    "[128x128/apps]\nSize=128\nType=Fixed\n"
    "[scalable/apps]\nSize=128\nMinSize=8\nMaxSize=32\nType=Scalable\n";

TEST(IconTheme, FollowsTheThemeChainThenHicolorThenPixmaps) {
  test::DesktopFixture tree;
  auto env = tree.environment(2);
  env.iconTheme = "Mine";
  env.pixmapDirs.push_back(tree.path("pixmaps"));
  // Mine names itself as a parent, so the search has to cope with a chain that leads back to a
  // theme already visited.
  tree.write("data0/icons/Mine/index.theme",
             "[Icon Theme]\nInherits=Parent,Mine\nDirectories=apps\n[apps]\nSize=64\n");
  // A theme's index in a later data folder still counts; its files may be in any.
  tree.write("data1/icons/Parent/index.theme",
             "[Icon Theme]\nInherits=hicolor\nDirectories=apps\n[apps]\nSize=48\n");
  tree.write("data1/icons/hicolor/index.theme", kHicolorIndex);
  // The same name also exists in hicolor; the chosen theme is searched first, so this file wins.
  std::string mine = tree.write("data0/icons/Mine/apps/both.svg", "x");
  tree.write("data1/icons/hicolor/64x64/apps/both.png", "x");
  std::string parent = tree.write("data1/icons/Parent/apps/parent-only.png", "x");
  // The hicolor index lies in data1 but this file in data0, so each theme folder has to be looked
  // for under every data folder.
  std::string hicolor = tree.write("data0/icons/hicolor/64x64/apps/sized.png", "x");
  tree.write("data1/icons/hicolor/48x48/apps/sized.png", "x");
  // No exact size exists for this name: 48 is 16 away from the wanted 64 and 128 is 64 away, so
  // this file is chosen.
  std::string near = tree.write("data1/icons/hicolor/48x48/apps/near.png", "x");
  tree.write("data1/icons/hicolor/128x128/apps/near.png", "x");
  std::string pixmap = tree.write("pixmaps/old-style.xpm", "x");
  std::string absolute = tree.write("elsewhere/logo.png", "x");

  struct Case {
    std::string icon;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"both", mine},
      {"parent-only", parent},
      {"sized", hicolor},      // the exact size beats a folder listed earlier
      {"near", near},          // 48 is closer to 64 than 128 is
      {"sized.png", hicolor},  // a file extension in the Icon value is dropped
      {"old-style", pixmap},
      {absolute, absolute},
      {tree.path("elsewhere"), std::nullopt},  // a folder, not a file
      {"../elsewhere/logo", std::nullopt},
      {"elsewhere/logo.png", std::nullopt},
      {".hidden", std::nullopt},
      {"missing", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(findIconFile(c.icon, 64, env), c.expected) << c.icon;

  // With no theme set, Mine and Parent drop out of the search, so names found only there are
  // missing.
  env.iconTheme.clear();  // hicolor alone
  EXPECT_EQ(findIconFile("parent-only", 64, env), std::nullopt);
  EXPECT_NE(findIconFile("both", 64, env), mine);
}

TEST(IconRenderer, DrawsPngAndSvgIntoTheSquareKeepingProportions) {
  test::DesktopFixture tree;
  ASSERT_TRUE(test::writePng(tree.path("wide.png"), 200, 100));
  tree.write("tall.svg", test::svgRectangle(10, 20));
  ASSERT_TRUE(test::writePng(tree.path("small.png"), 16, 16));

  struct Case {
    const char* file;
    int drawnWidth, drawnHeight;
  };
  // The longer side is scaled to 64 and the other follows: 200x100 becomes 64x32 and 10x20 becomes
  // 32x64. A 16x16 image is enlarged to fill the square.
  for (auto [file, drawnWidth, drawnHeight] :
       {Case{"wide.png", 64, 32}, Case{"tall.svg", 32, 64}, Case{"small.png", 64, 64}}) {
    auto png = renderIconFile(tree.path(file), 64);
    ASSERT_TRUE(png) << file;
    test::Pixbuf image = test::decodePng(*png);
    ASSERT_TRUE(image.handle) << file;
    EXPECT_EQ(image.width(), 64) << file;
    EXPECT_EQ(image.height(), 64) << file;
    // In a PNG the colour type follows the signature (8 bytes), the chunk length and name (8), the
    // width and height (8) and the bit depth (1), which puts it at offset 25.
    EXPECT_EQ((*png)[25], 6) << file << ": colour type RGBA";
    // Centred: opaque in the middle, transparent outside the drawn area.
    EXPECT_EQ(image.alpha(32, 32), 255) << file;
    // A 64x32 drawing starts 16 rows down and a 32x64 one 16 columns in, so the corner is opaque
    // only when the image fills the square.
    EXPECT_EQ(image.alpha(0, 0), drawnWidth == 64 && drawnHeight == 64 ? 255 : 0) << file;
  }
}

TEST(IconRenderer, BrokenOrHostileFilesGiveNoIcon) {
  test::DesktopFixture tree;
  ASSERT_TRUE(test::writePng(tree.path("ok.png"), 100, 50));
  tree.write("garbage.png", "this is not an image");
  // Just the PNG signature, so the type is recognisable but no image data follows.
  tree.write("truncated.png", std::string("\x89PNG\r\n\x1a\n", 8));
  tree.write("broken.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect");
  tree.write("empty.png", "");
  // Opening a FIFO for reading normally blocks until a writer appears, so the renderer must turn
  // it down without waiting.
  ASSERT_EQ(::mkfifo(tree.path("fifo.png").c_str(), 0600), 0);
  for (const char* file :
       {"garbage.png", "truncated.png", "broken.svg", "empty.png", "fifo.png", "missing.png"}) {
    EXPECT_FALSE(renderIconFile(tree.path(file), 64)) << file;
  }
  EXPECT_TRUE(renderIconFile(tree.path("ok.png"), 64));
  EXPECT_FALSE(renderIconFile(tree.path("ok.png"), 64, {.maxFileBytes = 16}));
  // The pixel limit is inclusive: 5000 pixels pass a limit of 5000 and fail one of 4999.
  EXPECT_FALSE(renderIconFile(tree.path("ok.png"), 64, {.maxPixels = 100 * 50 - 1}));
  EXPECT_TRUE(renderIconFile(tree.path("ok.png"), 64, {.maxPixels = 100 * 50}));

  // The default caps: rasters up to 1024 x 1024 pixels, vector images up to
  // 256 KiB (a valid SVG made large by many shapes).
  ASSERT_TRUE(test::writePng(tree.path("1024.png"), 1024, 1024));
  // One extra column gives 1,049,600 pixels, 1,024 over the cap.
  ASSERT_TRUE(test::writePng(tree.path("1025.png"), 1025, 1024));
  std::string shapes;
  // Shapes are added until they alone exceed 262,144 bytes, so the finished file is over the cap
  // too.
  while (shapes.size() <= 256 * 1024)
    shapes += "<rect x=\"1\" y=\"1\" width=\"8\" height=\"8\"/>\n";
  tree.write("large.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\">" +
                              shapes + "</svg>\n");
  EXPECT_TRUE(renderIconFile(tree.path("1024.png"), 64));
  EXPECT_FALSE(renderIconFile(tree.path("1025.png"), 64));
  EXPECT_FALSE(renderIconFile(tree.path("large.svg"), 64));
  EXPECT_TRUE(renderIconFile(tree.path("large.svg"), 64, {.maxVectorBytes = 1024 * 1024}))
      << "refused for its size alone";
}

}  // namespace
}  // namespace kiv
