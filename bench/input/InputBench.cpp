// Remote input on X, in one run on an Xvfb of its own:
//
//   input_latency  a phone `input` message (its decoded frame body: decode,
//                  validate, MacInputController, XTest, flush) until a client
//                  window reads the MotionNotify, against a bare
//                  XTestFakeMotionEvent + XFlush to the same client; p50 and p99,
//                  the two kinds interleaved so both see the same server.
//   typing         1,000 mixed characters (ASCII, Latin-1, Greek, CJK, arrows,
//                  emoji) typed as one text input; every character must arrive
//                  in order; characters per second.
//
// Ends with "ratio input_latency <ours p50 / bare p50>" (lower is better).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "input/MacInputController.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/X11KeyCodes.h"
#include "platform/x11/XTestEventPort.h"
#include "protocol/KivFraming.h"
#include "protocol/KivMessage.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

using namespace kiv;
using Clock = std::chrono::steady_clock;

namespace {

// An Xvfb that picks its own free display number and dies with this process.
struct OwnXvfb {
  pid_t pid = -1;
  int readEnd = -1;
  int number = -1;
  OwnXvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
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
    readEnd = fds[0];
    std::string text;
    pollfd p{readEnd, POLLIN, 0};
    char c = 0;
    while (text.find('\n') == std::string::npos && poll(&p, 1, 10000) == 1 &&
           read(readEnd, &c, 1) == 1)
      text += c;
    if (text.find('\n') != std::string::npos) number = std::atoi(text.c_str());
  }
  ~OwnXvfb() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (readEnd >= 0) close(readEnd);
  }
  std::string name() const { return ":" + std::to_string(number); }
};

std::unique_ptr<X11Connection> connect(const std::string& name) {
  auto opened = X11Connection::open(name);
  if (!std::holds_alternative<std::unique_ptr<X11Connection>>(opened)) return nullptr;
  return std::move(std::get<std::unique_ptr<X11Connection>>(opened));
}

// Blocks until the client has an event of `type` (others are handled or skipped).
bool waitFor(Display* d, int type, XEvent& event) {
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    while (XPending(d)) {
      XNextEvent(d, &event);
      if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
      if (event.type == type) return true;
    }
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, 50);
  }
  return false;
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

const std::u32string kPieces = U"Hello, world! é ß ñ Ω λ → ← 日本語 😀 x=42; ";

std::string mixedText(std::size_t count) {
  std::u32string text;
  while (text.size() < count) text += kPieces[text.size() % kPieces.size()];
  std::string utf8;
  for (char32_t c : text) {
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else if (c < 0x800) {
      utf8 += static_cast<char>(0xc0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      utf8 += static_cast<char>(0xe0 | (c >> 12));
      utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      utf8 += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      utf8 += static_cast<char>(0xf0 | (c >> 18));
      utf8 += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      utf8 += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return utf8;
}

}  // namespace

int main() {
  OwnXvfb server;
  if (server.number < 0) {
    std::fprintf(stderr, "bench_input: Xvfb did not start\n");
    return 1;
  }
  auto client = connect(server.name());
  auto bare = connect(server.name());
  auto made = XTestEventPort::create({server.name(), 0.5, nullptr});
  if (!client || !bare || !std::holds_alternative<std::unique_ptr<XTestEventPort>>(made)) {
    std::fprintf(stderr, "bench_input: cannot connect to %s\n", server.name().c_str());
    return 1;
  }
  auto xtest = std::move(std::get<std::unique_ptr<XTestEventPort>>(made));

  Display* d = client->display();
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask = KeyPressMask | PointerMotionMask | StructureNotifyMask;
  Window window =
      XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1920, 1080, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
  XkbSelectEvents(d, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
  XMapRaised(d, window);
  XEvent event;
  waitFor(d, MapNotify, event);
  XSetInputFocus(d, window, RevertToPointerRoot, CurrentTime);
  XSync(d, False);

  MacInputController::Ports ports;
  ports.events = xtest->port();
  ports.displayBounds = [](std::uint32_t) { return InputRect{0, 0, 1920, 1080}; };
  ports.clock = [] {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
  };
  MacInputController controller(std::move(ports));

  // The phone's message bodies, as they come off the wire (without the length).
  auto bodyFor = [](double x) {
    KivMessage message{KivMessage::Input{KivInput{KivInput::MoveAbsolute{{}, 1, x, 0.5}}}};
    std::string wire = encodeWireMessage(message);
    return std::vector<std::uint8_t>(wire.begin() + 4, wire.end());
  };
  const std::vector<std::uint8_t> bodies[2] = {bodyFor(0.25), bodyFor(0.75)};
  json::JsonReader reader;

  constexpr int kWarmup = 200, kRounds = 3000;
  std::vector<double> ours, baseline;
  for (int i = 0; i < kWarmup + kRounds; ++i) {
    const int side = i % 2;
    // Ours: decode, then the controller posts and flushes.
    auto start = Clock::now();
    KivMessage message = decodeWireBody(bodies[side], reader);
    const auto& input = std::get<KivMessage::Input>(message.value).input;
    controller.perform(input, 1, 0, false, std::nullopt);
    if (!waitFor(d, MotionNotify, event)) {
      std::fprintf(stderr, "bench_input: motion lost\n");
      return 1;
    }
    double oursSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Bare XTest to the other position.
    start = Clock::now();
    XTestFakeMotionEvent(bare->display(), -1, side ? 480 : 1440, 300, CurrentTime);
    XFlush(bare->display());
    if (!waitFor(d, MotionNotify, event)) {
      std::fprintf(stderr, "bench_input: motion lost\n");
      return 1;
    }
    double bareSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (i >= kWarmup) {
      ours.push_back(oursSeconds * 1e6);
      baseline.push_back(bareSeconds * 1e6);
    }
  }
  double oursP50 = percentile(ours, 0.5), oursP99 = percentile(ours, 0.99);
  double bareP50 = percentile(baseline, 0.5), bareP99 = percentile(baseline, 0.99);
  std::printf("input_latency ours  p50 %.1f us  p99 %.1f us  (%d moves)\n", oursP50, oursP99,
              kRounds);
  std::printf("input_latency bare  p50 %.1f us  p99 %.1f us\n", bareP50, bareP99);

  // Typing: one text input of 1,000 mixed characters; all must arrive, in order.
  const std::string text = mixedText(1000);
  std::u32string expected;
  while (expected.size() < 1000) expected += kPieces[expected.size() % kPieces.size()];
  auto start = Clock::now();
  controller.perform(KivInput{KivInput::Text{text, false}}, 1, 0, false, std::nullopt);
  std::u32string received;
  while (received.size() < expected.size() && waitFor(d, KeyPress, event)) {
    char buffer[16];
    KeySym keysym = 0;
    XLookupString(&event.xkey, buffer, sizeof buffer, &keysym, nullptr);
    if (keysym >= 0xffe1 && keysym <= 0xffee) continue;  // modifiers
    received += codePointForKeysym(static_cast<std::uint32_t>(keysym)).value_or(U'?');
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::size_t same = 0;
  while (same < received.size() && same < expected.size() && received[same] == expected[same])
    ++same;
  std::printf("typing %zu characters in %.3f s: %.0f characters/s, %zu arrived in order%s\n",
              expected.size(), seconds, static_cast<double>(received.size()) / seconds, same,
              same == expected.size() && received.size() == expected.size()
                  ? ", none lost or reordered"
                  : " (LOST OR REORDERED)");
  std::printf("ratio input_latency %.3f\n", oursP50 / bareP50);
  XDestroyWindow(d, window);
  return same == expected.size() ? 0 : 1;
}
