// The built program on an Xvfb of the test's own with openbox, its window
// holding the keyboard focus, and a paired phone over loopback TLS: keys and
// text from the phone never operate the program's own window.
//
// The program listens on its fixed port, so the test runs again in a network
// namespace of its own (`unshare --net`), where that port is its alone and a
// veth named as an Ethernet card carries the address sharing needs. Everything
// the program talks to (the X server, openbox, a session bus with
// gnome-keyring) is started inside that namespace, each stopped by its process
// id.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/loop/MainLoop.h"
#include "protocol/KivMessage.h"
#include "protocol/Uuid.h"
#include "tests/appshell/ChildProcess.h"
#include "tests/support/Openbox.h"
#include "tests/support/PagerRequests.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/PrivateXvfb.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/X11TestServer.h"
#include "transport/PairingSecretStore.h"
#include "transport/SecureChannel.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// Xlib's macro, not the phone's status message.
#undef Status

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kInNamespace = "PIVRA_APPSHELL_OWN_NETWORK";
constexpr std::string_view kRefusal =
    "The keyboard focus is on the Pivra Companion window on this computer. Click where you want "
    "to type, then try again.";
constexpr std::string_view kTyped = "Keyboard input forwarded to the X server.";

using Process = test::ChildProcess;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string currentTestName() {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// What this test's own X client sees of the program's window: the keyboard
// focus, the key presses delivered to it, and answers to _NET_WM_PING (which
// come back only once the program's Qt has read every event sent before).
class WindowWatch {
 public:
  explicit WindowWatch(const std::string& display) : x_(XOpenDisplay(display.c_str())) {}
  ~WindowWatch() {
    if (x_) XCloseDisplay(x_);
  }
  WindowWatch(const WindowWatch&) = delete;
  WindowWatch& operator=(const WindowWatch&) = delete;

  Display* display() const { return x_; }

  // The managed top-level window of the program "pivra-companion", once openbox lists it.
  std::optional<Window> findProgramWindow() {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    std::optional<Window> found;
    if (XGetWindowProperty(x_, DefaultRootWindow(x_), atom("_NET_CLIENT_LIST"), 0, 1024, False,
                           XA_WINDOW, &type, &format, &count, &left, &data) == Success &&
        data) {
      for (unsigned long i = 0; i < count && !found; ++i) {
        const Window w = reinterpret_cast<Window*>(data)[i];
        XClassHint hint{};
        if (XGetClassHint(x_, w, &hint)) {
          if (hint.res_name && std::string(hint.res_name) == "pivra-companion") found = w;
          if (hint.res_name) XFree(hint.res_name);
          if (hint.res_class) XFree(hint.res_class);
        }
      }
    }
    if (data) XFree(data);
    return found;
  }

  // Watches `window`'s key presses and, on the root, the answers to pings (a
  // toolkit sends them with one mask or the other).
  void watch(Window window) {
    window_ = window;
    XSelectInput(x_, window, KeyPressMask | FocusChangeMask);
    XSelectInput(x_, DefaultRootWindow(x_), StructureNotifyMask | SubstructureNotifyMask);
    XSync(x_, False);
  }

  // Asks openbox to activate the window, as a pager or a taskbar does.
  void activate() { test::requestActivation(x_, window_); }

  bool focused() {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(x_, &focus, &revert);
    return focus == window_;
  }

  // Sends a _NET_WM_PING; `answered()` turns true when the program answers it.
  void ping() {
    ++pingToken_;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window_;
    event.xclient.message_type = atom("WM_PROTOCOLS");
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(atom("_NET_WM_PING"));
    event.xclient.data.l[1] = pingToken_;
    event.xclient.data.l[2] = static_cast<long>(window_);
    XSendEvent(x_, window_, False, NoEventMask, &event);
    XFlush(x_);
  }
  bool answered() {
    read();
    return answeredToken_ == pingToken_;
  }

  int keyPresses() {
    read();
    return keyPresses_;
  }

 private:
  Atom atom(const char* name) { return XInternAtom(x_, name, False); }

  void read() {
    while (XPending(x_)) {
      XEvent event;
      XNextEvent(x_, &event);
      if (event.type == KeyPress && event.xkey.window == window_) ++keyPresses_;
      if (event.type == ClientMessage && event.xclient.message_type == atom("WM_PROTOCOLS") &&
          static_cast<Atom>(event.xclient.data.l[0]) == atom("_NET_WM_PING") &&
          static_cast<Window>(event.xclient.data.l[2]) == window_) {
        answeredToken_ = event.xclient.data.l[1];
      }
    }
  }

  Display* x_ = nullptr;
  Window window_ = 0;
  long pingToken_ = 0;
  long answeredToken_ = 0;
  int keyPresses_ = 0;
};

// A phone over loopback TLS with the pairing key from the session's Secret
// Service (the program stores it there once it shares).
struct Phone {
  std::shared_ptr<SecureChannel> channel;
  std::optional<KivHostStatus> status;
  std::vector<std::string> messages;
  std::optional<KivTextResult> textResult;
  std::uint64_t pongs = 0;
  bool ended = false;
};

// Runs the program's part of the scenario; inside the private network namespace.
void runInOwnNetwork() {
  if (std::system("ip link set lo up && ip link add eth7 type veth peer name eth8 && "
                  "ip addr add 192.168.77.2/24 dev eth7 && ip link set eth7 up && "
                  "ip link set eth8 up") != 0) {
    GTEST_SKIP() << "no network interfaces can be made here (ip link add ... type veth)";
  }
  test::PrivateXvfb xvfb("1280x800x24");
  ASSERT_TRUE(xvfb.started()) << "Xvfb did not start";
  WindowWatch watch(xvfb.name());
  ASSERT_TRUE(watch.display());
  test::Openbox openbox(xvfb.name());
  ASSERT_TRUE(openbox.waitUntilManaging(watch.display()))
      << "openbox did not start (package openbox)";

  char pattern[] = "/tmp/pivra-focus.XXXXXX";
  const std::filesystem::path root = ::mkdtemp(pattern);
  struct Remove {
    std::filesystem::path path;
    ~Remove() { std::filesystem::remove_all(path); }
  } remove{root};
  for (const char* d : {"home", "config/pivra-companion", "data", "keyring", "runtime"})
    std::filesystem::create_directories(root / d);
  ::chmod((root / "runtime").c_str(), 0700);
  std::ofstream(root / "config/pivra-companion/settings.json")
      << R"({"sharing.startAutomatically": true})"
      << "\n";
  std::ofstream(root / "password") << "pivra-test";

  // The session bus and its Secret Service, unlocked without a prompt.
  PrivateBus bus;
  ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
  test::ScopedEnvironment environment;
  environment.set("DBUS_SESSION_BUS_ADDRESS", bus.address);
  const std::map<std::string, std::string> env = {{"DISPLAY", xvfb.name()},
                                                  {"DBUS_SESSION_BUS_ADDRESS", bus.address},
                                                  {"HOME", (root / "home").string()},
                                                  {"XDG_CONFIG_HOME", (root / "config").string()},
                                                  {"XDG_DATA_HOME", (root / "data").string()},
                                                  {"XDG_RUNTIME_DIR", (root / "runtime").string()},
                                                  {"QT_QPA_PLATFORM", ""},
                                                  {"PIVRA_APPSHELL_CHILD", ""},
                                                  {kInNamespace, ""}};
  auto keyringEnv = env;
  keyringEnv["XDG_DATA_HOME"] = (root / "keyring").string();
  Process keyring({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                  keyringEnv, (root / "keyring.log").string(), (root / "password").string());
  const auto secretsOnBus = [] {
    FILE* p = ::popen(
        "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null",
        "r");
    if (!p) return false;
    std::array<char, 512> buffer{};
    std::string out;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), p))
      out.append(buffer.data(), n);
    ::pclose(p);
    return out.find("boolean true") != std::string::npos;
  };
  for (const auto deadline = Clock::now() + std::chrono::seconds(60);
       !secretsOnBus() && Clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(secretsOnBus()) << "gnome-keyring did not start: " << readFile(root / "keyring.log");

  const auto log = root / "program.log";
  Process program({PIVRA_COMPANION_PROGRAM}, env, log.string());
  ASSERT_GT(program.pid(), 0);
  MainLoop loop;
  std::optional<Window> window;
  ASSERT_TRUE(loop.runUntil(
      [&] { return !program.running() || (window = watch.findProgramWindow()).has_value(); }, 120))
      << readFile(log);
  ASSERT_TRUE(window) << readFile(log);

  // The phone connects once the program shares (its key is in the keyring and
  // its listener up then).
  const LoopPoster poster = loop.poster();
  SecretItemPort items = PairingSecretStore::systemKeychain(
      loop, [poster](std::function<void()> fn) { poster.post(std::move(fn)); });
  auto phone = std::make_shared<Phone>();
  MainLoop::Handle retry;
  std::function<void()> connect = [&] {
    items.find(PairingSecretStore::itemKey(), [&](SecretLookup lookup) {
      if (lookup.status.kind != SecretStatus::Kind::ok || lookup.items.empty()) {
        retry = loop.after(0.1, [&] { connect(); });
        return;
      }
      KivClientInfo hello;
      hello.name = "Test iPhone";
      hello.version = 1;
      phone->channel = SecureChannel::connectTo(
          loop, *SocketAddress::numeric("127.0.0.1", 51535),
          SecureChannel::makeClientParameters(lookup.items.front().data), hello);
      Phone* raw = phone.get();
      phone->channel->onMessage = [raw](const KivMessage& m) {
        if (const auto* status = m.get<KivMessage::Status>()) {
          raw->status = status->status;
          raw->messages.push_back(status->status.message);
        } else if (const auto* result = m.get<KivMessage::TextResult>()) {
          raw->textResult = result->result;
        } else if (m.get<KivMessage::Pong>()) {
          ++raw->pongs;
        }
      };
      phone->channel->onState = [&, raw](const KivConnectionState& state) {
        if (state.kind != KivConnectionState::Kind::failed &&
            state.kind != KivConnectionState::Kind::disconnected) {
          return;
        }
        // Refused before the listener is up: again, until the program answers.
        if (!raw->status) {
          retry = loop.after(0.1, [&] { connect(); });
          return;
        }
        raw->ended = true;
      };
      phone->channel->start();
    });
  };
  connect();
  // Input is taken once the program streams to the phone with control on.
  ASSERT_TRUE(loop.runUntil(
      [&] {
        return (phone->status && phone->status->streaming && phone->status->controlEnabled) ||
               phone->ended || !program.running();
      },
      120))
      << readFile(log);
  ASSERT_FALSE(phone->ended) << readFile(log);

  // The program's window takes the keyboard focus, and its Qt has read that.
  watch.watch(*window);
  watch.activate();
  ASSERT_TRUE(loop.runUntil([&] { return watch.focused(); }, 60)) << "openbox did not focus it";
  watch.ping();
  ASSERT_TRUE(loop.runUntil([&] { return watch.answered(); }, 60)) << "no answer to the ping";

  // The phone's text, as plain input and as a reviewed text: each refused
  // with the sentence the phone shows, nothing typed into the window.
  const std::string text = "hello from the phone";
  struct Case {
    const char* what;
    KivMessage message;
  };
  const Case cases[] = {
      {"input text", KivMessage{KivMessage::Input{KivInput{KivInput::Text{text, false}}}}},
      {"reviewed text", KivMessage{KivMessage::TextRequest{{Uuid::random(), text, false}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    phone->messages.clear();
    phone->textResult.reset();
    phone->channel->send(c.message);
    const bool reviewed = c.message.is<KivMessage::TextRequest>();
    const auto heard = [&](std::string_view sentence) {
      return std::find(phone->messages.begin(), phone->messages.end(), sentence) !=
             phone->messages.end();
    };
    ASSERT_TRUE(loop.runUntil(
        [&] {
          return phone->ended ||
                 (reviewed ? phone->textResult.has_value() : heard(kRefusal) || heard(kTyped));
        },
        60));
    if (reviewed) {
      ASSERT_TRUE(phone->textResult);
      EXPECT_FALSE(phone->textResult->forwarded);
      EXPECT_EQ(phone->textResult->message, kRefusal);
    } else {
      EXPECT_TRUE(heard(kRefusal));
      EXPECT_FALSE(heard(kTyped));
      EXPECT_EQ(phone->status->inputError.value_or(""), kRefusal);
    }
    // Whatever went to the X server has reached the program's Qt once it
    // answers a ping sent now; the phone's own round trip then shows the
    // connection and sharing are still there.
    watch.ping();
    ASSERT_TRUE(loop.runUntil([&] { return watch.answered(); }, 60)) << "no answer to the ping";
    const std::uint64_t pongs = phone->pongs;
    phone->channel->send(KivMessage{KivMessage::Ping{pongs + 1000}});
    EXPECT_TRUE(loop.runUntil([&] { return phone->pongs > pongs || phone->ended; }, 60));
    EXPECT_FALSE(phone->ended) << "the connection closed: " << readFile(log);
    EXPECT_TRUE(phone->status->streaming);
    EXPECT_EQ(watch.keyPresses(), 0) << "keys reached the program's window";
    EXPECT_TRUE(watch.focused());
  }
  EXPECT_TRUE(program.running()) << readFile(log);
  if (phone->channel) phone->channel->close(KivConnectionState::disconnected());
  retry.cancel();
  ::kill(program.pid(), SIGTERM);
  program.wait(60);
}

// The program's window has the keyboard focus (as it keeps it after "Start
// sharing"); a paired phone sends text: the phone hears why nothing was typed,
// no key reaches the window, and the connection and sharing go on.
TEST(ProgramFocus, ThePhonesTextNeverOperatesTheProgramsOwnWindow) {
  if (std::getenv(kInNamespace)) {
    runInOwnNetwork();
    return;
  }
  char pattern[] = "/tmp/pivra-focus-run.XXXXXX";
  const std::filesystem::path root = ::mkdtemp(pattern);
  const auto log = root / "run.log";
  Process run({"unshare", "--net", "--", std::filesystem::read_symlink("/proc/self/exe").string(),
               "--gtest_filter=" + currentTestName()},
              {{kInNamespace, "1"}}, log.string());
  const int status = run.wait(600);
  const std::string said = readFile(log);
  std::filesystem::remove_all(root);
  if (said.find("unshare failed") != std::string::npos ||
      said.find("[  SKIPPED ]") != std::string::npos) {
    if (test::underCi()) FAIL() << said;
    GTEST_SKIP() << said;
  }
  EXPECT_EQ(status, 0) << said;
}

}  // namespace
}  // namespace kiv
