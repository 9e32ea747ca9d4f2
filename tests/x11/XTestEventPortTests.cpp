#include "platform/x11/XTestEventPort.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "input/MacInputController.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/X11KeyCodes.h"
#include "tests/support/X11TestServer.h"

// Xlib's macros (None, Bool, Status) clash with GoogleTest: include it last.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kiv {
namespace {

// What a client window saw of one event.
struct Seen {
  int type = 0;
  unsigned keycode = 0;
  std::uint32_t keysym = 0;  // as XLookupString gives it, with the event's modifiers
  unsigned button = 0;
  int x = 0, y = 0;
  unsigned state = 0;
};

// A client with a window over the whole screen that has the keyboard focus.
class TestClient {
 public:
  explicit TestClient(const std::string& displayName) {
    auto opened = X11Connection::open(displayName);
    if (!std::holds_alternative<std::unique_ptr<X11Connection>>(opened)) return;
    connection_ = std::move(std::get<std::unique_ptr<X11Connection>>(opened));
    Display* d = connection_->display();
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                            PointerMotionMask | StructureNotifyMask;
    window_ = XCreateWindow(d, DefaultRootWindow(d), 0, 0, DisplayWidth(d, DefaultScreen(d)),
                            DisplayHeight(d, DefaultScreen(d)), 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    // Keep the client's keyboard map current as a toolkit does (XKB map events).
    XkbSelectEvents(d, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    XMapRaised(d, window_);
    XSync(d, False);
    read([](const Seen& s) { return s.type == MapNotify; });
    XSetInputFocus(d, window_, RevertToPointerRoot, CurrentTime);
    XSync(d, False);
  }
  ~TestClient() {
    if (connection_) XDestroyWindow(connection_->display(), window_);
  }
  bool ok() const { return connection_ != nullptr; }
  Display* display() const { return connection_->display(); }

  // Events until `done` holds for one of them (included) or two seconds pass.
  std::vector<Seen> read(const std::function<bool(const Seen&)>& done) {
    std::vector<Seen> seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    Display* d = connection_->display();
    while (std::chrono::steady_clock::now() < deadline) {
      if (!XPending(d)) {
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        poll(&p, 1, 20);
        continue;
      }
      XEvent event;
      XNextEvent(d, &event);
      Seen s;
      s.type = event.type;
      if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
        continue;
      }
      if (event.type == KeyPress || event.type == KeyRelease) {
        char buffer[16];
        KeySym keysym = 0;
        XLookupString(&event.xkey, buffer, sizeof buffer, &keysym, nullptr);
        s.keycode = event.xkey.keycode;
        s.keysym = static_cast<std::uint32_t>(keysym);
        s.state = event.xkey.state;
      } else if (event.type == ButtonPress || event.type == ButtonRelease) {
        s.button = event.xbutton.button;
        s.state = event.xbutton.state;
        s.x = event.xbutton.x_root;
        s.y = event.xbutton.y_root;
      } else if (event.type == MotionNotify) {
        s.x = event.xmotion.x_root;
        s.y = event.xmotion.y_root;
      }
      seen.push_back(s);
      if (done(s)) break;
    }
    return seen;
  }

  // Presses up to (and including) the press of the marker key F12.
  std::vector<Seen> keysUntilMarker() {
    auto all = read([](const Seen& s) { return s.type == KeyPress && s.keysym == 0xffc9; });
    std::vector<Seen> presses;
    for (auto& s : all)
      if (s.type == KeyPress && s.keysym != 0xffc9) presses.push_back(s);
    return presses;
  }

 private:
  std::unique_ptr<X11Connection> connection_;
  Window window_ = 0;
};

std::vector<KeySym> keyboardMapping(Display* d) {
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  std::vector<KeySym> out(map, map + (max - min + 1) * per);
  XFree(map);
  return out;
}

bool isModifierKeysym(std::uint32_t keysym) {
  return keysym >= 0xffe1 && keysym <= 0xffee;
}

struct Backend {
  std::unique_ptr<XTestEventPort> xtest;
  std::optional<MacInputController> controller;

  explicit Backend(const std::string& displayName, double holdoff = 0.5) {
    auto made = XTestEventPort::create({displayName, holdoff, nullptr});
    if (auto* error = std::get_if<XTestEventPortError>(&made)) {
      ADD_FAILURE() << description(*error);
      return;
    }
    xtest = std::move(std::get<std::unique_ptr<XTestEventPort>>(made));
    MacInputController::Ports ports;
    ports.events = xtest->port();
    ports.displayBounds = [](std::uint32_t) { return InputRect{0, 0, 1920, 1080}; };
    ports.clock = [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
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
    port.key(KeyEvent{x11Keycode(KivPhysicalKey::f12).value(), 0, KeyAction::tap, 0, false});
    port.flush();
  }
};

// An Xvfb of the test's own. The server picks a free display number itself
// (-displayfd), so tests running side by side never share or race for one; it
// never resets, dies with the test process, and `crash` kills it as a crash would.
class OwnXvfb {
 public:
  OwnXvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0), dup2(null, 1), dup2(null, 2);
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten",
             "tcp", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // The server writes the number and then a newline: read up to the newline, and
    // keep the pipe open while it runs, so neither write meets a closed pipe.
    readEnd_ = fds[0];
    std::string text;
    pollfd p{readEnd_, POLLIN, 0};
    char c = 0;
    while (text.find('\n') == std::string::npos && poll(&p, 1, 10000) == 1 &&
           read(readEnd_, &c, 1) == 1)
      text += c;
    if (text.find('\n') != std::string::npos) number_ = std::atoi(text.c_str());
  }
  ~OwnXvfb() { stop(SIGTERM); }
  bool started() const { return number_ >= 0; }
  std::string name() const { return ":" + std::to_string(number_); }
  // A killed server leaves its socket and lock behind; the next server that picks
  // the number finds the lock stale and takes it over.
  void crash() { stop(SIGKILL); }

 private:
  void stop(int signal) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    close(readEnd_);
  }
  pid_t pid_ = -1;
  int readEnd_ = -1;
  int number_ = -1;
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
  OwnXvfb server_;
};

std::u32string typedText(const std::vector<Seen>& presses) {
  std::u32string out;
  for (const auto& s : presses) {
    if (isModifierKeysym(s.keysym)) continue;
    auto cp = codePointForKeysym(s.keysym);
    out += cp ? *cp : U'?';
  }
  return out;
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
  Backend quick(name(), 0);
  ASSERT_TRUE(quick.controller);
  quick.perform(KivInput::Text{"ñ→", false});
  quick.marker();
  EXPECT_EQ(typedText(client.keysUntilMarker()), U"ñ→");
  quick.xtest->restoreIdleKeys();
  EXPECT_EQ(quick.xtest->borrowedKeys(), 0u);
  EXPECT_EQ(keyboardMapping(client.display()), before);
}

TEST_F(XTestEventPortTest, ShiftCapsLockAndShortcutsReachTheClientAndModifiersComeUp) {
  TestClient client(name());
  ASSERT_TRUE(client.ok());
  Backend backend(name());
  ASSERT_TRUE(backend.controller);
  auto port = backend.xtest->port();
  const auto a = x11Keycode(KivPhysicalKey::a).value();

  // A physical key with Shift in its flags: Shift goes down around it.
  port.key(KeyEvent{a, 0, KeyAction::tap, ModifierFlag::shift, false});
  // A Shift held down through the port is not pressed again for a key that names it.
  const auto shift = x11Keycode(KivPhysicalKey::leftShift).value();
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
  const auto capsLock = x11Keycode(KivPhysicalKey::capsLock).value();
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

TEST_F(XTestEventPortTest, ALostServerMakesInputUnavailableWithoutEndingTheProcess) {
  auto made = XTestEventPort::create({name(), 0.5, nullptr});
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<XTestEventPort>>(made));
  auto xtest = std::move(std::get<std::unique_ptr<XTestEventPort>>(made));
  MacInputController::Ports ports;
  ports.events = xtest->port();
  ports.displayBounds = [](std::uint32_t) { return InputRect{0, 0, 640, 480}; };
  MacInputController controller(std::move(ports));
  controller.perform(KivInput{KivInput::Text{"é", false}}, 1, 0, false, std::nullopt);
  server_.crash();
  // The first request after the loss finds it (the click is not posted); from then
  // on input is refused.
  try {
    controller.perform(KivInput{KivInput::Click{}}, 1, 0, false, InputPoint{1, 1});
  } catch (const MacInputController::InputError& error) {
    EXPECT_EQ(error.kind(), MacInputController::InputError::Kind::eventCreation);
  }
  try {
    controller.perform(KivInput{KivInput::Click{}}, 1, 0, false, InputPoint{1, 1});
    ADD_FAILURE() << "input on a lost server was accepted";
  } catch (const MacInputController::InputError& error) {
    EXPECT_EQ(error.kind(), MacInputController::InputError::Kind::accessibility);
  }
  xtest.reset();  // teardown on a lost connection does nothing harmful
  EXPECT_EQ(std::get<XTestEventPortError>(XTestEventPort::create({":4095", 0.5, nullptr})),
            XTestEventPortError::noServer);
}

}  // namespace
}  // namespace kiv
