#include "platform/x11/keyboard/X11KeymapReader.h"

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/loop/MainLoop.h"
#include "tests/support/HoldingRelay.h"
#include "tests/support/PrivateXvfb.h"
#include "tests/support/X11TestServer.h"

namespace kiv {
namespace {

KeySym plainSymbol(_XkbDesc* desc, int keycode) {
  return XkbKeyNumSyms(desc, keycode) > 0 ? XkbKeySymsPtr(desc, keycode)[0] : NoSymbol;
}

struct ReaderDesk {
  test::PrivateXvfb server;
  std::unique_ptr<test::HoldingRelay> relay;
  MainLoop loop;
  std::unique_ptr<X11Connection> connection;
  std::unique_ptr<X11KeymapReader> reader;

  // `relayed`: the connections go through a `HoldingRelay`, the loop's first.
  explicit ReaderDesk(bool relayed = false) {
    if (!server.started()) return;
    std::string name = server.name();
    if (relayed) {
      relay = std::make_unique<test::HoldingRelay>(name);
      if (!relay->started()) return;
      name = relay->name();
    }
    auto opened = X11Connection::open(name);
    if (auto* made = std::get_if<std::unique_ptr<X11Connection>>(&opened)) {
      connection = std::move(*made);
      reader = std::make_unique<X11KeymapReader>(*connection, loop.poster());
    }
  }

  // A read asked for, with its answer once it came.
  struct Answer {
    bool answered = false;
    std::shared_ptr<X11XkbDesc> map;
  };
  std::shared_ptr<Answer> ask() {
    auto answer = std::make_shared<Answer>();
    reader->read([answer](std::shared_ptr<X11XkbDesc> map) {
      answer->map = std::move(map);
      answer->answered = true;
    });
    return answer;
  }

  // Puts `symbol` on `keycode` from the loop's connection (flushed, never
  // waited for), then reads the map at once; checks that the read sees it.
  void changeAndRead(int keycode, KeySym symbol) {
    Display* d = connection->display();
    XChangeKeyboardMapping(d, keycode, 1, &symbol, 1);
    XFlush(d);
    auto answer = ask();
    ASSERT_TRUE(loop.runUntil([&] { return answer->answered; }, 10));
    ASSERT_TRUE(answer->map && *answer->map) << "no map: the loop would have to read it itself";
    EXPECT_EQ(plainSymbol(answer->map->get(), keycode), symbol);
  }

  // How many fence windows the server has, seen from another client, which
  // destroys them if `destroy`, as a stray program could. On this private
  // server, the only windows are the reader's: input-only children of the root.
  int fenceWindows(bool destroy) {
    Display* other = XOpenDisplay(server.name().c_str());
    if (!other) return 0;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    int found = 0;
    if (XQueryTree(other, DefaultRootWindow(other), &root, &parent, &children, &count)) {
      for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(other, children[i], &attributes) &&
            attributes.c_class == InputOnly) {
          if (destroy) XDestroyWindow(other, children[i]);
          ++found;
        }
      }
      if (children) XFree(children);
    }
    XCloseDisplay(other);
    return found;
  }
  bool destroyFenceWindow() {
    XSync(connection->display(), False);
    return fenceWindows(/*destroy=*/true) > 0;
  }
};

TEST(X11KeymapReader, SeesEveryChangeTheLoopsConnectionSentBeforeTheRead) {
  SKIP_WITHOUT_X_SERVER();
  ReaderDesk desk;
  ASSERT_TRUE(desk.reader);
  Display* d = desk.connection->display();
  int min = 0, max = 0;
  XDisplayKeycodes(d, &min, &max);
  for (KeySym symbol : {XK_Cyrillic_ef, XK_Greek_alpha, XK_EuroSign}) {
    SCOPED_TRACE(symbol);
    desk.changeAndRead(max, symbol);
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

TEST(X11KeymapReader, ReadsTheMapOnlyOnceTheLoopsEarlierRequestsReachedTheServer) {
  SKIP_WITHOUT_X_SERVER();
  ReaderDesk desk(/*relayed=*/true);
  ASSERT_TRUE(desk.reader);
  Display* d = desk.connection->display();
  int min = 0, max = 0;
  XDisplayKeycodes(d, &min, &max);
  XSync(d, False);  // all before this point is on the server
  // The loop's change and fence wait in the relay, unread by the server, while
  // the reader's own connection passes.
  desk.relay->hold(true);
  KeySym symbol = XK_Cyrillic_ef;
  XChangeKeyboardMapping(d, max, 1, &symbol, 1);
  XFlush(d);
  auto answer = desk.ask();
  ASSERT_TRUE(desk.loop.runUntil([&] { return desk.relay->clients() >= 2; }, 10));
  // A map read now would lack the change: none may be.
  desk.loop.runUntil([&] { return answer->answered; }, 0.5);
  EXPECT_FALSE(answer->answered);
  EXPECT_TRUE(desk.relay->holding()) << "the loop stood still until the relay let go by itself";
  desk.relay->hold(false);
  ASSERT_TRUE(desk.loop.runUntil([&] { return answer->answered; }, 10));
  ASSERT_TRUE(answer->map && *answer->map);
  EXPECT_EQ(plainSymbol(answer->map->get(), max), symbol);
}

// The fence window destroyed while the server reads nothing of the loop's
// connection. With the socket full, the reader must not wait on it to make a
// new window: the loop turns on. With room in it, a new window is made once,
// not again at each look of a worker that cannot find it (its making waits in
// the relay too). Once the server reads again, the read answers with the
// loop's earlier change.
TEST(X11KeymapReader,
     AFenceWindowDestroyedWhileTheServerReadsNothingOfTheLoopIsMadeOnceAndNeverWaitedFor) {
  SKIP_WITHOUT_X_SERVER();
  for (bool full : {true, false}) {
    SCOPED_TRACE(full ? "socket full" : "socket with room");
    ReaderDesk desk(/*relayed=*/true);
    ASSERT_TRUE(desk.reader);
    Display* d = desk.connection->display();
    int min = 0, max = 0;
    XDisplayKeycodes(d, &min, &max);
    desk.changeAndRead(max, XK_Greek_alpha);  // the reader's connection is open and idle
    ASSERT_TRUE(desk.destroyFenceWindow());
    // Far longer than the few seconds the hold takes on a quiet machine.
    ASSERT_TRUE(desk.relay->hold(true, std::chrono::seconds(60)));
    KeySym symbol = XK_Cyrillic_ef;
    XChangeKeyboardMapping(d, max, 1, &symbol, 1);
    XFlush(d);
    auto answer = desk.ask();
    const int looks = desk.relay->reads(1);
    // Another thread writes on the loop's connection until its socket is full
    // and its flush waits (holding Xlib's lock).
    std::atomic<bool> enough = false;
    std::thread filler;
    if (full) {
      filler = std::thread([&] {
        while (!enough) {
          for (int i = 0; i < 4096; ++i) XNoOp(d);
          XFlush(d);
        }
      });
      pollfd socket{desk.connection->fd(), POLLOUT, 0};
      for (int i = 0; i < 3000 && ::poll(&socket, 1, 0) == 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(::poll(&socket, 1, 0), 0) << "the loop's socket never filled";
    }
    // The reader's connection looks at the fence three times more: the
    // notices of the first two looks are on the loop by then.
    EXPECT_TRUE(desk.loop.runUntil([&] { return desk.relay->reads(1) >= looks + 3; }, 60));
    desk.loop.runUntilIdle();
    EXPECT_TRUE(desk.relay->holding()) << "the loop stood still until the relay let go by itself";
    desk.relay->hold(false);
    enough = true;
    if (filler.joinable()) filler.join();
    ASSERT_TRUE(desk.loop.runUntil([&] { return answer->answered; }, 60));
    ASSERT_TRUE(answer->map && *answer->map);
    EXPECT_EQ(plainSymbol(answer->map->get(), max), symbol);
    XSync(d, False);
    EXPECT_EQ(desk.fenceWindows(/*destroy=*/false), 1);
  }
}

TEST(X11KeymapReader, AFenceWindowSomeoneElseDestroyedIsMadeAgainAndTheReadAnswers) {
  SKIP_WITHOUT_X_SERVER();
  ReaderDesk desk;
  ASSERT_TRUE(desk.reader);
  ASSERT_TRUE(desk.destroyFenceWindow());
  Display* d = desk.connection->display();
  int min = 0, max = 0;
  XDisplayKeycodes(d, &min, &max);
  // Twice: the window is made again once, and the next read uses it.
  for (KeySym symbol : {XK_Greek_alpha, XK_EuroSign}) {
    SCOPED_TRACE(symbol);
    desk.changeAndRead(max, symbol);
  }
}

// The threads of this process, by id.
std::set<int> threadIds() {
  std::set<int> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(std::stoi(entry.path().filename().string()));
  return ids;
}

// The CPU seconds a thread of this process has used (user and system).
double threadCpu(int tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis: state is the 3rd
  // field, utime the 14th and stime the 15th.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The server goes away under an idle reader whose connection is open: its
// thread waits for the next read instead of watching the dead socket, which
// would wake it again and again.
TEST(X11KeymapReader, ALostServerLeavesItsThreadIdle) {
  SKIP_WITHOUT_X_SERVER();
  const auto before = threadIds();
  ReaderDesk desk;
  ASSERT_TRUE(desk.reader);
  std::vector<int> worker;
  for (int id : threadIds())
    if (!before.count(id)) worker.push_back(id);
  ASSERT_FALSE(worker.empty()) << "no thread of the reader's found";
  auto cpu = [&] {
    double total = 0;
    for (int id : worker) total += threadCpu(id);
    return total;
  };
  // One read opens the reader's own connection.
  auto answer = desk.ask();
  ASSERT_TRUE(desk.loop.runUntil([&] { return answer->answered; }, 10));
  ASSERT_TRUE(answer->map && *answer->map);
  desk.server.stop();
  // The reader's thread finds the loss as soon as it looks; a second after
  // that, it has used (nearly) no processor time. A thread that polls the
  // dead socket uses most of that second, or, sharing a loaded processor,
  // well over a tenth of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double start = cpu();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double used = cpu() - start;
  std::printf("the reader's thread used %.2f s of CPU in the second after the loss\n", used);
  EXPECT_LT(used, 0.1);
}

TEST(X11KeymapReader, ItsOwnerCanDropItWhileItWaitsForAFence) {
  SKIP_WITHOUT_X_SERVER();
  ReaderDesk desk;
  ASSERT_TRUE(desk.reader);
  ASSERT_TRUE(desk.destroyFenceWindow());
  bool answered = false;
  desk.reader->read([&](std::shared_ptr<X11XkbDesc>) { answered = true; });
  // The loop does not turn: the fence can never come back, and the worker
  // keeps looking for it while it is dropped.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto dropping = std::async(std::launch::async, [&] { desk.reader.reset(); });
  if (dropping.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Its worker never saw the stop: the test cannot end cleanly.
    ADD_FAILURE() << "dropping the reader did not return within 10 s";
    std::fflush(stdout);
    std::_Exit(1);
  }
  desk.loop.runUntilIdle();
  EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace kiv
