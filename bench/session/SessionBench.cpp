// The phone's text request through the whole session, on an Xvfb of its own:
//
//   text_request  a 1,000-character textRequest (ledger, gate, dictation stop,
//                 MacInputController, XTest) until a client window has read its
//                 last character, against the same text typed through
//                 MacInputController.perform directly; the two interleaved,
//                 median of each.
//
//   e2e_latency   glass to phone, see StreamLatencyBench.cpp.
//
// Ends with "ratio text_request <ours median / direct median>" and
// "ratio e2e_latency <ours p50 / direct p50>" (lower is better).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/net/SimulatedConnection.h"
#include "platform/net/TlsContext.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/XTestEventPort.h"
#include "protocol/KivFraming.h"
#include "session/CompanionModel.h"
#include "tests/session/SimulatedPlatform.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace kiv;
using Clock = std::chrono::steady_clock;

bool runStreamLatencyBench(const std::string& displayName);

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

// Reads key presses until `count` characters (modifiers left out) arrived.
bool readCharacters(Display* d, std::size_t count) {
  std::size_t seen = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (seen < count && Clock::now() < deadline) {
    while (XPending(d) && seen < count) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
      if (event.type != KeyPress) continue;
      char buffer[16];
      KeySym keysym = 0;
      XLookupString(&event.xkey, buffer, sizeof buffer, &keysym, nullptr);
      if (keysym >= 0xffe1 && keysym <= 0xffee) continue;
      ++seen;
    }
    if (seen < count) {
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      poll(&p, 1, 20);
    }
  }
  return seen == count;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  OwnXvfb server;
  if (server.number < 0) {
    std::fprintf(stderr, "bench_session: Xvfb did not start\n");
    return 1;
  }
  auto opened = X11Connection::open(server.name());
  auto made = XTestEventPort::create({server.name(), 0.5, nullptr});
  if (!std::holds_alternative<std::unique_ptr<X11Connection>>(opened) ||
      !std::holds_alternative<std::unique_ptr<XTestEventPort>>(made)) {
    std::fprintf(stderr, "bench_session: cannot connect to %s\n", server.name().c_str());
    return 1;
  }
  auto client = std::move(std::get<std::unique_ptr<X11Connection>>(opened));
  auto xtest = std::move(std::get<std::unique_ptr<XTestEventPort>>(made));

  Display* d = client->display();
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask = KeyPressMask | StructureNotifyMask;
  Window window =
      XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1920, 1080, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
  XMapRaised(d, window);
  XSync(d, False);
  XSetInputFocus(d, window, RevertToPointerRoot, CurrentTime);
  XSync(d, False);

  // The session on the simulated platform, its input going to the real server.
  test::SimulatedPlatform sim;
  Platform platform = sim.platform();
  platform.input.events = xtest->port();
  platform.input.clock = [&sim] { return sim.loop.uptime(); };
  platform.input.displayBounds = [](std::uint32_t) {
    return std::optional(InputRect{0, 0, 1920, 1080});
  };
  MacInputController direct(platform.input);
  auto model = CompanionModel::make(std::move(platform));
  auto connection = test::connectSimulatedPhone(sim.loop, *model, "Bench iPhone");
  model->setIsSharing(true);
  model->setIsStreaming(true);
  model->setControlEnabled(true);
  sim.loop.runUntilIdle();

  const std::u32string pieces = U"Grüße 世界 ✓ text, 42; ";
  std::string text;
  std::size_t characters = 0;
  for (; characters < 1000; ++characters) {
    const char32_t c = pieces[characters % pieces.size()];
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      text += static_cast<char>(0xc0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      text += static_cast<char>(0xe0 | (c >> 12));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      text += static_cast<char>(0x80 | (c & 0x3f));
    }
  }

  constexpr int kWarmup = 1, kRounds = 7;
  std::vector<double> ours, baseline;
  for (int i = 0; i < kWarmup + kRounds; ++i) {
    auto start = Clock::now();
    model->handleTextRequest({Uuid::random(), text, false});
    if (!readCharacters(d, characters)) {
      std::fprintf(stderr, "bench_session: characters lost (%s)\n", model->status().c_str());
      return 1;
    }
    const double oursSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    sim.loop.runUntilIdle();
    start = Clock::now();
    direct.perform(KivInput{KivInput::Text{text, false}}, 1, 0, false, std::nullopt);
    if (!readCharacters(d, characters)) {
      std::fprintf(stderr, "bench_session: characters lost (direct)\n");
      return 1;
    }
    const double directSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (i >= kWarmup) {
      ours.push_back(oursSeconds * 1e3);
      baseline.push_back(directSeconds * 1e3);
    }
  }
  const double oursMedian = median(ours), directMedian = median(baseline);
  std::printf("text_request ours    median %.2f ms for %zu characters (%d rounds)\n", oursMedian,
              characters, kRounds);
  std::printf("text_request direct  median %.2f ms\n", directMedian);
  std::printf("ratio text_request %.3f\n", oursMedian / directMedian);
  XDestroyWindow(d, window);
  XSync(d, False);
  return runStreamLatencyBench(server.name()) ? 0 : 1;
}
