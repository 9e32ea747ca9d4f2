#include <gtest/gtest.h>
#include <QCloseEvent>
#include <QMenuBar>
#include <QPointer>
#include <QScrollBar>

#include "app/window/MainWindow.h"
#include "app/window/UpdatesSection.h"
#include "tests/appshell/ShellFixture.h"

namespace kiv {
namespace {

using test::settle;
using test::ShellFixture;

TEST(ShellWindow, OpensOnceAtStartWithItsMenuBar) {
  ShellFixture f;
  f.app->start();
  f.app->start();
  settle(f.sim.loop);
  QMainWindow* window = f.app->window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(f.app->windowsMade(), 1);
  EXPECT_TRUE(window->isVisible());

  const auto menus = window->menuBar()->actions();
  ASSERT_EQ(menus.size(), 1);
  EXPECT_EQ(menus[0]->text(), "Pivra Companion");
  std::vector<QString> items;
  for (QAction* a : menus[0]->menu()->actions())
    items.push_back(a->isSeparator() ? "--" : a->text());
  EXPECT_EQ(items, (std::vector<QString>{"Check for Updates\u2026", "--", "Quit Pivra Companion"}));

  // Opening again brings the same window forward.
  f.app->openMainWindow();
  EXPECT_EQ(f.app->window(), window);
  EXPECT_EQ(f.app->windowsMade(), 1);
}

TEST(ShellWindow, WindowRefreshFollowsTheModelOncePerTurn) {
  ShellFixture f;
  int refreshes = 0;
  auto options = f.options();
  auto make = options.makeWindow;
  options.makeWindow = [&] {
    ShellWindow w = make();
    w.refresh = [&refreshes, inner = w.refresh] {
      ++refreshes;
      inner();
    };
    return w;
  };
  f.app = std::make_unique<CompanionApp>(f.model, f.updates, options);
  f.app->start();
  settle(f.sim.loop);
  f.model->setStatus("one");
  f.model->setStatus("two");
  f.model->setClientName("Phone");
  settle(f.sim.loop);
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(f.statusShownInWindow(), "two");
}

TEST(ShellWindow, WithoutATrayHostClosingQuits) {
  for (bool injected : {true, false}) {
    ShellFixture f;
    if (!injected) {
      // The real question to Qt: offscreen there is no tray.
      auto options = f.options();
      options.trayAvailable = nullptr;
      f.app = std::make_unique<CompanionApp>(f.model, f.updates, options);
    }
    f.app->menu().sharingItem()->trigger();
    f.app->start();
    settle(f.sim.loop);
    ASSERT_TRUE(f.model->isSharing());
    f.app->window()->close();
    settle(f.sim.loop);
    EXPECT_EQ(f.terminated, 1) << injected;
    EXPECT_FALSE(f.model->sharingRequested()) << "sharing never runs unseen";
    EXPECT_EQ(f.app->window(), nullptr);
  }
}

TEST(ShellWindow, WithATrayHostClosingKeepsRunningAndOpenMakesAFreshWindow) {
  ShellFixture f(/*withTrayHost=*/true);
  f.app->menu().sharingItem()->trigger();
  f.app->start();
  settle(f.sim.loop);
  QPointer<QMainWindow> first = f.app->window();
  first->setProperty("flag", true);  // state of the window's own, lost with it

  first->close();
  settle(f.sim.loop);
  EXPECT_EQ(f.terminated, 0);
  EXPECT_TRUE(first.isNull()) << "deleted on close";
  EXPECT_EQ(f.app->window(), nullptr);
  EXPECT_TRUE(f.model->isSharing());

  f.model->setStatus("Changed while the window was closed.");
  settle(f.sim.loop);
  f.app->menu().openItem()->trigger();
  settle(f.sim.loop);
  ASSERT_NE(f.app->window(), nullptr);
  EXPECT_EQ(f.app->windowsMade(), 2);
  EXPECT_FALSE(f.app->window()->property("flag").isValid());
  EXPECT_EQ(f.statusShownInWindow(), "Changed while the window was closed.");
  ASSERT_NE(f.app->windowCommands(), nullptr);
  EXPECT_EQ(f.app->window()->menuBar()->actions().size(), 1);
}

TEST(ShellWindow, OpenRightAfterCloseMakesANewWindow) {
  // The closed window is deleted later, from the event loop; an open before
  // that must not show the window that is going away.
  ShellFixture f(true);
  f.app->start();
  QPointer<QMainWindow> first = f.app->window();
  first->close();
  f.app->openMainWindow();
  EXPECT_EQ(f.app->windowsMade(), 2);
  EXPECT_NE(f.app->window(), first.data());
  settle(f.sim.loop);
  EXPECT_TRUE(first.isNull());
  ASSERT_NE(f.app->window(), nullptr) << "the old window's deletion leaves the new one";
  EXPECT_EQ(f.terminated, 0);
  EXPECT_NE(f.app->windowCommands(), nullptr);
}

TEST(ShellWindow, ARefusedCloseKeepsTheWindow) {
  struct Refusing : QMainWindow {
    void closeEvent(QCloseEvent* event) override { event->ignore(); }
  };
  ShellFixture f;
  auto options = f.options();
  options.makeWindow = [] { return ShellWindow{new Refusing, [] {}}; };
  f.app = std::make_unique<CompanionApp>(f.model, f.updates, options);
  f.app->start();
  f.app->window()->close();
  settle(f.sim.loop);
  EXPECT_NE(f.app->window(), nullptr);
  EXPECT_EQ(f.terminated, 0);
  // A later hide (minimising, a window manager's unmap) is no close.
  f.app->window()->hide();
  settle(f.sim.loop);
  EXPECT_NE(f.app->window(), nullptr);
  EXPECT_EQ(f.terminated, 0);
}

TEST(ShellWindow, QuitFromTheWindowMenuBar) {
  ShellFixture f;
  f.app->start();
  f.app->windowCommands()->quitItem()->trigger();
  EXPECT_EQ(f.terminated, 1);
  // Quitting closes nothing by itself; the closing that follows quits no second time.
  f.app->window()->close();
  settle(f.sim.loop);
  EXPECT_EQ(f.terminated, 1);
}

TEST(ShellWindow, TeardownDeletesTheWindowWithoutQuitting) {
  ShellFixture f;
  f.app->start();
  QPointer<QMainWindow> window = f.app->window();
  f.app.reset();
  EXPECT_TRUE(window.isNull());
  EXPECT_EQ(f.terminated, 0);
  // The model no longer reports to the shell that went.
  f.model->setStatus("after");
  settle(f.sim.loop);
}

TEST(ShellWindow, OwnersMayLetGoInsideTheCallbacks) {
  // Terminating drops the shell itself.
  {
    ShellFixture f;
    auto options = f.options();
    options.terminate = [&f] { f.app.reset(); };
    f.app = std::make_unique<CompanionApp>(f.model, f.updates, options);
    f.app->start();
    f.app->quit();
    EXPECT_FALSE(f.app);
    EXPECT_EQ(f.model->status(), "Sharing is off.");
  }
  // A window whose refresh closes it, while a tray host keeps the program.
  {
    ShellFixture f(true);
    auto options = f.options();
    options.makeWindow = [&f] {
      auto* window = new QMainWindow;
      return ShellWindow{window, [window] { window->close(); }};
    };
    f.app = std::make_unique<CompanionApp>(f.model, f.updates, options);
    f.app->start();
    f.model->setStatus("closes the window");
    settle(f.sim.loop);
    EXPECT_EQ(f.app->window(), nullptr);
    EXPECT_EQ(f.terminated, 0);
    f.model->setStatus("no window to refresh");
    settle(f.sim.loop);
  }
}

// Whether `widget` lies wholly inside the window's scrolled view.
bool inView(const MainWindow& window, const QWidget* widget) {
  const QScrollArea* scroll = window.scrollArea();
  const QRect at(widget->mapTo(scroll->viewport(), QPoint()), widget->size());
  return widget->isVisible() && scroll->viewport()->rect().contains(at);
}

// The tray's "Check for Updates…" with the window closed and the daily check
// due: the real window's show would start the daily check; the user's comes
// first, so its failure is shown, in view, though the Updates group is at the
// bottom of the window's column.
TEST(ShellWindow, TrayCheckWithTheWindowClosedShowsItsFailure) {
  ShellFixture f(/*withTrayHost=*/true);
  auto options = f.options();
  MainWindow* made = nullptr;
  options.makeWindow = [&] {
    auto* window = new MainWindow(*f.model, *f.updates);
    made = window;
    return ShellWindow{window, [window] { window->refresh(); },
                       [window] { window->bringUpdatesIntoView(); }};
  };
  f.app = std::make_unique<CompanionApp>(f.model, f.updates, options);
  ASSERT_EQ(f.app->window(), nullptr);
  ASSERT_FALSE(f.sim.settings.date(CompanionUpdateController::kLastAttemptKey));

  f.app->menu().updateItem()->trigger();
  settle(f.sim.loop);
  ASSERT_NE(f.app->window(), nullptr);
  ASSERT_EQ(f.app->window(), made);
  EXPECT_TRUE(made->isVisible());
  ASSERT_EQ(f.fetches.started.size(), 1u);  // one check: the user's
  QScrollBar* scrolled = made->scrollArea()->verticalScrollBar();
  ASSERT_GT(scrolled->maximum(), 0) << "the column is taller than the window";
  EXPECT_TRUE(inView(*made, made->updates()->status()))
      << made->updates()->status()->text().toStdString();
  f.fetches.complete(f.sim.loop, 0, UpdateFetchFailure{"offline"});
  settle(f.sim.loop);
  EXPECT_EQ(f.updates->message(), std::string(CompanionUpdateController::kCheckFailedMessage));
  EXPECT_EQ(made->updates()->status()->text().toStdString(),
            std::string(CompanionUpdateController::kCheckFailedMessage));
  EXPECT_TRUE(inView(*made, made->updates()->status()));

  // Answered, the window is the user's to scroll; from the open window, the
  // menu bar's command brings the next answer into view again.
  scrolled->setValue(0);
  made->refresh();
  EXPECT_EQ(scrolled->value(), 0);
  f.app->windowCommands()->checkItem()->trigger();
  f.fetches.complete(f.sim.loop, 1, UpdateFetchFailure{"offline"});
  settle(f.sim.loop);
  EXPECT_TRUE(inView(*made, made->updates()->status()));
  f.app.reset();
}

}  // namespace
}  // namespace kiv
