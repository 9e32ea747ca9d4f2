#include "platform/x11/X11KeymapReader.h"

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <memory>

#include "platform/loop/MainLoop.h"
#include "tests/support/PrivateXvfb.h"
#include "tests/support/X11TestServer.h"

namespace kiv {
namespace {

KeySym plainSymbol(_XkbDesc* desc, int keycode) {
  return XkbKeyNumSyms(desc, keycode) > 0 ? XkbKeySymsPtr(desc, keycode)[0] : NoSymbol;
}

struct ReaderDesk {
  test::PrivateXvfb server;
  MainLoop loop;
  std::unique_ptr<X11Connection> connection;
  std::unique_ptr<X11KeymapReader> reader;

  ReaderDesk() {
    if (!server.started()) return;
    auto opened = X11Connection::open(server.name());
    if (auto* made = std::get_if<std::unique_ptr<X11Connection>>(&opened)) {
      connection = std::move(*made);
      reader = std::make_unique<X11KeymapReader>(*connection, loop.poster());
    }
  }
};

TEST(X11KeymapReader, SeesEveryChangeTheLoopsConnectionSentBeforeTheRead) {
  SKIP_WITHOUT_X_SERVER();
  ReaderDesk desk;
  ASSERT_TRUE(desk.reader);
  Display* d = desk.connection->display();
  int min = 0, max = 0;
  XDisplayKeycodes(d, &min, &max);
  // Each change is only flushed, never waited for, right before the read is asked.
  for (KeySym symbol : {XK_Cyrillic_ef, XK_Greek_alpha, XK_EuroSign}) {
    XChangeKeyboardMapping(d, max, 1, &symbol, 1);
    XFlush(d);
    std::shared_ptr<X11XkbDesc> map;
    bool answered = false;
    desk.reader->read([&](std::shared_ptr<X11XkbDesc> read) {
      map = std::move(read);
      answered = true;
    });
    ASSERT_TRUE(desk.loop.runUntil([&] { return answered; }, 10));
    ASSERT_TRUE(map && *map);
    EXPECT_EQ(plainSymbol(map->get(), max), symbol);
  }
}

TEST(X11KeymapReader, AnOwnerMayDropItInsideTheAnswerOrBeforeIt) {
  SKIP_WITHOUT_X_SERVER();
  ReaderDesk desk;
  ASSERT_TRUE(desk.reader);
  bool answered = false;
  desk.reader->read([&](std::shared_ptr<X11XkbDesc> map) {
    answered = map && *map;
    desk.reader.reset();  // joins its worker from inside the answer
  });
  ASSERT_TRUE(desk.loop.runUntil([&] { return answered; }, 10));
  EXPECT_FALSE(desk.reader);

  // Dropped with a read on its way: the answer goes nowhere.
  desk.reader = std::make_unique<X11KeymapReader>(*desk.connection, desk.loop.poster());
  bool late = false;
  desk.reader->read([&](std::shared_ptr<X11XkbDesc>) { late = true; });
  desk.reader.reset();
  desk.loop.runUntil([] { return false; }, 0.3);
  EXPECT_FALSE(late);
}

}  // namespace
}  // namespace kiv
