// The built program on an Xvfb of the test's own with openbox, its window
// holding the keyboard focus, and a paired phone over loopback TLS: keys and
// text from the phone never operate the program's own window; a phone that
// vanishes while the program writes to it leaves the program serving the next.
//
// The program listens on its fixed port, so the test runs again in a network
// namespace of its own (`unshare --net`), where that port is its alone and a
// veth named as an Ethernet card carries the address sharing needs. Everything
// the program talks to (the X server, openbox, a session bus with
// gnome-keyring) is started inside that namespace, each stopped by its process
// id.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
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
// The program's listening port.
constexpr std::uint16_t kProgramPort = 51535;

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

// A full-screen window of this test's own X client whose picture changes with
// every `paint`: noise, so that each change makes the program encode and send
// a large frame.
class NoisePainter {
 public:
  NoisePainter(Display* x, int width, int height) : x_(x), width_(width), height_(height) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    window_ = XCreateWindow(x_, DefaultRootWindow(x_), 0, 0, width, height, 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
    XMapRaised(x_, window_);
    gc_ = XCreateGC(x_, window_, 0, nullptr);
    // One tall picture of noise; each paint shows it a row further down.
    pixels_.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height + kShifts));
    std::mt19937 random(51535);
    for (std::uint32_t& pixel : pixels_) pixel = random() & 0xFFFFFF;
    image_ = XCreateImage(x_, DefaultVisual(x_, DefaultScreen(x_)), 24, ZPixmap, 0,
                          reinterpret_cast<char*>(pixels_.data()), static_cast<unsigned>(width),
                          static_cast<unsigned>(height + kShifts), 32, 0);
    XSync(x_, False);
  }
  ~NoisePainter() {
    if (image_) {
      image_->data = nullptr;  // the pixels are ours
      XDestroyImage(image_);
    }
    XFreeGC(x_, gc_);
    XDestroyWindow(x_, window_);
    XSync(x_, False);
  }
  NoisePainter(const NoisePainter&) = delete;
  NoisePainter& operator=(const NoisePainter&) = delete;

  void paint() {
    shift_ = (shift_ + 1) % kShifts;
    XPutImage(x_, window_, gc_, image_, 0, shift_, 0, 0, static_cast<unsigned>(width_),
              static_cast<unsigned>(height_));
    XFlush(x_);
  }

 private:
  static constexpr int kShifts = 64;

  Display* x_;
  int width_;
  int height_;
  Window window_ = 0;
  GC gc_ = nullptr;
  std::vector<std::uint32_t> pixels_;
  XImage* image_ = nullptr;
  int shift_ = 0;
};

// A TCP socket of this network namespace, as /proc/net/tcp and tcp6 list it
// (the program listens on IPv6 too, where a loopback phone then shows).
struct TcpSocket {
  static constexpr unsigned kEstablished = 1;
  // The timer that probes a peer's zero receive window.
  static constexpr unsigned kZeroWindowProbe = 4;

  unsigned localPort = 0;
  unsigned remotePort = 0;
  unsigned state = 0;
  // Bytes written and not yet acknowledged by the peer (sent or not).
  unsigned long unacknowledged = 0;
  unsigned timer = 0;
};

std::vector<TcpSocket> tcpSockets() {
  std::vector<TcpSocket> sockets;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      TcpSocket s;
      unsigned long received = 0;
      if (std::sscanf(line.c_str(), " %*u: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%x %x %lx:%lx %x",
                      &s.localPort, &s.remotePort, &s.state, &s.unacknowledged, &received,
                      &s.timer) == 6) {
        sockets.push_back(s);
      }
    }
  }
  return sockets;
}

// The program's end of the connection from the phone's local port, while it is in the table.
std::optional<TcpSocket> programsEnd(unsigned phonePort) {
  for (const TcpSocket& s : tcpSockets()) {
    if (s.localPort == kProgramPort && s.remotePort == phonePort) return s;
  }
  return std::nullopt;
}

// This process's TCP socket connected to `port` on the loopback: a phone's
// end, the descriptor its channel owns. -1 when there is none.
int socketConnectedTo(std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

std::uint16_t localPort(int fd) {
  sockaddr_in own{};
  socklen_t length = sizeof own;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0) return 0;
  return ntohs(own.sin_port);
}

// Whether the child `pid` has ended, asked without collecting it, so that how
// it ended can still be told.
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}
std::string howItEnded(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid != pid) {
    return "still running";
  }
  if (info.si_code == CLD_EXITED) return "exited with status " + std::to_string(info.si_status);
  return "killed by signal " + std::to_string(info.si_status) + " (" + ::strsignal(info.si_status) +
         ")";
}

// A phone over loopback TLS with the pairing key from the session's Secret
// Service (the program stores it there once it shares).
struct Phone {
  std::shared_ptr<SecureChannel> channel;
  std::optional<KivHostStatus> status;
  std::vector<std::string> messages;
  std::optional<KivTextResult> textResult;
  std::uint64_t pongs = 0;
  std::uint64_t frames = 0;
  bool ended = false;
  // Called after each frame the phone receives.
  std::function<void()> onFrame;
  MainLoop::Handle retry;
};

// The built program on an Xvfb of its own with openbox, sharing from its
// start, with a session bus and an unlocked Secret Service of its own; inside
// the private network namespace. `start` leaves it running with its window
// managed; callers return when it failed or skipped.
class ProgramScenario {
 public:
  ProgramScenario() = default;
  ProgramScenario(const ProgramScenario&) = delete;
  ProgramScenario& operator=(const ProgramScenario&) = delete;

  void start() {
    if (std::system("ip link set lo up && ip link add eth7 type veth peer name eth8 && "
                    "ip addr add 192.168.77.2/24 dev eth7 && ip link set eth7 up && "
                    "ip link set eth8 up") != 0) {
      GTEST_SKIP() << "no network interfaces can be made here (ip link add ... type veth)";
    }
    xvfb.emplace("1280x800x24");
    ASSERT_TRUE(xvfb->started()) << "Xvfb did not start";
    watch = std::make_unique<WindowWatch>(xvfb->name());
    ASSERT_TRUE(watch->display());
    openbox.emplace(xvfb->name());
    ASSERT_TRUE(openbox->waitUntilManaging(watch->display()))
        << "openbox did not start (package openbox)";

    char pattern[] = "/tmp/pivra-focus.XXXXXX";
    root_.path = ::mkdtemp(pattern);
    const std::filesystem::path& root = root_.path;
    for (const char* d : {"home", "config/pivra-companion", "data", "keyring", "runtime"})
      std::filesystem::create_directories(root / d);
    ::chmod((root / "runtime").c_str(), 0700);
    std::ofstream(root / "config/pivra-companion/settings.json")
        << R"({"sharing.startAutomatically": true})"
        << "\n";
    std::ofstream(root / "password") << "pivra-test";

    // The session bus and its Secret Service, unlocked without a prompt.
    bus.emplace();
    ASSERT_FALSE(bus->address.empty()) << "dbus-daemon did not start";
    environment.set("DBUS_SESSION_BUS_ADDRESS", bus->address);
    const std::map<std::string, std::string> env = {
        {"DISPLAY", xvfb->name()},
        {"DBUS_SESSION_BUS_ADDRESS", bus->address},
        {"HOME", (root / "home").string()},
        {"XDG_CONFIG_HOME", (root / "config").string()},
        {"XDG_DATA_HOME", (root / "data").string()},
        {"XDG_RUNTIME_DIR", (root / "runtime").string()},
        {"QT_QPA_PLATFORM", ""},
        {"PIVRA_APPSHELL_CHILD", ""},
        {kInNamespace, ""}};
    auto keyringEnv = env;
    keyringEnv["XDG_DATA_HOME"] = (root / "keyring").string();
    keyring.emplace(std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock",
                                             "--components=secrets"},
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
    ASSERT_TRUE(secretsOnBus()) << "gnome-keyring did not start: "
                                << readFile(root / "keyring.log");

    log_ = root / "program.log";
    // Started as a desktop session starts it, SIGPIPE at its default: this
    // process ignores it, and an ignored signal stays ignored across exec.
    program.emplace(
        std::vector<std::string>{"env", "--default-signal=PIPE", PIVRA_COMPANION_PROGRAM}, env,
        log_.string());
    ASSERT_GT(program->pid(), 0);
    ASSERT_TRUE(loop.runUntil(
        [&] { return !program->running() || (window = watch->findProgramWindow()).has_value(); },
        120))
        << programLog();
    ASSERT_TRUE(window) << programLog();

    const LoopPoster poster = loop.poster();
    items.emplace(PairingSecretStore::systemKeychain(
        loop, [poster](std::function<void()> fn) { poster.post(std::move(fn)); }));
  }

  // A phone that connects once the program shares (its key is in the keyring
  // and its listener up then), and again after each refusal until it does.
  std::shared_ptr<Phone> connectPhone() {
    auto phone = std::make_shared<Phone>();
    phones_.push_back(phone);
    connect(phone);
    return phone;
  }

  std::string programLog() const { return readFile(log_); }

  // Closes the phones and ends the program as a session's end would.
  void finish() {
    for (const auto& phone : phones_) {
      phone->retry.cancel();
      if (phone->channel) phone->channel->close(KivConnectionState::disconnected());
    }
    ::kill(program->pid(), SIGTERM);
    program->wait(60);
  }

  std::optional<test::PrivateXvfb> xvfb;
  std::unique_ptr<WindowWatch> watch;
  std::optional<test::Openbox> openbox;

 private:
  struct Remove {
    std::filesystem::path path;
    ~Remove() {
      if (!path.empty()) std::filesystem::remove_all(path);
    }
  } root_;

 public:
  std::optional<PrivateBus> bus;
  test::ScopedEnvironment environment;
  std::optional<Process> keyring;
  std::optional<Process> program;
  MainLoop loop;
  std::optional<Window> window;

 private:
  void connect(const std::weak_ptr<Phone>& weak) {
    items->find(PairingSecretStore::itemKey(), [this, weak](SecretLookup lookup) {
      const auto phone = weak.lock();
      if (!phone) return;
      if (lookup.status.kind != SecretStatus::Kind::ok || lookup.items.empty()) {
        phone->retry = loop.after(0.1, [this, weak] { connect(weak); });
        return;
      }
      KivClientInfo hello;
      hello.name = "Test iPhone";
      hello.version = 1;
      phone->channel = SecureChannel::connectTo(
          loop, *SocketAddress::numeric("127.0.0.1", kProgramPort),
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
        } else if (m.get<KivMessage::Frame>()) {
          ++raw->frames;
          if (auto onFrame = raw->onFrame) onFrame();
        }
      };
      phone->channel->onState = [this, weak, raw](const KivConnectionState& state) {
        if (state.kind != KivConnectionState::Kind::failed &&
            state.kind != KivConnectionState::Kind::disconnected) {
          return;
        }
        // Refused before the listener is up: again, until the program answers.
        if (!raw->status) {
          raw->retry = loop.after(0.1, [this, weak] { connect(weak); });
          return;
        }
        raw->ended = true;
      };
      phone->channel->start();
    });
  }

  std::filesystem::path log_;
  std::optional<SecretItemPort> items;
  std::vector<std::shared_ptr<Phone>> phones_;
};

// The program's window has the keyboard focus (as it keeps it after "Start
// sharing"); a paired phone sends text: the phone hears why nothing was typed,
// no key reaches the window, and the connection and sharing go on.
void textWhileTheProgramsWindowHasTheFocus() {
  ProgramScenario s;
  s.start();
  if (testing::Test::HasFatalFailure() || testing::Test::IsSkipped()) return;
  MainLoop& loop = s.loop;
  WindowWatch& watch = *s.watch;
  auto phone = s.connectPhone();
  // Input is taken once the program streams to the phone with control on.
  ASSERT_TRUE(loop.runUntil(
      [&] {
        return (phone->status && phone->status->streaming && phone->status->controlEnabled) ||
               phone->ended || !s.program->running();
      },
      120))
      << s.programLog();
  ASSERT_FALSE(phone->ended) << s.programLog();

  // The program's window takes the keyboard focus, and its Qt has read that.
  watch.watch(*s.window);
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
    EXPECT_FALSE(phone->ended) << "the connection closed: " << s.programLog();
    EXPECT_TRUE(phone->status->streaming);
    EXPECT_EQ(watch.keyPresses(), 0) << "keys reached the program's window";
    EXPECT_TRUE(watch.focused());
  }
  EXPECT_TRUE(s.program->running()) << s.programLog();
  s.finish();
}

// A phone streaming the display stops reading while the program has more to
// send, then vanishes with a reset, the program's writes still waiting on its
// socket: the program goes on, and the next phone is served.
void aPhoneThatVanishesMidStream() {
  ProgramScenario s;
  s.start();
  if (testing::Test::HasFatalFailure() || testing::Test::IsSkipped()) return;
  MainLoop& loop = s.loop;
  const pid_t pid = s.program->pid();
  const auto ended = [&] { return hasEnded(pid) ? howItEnded(pid) + ". " + s.programLog() : ""; };

  auto first = s.connectPhone();
  ASSERT_TRUE(loop.runUntil(
      [&] { return (first->status && first->status->streaming) || first->ended || hasEnded(pid); },
      120))
      << ended();
  ASSERT_FALSE(first->ended) << s.programLog();
  ASSERT_FALSE(hasEnded(pid)) << ended();

  // Each frame the phone receives brings a new picture, so the program always
  // has the next frame to send.
  NoisePainter painter(s.watch->display(), 1280, 800);
  first->onFrame = [&painter] { painter.paint(); };
  painter.paint();
  ASSERT_TRUE(
      loop.runUntil([&] { return first->frames >= 3 || first->ended || hasEnded(pid); }, 60))
      << "frames received: " << first->frames;
  ASSERT_FALSE(first->ended) << s.programLog();
  ASSERT_FALSE(hasEnded(pid)) << ended();
  first->onFrame = nullptr;

  // The phone stops reading (this loop stops turning) while the picture goes
  // on changing: the program writes until the phone's receive buffer and its
  // own send buffer are full, and its kernel probes the phone's closed window.
  // (The program lets a phone that answers none of its liveness probes go
  // after 10 s; the buffers fill long before that.)
  const int fd = socketConnectedTo(kProgramPort);
  ASSERT_GE(fd, 0) << "the phone's socket is not among this process's descriptors";
  const std::uint16_t phonePort = localPort(fd);
  std::optional<TcpSocket> programs = programsEnd(phonePort);
  const auto stalled = [&] {
    return programs && programs->state == TcpSocket::kEstablished &&
           programs->timer == TcpSocket::kZeroWindowProbe && programs->unacknowledged > 0;
  };
  for (const auto deadline = Clock::now() + std::chrono::seconds(60);
       programs && !stalled() && Clock::now() < deadline; programs = programsEnd(phonePort)) {
    painter.paint();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(stalled()) << (programs ? "the program's writes to the phone never stalled"
                                      : "the program let the phone go before its writes stalled")
                         << ". " << ended();

  // The phone vanishes: its kernel resets the connection (an abortive
  // disconnect, as a phone gone out of range leaves it; the descriptor stays
  // the channel's). The program's end takes the reset and leaves the table.
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  ASSERT_EQ(::connect(fd, &unspecified, sizeof unspecified), 0) << std::strerror(errno);
  for (const auto deadline = Clock::now() + std::chrono::seconds(60);
       programsEnd(phonePort) && Clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(programsEnd(phonePort)) << "the program's end never took the reset";
  first->channel->close(KivConnectionState::disconnected());

  // The program, its writes to that phone failed, serves the next phone: its
  // status, and an answer to a ping.
  auto second = s.connectPhone();
  ASSERT_TRUE(loop.runUntil([&] { return second->status || second->ended || hasEnded(pid); }, 120))
      << ended();
  ASSERT_FALSE(hasEnded(pid)) << "the program ended after the phone vanished: " << ended();
  ASSERT_FALSE(second->ended) << s.programLog();
  second->channel->send(KivMessage{KivMessage::Ping{51535}});
  ASSERT_TRUE(
      loop.runUntil([&] { return second->pongs > 0 || second->ended || hasEnded(pid); }, 60))
      << ended();
  EXPECT_EQ(second->pongs, 1u);
  EXPECT_FALSE(hasEnded(pid)) << ended();
  s.finish();
}

// Runs `body` in this test binary again, in a network namespace of its own,
// where the program's fixed port is this run's alone (there, runs it itself).
void inOwnNetwork(void (*body)()) {
  if (std::getenv(kInNamespace)) {
    body();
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

TEST(ProgramFocus, ThePhonesTextNeverOperatesTheProgramsOwnWindow) {
  inOwnNetwork(&textWhileTheProgramsWindowHasTheFocus);
}

// Writes to a phone that has gone fail with EPIPE or ECONNRESET: they never end
// the program.
TEST(ProgramFocus, APhoneThatVanishesMidStreamLeavesTheProgramServing) {
  inOwnNetwork(&aPhoneThatVanishesMidStream);
}

}  // namespace
}  // namespace kiv
