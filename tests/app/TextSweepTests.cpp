// No text this program shows names the other platform's computer: the window in
// its states, and every sentence literal of the product's sources (statuses and
// errors sent to the phone, the event log's texts, the window's and the tray's
// texts). The phone is an iPhone; sentences about it are not matched.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QRegularExpression>
#include <filesystem>
#include <fstream>
#include <regex>

#include "app/window/UpdatesSection.h"
#include "tests/app/WindowFixture.h"

namespace kiv {
namespace {

using test::WindowFixture;

// "Mac" starting a word (this Mac, MacBook, Mac’s) or "macOS" anywhere.
const QRegularExpression kOtherPlatform(QStringLiteral("\\bMac|macOS"));

std::vector<QString> visibleTexts(QWidget& root) {
  std::vector<QString> texts;
  const auto add = [&](const QString& text) {
    if (!text.isEmpty()) texts.push_back(text);
  };
  for (QWidget* w : root.findChildren<QWidget*>()) {
    add(w->toolTip());
    add(w->accessibleName());
    if (auto* label = qobject_cast<QLabel*>(w)) add(label->text());
    if (auto* button = qobject_cast<QAbstractButton*>(w)) add(button->text());
    if (auto* group = qobject_cast<QGroupBox*>(w)) add(group->title());
    if (auto* combo = qobject_cast<QComboBox*>(w)) {
      for (int i = 0; i < combo->count(); ++i) add(combo->itemText(i));
    }
    if (auto* menu = qobject_cast<QMenu*>(w)) {
      add(menu->title());
      for (QAction* a : menu->actions()) add(a->text());
    }
  }
  return texts;
}

TEST(TextSweep, TheWindowInItsStatesNamesNoOtherPlatform) {
  WindowFixture f;
  f.sim.displayServer.virtualSupported = false;
  f.systemVersion = std::vector<int>{11, 0, 0};
  f.launch();
  std::vector<std::pair<const char*, std::function<void()>>> states = {
      {"as opened", [] {}},
      {"sharing", [&] { f.startAndWaitReady(); }},
      {"a phone, older and newer",
       [&] {
         f.model->setClientName(std::string("Phone"));
         f.model->setClientAppVersion(std::string("1.0"));
         f.model->setClientAppBuild(std::string("40"));
       }},
      {"an update this system cannot take",
       [&] {
         f.updates->checkForUpdates(true);
         f.fetches.complete(f.sim.loop, 0, test::manifest(9, "12"));
       }},
      {"messages of the display and the login item",
       [&] {
         f.model->setPivraDisplayMessage(std::string("x"));
         f.model->setLoginItemNeedsApproval(true);
       }},
  };
  for (const auto& [what, enter] : states) {
    enter();
    f.settle();
    for (const QString& text : visibleTexts(*f.window)) {
      EXPECT_FALSE(kOtherPlatform.match(text).hasMatch()) << what << ": " << text.toStdString();
    }
  }
  // The states above did show the texts they were meant to.
  EXPECT_EQ(f.window->updates()->requirement()->text(), "Requires Debian GNU/Linux 12 or later.");
}

// Every string literal of the product's C++ sources, one source line at a time.
TEST(TextSweep, NoSentenceInTheSourcesNamesTheOtherPlatform) {
  const std::filesystem::path root = PIVRA_SOURCE_DIR;
  const std::regex literal(R"re("((?:[^"\\\n]|\\.)*)")re");
  // The other platform's own names as well: its credential store, its result
  // codes and its window overview.
  const std::regex otherPlatform(R"(\bMac|macOS|Keychain|OSStatus|Mission Control)");
  int files = 0;
  for (const char* folder :
       {"app", "session", "capture", "input", "transport", "protocol", "platform", "help"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder)) {
      const auto extension = entry.path().extension();
      if (extension != ".cpp" && extension != ".h" && extension != ".html") continue;
      ++files;
      std::ifstream in(entry.path());
      std::string line;
      int number = 0;
      while (std::getline(in, line)) {
        ++number;
        if (line.find("#include") != std::string::npos) continue;
        // Comments are the developers' words, not the program's.
        const auto text = line.find_first_not_of(" \t");
        if (text != std::string::npos && line.compare(text, 2, "//") == 0) continue;
        if (extension == ".html") {
          EXPECT_FALSE(std::regex_search(line, otherPlatform)) << entry.path() << ":" << number;
          continue;
        }
        for (std::sregex_iterator it(line.begin(), line.end(), literal), end; it != end; ++it) {
          EXPECT_FALSE(std::regex_search((*it)[1].str(), otherPlatform))
              << entry.path() << ":" << number << ": " << (*it)[1].str();
        }
      }
    }
  }
  EXPECT_GT(files, 100);
}

}  // namespace
}  // namespace kiv
