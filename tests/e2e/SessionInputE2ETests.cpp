// The phone's key and text requests through the whole session to a real X
// client: the session on the simulated platform, its input posted with XTest
// to an Xvfb of the test's own, where a focused window reads every key press
// as UTF-8 (Xutf8LookupString), as an application would.

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <clocale>
#include <string>

#include "platform/net/SimulatedConnection.h"
#include "platform/net/TlsContext.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/XTestEventPort.h"
#include "protocol/KivFraming.h"
#include "session/CompanionModel.h"
#include "tests/session/SimulatedPlatform.h"
#include "tests/support/X11TestServer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;

// A focused window that turns key presses into text (Return as "\n").
class RecordingWindow {
 public:
  explicit RecordingWindow(Display* d) : d_(d) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    XSetLocaleModifiers("@im=none");
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask | StructureNotifyMask;
    window_ = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 640, 480, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(d, window_);
    XSync(d, False);
    XSetInputFocus(d, window_, RevertToPointerRoot, CurrentTime);
    XSync(d, False);
    im_ = XOpenIM(d, nullptr, nullptr, nullptr);
    if (im_) {
      ic_ = XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                      window_, XNFocusWindow, window_, nullptr);
    }
  }
  ~RecordingWindow() {
    if (ic_) XDestroyIC(ic_);
    if (im_) XCloseIM(im_);
    XDestroyWindow(d_, window_);
    XSync(d_, False);
  }
  bool hasInputContext() const { return ic_ != nullptr; }

  // Reads key presses until `expected` has arrived or `limit` passed, then
  // drains for `settle` more; returns everything read.
  std::string read(const std::string& expected, std::chrono::milliseconds settle,
                   std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::string text;
    const auto deadline = Clock::now() + limit;
    auto quiet = Clock::time_point::max();
    while (Clock::now() < std::min(deadline, quiet)) {
      while (XPending(d_)) {
        XEvent event;
        XNextEvent(d_, &event);
        if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
        if (event.type != KeyPress) continue;
        char buffer[64];
        KeySym keysym = 0;
        Status status = 0;
        const int length =
            Xutf8LookupString(ic_, &event.xkey, buffer, sizeof buffer, &keysym, &status);
        if (keysym == XK_Return) {
          text += '\n';
        } else if (length > 0 && (status == XLookupChars || status == XLookupBoth)) {
          text.append(buffer, static_cast<std::size_t>(length));
        }
      }
      if (quiet == Clock::time_point::max() && text.size() >= expected.size()) {
        quiet = Clock::now() + settle;
      }
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      poll(&p, 1, 10);
    }
    return text;
  }

 private:
  Display* d_;
  Window window_ = 0;
  XIM im_ = nullptr;
  XIC ic_ = nullptr;
};

TEST(SessionInputEndToEnd, TextAndKeyRequestsReachAnXClientOnce) {
  SKIP_WITHOUT_X_SERVER();
  test::PrivateXvfb server("640x480x24");
  ASSERT_TRUE(server.started());
  auto opened = X11Connection::open(server.name());
  auto made = XTestEventPort::create({server.name(), 0.5, nullptr});
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<X11Connection>>(opened));
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<XTestEventPort>>(made));
  auto client = std::move(std::get<std::unique_ptr<X11Connection>>(opened));
  auto xtest = std::move(std::get<std::unique_ptr<XTestEventPort>>(made));
  RecordingWindow window(client->display());
  ASSERT_TRUE(window.hasInputContext());

  test::SimulatedPlatform sim;
  Platform platform = sim.platform();
  platform.input.events = xtest->port();
  platform.input.clock = [&sim] { return sim.loop.uptime(); };
  platform.input.displayBounds = [](std::uint32_t) {
    return std::optional(InputRect{0, 0, 640, 480});
  };
  auto model = CompanionModel::make(std::move(platform));
  auto connection = test::connectSimulatedPhone(sim.loop, *model, "Test iPhone");
  model->setIsSharing(true);
  model->setIsStreaming(true);
  model->setControlEnabled(true);
  sim.loop.runUntilIdle();

  const Uuid textID = Uuid::random();
  model->handleTextRequest({textID, "Grüße 世界 ✓", true});
  sim.loop.runUntilIdle();
  EXPECT_EQ(model->status(), "Text forwarded to macOS.");
  EXPECT_EQ(window.read("Grüße 世界 ✓\n", std::chrono::milliseconds(100)), "Grüße 世界 ✓\n");
  // Replayed: answered again, typed not again.
  model->handleTextRequest({textID, "Grüße 世界 ✓", true});
  sim.loop.runUntilIdle();
  EXPECT_EQ(window.read("x", std::chrono::milliseconds(0), std::chrono::milliseconds(300)), "");

  const Uuid keyID = Uuid::random();
  model->handleKeyRequest({keyID, KivKey::enter});
  model->handleKeyRequest({keyID, KivKey::enter});
  model->handleKeyRequest({keyID, KivKey::enter});
  sim.loop.runUntilIdle();
  EXPECT_EQ(window.read("\n", std::chrono::milliseconds(200)), "\n") << "pressed once";

  // The phone read the answers in order.
  std::vector<std::string> kinds;
  for (const auto& frame : connection->written) {
    const auto bytes =
        std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()).subspan(4);
    const auto message = decodeWireBody(bytes);
    if (message.kind() != KivMessageKind::ping) kinds.emplace_back(caseName(message));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"textResult", "status", "textResult", "status",
                                             "status", "keyResult", "keyResult", "keyResult"}));
}

}  // namespace
}  // namespace kiv
