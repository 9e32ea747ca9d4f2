#include "platform/x11/input/XTestEventPort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "input/HeldKeyboardController.h"
#include "input/InputController.h"
#include "input/PhysicalKeyMap.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/display/X11DisplayUndoSentinel.h"
#include "platform/x11/keyboard/X11KeyCodes.h"
#include "tests/support/DistinctCjk.h"
#include "tests/support/HoldingRelay.h"
#include "tests/support/PrivateXorg.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/ToolkitTextField.h"
#include "tests/support/X11TestServer.h"

// Xlib's macros (None, Bool, Status) clash with GoogleTest: include it last.
#include "tests/support/RecordingXClient.h"

#include <X11/extensions/XTest.h>

namespace kiv {
namespace {

using test::isModifierKeysym;
using Seen = test::RecordedXEvent;

// The recording client, reading presses up to (and including) the press of the
// marker key F12.
class TestClient : public test::RecordingXClient {
 public:
  using RecordingXClient::RecordingXClient;
  std::vector<Seen> keysUntilMarker(std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    auto all = read([](const Seen& s) { return s.type == KeyPress && s.keysym == 0xffc9; }, limit);
    std::vector<Seen> presses;
    for (auto& s : all)
      if (s.type == KeyPress && s.keysym != 0xffc9) presses.push_back(s);
    return presses;
  }
};

std::vector<KeySym> keyboardMapping(Display* d) {
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  std::vector<KeySym> out(map, map + (max - min + 1) * per);
  XFree(map);
  return out;
}

// The keycodes that carry no symbol at all.
std::set<int> emptyKeycodes(Display* d) {
  int min = 0, max = 0;
  XDisplayKeycodes(d, &min, &max);
  const auto mapping = keyboardMapping(d);
  const int per = static_cast<int>(mapping.size()) / (max - min + 1);
  std::set<int> empty;
  for (int k = min; k <= max; ++k) {
    const auto row = mapping.begin() + (k - min) * per;
    if (std::all_of(row, row + per, [](KeySym s) { return s == NoSymbol; })) empty.insert(k);
  }
  return empty;
}

// The two toolkits whose own text fields the typing tests read.
const std::pair<const char*, std::string> kToolkits[] = {{"GTK", PIVRA_GTK_TEXT_FIELD},
                                                         {"Qt", PIVRA_QT_TEXT_FIELD}};

struct Backend {
  MainLoop loop;
  InputRect display{0, 0, 1920, 1080};  // the display the phone views
  double skew = 0;                      // added to the controller's clock
  std::unique_ptr<XTestEventPort> xtest;
  std::optional<InputController> controller;
  std::vector<TextStop> stops;  // as the port reported them

  explicit Backend(const std::string& displayName,
                   double holdoff = XTestEventPort::Options{}.holdoff, double restoreHold = 30) {
    auto made = XTestEventPort::create({displayName, holdoff, restoreHold, &loop});
    if (auto* error = std::get_if<XTestEventPortError>(&made)) {
      ADD_FAILURE() << description(*error);
      return;
    }
    xtest = std::move(std::get<std::unique_ptr<XTestEventPort>>(made));
    xtest->port().setTextStopHandler([this](TextStop why) { stops.push_back(why); });
    InputController::Ports ports;
    ports.events = xtest->port();
    ports.displayBounds = [this](std::uint32_t) { return display; };
    ports.clock = [this] {
      return skew +
             std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
                 .count();
    };
    controller.emplace(std::move(ports));
  }
  void perform(KivInput::Value value, ModifierFlags flags = 0) {
    controller->perform(KivInput{std::move(value)}, 1, flags, false, std::nullopt);
  }
  // A tap of F12, which the client reads as the end of a sequence.
  void marker() {
    auto port = xtest->port();
    port.key(KeyEvent{x11Keycode(X11Key::f12), 0, KeyAction::tap, 0, false});
    port.flush();
  }
};

// These tests move the pointer and type on the server, so each runs on an Xvfb of
// its own instead of the shared one other tests use at the same time.
class XTestEventPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_X_SERVER();
    ASSERT_TRUE(server_.started()) << "Xvfb did not start";
  }
  std::string name() const { return server_.name(); }
  test::PrivateXvfb server_{"1920x1080x24"};
};

// Loads keyboard layouts on a test server (setxkbmap, of x11-xkb-utils).
bool setLayouts(const std::string& display, const std::string& layouts) {
  const std::string command = "setxkbmap -display " + display + " " + layouts;
  return std::system(command.c_str()) == 0;
}

// Locks the layout group `group` (0 the first) and waits until the server has it.
void lockGroup(Display* d, unsigned group) {
  XkbLockGroup(d, XkbUseCoreKbd, group);
  XSync(d, False);
}

std::u32string typedText(const std::vector<Seen>& presses) {
  std::u32string out;
  for (const auto& s : presses) {
    if (isModifierKeysym(s.keysym)) continue;
    auto cp = codePointForKeysym(s.keysym);
    out += cp ? *cp : U'?';
  }
  return out;
}

using test::distinctCjk;

// A text cut into its code points, each as its UTF-8 bytes.
std::vector<std::string> codePoints(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    while (i + length < text.size() &&
           (static_cast<unsigned char>(text[i + length]) & 0xc0) == 0x80)
      ++length;
    out.push_back(text.substr(i, length));
    i += length;
  }
  return out;
}

// `text` without the code points of `others`.
std::string leftOut(const std::string& text, const std::string& others) {
  if (others.empty()) return text;
  const auto dropped = codePoints(others);
  std::string out;
  for (const auto& c : codePoints(text))
    if (std::find(dropped.begin(), dropped.end(), c) == dropped.end()) out += c;
  return out;
}

// Whether an application received exactly what the test typed. Characters the
// test never typed (or more of one than it typed) came from somewhere else,
// another test's typing reaching this server, say, and are named as such.
::testing::AssertionResult receivedAsTyped(const std::string& got, const std::string& typed) {
  if (got == typed) return ::testing::AssertionSuccess();
  std::map<std::string, int> left;
  for (const auto& c : codePoints(typed)) ++left[c];
  for (const auto& c : codePoints(got))
    if (--left[c] < 0)
      return ::testing::AssertionFailure() << "text this test did not type reached its field: \""
                                           << got << "\" (typed \"" << typed << "\")";
  return ::testing::AssertionFailure() << "received \"" << got << "\" of \"" << typed << "\"";
}

// A read of what the application receives, on a thread of its own, while the
// test runs the backend's loop.
class ReadingThread {
 public:
  explicit ReadingThread(std::function<void()> read)
      : thread_([this, read = std::move(read)] {
          read();
          done_ = true;
        }) {}
  ~ReadingThread() {
    if (thread_.joinable()) thread_.join();
  }
  // Runs the loop until the read is over (at most `limit` seconds), then joins.
  bool finish(MainLoop& loop, double limit) {
    const bool done = loop.runUntil([this] { return done_.load(); }, limit);
    thread_.join();
    return done;
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Types `text` and reads it back as the application does, on a thread of its
// own, while the backend's loop runs (a text that needs more spares than are
// free goes on from the loop).
std::string typeAndRead(Backend& backend, TestClient& client, const std::string& text,
                        ModifierFlags flags = 0) {
  try {
    backend.perform(KivInput::Text{text, false}, flags);
  } catch (const InputController::InputError& error) {
    return "refused: " + error.description();
  }
  std::string received;
  ReadingThread reader([&] {
    received = client.readText(text, std::chrono::milliseconds(100), std::chrono::seconds(20));
  });
  reader.finish(backend.loop, 30);
  return received;
}

// Whether the server's keyboard mapping, read by `d`, becomes `expected` within
// two seconds (another connection's last changes may still be on their way).
bool mappingBecomes(Display* d, const std::vector<KeySym>& expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (keyboardMapping(d) != expected) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(XTestEventPortTest, TextArrivesExactlyBeyondLatin1AndTheMappingComesBack) {
  TestClient client(name());
  ASSERT_TRUE(client.ok());
  auto before = keyboardMapping(client.display());
  {
    Backend backend(name());
    ASSERT_TRUE(backend.controller);
    backend.perform(KivInput::Text{"aB1! é ß → 😀\tx\r\nÉ", false});
    backend.marker();
    EXPECT_EQ(typedText(client.keysUntilMarker()), U"aB1! é ß → 😀\tx\nÉ");
    EXPECT_GT(backend.xtest->borrowedKeys(), 0u);
    EXPECT_NE(keyboardMapping(client.display()), before);
  }
  // Teardown put every borrowed spare back.
  EXPECT_EQ(keyboardMapping(client.display()), before);

  // Restored by the idle restore too, once the holdoff is over (zero here).
  Backend quick(name(), 0, 0);
  ASSERT_TRUE(quick.controller);
  quick.perform(KivInput::Text{"ñ→", false});
  quick.marker();
  EXPECT_EQ(typedText(client.keysUntilMarker()), U"ñ→");
  quick.xtest->restoreIdleKeys();
  EXPECT_EQ(quick.xtest->borrowedKeys(), 0u);
  EXPECT_TRUE(mappingBecomes(client.display(), before));
}

TEST_F(XTestEventPortTest, TextIsTypedInTheLayoutGroupInEffect) {
  ASSERT_TRUE(setLayouts(name(), "us,ru"));
  TestClient client(name());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.openInputContext());
  Backend backend(name());
  ASSERT_TRUE(backend.controller);
  lockGroup(client.display(), 1);
  backend.perform(KivInput::Text{"hello, world", false});
  EXPECT_EQ(client.readText("hello, world", std::chrono::milliseconds(200)), "hello, world");
  // Back in the first group, the same keys type Latin letters again.
  lockGroup(client.display(), 0);
  backend.perform(KivInput::Text{"Hi", false});
  EXPECT_EQ(client.readText("Hi", std::chrono::milliseconds(200)), "Hi");
}

TEST_F(XTestEventPortTest, ALayoutTypesItsOwnCharactersWithoutSpares) {
  ASSERT_TRUE(setLayouts(name(), "ru"));
  TestClient client(name());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.openInputContext());
  Backend backend(name());
  ASSERT_TRUE(backend.controller);
  const std::string text = "съешь ещё этих мягких булок да выпей же чаю.";
  backend.perform(KivInput::Text{text, false});
  EXPECT_EQ(client.readText(text, std::chrono::milliseconds(200)), text);
  EXPECT_EQ(backend.xtest->borrowedKeys(), 0u);
  // What needs Shift goes on a spare, so the program never presses Shift.
  EXPECT_EQ(typeAndRead(backend, client, "Съешь №1"), "Съешь №1");
  EXPECT_EQ(backend.xtest->borrowedKeys(), 2u);
}

TEST_F(XTestEventPortTest, TypingBeyondTheSparesGoesOnFromTheLoopWhichNeverWaits) {
  TestClient client(name());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.openInputContext());
  // 400 distinct CJK characters, twenty times more than there are spares.
  const std::string text = distinctCjk(400);
  // The application reads as it goes, on a thread of its own.
  std::string received;
  ReadingThread reader([&] {
    received = client.readText(text, std::chrono::milliseconds(200), std::chrono::seconds(120));
  });
  Backend backend(name());
  ASSERT_TRUE(backend.controller);
  double last = backend.loop.uptime(), worst = 0;
  std::vector<double> delays;
  auto ticker = backend.loop.every(0.01, [&] {
    const double now = backend.loop.uptime();
    worst = std::max(worst, now - last - 0.01);
    delays.push_back(now - last - 0.01);
    last = now;
  });
  // A pointer move sent a second into the text lands at once.
  auto probeConnection = std::get<std::unique_ptr<X11Connection>>(X11Connection::open(name()));
  Display* probe = probeConnection->display();
  auto pointerAt = [&](int x, int y) {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(probe, DefaultRootWindow(probe), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return rx == x && ry == y;
  };
  std::optional<double> moveSent, moveLanded;
  auto move = backend.loop.after(1.0, [&] {
    moveSent = backend.loop.uptime();
    backend.perform(KivInput::MoveAbsolute{{}, 1, 0.25, 0.5});
  });
  auto watchMove = backend.loop.every(0.005, [&] {
    if (moveSent && !moveLanded && pointerAt(480, 540)) moveLanded = backend.loop.uptime();
  });
  const double start = backend.loop.uptime();
  backend.perform(KivInput::Text{text, false});
  const bool done = reader.finish(backend.loop, 150);
  const double duration = backend.loop.uptime() - start;
  ASSERT_TRUE(done);
  EXPECT_EQ(received, text);
  // Every keymap change was the backend's own: none was read back. (Besides
  // the first read, one check when the server's core keyboard switched to the
  // XTest keyboard at the first key.)
  EXPECT_LE(backend.xtest->keymapReads(), 2);
  std::printf("loop's worst delay while typing 400 distinct CJK characters: %.3f s\n", worst);
  std::printf("the text took %.1f s\n", duration);
  ASSERT_TRUE(moveSent && moveLanded);
  std::printf("a pointer move sent 1 s into the text landed %.3f s later\n",
              *moveLanded - *moveSent);
  EXPECT_LT(*moveLanded - *moveSent, 0.5);
  std::sort(delays.begin(), delays.end());
  ASSERT_FALSE(delays.empty());
  const double p99 = delays[delays.size() * 99 / 100];
  std::printf("the loop timer's 99th-percentile delay: %.3f s\n", p99);
  // A loop that waited for each spare to come free would stall on every one of
  // the text's dozen waits (0.5 s each): many late turns. A loaded machine's
  // hiccup is one late turn, which leaves the 99th percentile where it was.
  EXPECT_LT(p99, 0.25);
  EXPECT_LT(worst, 1.0);
}

TEST_F(XTestEventPortTest, RemoteInputStoppingMidTextDropsWhatIsNotTypedYet) {
  TestClient client(name());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.openInputContext());
  Backend backend(name());
  ASSERT_TRUE(backend.controller);
  const std::string text = distinctCjk(400);
  std::string received;
  ReadingThread reader([&] {
    // Long enough for the whole text to arrive, had it gone on.
    received = client.readText(text, std::chrono::milliseconds(100), std::chrono::seconds(8));
  });
  backend.perform(KivInput::Text{text, false});
  // Remote input goes off half a second into the text (as the model does when
  // the user switches it off, the phone leaves or the session ends).
  bool textDropped = false;
  auto stop =
      backend.loop.after(0.5, [&] { textDropped = backend.controller->dropPendingInput(); });
  reader.finish(backend.loop, 40);
  EXPECT_TRUE(textDropped) << "the drop did not say it cut the text short";
  EXPECT_LT(received.size(), text.size() / 2);
  EXPECT_TRUE(text.starts_with(received)) << "what went out was not the text's start";
}

TEST_F(XTestEventPortTest, AnApplicationThatReadsLateStillGetsTheExactText) {
  TestClient client(name());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.openInputContext());
  Backend backend(name());
  ASSERT_TRUE(backend.controller);
  backend.perform(KivInput::Text{"café naïve", false});
  // The application reads two seconds late, while the loop goes on.
  backend.loop.runUntil([] { return false; }, 2.0);
  EXPECT_TRUE(
      receivedAsTyped(client.readText("café naïve", std::chrono::milliseconds(200)), "café naïve"));
}

TEST_F(XTestEventPortTest, AKeymapLoadedBetweenTwoTextsKeepsItsKeys) {
  TestClient client(name());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.openInputContext());
  auto symbolsOf = [&](KeyCode keycode) {
    int per = 0;
    KeySym* row = XGetKeyboardMapping(client.display(), keycode, 1, &per);
    std::vector<KeySym> out(row, row + per);
    XFree(row);
    return out;
  };
  auto carriesSomething = [](const std::vector<KeySym>& row) {
    return std::any_of(row.begin(), row.end(), [](KeySym k) { return k != NoSymbol; });
  };
  {
    Backend backend(name());
    ASSERT_TRUE(backend.controller);
    // Enough characters the US layout lacks to borrow every low spare, among
    // them the keycodes the Japanese layout uses (97 and 132).
    backend.perform(KivInput::Text{"éàçñöüß", false});
    EXPECT_EQ(client.readText("éàçñöüß", std::chrono::milliseconds(100)), "éàçñöüß");
    ASSERT_TRUE(carriesSomething(symbolsOf(97)) && carriesSomething(symbolsOf(132)));

    const int reads = backend.xtest->keymapReads();

    ASSERT_TRUE(setLayouts(name(), "jp"));
    const auto ro = symbolsOf(97), yen = symbolsOf(132);
    ASSERT_TRUE(carriesSomething(ro) && carriesSomething(yen));

    // The new keymap is read once, as soon as it is announced (off the loop),
    // and a text waits for that read. (A check of the copy after the server
    // switched to the XTest keyboard at the first key may still be on its way:
    // at most one read more.)
    EXPECT_TRUE(backend.loop.runUntil([&] { return backend.xtest->keymapReads() > reads; }, 10));
    EXPECT_EQ(typeAndRead(backend, client, "ÿþðæøåé"), "ÿþðæøåé");
    EXPECT_LE(backend.xtest->keymapReads(), reads + 2);
    EXPECT_EQ(symbolsOf(97), ro);
    EXPECT_EQ(symbolsOf(132), yen);
    backend.xtest.reset();  // restores what it still has bound
    EXPECT_EQ(symbolsOf(97), ro);
    EXPECT_EQ(symbolsOf(132), yen);
  }
}

TEST_F(XTestEventPortTest, AKeyRebindBySomeoneElseIsReadBeforeTheNextText) {
  TestClient client(name());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.openInputContext());
  Backend backend(name());
  ASSERT_TRUE(backend.controller);
  EXPECT_EQ(typeAndRead(backend, client, "ab"), "ab");
  const int reads = backend.xtest->keymapReads();
  // Another program (xmodmap, say) puts ef where a was.
  Display* d = client.display();
  KeySym ef[] = {XK_Cyrillic_ef, XK_Cyrillic_EF};
  XChangeKeyboardMapping(d, x11Keycode(X11Key::a), 2, ef, 1);
  XSync(d, False);
  EXPECT_TRUE(backend.loop.runUntil([&] { return backend.xtest->keymapReads() > reads; }, 10));
  EXPECT_EQ(typeAndRead(backend, client, "aфb"), "aфb");
  EXPECT_GT(backend.xtest->borrowedKeys(), 0u);  // a is on a spare now
}

// The held keyboard over the backend, on the backend's loop, counting the key
// presses (first presses and repeats) it sends.
struct HeldKeys {
  Backend& backend;
  std::map<KivPhysicalKey, int> sent;
  std::optional<HeldKeyboardController> controller;

  explicit HeldKeys(Backend& b) : backend(b) {
    auto sink = makeKeyboardEventSink(backend.xtest->port());
    controller.emplace(
        HeldKeyboardController::Ports{[this, sink](const HeldKeyboardController::Event& e) {
                                        if (e.type == HeldKeyboardController::Event::Type::keyDown)
                                          ++sent[e.key];
                                        sink(e);
                                      },
                                      [this] { return backend.loop.uptime(); }, [] { return true; },
                                      [] { return ModifierFlags{0}; },
                                      [this](double seconds, std::function<void()> fn) {
                                        return backend.loop.after(seconds, std::move(fn));
                                      }});
  }
  // Holds `keys` for `seconds`, renewing the lease as the phone does, then lets go
  // (`release` false: the keys stay held).
  void hold(std::vector<KivPhysicalKey> keys, double seconds, bool release = true) {
    controller->applySnapshot(keys);
    auto renew = backend.loop.every(0.3, [this, keys] { controller->applySnapshot(keys); });
    const double end = backend.loop.uptime() + seconds;
    backend.loop.runUntil([&] { return backend.loop.uptime() >= end; }, seconds + 30);
    renew.cancel();
    if (release) controller->applySnapshot({});
  }
};

int pressesOf(const std::vector<Seen>& presses, KivPhysicalKey key) {
  return static_cast<int>(std::count_if(presses.begin(), presses.end(), [key](const Seen& s) {
    return s.keycode == x11Keycode(key).value();
  }));
}

TEST_F(XTestEventPortTest, HeldKeysRepeatAsTheHeldKeyboardSaysAndNoMore) {
  TestClient client(name());
  ASSERT_TRUE(client.ok());
  Backend backend(name());
  ASSERT_TRUE(backend.controller);
  HeldKeys held(backend);

  held.hold({KivPhysicalKey::a}, 2);
  backend.marker();
  auto presses = client.keysUntilMarker();
  EXPECT_GT(held.sent[KivPhysicalKey::a], 10);  // it did repeat
  EXPECT_EQ(pressesOf(presses, KivPhysicalKey::a), held.sent[KivPhysicalKey::a]);

  // Escape never repeats.
  held.hold({KivPhysicalKey::escape}, 2);
  backend.marker();
  EXPECT_EQ(pressesOf(client.keysUntilMarker(), KivPhysicalKey::escape), 1);

  // A client that ends while it holds a key leaves it down, but not repeating.
  const auto backSpace = x11Keycode(X11Key::backspace);
  {
    auto other = X11Connection::open(name());
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<X11Connection>>(other));
    Display* d = std::get<std::unique_ptr<X11Connection>>(other)->display();
    XTestFakeKeyEvent(d, backSpace, True, CurrentTime);
    XSync(d, False);
  }
  auto seen = client.read([](const Seen&) { return false; }, std::chrono::milliseconds(1500));
  EXPECT_EQ(
      std::count_if(seen.begin(), seen.end(),
                    [&](const Seen& s) { return s.type == KeyPress && s.keycode == backSpace; }),
      1);
}

bool runOn(const std::string& display, const std::string& command) {
  return std::system((command + " -display " + display).c_str()) == 0;
}

// The core keyboard's per-key repeat bit of `keycode`.
bool repeatBit(Display* d, unsigned keycode) {
  XkbDescPtr desc = XkbAllocKeyboard();
  XkbGetControls(d, XkbPerKeyRepeatMask, desc);
  const bool on = (desc->ctrls->per_key_repeat[keycode / 8] >> (keycode % 8)) & 1;
  XkbFreeKeyboard(desc, 0, True);
  return on;
}

// Escape and "a" held 2 s on `display` under repeat settings that turn the
// server's own repeat back on.
void expectHeldKeysRepeatOnlyOnTheirSchedule(const std::string& display) {
  TestClient client(display);
  ASSERT_TRUE(client.ok());
  Backend backend(display);
  ASSERT_TRUE(backend.controller);
  HeldKeys held(backend);
  struct Case {
    const char* what;
    std::string before;  // run before the hold
    std::string during;  // run 0.3 s into the hold
  };
  // Each of these turns the server's repeat back on for the XTest keyboard.
  const Case cases[] = {
      {"the default repeat after a keymap was loaded", "setxkbmap us", ""},
      {"a fast repeat rate", "xset r rate 250 30", ""},
      {"a keymap loaded while the key is held", "", "setxkbmap us"},
      {"repeat switched on for every key while held", "", "xset r on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.before.empty()) {
      ASSERT_TRUE(runOn(display, c.before));
    }
    for (auto key : {KivPhysicalKey::a, KivPhysicalKey::escape}) {
      held.sent.clear();
      MainLoop::Handle during;
      if (!c.during.empty()) during = backend.loop.after(0.3, [&] { runOn(display, c.during); });
      held.hold({key}, 2);
      backend.marker();
      const int presses = pressesOf(client.keysUntilMarker(), key);
      std::printf("%s, %s held 2 s: %d presses\n", c.what,
                  key == KivPhysicalKey::a ? "a" : "Escape", presses);
      if (key == KivPhysicalKey::a) {
        // The first press and one repeat every 0.035 s after 0.45 s.
        EXPECT_GT(held.sent[key], 30);
        EXPECT_EQ(presses, held.sent[key]);
      } else {
        EXPECT_EQ(presses, 1);
      }
      // Let go, the key repeats on the computer's own keyboard as before.
      EXPECT_TRUE(repeatBit(client.display(), x11Keycode(key).value()));
    }
  }
  ASSERT_TRUE(runOn(display, "xset r rate 660 25"));
}

TEST_F(XTestEventPortTest, HeldKeysRepeatOnlyOnTheirScheduleWhateverTheServersRepeatSettings) {
  expectHeldKeysRepeatOnlyOnTheirSchedule(name());
}

// The same on an Xorg (the dummy driver), whose core keyboard the server's
// repeat follows as on a desktop.
TEST(XTestEventPortXorg, HeldKeysRepeatOnlyOnTheirScheduleWhateverTheServersRepeatSettings) {
  test::PrivateXorg xorg{PIVRA_XORG_DUMMY_CONF};
  START_XORG_OR_SKIP(xorg);
  expectHeldKeysRepeatOnlyOnTheirSchedule(xorg.name());
}

unsigned lockedModifiers(Display* d) {
  XkbStateRec state{};
  XkbGetState(d, XkbUseCoreKbd, &state);
  return state.locked_mods;
}

TEST_F(XTestEventPortTest, HeldLockKeysLeaveTheLocksAsTheyWere) {
  TestClient client(name());
  ASSERT_TRUE(client.ok());
  Backend backend(name());
  ASSERT_TRUE(backend.controller);
  HeldKeys held(backend);
  Display* d = client.display();
  const unsigned numLock = XkbKeysymToModifiers(d, XK_Num_Lock);
  // The locks once the server has taken everything posted so far.
  auto locks = [&] {
    backend.marker();
    client.keysUntilMarker();
    return lockedModifiers(d);
  };

  // Held, Caps Lock is on; released, it is off again.
  held.hold({KivPhysicalKey::capsLock}, 0.2, false);
  EXPECT_TRUE(locks() & LockMask);
  held.controller->applySnapshot({});
  EXPECT_FALSE(locks() & LockMask);
  // The same when the phone goes away while holding it.
  held.hold({KivPhysicalKey::capsLock, KivPhysicalKey::a}, 0.2, false);
  held.controller->releaseAll();
  EXPECT_FALSE(locks() & LockMask);
  // A Caps Lock the user locked is turned back on, not left off.
  XkbLockModifiers(d, XkbUseCoreKbd, LockMask, LockMask);
  XSync(d, False);
  held.hold({KivPhysicalKey::capsLock}, 0.2);
  EXPECT_TRUE(locks() & LockMask);
  XkbLockModifiers(d, XkbUseCoreKbd, LockMask, 0);
  XSync(d, False);

  // Clear touches nothing: Num Lock stays as it is and no key goes out.
  held.hold({KivPhysicalKey::numpadClear}, 0.2, false);
  backend.marker();
  EXPECT_EQ(pressesOf(client.keysUntilMarker(), KivPhysicalKey::numpadClear), 0);
  EXPECT_FALSE(locks() & numLock);
  held.controller->releaseAll();
  EXPECT_FALSE(locks() & numLock);
}

TEST_F(XTestEventPortTest, HeldKeypadDigitsGiveDigitsWhateverNumLock) {
  TestClient client(name());
  ASSERT_TRUE(client.ok());
  Backend backend(name());
  ASSERT_TRUE(backend.controller);
  HeldKeys held(backend);
  Display* d = client.display();
  const unsigned numLock = XkbKeysymToModifiers(d, XK_Num_Lock);
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "Num Lock on" : "Num Lock off");
    XkbLockModifiers(d, XkbUseCoreKbd, numLock, locked ? numLock : 0);
    XSync(d, False);
    held.hold({KivPhysicalKey::numpad1}, 0.6);  // long enough to repeat
    held.hold({KivPhysicalKey::numpadDecimal}, 0.2);
    backend.marker();
    std::vector<std::uint32_t> keysyms;
    for (const auto& s : client.keysUntilMarker())
      if (!isModifierKeysym(s.keysym)) keysyms.push_back(s.keysym);
    ASSERT_GE(keysyms.size(), 3u);
    EXPECT_EQ(keysyms.back(), static_cast<std::uint32_t>(XK_KP_Decimal));
    keysyms.pop_back();
    for (auto keysym : keysyms) EXPECT_EQ(keysym, static_cast<std::uint32_t>(XK_KP_1));
    // Num Lock is left as it was.
    EXPECT_EQ((lockedModifiers(d) & numLock) != 0, locked);
  }
}

TEST_F(XTestEventPortTest, TextOnSparesArrivesExactlyWhateverTheLocalCapsLock) {
  TestClient client(name());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.openInputContext());
  Backend backend(name());
  ASSERT_TRUE(backend.controller);
  Display* d = client.display();
  // Characters the US layout lacks, each typed on a spare: letters with case
  // pairs, ones whose case forms are not in Latin-1 (ß, µ, ÿ), titlecase
  // digraphs, a final sigma and a dotless i.
  const std::string texts[] = {
      "ąęłńśźż őű", "Привет Мир", "ı", "σ ς", "ß", "ẞ", "µ", "ÿ", "ǅ ǈ", "ĄĘŁ ŐŰ",
  };
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "Caps Lock on" : "Caps Lock off");
    XkbLockModifiers(d, XkbUseCoreKbd, LockMask, locked ? LockMask : 0);
    XSync(d, False);
    for (const auto& text : texts) {
      EXPECT_EQ(typeAndRead(backend, client, text, locked ? ModifierFlag::capsLock : 0), text);
    }
  }
  XkbLockModifiers(d, XkbUseCoreKbd, LockMask, 0);
  XSync(d, False);
}

// How long a typing into a toolkit may take before the test calls it hung: the
// slowest here (two seconds' hold for spares and three on a slowed link, in a
// toolkit just started) takes under four seconds on a quiet machine.
constexpr auto kToolkitHangGuard = std::chrono::seconds(120);

// Types `text` into a real toolkit's field that holds the user's own "x "
// first, with the loop running, and returns what the field holds after it
// (without the "x "). Waits first for the field to show the "x " and to have
// the focus. Then, with no `marker`, until the field shows the whole text, or
// something that can no longer become it (returned at once). With a `marker`
// (keys of the layout, typed after the text, which the port sends only after
// all of it), for a text that may legitimately lose characters: until the
// field ends with the marker, which tells that the toolkit has read everything
// typed before; the marker is left out of what is returned. What the field
// holds is asked every 50 ms and shown to `progress`. The code points of
// `others` (typed into the field by another program meanwhile) are left out of
// what the field holds before anything is compared or returned.
std::string typeIntoToolkit(
    Backend& backend, const std::string& program, const std::string& display,
    const std::string& text,
    const std::function<void(const std::string&, test::ToolkitTextField&)>& progress = {},
    const std::string& marker = {}, const std::string& others = {}) {
  test::ToolkitTextField field(program, display, "x ");
  if (!field.started()) {
    ADD_FAILURE() << program << " did not start";
    return {};
  }
  // Answers come in order, but one that came after two seconds is read as the
  // answer to the next question: the field counts as showing the user's text
  // once an answer to "print" says so, whatever late answers came before it.
  const auto upBy = std::chrono::steady_clock::now() + kToolkitHangGuard;
  auto showsUsersText = [&] {
    std::optional<std::string> shown;
    while (std::chrono::steady_clock::now() < upBy) {
      shown = field.ask("print");
      if (shown == "x ") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the field never showed the user's \"x \": " << shown.value_or("no answer");
    return false;
  };
  if (!showsUsersText()) return {};
  if (!field.focused(kToolkitHangGuard)) {
    ADD_FAILURE() << "the field never had the focus";
    return {};
  }
  // Past any late answer about the focus: from here on only "print" is asked.
  if (!showsUsersText()) return {};
  backend.perform(KivInput::Text{text, false});
  if (!marker.empty()) backend.perform(KivInput::Text{marker, false});
  const std::string whole = "x " + text;
  std::string got = "x ";
  auto nextAsk = std::chrono::steady_clock::now();
  const bool ended = backend.loop.runUntil(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (now < nextAsk) return false;
        nextAsk = now + std::chrono::milliseconds(50);
        // A toolkit busy for two seconds answers late: nothing new then.
        if (auto answer = field.ask("print")) got = leftOut(*answer, others);
        if (progress) progress(got, field);
        if (!got.starts_with("x ")) return true;
        if (!marker.empty()) return got.ends_with(marker);
        return !whole.starts_with(got) || got == whole;
      },
      std::chrono::duration<double>(kToolkitHangGuard).count());
  if (!got.starts_with("x ")) {
    ADD_FAILURE() << "the user's \"x \" is gone from the field: " << got;
    return got;
  }
  if (!ended)
    ADD_FAILURE() << "the field still changed or waited for the "
                  << (marker.empty() ? "text" : "marker") << " after " << kToolkitHangGuard.count()
                  << " s";
  if (ended && !marker.empty()) got.resize(got.size() - marker.size());
  return got.substr(2);
}

TEST_F(XTestEventPortTest, TextArrivesExactlyInGtkAndQtOnEachLayoutWithCapsLockOffAndOn) {
  struct Row {
    const char* layout;
    std::string text;
  };
  const Row rows[] = {
      {"us", "Hello World! zażółć gęślą jaźń Привет Мир ı σ ς ǅ ǈ àéîõü 中文 Ǆ"},
      {"de", "Grüße, Straße! 1° Ärger ẞ"},
      {"fr", "àéèùç Ça été où? œ Œ 1&2"},
  };
  TestClient client(name());
  ASSERT_TRUE(client.ok());
  Display* d = client.display();
  for (const auto& row : rows) {
    ASSERT_TRUE(setLayouts(name(), row.layout));
    Backend backend(name());
    ASSERT_TRUE(backend.controller);
    for (bool capsLock : {false, true}) {
      XkbLockModifiers(d, XkbUseCoreKbd, LockMask, capsLock ? LockMask : 0);
      XSync(d, False);
      for (const auto& [toolkit, program] : kToolkits) {
        SCOPED_TRACE(std::string(toolkit) + ", " + row.layout +
                     (capsLock ? ", Caps Lock on" : ", Caps Lock off"));
        const std::string got = typeIntoToolkit(backend, program, name(), row.text);
        std::printf("%-3s %-2s Caps Lock %-3s | %s\n", toolkit, row.layout, capsLock ? "on" : "off",
                    got.c_str());
        EXPECT_TRUE(receivedAsTyped(got, row.text));
      }
    }
    XkbLockModifiers(d, XkbUseCoreKbd, LockMask, 0);
    XSync(d, False);
  }
}

// A text that cycles through the spares many times: four rounds of a dozen
// words of several scripts and cases, shuffled by `seed` (244 code points),
// then 60 distinct CJK characters from `cjkFrom`.
std::string mixedText(unsigned seed, char32_t cjkFrom) {
  std::vector<std::string> words = {"alpha", "Beta",   "gamma", "DELTA",  "zażółć", "Привет",
                                    "été",   "straße", "中文",  "日本語", "x1",     "42"};
  std::string text;
  std::mt19937 shuffle(seed);
  for (int round = 0; round < 4; ++round) {
    std::shuffle(words.begin(), words.end(), shuffle);
    for (const auto& word : words) text += word + " ";
  }
  return text + distinctCjk(60, cjkFrom);
}

// A long text that cycles through the spares many times, into a GTK field that
// takes 30 ms over each key (it reads its keys seconds after they went out,
// long after any fixed hold would have let a spare carry another symbol) and
// into a Qt field that works 10 ms on each key with user input held back (it
// answers pings and takes in keymap notices while the keys that came before
// them wait). A spare carries a new symbol only once the field's application
// has taken in the spare's last keys, so the text arrives exact in both.
TEST_F(XTestEventPortTest, ALongMixedTextArrivesExactInAFieldThatReadsItsKeysLate) {
  const std::string text = mixedText(7, 0x6000);
  struct Row {
    const char* toolkit;
    std::string program;
    const char* keyDelayMs;  // how long the field takes over each key
  };
  const Row rows[] = {{"GTK", PIVRA_GTK_TEXT_FIELD, "30"}, {"Qt", PIVRA_QT_TEXT_FIELD, "10"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.toolkit);
    test::ScopedEnvironment environment;
    environment.set("PIVRA_FIELD_KEY_DELAY_MS", row.keyDelayMs);
    Backend backend(name());
    ASSERT_TRUE(backend.controller);
    const auto start = std::chrono::steady_clock::now();
    const std::string got = typeIntoToolkit(backend, row.program, name(), text);
    std::printf("%s: %zu bytes in %.1f s\n", row.toolkit, text.size(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(got, text);
  }
}

// Whether `part` is `whole` with some code points left out.
bool isSubsequence(const std::string& part, const std::string& whole) {
  std::size_t at = 0;
  for (const auto& c : codePoints(whole))
    if (part.compare(at, c.size(), c) == 0) at += c.size();
  return at == part.size();
}

// What the program promises: the rest of a text waits for a keymap another
// program loads midway, so everything typed after it is exact and nothing is
// ever typed wrong. Keys already on their way when the keymap lands are read by
// the toolkit against the new keymap, which no longer has their spares: a
// toolkit that reads them late (a loaded machine) may drop some of those CJK
// characters, never change them.
TEST_F(XTestEventPortTest, AKeymapLoadedMidTextLosesNothingInGtkOrQt) {
  const std::string start = "Hello ";
  const std::string tail = " yz äé Привет azerty qwerty";
  const std::string text = start + distinctCjk(60, 0x5e00) + tail;
  for (const auto& [toolkit, program] : kToolkits) {
    // Another program loads a keymap once the field shows this many CJK
    // characters (the first spares' worth goes out at once, the rest as spares
    // come free): mid-text, while the text waits for spares.
    for (std::size_t shown : {1u, 10u, 25u}) {
      SCOPED_TRACE(std::string(toolkit) + ", fr loaded after " + std::to_string(shown) +
                   " characters");
      ASSERT_TRUE(setLayouts(name(), "us"));
      Backend backend(name());
      ASSERT_TRUE(backend.controller);
      std::thread loader;
      const std::string trigger = "x " + start + distinctCjk(static_cast<int>(shown), 0x5e00);
      // Characters on their way when the keymap lands may be lost, so the end
      // is not known in advance: a marker typed after the text ends the wait
      // (its keys carry the same characters in both layouts).
      const std::string got = typeIntoToolkit(
          backend, program, name(), text,
          [&](const std::string& field, test::ToolkitTextField&) {
            // (setxkbmap runs beside the program, on a thread.)
            if (!loader.joinable() && field.starts_with(trigger))
              loader = std::thread([&] { setLayouts(name(), "fr"); });
          },
          " end");
      const bool loaded = loader.joinable();
      if (loaded) loader.join();
      EXPECT_TRUE(loaded);
      if (got != text) {
        EXPECT_TRUE(got.starts_with(start) && got.ends_with(tail) && isSubsequence(got, text))
            << got;
        std::printf("%s, fr after %zu: %zu bytes of characters on their way lost\n", toolkit, shown,
                    text.size() - got.size());
      }
    }
  }
}

// Keys of the layout already sent when another program loads a keymap on which
// they type other characters ("a" becomes "q" on the French one): a field that
// reads them later may type them wrong, and the program cannot call them back,
// so the text stops and says so. The fields read no key from "Hello a" on until
// the program has told of the stop or found every key read: GTK translates a
// key as it handles it, so its keys are surely unread and the text must stop;
// Qt translates the keys it has received before handling any (and answers the
// ping once it has), so it may have read them all against the old keymap, and
// then nothing stops. Either way the text is never wrong without a stop. A
// keymap loaded once every key has been read stops nothing.
TEST_F(XTestEventPortTest, AKeymapLoadedUnderUnreadKeysStopsTheTextAndSaysSo) {
  std::string text = "Hello";
  for (int i = 0; i < 4; ++i) text += " azerty qwerty wxyz mama";
  for (const auto& [toolkit, program] : kToolkits) {
    SCOPED_TRACE(toolkit);
    ASSERT_TRUE(setLayouts(name(), "us"));
    test::ScopedEnvironment environment;
    environment.set("PIVRA_FIELD_HOLD_AT", "x Hello a");
    Backend backend(name());
    ASSERT_TRUE(backend.controller);
    std::thread loader;
    std::atomic<bool> loaded = false;
    bool released = false;
    const std::string got = typeIntoToolkit(
        backend, program, name(), text,
        [&](const std::string& field, test::ToolkitTextField& running) {
          if (!loader.joinable() && field.starts_with("x Hello a")) {
            // (setxkbmap runs beside the program, on a thread.)
            loader = std::thread([&] { loaded = setLayouts(name(), "fr"); });
          } else if (loader.joinable() && !released &&
                     (!backend.stops.empty() || (loaded && !backend.xtest->keysUnread()))) {
            released = running.tell("release");
          }
        },
        " end");  // the same keys on both layouts
    if (loader.joinable()) loader.join();
    ASSERT_TRUE(loaded);
    std::printf("%s: %s; the field shows \"%s\"\n", toolkit,
                backend.stops.empty() ? "no stop" : "stopped", got.c_str());
    if (std::string(toolkit) == "GTK" || got != text) {
      EXPECT_EQ(backend.stops, std::vector<TextStop>{TextStop::layoutChanged})
          << "the field shows: " << got;
    }

    // Every key read: loading a keymap stops nothing.
    ASSERT_TRUE(backend.loop.runUntil([&] { return !backend.xtest->keysUnread(); }, 60));
    backend.stops.clear();
    const int reads = backend.xtest->keymapReads();
    ASSERT_TRUE(setLayouts(name(), "us"));
    ASSERT_TRUE(backend.loop.runUntil([&] { return backend.xtest->keymapReads() > reads; }, 60));
    bool turned = false;  // a report would have been posted before this
    backend.loop.post([&] { turned = true; });
    ASSERT_TRUE(backend.loop.runUntil([&] { return turned; }, 60));
    EXPECT_TRUE(backend.stops.empty());
  }
}

// A keymap another program loads while the text waits for spares, reaching the
// program late: the rest of the text goes out on the new keymap, never on the
// copy the program had. Nothing of the text is on its way when the keymap is
// loaded, so the toolkit must show it exact.
TEST_F(XTestEventPortTest, TheRestOfATextWaitsForAKeymapLoadedMidTextHoweverLateItsNoticeArrives) {
  const std::string start = "hello ";  // keys of the layout: the spares all carry CJK
  const std::string tail = " yz äé Привет azerty qwerty";
  // The spares' first use is held this long before they carry more; the
  // program's link stays slow for longer than that from the load on.
  constexpr double holdoff = 2;
  constexpr auto slowLink = std::chrono::milliseconds(3000);
  for (const auto& [toolkit, program] : kToolkits) {
    SCOPED_TRACE(toolkit);
    ASSERT_TRUE(setLayouts(name(), "us"));
    int empty = 0;
    {
      TestClient client(name());
      ASSERT_TRUE(client.ok());
      empty = static_cast<int>(emptyKeycodes(client.display()).size());
    }
    // More distinct characters than there are spares: the text waits midway.
    const std::string text = start + distinctCjk(empty + 8, 0x5e00) + tail;
    test::HoldingRelay relay(name());
    ASSERT_TRUE(relay.started());
    Backend backend(relay.name(), holdoff);
    ASSERT_TRUE(backend.controller);
    std::string waiting;  // what the field shows while the text waits for spares
    bool loaded = false;
    const std::string got =
        typeIntoToolkit(backend, program, name(), text, [&](const std::string& field, auto&) {
          if (waiting.empty())
            waiting =
                "x " + start + distinctCjk(static_cast<int>(backend.xtest->borrowedKeys()), 0x5e00);
          // On the loop: the program does nothing between the load and the
          // slow link.
          if (!loaded && field == waiting) {
            relay.holdServer(slowLink);
            loaded = setLayouts(name(), "fr");
          }
        });
    EXPECT_TRUE(loaded) << "the text never waited for spares";
    EXPECT_TRUE(receivedAsTyped(got, text));
  }
  ASSERT_TRUE(setLayouts(name(), "us"));
}

// Another program binds one of the program's spares to a symbol of its own
// between two uses of it (as xdotool does with keys it finds free): the
// program's next text is still exact in a real toolkit's field, never typed on
// the other program's binding, and the key keeps that binding when the
// program puts its spares back.
TEST_F(XTestEventPortTest, ASpareAnotherClientRebindsIsNeitherTypedOnNorEmptiedByTheProgram) {
  TestClient client(name());
  ASSERT_TRUE(client.ok());
  Display* d = client.display();
  auto symbolsOf = [&](KeyCode keycode) {
    int per = 0;
    KeySym* row = XGetKeyboardMapping(d, keycode, 1, &per);
    std::vector<KeySym> out(row, row + per);
    XFree(row);
    return out;
  };
  for (const auto& [toolkit, program] : kToolkits) {
    SCOPED_TRACE(toolkit);
    Backend backend(name());
    ASSERT_TRUE(backend.controller);
    EXPECT_TRUE(receivedAsTyped(typeIntoToolkit(backend, program, name(), "ñé"), "ñé"));
    // The spare that carries ñ now.
    XSync(d, False);
    int min = 0, max = 0;
    XDisplayKeycodes(d, &min, &max);
    std::optional<KeyCode> spare;
    for (int k = min; k <= max && !spare; ++k) {
      const auto row = symbolsOf(static_cast<KeyCode>(k));
      if (!row.empty() && row[0] == XK_ntilde) spare = static_cast<KeyCode>(k);
    }
    ASSERT_TRUE(spare) << "no key carries ñ";
    KeySym theirs[] = {XK_yen, XK_yen};
    XChangeKeyboardMapping(d, *spare, 2, theirs, 1);
    XSync(d, False);
    const auto bound = symbolsOf(*spare);
    EXPECT_TRUE(receivedAsTyped(typeIntoToolkit(backend, program, name(), "ñéñ é"), "ñéñ é"));
    EXPECT_EQ(symbolsOf(*spare), bound);
    backend.xtest.reset();  // puts back every spare it still has bound
    EXPECT_EQ(symbolsOf(*spare), bound) << "the other program's key was emptied";
    KeySym nothing = NoSymbol;
    XChangeKeyboardMapping(d, *spare, 1, &nothing, 1);
    XSync(d, False);
  }
}

TEST_F(XTestEventPortTest, LocalTypingMeanwhileIsNeverShiftedAndKeepsTheKeysItBinds) {
  TestClient client(name());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.openInputContext());
  // The user types "/" on the computer's own keyboard while the phone types a
  // text full of capitals and symbols that need Shift on the layout.
  const std::string phone =
      "Hello World, ABC QWERTY ÜNÏCÖDÉ Mixed Case TEXT 123 !@# " + distinctCjk(30);
  auto localConnection = std::get<std::unique_ptr<X11Connection>>(X11Connection::open(name()));
  Display* local = localConnection->display();
  const KeyCode slash = XKeysymToKeycode(local, XK_slash);
  constexpr int taps = 150;
  const std::set<int> emptyBefore = emptyKeycodes(local);
  Backend backend(name());
  ASSERT_TRUE(backend.controller);
  std::string received;
  ReadingThread reader([&] {
    received = client.readText(phone + std::string(taps, '/'), std::chrono::milliseconds(300),
                               std::chrono::seconds(30));
  });
  std::thread typist([&] {
    for (int i = 0; i < taps; ++i) {
      XTestFakeKeyEvent(local, slash, True, CurrentTime);
      XTestFakeKeyEvent(local, slash, False, CurrentTime);
      XFlush(local);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    XSync(local, False);
  });
  backend.perform(KivInput::Text{phone, false});
  reader.finish(backend.loop, 40);
  typist.join();
  EXPECT_EQ(std::count(received.begin(), received.end(), '/'), taps);
  EXPECT_EQ(received.find('?'), std::string::npos) << "a local keystroke got the phone's Shift";
  std::erase(received, '/');
  EXPECT_EQ(received, phone);
  // The phone's text goes out without pressing Shift at all, so no local key
  // can be caught by it, however the server interleaves the two.
  backend.perform(KivInput::Text{phone, false});
  backend.marker();  // goes out behind the text
  std::vector<Seen> presses;
  ReadingThread markerReader([&] { presses = client.keysUntilMarker(std::chrono::seconds(20)); });
  markerReader.finish(backend.loop, 30);
  EXPECT_FALSE(presses.empty());
  EXPECT_FALSE(std::any_of(presses.begin(), presses.end(), [](const Seen& s) {
    return s.keysym == XK_Shift_L || s.keysym == XK_Shift_R;
  })) << "the program pressed Shift for text";

  // Another program binds a keycode the phone's text uses, meanwhile: the
  // program never takes it back nor empties it.
  KeyCode taken = 0;
  for (int k = 255; k >= 8 && !taken; --k) {
    if (!emptyBefore.count(k)) continue;
    int per = 0;
    KeySym* row = XGetKeyboardMapping(local, static_cast<KeyCode>(k), 1, &per);
    const bool bound = row && per > 0 && row[0] != NoSymbol;
    if (row) XFree(row);
    if (bound) taken = static_cast<KeyCode>(k);
  }
  ASSERT_NE(taken, 0) << "no spare carries a character of the text";
  KeySym ydiaeresis[] = {XK_ydiaeresis, XK_ydiaeresis};
  XChangeKeyboardMapping(local, taken, 2, ydiaeresis, 1);
  XSync(local, False);
  EXPECT_EQ(typeAndRead(backend, client, distinctCjk(40, 0x5000)), distinctCjk(40, 0x5000));
  backend.xtest.reset();  // restores what is still its own
  int per = 0;
  KeySym* row = XGetKeyboardMapping(local, taken, 1, &per);
  ASSERT_TRUE(row && per > 0);
  EXPECT_EQ(row[0], static_cast<KeySym>(XK_ydiaeresis));
  XFree(row);
}

TEST_F(XTestEventPortTest, KeypadDigitsWithShiftHeldGiveDigitsAndNoLockChanges) {
  TestClient client(name());
  ASSERT_TRUE(client.ok());
  Backend backend(name());
  ASSERT_TRUE(backend.controller);
  HeldKeys held(backend);
  Display* d = client.display();
  const unsigned numLock = XkbKeysymToModifiers(d, XK_Num_Lock);
  // A client that counts every change of the locked modifiers.
  auto watcherConnection = std::get<std::unique_ptr<X11Connection>>(X11Connection::open(name()));
  Display* watcher = watcherConnection->display();
  int xkbEvent = 0, opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  ASSERT_TRUE(XkbQueryExtension(watcher, &opcode, &xkbEvent, &error, &major, &minor));
  XkbSelectEventDetails(watcher, XkbUseCoreKbd, XkbStateNotify, XkbModifierLockMask,
                        XkbModifierLockMask);
  auto lockChanges = [&] {
    XSync(watcher, False);
    int count = 0;
    while (XPending(watcher)) {
      XEvent event;
      XNextEvent(watcher, &event);
      count += event.type == xkbEvent;
    }
    return count;
  };
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "Num Lock on" : "Num Lock off");
    XkbLockModifiers(d, XkbUseCoreKbd, numLock, locked ? numLock : 0);
    XSync(d, False);
    lockChanges();
    using K = KivPhysicalKey;
    held.hold({K::leftShift, K::numpad1}, 0.6);  // long enough to repeat
    held.hold({K::leftShift, K::numpadDecimal}, 0.2);
    held.hold({K::numpad7}, 0.2);
    backend.marker();
    std::vector<std::uint32_t> keysyms;
    for (const auto& s : client.keysUntilMarker())
      if (!isModifierKeysym(s.keysym)) keysyms.push_back(s.keysym);
    ASSERT_GE(keysyms.size(), 4u);
    EXPECT_EQ(keysyms.back(), static_cast<std::uint32_t>(XK_KP_7));
    keysyms.pop_back();
    EXPECT_EQ(keysyms.back(), static_cast<std::uint32_t>(XK_KP_Decimal));
    keysyms.pop_back();
    for (auto keysym : keysyms) EXPECT_EQ(keysym, static_cast<std::uint32_t>(XK_KP_1));
    EXPECT_EQ(lockChanges(), 0) << "a lock changed while keypad keys went out";
    EXPECT_EQ((lockedModifiers(d) & numLock) != 0, locked);
  }
  XkbLockModifiers(d, XkbUseCoreKbd, numLock, 0);
  XSync(d, False);
}

TEST_F(XTestEventPortTest, ThePhonesShiftAndCapsLockLeaveTypedTextAsSent) {
  TestClient client(name());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.openInputContext());
  Backend backend(name());
  ASSERT_TRUE(backend.controller);
  HeldKeys held(backend);
  Display* d = client.display();
  auto port = backend.xtest->port();
  const auto a = x11Keycode(X11Key::a);

  // Shift held from the phone: the text arrives as sent, and a key that is no
  // text still carries Shift.
  held.controller->applySnapshot(std::vector{KivPhysicalKey::leftShift});
  backend.perform(KivInput::Text{"hello World 1! ą", false}, held.controller->heldModifierFlags());
  port.key(KeyEvent{a, 0, KeyAction::tap, held.controller->heldModifierFlags(), false});
  port.flush();
  EXPECT_EQ(client.readText("hello World 1! ąA", std::chrono::milliseconds(100)),
            "hello World 1! ąA");
  held.controller->applySnapshot({});

  // The phone's Caps Lock means locked, whatever the user's own lock was, and
  // letting go leaves the user's lock as it was.
  for (bool userLock : {true, false}) {
    SCOPED_TRACE(userLock ? "user's Caps Lock on" : "user's Caps Lock off");
    XkbLockModifiers(d, XkbUseCoreKbd, LockMask, userLock ? LockMask : 0);
    XSync(d, False);
    held.controller->applySnapshot(std::vector{KivPhysicalKey::capsLock});
    port.key(KeyEvent{a, 0, KeyAction::tap, 0, false});
    backend.perform(KivInput::Text{"aB", false}, held.controller->heldModifierFlags());
    port.flush();
    EXPECT_EQ(client.readText("AaB", std::chrono::milliseconds(100)), "AaB");
    held.controller->applySnapshot({});
    backend.marker();
    client.keysUntilMarker();
    EXPECT_EQ((lockedModifiers(d) & LockMask) != 0, userLock);
  }
  XkbLockModifiers(d, XkbUseCoreKbd, LockMask, 0);
  XSync(d, False);
}

// Keys down on the server (XQueryKeymap), and whether one of them is.
int keysDown(Display* d) {
  char keys[32] = {};
  XQueryKeymap(d, keys);
  int down = 0;
  for (unsigned char byte : keys) down += __builtin_popcount(byte);
  return down;
}
bool keyDown(Display* d, unsigned keycode) {
  char keys[32] = {};
  XQueryKeymap(d, keys);
  return (keys[keycode / 8] >> (keycode % 8)) & 1;
}
// The pointer buttons down on the server.
unsigned pointerButtons(Display* d) {
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
}

// Remote input stops while a text waits for spares, with the release of a key
// or button the phone held queued behind it: the release still goes out, so
// nothing the phone let go stays down on the computer.
TEST_F(XTestEventPortTest, RemoteInputStoppingMidTextStillLetsGoOfWhatThePhoneReleased) {
  struct Row {
    const char* what;
    KeyEvent keyDown;  // pressed before the text (or none: the button)
    bool button;
  };
  const std::uint8_t shift = x11Keycode(X11Key::leftShift);
  const Row rows[] = {
      {"Shift", KeyEvent{shift, 0, KeyAction::down, 0, false}, false},
      {"the left button", {}, true},
  };
  TestClient client(name());
  ASSERT_TRUE(client.ok());
  Display* d = client.display();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Backend backend(name());
    ASSERT_TRUE(backend.controller);
    auto port = backend.xtest->port();
    auto isDown = [&] {
      return row.button ? (pointerButtons(d) & Button1Mask) != 0 : keyDown(d, shift);
    };
    if (row.button)
      ASSERT_TRUE(port.button(PointerButtonEvent{PointerButton::left, true, 0}));
    else
      ASSERT_TRUE(port.key(row.keyDown));
    port.flush();
    ASSERT_TRUE(backend.loop.runUntil(isDown, 10)) << "never went down";
    // Twenty times more distinct characters than there are spares: the rest
    // of the text waits, and the release waits behind it.
    backend.perform(KivInput::Text{distinctCjk(400), false});
    if (row.button) {
      ASSERT_TRUE(port.button(PointerButtonEvent{PointerButton::left, false, 0}));
    } else {
      auto up = row.keyDown;
      up.action = KeyAction::up;
      ASSERT_TRUE(port.key(up));
    }
    port.flush();
    backend.controller->dropPendingInput();
    EXPECT_TRUE(backend.loop.runUntil([&] { return !isDown(); }, 10)) << "still down";
    // And no other key or button was left down by the drop.
    EXPECT_EQ(keysDown(d), 0);
    EXPECT_EQ(pointerButtons(d), 0u);
  }
}

// A process that types characters the layout lacks and holds a key, then
// waits to be killed; with `sentinel`, its crash helper is armed.
pid_t startTypingChild(const std::string& display, const std::filesystem::path& undoPath,
                       bool sentinel, int& ready) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid != 0) {
    close(fds[1]);
    ready = fds[0];
    return pid;
  }
  close(fds[0]);
  setenv("DISPLAY", display.c_str(), 1);
  std::unique_ptr<X11DisplayUndoSentinel> watcher;
  if (sentinel) {
    watcher = X11DisplayUndoSentinel::start(undoPath);
    if (!watcher) _exit(2);
    watcher->arm();
  }
  // No holdoff: the spares are bound again and again to other characters.
  auto made = XTestEventPort::create({display, 0, 30, nullptr});
  if (!std::holds_alternative<std::unique_ptr<XTestEventPort>>(made)) _exit(3);
  auto xtest = std::move(std::get<std::unique_ptr<XTestEventPort>>(made));
  auto port = xtest->port();
  std::vector<std::uint32_t> keysyms;
  for (char32_t cp : std::u32string(U"мир 中文")) keysyms.push_back(*keysymForCodePoint(cp));
  for (char32_t cp = 0x4e00; cp < 0x4e00 + 50; ++cp) keysyms.push_back(*keysymForCodePoint(cp));
  if (!port.typeText(keysyms, 0)) _exit(4);
  // The phone holds left Shift, b and the left button.
  port.key(KeyEvent{x11Keycode(X11Key::leftShift), 0, KeyAction::down, 0, false});
  port.key(KeyEvent{x11Keycode(X11Key::b), 0, KeyAction::down, ModifierFlag::shift, false});
  port.button(PointerButtonEvent{PointerButton::left, true, 0});
  port.flush();
  if (xtest->borrowedKeys() == 0) _exit(5);
  char byte = 'r';
  if (write(fds[1], &byte, 1) != 1) _exit(6);
  for (;;) pause();
}

// Gives every empty keycode a symbol of its own, as another program taking
// them with `xmodmap` would; returns how many it took.
int takeEmptyKeycodes(Display* d) {
  const std::set<int> empty = emptyKeycodes(d);
  for (int k : empty) {
    KeySym symbol = 0x1002600 + static_cast<KeySym>(k);
    XChangeKeyboardMapping(d, k, 1, &symbol, 1);
  }
  XSync(d, False);
  return static_cast<int>(empty.size());
}

TEST_F(XTestEventPortTest, KeysLeftBoundOrWithoutRepeatByAKilledProcessArePutBack) {
  TestClient client(name());
  ASSERT_TRUE(client.ok());
  Display* d = client.display();
  const auto b = x11Keycode(X11Key::b);
  const auto undoPath =
      std::filesystem::temp_directory_path() / ("pivra-keyboard-undo-" + std::to_string(getpid()));
  const auto before = keyboardMapping(d);
  for (bool sentinel : {false, true}) {
    SCOPED_TRACE(sentinel ? "put back by the crash helper" : "put back by the next launch");
    int ready = -1;
    const pid_t child = startTypingChild(name(), undoPath, sentinel, ready);
    ASSERT_GT(child, 0);
    pollfd p{ready, POLLIN, 0};
    char byte = 0;
    ASSERT_TRUE(poll(&p, 1, 20000) == 1 && read(ready, &byte, 1) == 1) << "the child did not type";
    close(ready);
    EXPECT_NE(keyboardMapping(d), before);
    EXPECT_FALSE(repeatBit(d, b));
    EXPECT_TRUE(keyDown(d, b) && keyDown(d, x11Keycode(X11Key::leftShift)));
    EXPECT_NE(pointerButtons(d), 0u);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    if (sentinel) {
      // The helper acts on its own time: wait for it, with a generous limit.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while ((keyboardMapping(d) != before || keysDown(d) || pointerButtons(d)) &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else {
      Backend next(name());
      ASSERT_TRUE(next.controller);
    }
    EXPECT_EQ(keyboardMapping(d), before);
    EXPECT_TRUE(repeatBit(d, b));
    // Nothing the phone held is still down.
    EXPECT_EQ(keysDown(d), 0);
    EXPECT_EQ(pointerButtons(d), 0u);
  }
  std::filesystem::remove(undoPath);
}

TEST_F(XTestEventPortTest, WithEveryEmptyKeycodeTakenNoKeyOfTheLayoutIsLent) {
  TestClient client(name());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.openInputContext());
  Display* d = client.display();
  ASSERT_GT(takeEmptyKeycodes(d), 0);
  const auto before = keyboardMapping(d);
  Backend backend(name());
  ASSERT_TRUE(backend.controller);
  // The layout's own characters still go out; one it lacks has nowhere to go.
  EXPECT_EQ(typeAndRead(backend, client, "hello"), "hello");
  EXPECT_EQ(typeAndRead(backend, client, "мир"),
            "refused: The X server could not create an input event.");
  EXPECT_EQ(backend.xtest->borrowedKeys(), 0u);
  EXPECT_EQ(keyboardMapping(d), before);
}

// A client that grabs keys on the root window, as desktop daemons grab the
// brightness, Wi-Fi and battery keys, counting the presses it receives.
class KeyGrabber {
 public:
  KeyGrabber(const std::string& display, int first) {
    auto opened = X11Connection::open(display);
    if (!std::holds_alternative<std::unique_ptr<X11Connection>>(opened)) return;
    connection_ = std::move(std::get<std::unique_ptr<X11Connection>>(opened));
    Display* d = connection_->display();
    int min = 0, max = 0;
    XDisplayKeycodes(d, &min, &max);
    for (int k = std::max(first, min); k <= max; ++k)
      XGrabKey(d, k, AnyModifier, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
  }
  bool ok() const { return connection_ != nullptr; }
  // Presses received so far.
  int presses() {
    Display* d = connection_->display();
    XSync(d, False);
    while (XPending(d)) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == KeyPress) ++presses_;
    }
    return presses_;
  }

 private:
  std::unique_ptr<X11Connection> connection_;
  int presses_ = 0;
};

TEST_F(XTestEventPortTest, NoPressReachesAClientThatGrabsKeysOfTheLayout) {
  // Every keycode from 136 up is grabbed (the multimedia, brightness, display,
  // WLAN, Bluetooth and RF-kill keys among them), before and after the program
  // starts: the text goes out on the spares below, exactly.
  KeyGrabber grabber(name(), 136);
  ASSERT_TRUE(grabber.ok());
  TestClient client(name());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.openInputContext());
  Backend backend(name());
  ASSERT_TRUE(backend.controller);
  const std::string text = "Hello " + distinctCjk(80) + " ñé";
  EXPECT_EQ(typeAndRead(backend, client, text), text);
  EXPECT_EQ(grabber.presses(), 0);
}

TEST_F(XTestEventPortTest, ShiftCapsLockAndShortcutsReachTheClientAndModifiersComeUp) {
  TestClient client(name());
  ASSERT_TRUE(client.ok());
  Backend backend(name());
  ASSERT_TRUE(backend.controller);
  auto port = backend.xtest->port();
  const auto a = x11Keycode(X11Key::a);

  // A physical key with Shift in its flags: Shift goes down around it.
  port.key(KeyEvent{a, 0, KeyAction::tap, ModifierFlag::shift, false});
  // A Shift held down through the port is not pressed again for a key that names it.
  const auto shift = x11Keycode(X11Key::leftShift);
  port.key(KeyEvent{shift, 0, KeyAction::down, ModifierFlag::shift, false});
  port.key(KeyEvent{a, 0, KeyAction::tap, ModifierFlag::shift, false});
  port.key(KeyEvent{shift, 0, KeyAction::up, 0, false});
  // Copy goes by keysym with Control.
  backend.perform(KivInput::Key{KivKey::commandC});
  backend.marker();
  auto presses = client.keysUntilMarker();
  ASSERT_EQ(presses.size(), 6u);
  EXPECT_EQ(presses[0].keysym, 0xffe1u);  // Shift_L
  EXPECT_EQ(presses[1].keycode, a);
  EXPECT_EQ(presses[1].keysym, 'A');
  EXPECT_EQ(presses[2].keysym, 0xffe1u);  // the held Shift, once
  EXPECT_EQ(presses[3].keysym, 'A');
  EXPECT_EQ(presses[4].keysym, 0xffe3u);  // Control_L
  EXPECT_EQ(presses[5].keysym, 'c');
  EXPECT_TRUE(presses[5].state & ControlMask);

  // A spare bound after the client read its map, then Caps Lock locked on the
  // server: text is still exact, a bare key is upper case.
  const auto capsLock = x11Keycode(X11Key::capsLock);
  backend.perform(KivInput::Text{"é", false});
  port.key(KeyEvent{capsLock, 0, KeyAction::tap, 0, false});
  backend.perform(KivInput::Text{"aBé", false});
  port.key(KeyEvent{a, 0, KeyAction::tap, 0, false});
  port.key(KeyEvent{capsLock, 0, KeyAction::tap, 0, false});
  backend.marker();
  presses = client.keysUntilMarker();
  std::u32string text;
  for (const auto& s : presses) {
    if (s.keycode == capsLock || isModifierKeysym(s.keysym)) continue;
    text += codePointForKeysym(s.keysym).value_or(U'?');
  }
  EXPECT_EQ(text, U"éaBéA");

  // Nothing is left down.
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(client.display(), DefaultRootWindow(client.display()), &root, &child, &rx, &ry, &wx,
                &wy, &mask);
  EXPECT_EQ(mask & (ShiftMask | LockMask | ControlMask | Mod1Mask | Mod4Mask), 0u);
}

TEST_F(XTestEventPortTest, PointerMotionClicksWheelAndZoomReachTheClient) {
  TestClient client(name());
  ASSERT_TRUE(client.ok());
  Backend backend(name());
  ASSERT_TRUE(backend.controller);
  auto isRelease3 = [](const Seen& s) { return s.type == ButtonRelease && s.button == 3; };

  backend.perform(KivInput::MoveAbsolute{{}, 1, 0.25, 0.5});
  backend.perform(KivInput::Click{KivMouseButton::left});
  backend.perform(KivInput::ClickCounted{KivMouseButton::left, 2});  // continues the first
  backend.perform(KivInput::Scroll{0, -80});
  backend.perform(KivInput::Scroll{50, 0});
  backend.perform(KivInput::Magnify{KivGesturePhase::began, 0.2});
  backend.perform(KivInput::Click{KivMouseButton::right});
  auto seen = client.read(isRelease3);

  std::vector<std::pair<unsigned, unsigned>> presses;  // button, state
  bool moved = false;
  for (const auto& s : seen) {
    if (s.type == MotionNotify && s.x == 480 && s.y == 540) moved = true;
    if (s.type == ButtonPress) {
      presses.push_back({s.button, s.state & ControlMask});
      EXPECT_EQ(s.x, 480);
      EXPECT_EQ(s.y, 540);
    }
  }
  EXPECT_TRUE(moved);
  const std::vector<std::pair<unsigned, unsigned>> expected = {
      {1, 0}, {1, 0}, {5, 0}, {5, 0}, {6, 0}, {4, ControlMask}, {3, 0}};
  EXPECT_EQ(presses, expected);

  // A counted double click with no click before it posts both clicks.
  backend.controller->forgetLastClick();
  backend.perform(KivInput::ClickCounted{KivMouseButton::left, 2});
  backend.perform(KivInput::Click{KivMouseButton::right});
  seen = client.read(isRelease3);
  int leftPresses = 0;
  for (const auto& s : seen) leftPresses += s.type == ButtonPress && s.button == 1;
  EXPECT_EQ(leftPresses, 2);
}

// The server keeps whole pixels: moves smaller than a pixel add up instead of
// being lost (or each growing to a whole pixel).
TEST_F(XTestEventPortTest, SubPixelMovesAddUpOnTheServer) {
  TestClient client(name());
  ASSERT_TRUE(client.ok());
  Backend backend(name());
  ASSERT_TRUE(backend.controller);
  Display* d = client.display();
  const double px = 1.0 / 1920, py = 1.0 / 1080;  // one pixel of the display
  // Where the pointer is once the server has taken every move before the marker.
  auto pointerAfterMoves = [&] {
    backend.marker();
    client.read([](const Seen& s) { return s.type == KeyPress && s.keysym == 0xffc9; });
    Window root = 0, child = 0;
    int x = 0, y = 0, windowX = 0, windowY = 0;
    unsigned mask = 0;
    std::optional<std::pair<int, int>> at;
    if (XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &windowX, &windowY, &mask))
      at = {x, y};
    return at;
  };

  // Another client puts the pointer somewhere (the backend hears of it as the
  // notice comes in, while its loop runs).
  auto warp = [&](int x, int y) {
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XSync(d, False);
    backend.loop.runUntil([] { return false; }, 0.05);
  };
  warp(500, 500);
  const int reads = backend.xtest->pointerReads();
  for (int i = 0; i < 20; ++i) backend.perform(KivInput::Move{0.576 * px, 0.324 * py});
  // A stream of moves asks the server where the pointer is once.
  EXPECT_EQ(backend.xtest->pointerReads(), reads + 1);
  auto at = pointerAfterMoves();
  ASSERT_TRUE(at);
  std::printf("twenty moves of 0.576 x 0.324 px from (500,500) end at (%d,%d)\n", at->first,
              at->second);
  // 511.52 x 506.48 unrounded.
  EXPECT_EQ(*at, (std::pair{512, 506}));

  warp(500, 500);
  for (int i = 0; i < 10; ++i) backend.perform(KivInput::Move{0.384 * px, 0});
  at = pointerAfterMoves();
  ASSERT_TRUE(at);
  std::printf("ten moves of 0.384 px from (500,500) end at (%d,%d)\n", at->first, at->second);
  EXPECT_EQ(*at, (std::pair{504, 500}));  // 503.84 unrounded
}

TEST_F(XTestEventPortTest, TwoClicksWithinTheDesktopsIntervalAreADoubleClick) {
  TestClient client(name());
  ASSERT_TRUE(client.ok());
  Backend backend(name());  // the desktop's interval: 0.4 s
  ASSERT_TRUE(backend.controller);
  backend.perform(KivInput::MoveAbsolute{{}, 1, 0.5, 0.5});
  backend.perform(KivInput::Click{KivMouseButton::left});
  const double second = backend.loop.uptime() + 0.35;
  backend.loop.runUntil([&] { return backend.loop.uptime() >= second; }, 10);
  backend.perform(KivInput::Click{KivMouseButton::left});
  backend.perform(KivInput::Click{KivMouseButton::right});
  auto seen = client.read([](const Seen& s) { return s.type == ButtonRelease && s.button == 3; });
  // Two presses: the second click continues the first (a double click), and is
  // not posted as a fresh double click of its own (which would make three).
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [](const Seen& s) { return s.type == ButtonPress && s.button == 1; }),
            2);
}

TEST_F(XTestEventPortTest, ClicksGoToTheWorkingPointAndWheelsSeeTheOutsideModifiersNow) {
  TestClient client(name());
  ASSERT_TRUE(client.ok());
  Backend backend(name());
  ASSERT_TRUE(backend.controller);
  Display* d = client.display();
  auto isRelease3 = [](const Seen& s) { return s.type == ButtonRelease && s.button == 3; };

  // The phone views the left half; the computer's own mouse is on the right.
  backend.display = {0, 0, 960, 1080};
  XTestFakeMotionEvent(d, -1, 1500, 500, CurrentTime);
  XSync(d, False);
  backend.perform(KivInput::Click{KivMouseButton::left});
  backend.perform(KivInput::Click{KivMouseButton::right});
  auto seen = client.read(isRelease3);
  auto press = std::find_if(seen.begin(), seen.end(),
                            [](const Seen& s) { return s.type == ButtonPress && s.button == 1; });
  ASSERT_NE(press, seen.end());
  EXPECT_EQ(press->x, 959);
  EXPECT_EQ(press->y, 500);

  // Control held on the computer's keyboard is seen by a key, then let go: a
  // zoom afterwards still holds Control itself, so it stays a zoom.
  const auto control = x11Keycode(X11Key::leftCtrl);
  XTestFakeKeyEvent(d, control, True, CurrentTime);
  XSync(d, False);
  backend.perform(KivInput::Key{KivKey::space});
  XTestFakeKeyEvent(d, control, False, CurrentTime);
  XSync(d, False);
  backend.perform(KivInput::Magnify{KivGesturePhase::began, 0.2});
  backend.perform(KivInput::Click{KivMouseButton::right});
  seen = client.read(isRelease3);
  press = std::find_if(seen.begin(), seen.end(),
                       [](const Seen& s) { return s.type == ButtonPress && s.button == 4; });
  ASSERT_NE(press, seen.end());
  EXPECT_TRUE(press->state & ControlMask);

  // Scroll remainders do not outlive their gesture: 30 pixels now and 30 a
  // second later make no wheel click.
  backend.perform(KivInput::Scroll{0, 30});
  backend.skew += 1;
  backend.perform(KivInput::Scroll{0, 30});
  backend.perform(KivInput::Click{KivMouseButton::right});
  seen = client.read(isRelease3);
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [](const Seen& s) { return s.type == ButtonPress && s.button == 4; }),
            0);
}

TEST_F(XTestEventPortTest, ALostServerMakesInputUnavailableWithoutEndingTheProcess) {
  MainLoop loop;
  auto made = XTestEventPort::create({name(), 0.5, 30, &loop});
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<XTestEventPort>>(made));
  auto xtest = std::move(std::get<std::unique_ptr<XTestEventPort>>(made));
  InputController::Ports ports;
  ports.events = xtest->port();
  ports.displayBounds = [](std::uint32_t) { return InputRect{0, 0, 640, 480}; };
  InputController controller(std::move(ports));
  controller.perform(KivInput{KivInput::Text{"é", false}}, 1, 0, false, std::nullopt);
  server_.stop();  // as a crash would
  // The first request after the loss finds it (the click is not posted); from then
  // on input is refused.
  try {
    controller.perform(KivInput{KivInput::Click{}}, 1, 0, false, InputPoint{1, 1});
  } catch (const InputController::InputError& error) {
    EXPECT_EQ(error.kind(), InputController::InputError::Kind::eventCreation);
  }
  try {
    controller.perform(KivInput{KivInput::Click{}}, 1, 0, false, InputPoint{1, 1});
    ADD_FAILURE() << "input on a lost server was accepted";
  } catch (const InputController::InputError& error) {
    EXPECT_EQ(error.kind(), InputController::InputError::Kind::accessibility);
  }
  xtest.reset();  // teardown on a lost connection does nothing harmful
  EXPECT_EQ(std::get<XTestEventPortError>(XTestEventPort::create({":4095", 0.5, 30, &loop})),
            XTestEventPortError::noServer);
}

// Another program types meanwhile by binding keycodes that carry nothing (as
// xdotool does: it takes the first keycode whose first symbol is NoSymbol,
// binds its character there, types it and empties the keycode again), while
// the phone types 300 characters that need more spares than the server has.
// The phone's text is exact in the field, the other program always finds an
// empty keycode (not a modifier-only key such as <ALT>, which it would empty),
// and once both are done every keycode carries what it carried before.
TEST_F(XTestEventPortTest, AnotherProgramTypingOnKeysItBindsLeavesThePhonesTextExact) {
  const std::string text = mixedText(11, 0x6100);
  // The other program's characters, in either case (it binds one symbol, which
  // a Shift the phone's typing holds at that moment turns upper-case).
  const std::string theirs = "ñÿþð";
  const std::string theirsAnyCase = theirs + "ÑŸÞÐ";
  TestClient client(name());
  ASSERT_TRUE(client.ok());
  const auto before = keyboardMapping(client.display());
  for (const auto& [toolkit, program] : kToolkits) {
    SCOPED_TRACE(toolkit);
    Backend backend(name());
    ASSERT_TRUE(backend.controller);
    test::ToolkitTextField other(PIVRA_KEY_BINDING_TYPIST, name(), theirs);
    ASSERT_TRUE(other.started());
    bool started = false;
    const auto start = std::chrono::steady_clock::now();
    const std::string got = typeIntoToolkit(
        backend, program, name(), text,
        [&](const std::string&, test::ToolkitTextField&) {
          if (!started) started = other.ask("start") == "started";
        },
        {}, theirsAnyCase);
    EXPECT_TRUE(receivedAsTyped(got, text));
    const auto counts = other.ask("stop");
    ASSERT_TRUE(counts);
    std::printf("%s: %zu characters in %.1f s; the other program %s\n", toolkit,
                codePoints(text).size(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                counts->c_str());
    // It typed meanwhile, and never went without a keycode.
    EXPECT_TRUE(started);
    long typed = 0, refused = -1;
    EXPECT_EQ(std::sscanf(counts->c_str(), "typed %ld refused %ld", &typed, &refused), 2);
    EXPECT_GT(typed, 0) << *counts;
    EXPECT_EQ(refused, 0) << *counts;
    backend.xtest.reset();
    EXPECT_TRUE(mappingBecomes(client.display(), before))
        << "a keycode was left other than it was before";
  }
}

}  // namespace
}  // namespace kiv
