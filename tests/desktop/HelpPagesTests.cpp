#include "platform/desktop/HelpPages.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>

namespace kiv {
namespace {

namespace fs = std::filesystem;

struct HelpPagesTest : ::testing::Test {
  fs::path root;
  void SetUp() override {
    char pattern[] = "/tmp/pivra-help.XXXXXX";
    root = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path folderWithPage(const std::string& name) {
    fs::create_directories(root / name);
    std::ofstream(root / name / "permissions.html") << "<html></html>";
    return root / name;
  }
};

TEST_F(HelpPagesTest, TheFirstFolderHoldingThePageGivesTheAddress) {
  const auto empty = root / "empty";
  fs::create_directories(empty);
  const auto first = folderWithPage("first");
  const auto second = folderWithPage("second");
  const auto url = helpPageUrl({root / "missing", empty, first, second}, "permissions.html",
                               "Privacy_ScreenCapture");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "file://" + (first / "permissions.html").string() + "#Privacy_ScreenCapture");
  // The same page's path, for a user to open it by hand.
  EXPECT_EQ(helpPagePath({root / "missing", empty, first, second}, "permissions.html"),
            first / "permissions.html");
  EXPECT_EQ(helpPagePath({empty}, "permissions.html"), std::nullopt);
  // No anchor: no fragment.
  EXPECT_EQ(helpPageUrl({second}, "permissions.html", ""),
            "file://" + (second / "permissions.html").string());
  // A folder given as a relative path is not looked in (it would depend on the working folder).
  EXPECT_EQ(helpPageUrl({fs::path("help"), fs::path()}, "permissions.html", "x"), std::nullopt);
  EXPECT_EQ(helpPageUrl({}, "permissions.html", "x"), std::nullopt);
  // A folder of that name is not a page.
  fs::create_directories(root / "dir" / "permissions.html");
  EXPECT_EQ(helpPageUrl({root / "dir"}, "permissions.html", "x"), std::nullopt);
}

TEST_F(HelpPagesTest, PathsAreEncodedAndAnchorsThatMakeNoAddressOpenNothing) {
  const auto odd = folderWithPage("a b#c?d%é");
  const auto url = helpPageUrl({odd}, "permissions.html", "Privacy_Accessibility");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "file://" + root.string() +
                      "/a%20b%23c%3Fd%25%C3%A9/permissions.html#Privacy_Accessibility");

  const auto plain = folderWithPage("plain");
  for (const char* anchor : {"a b", "x#y", "<b>", "é", "a/b", "a?b"}) {
    EXPECT_EQ(helpPageUrl({plain}, "permissions.html", anchor), std::nullopt) << anchor;
  }
}

// The page the program opens is found from the build tree and holds both anchors.
TEST(HelpPages, ThePermissionsPageIsFoundWithBothAnchors) {
  const auto url = helpPageUrl(helpFolders(), "permissions.html", "Privacy_ScreenCapture");
  ASSERT_TRUE(url);
  ASSERT_EQ(url->rfind("file://", 0), 0u);
  const std::string path = url->substr(7, url->find('#') - 7);
  std::ifstream file(path);
  const std::string html{std::istreambuf_iterator<char>(file), {}};
  EXPECT_NE(html.find("id=\"Privacy_ScreenCapture\""), std::string::npos);
  EXPECT_NE(html.find("id=\"Privacy_Accessibility\""), std::string::npos);
}

}  // namespace
}  // namespace kiv
