// The stream through the whole session on a real X server: an Xvfb of the
// test's own shows a window with a grid of coloured cells; the session
// captures it with the X11 backend (MIT-SHM, XDamage, the real JPEG and HEVC
// encoders on their threads) and posts input with XTest. The phone is a
// client-role channel over loopback TLS; the rest of the platform is simulated.
//
// A JPEG phone decodes each frame with TurboJPEG and finds the cells where the
// frame's region puts them, also after asking for one quarter of the display;
// an HEVC phone acknowledges each frame and decodes the stream with FFmpeg;
// a click and typed text reach the window.

#include <gtest/gtest.h>
#include <poll.h>
#include <turbojpeg.h>

#include <chrono>
#include <string>

#include "platform/x11/X11Connection.h"
#include "platform/x11/capture/X11ScreenCapture.h"
#include "platform/x11/display/X11DisplayList.h"
#include "platform/x11/input/XTestEventPort.h"
#include "protocol/KivFraming.h"
#include "session/CompanionModel.h"
#include "session/ScreenDisplays.h"
#include "tests/capture/HevcDecodeSupport.h"
#include "tests/e2e/RealCapturePorts.h"
#include "tests/session/SimulatedPlatform.h"
#include "tests/support/X11TestServer.h"

// Last: Xlib's macros (Status, CursorShape...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kiv {
namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kCells = 4;

struct Rgb {
  int r, g, b;
};

// The colour of cell (column, row) of the 4 x 4 grid: distinct, far apart.
Rgb cellColour(int column, int row) {
  static const int levels[] = {20, 110, 200, 250};
  return {levels[column], levels[row], (column + row) % 2 ? 230 : 30};
}

// A full-screen window painted with the grid, recording button presses and
// the text of key presses.
class GridWindow {
 public:
  explicit GridWindow(Display* d) : d_(d) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = ButtonPressMask | KeyPressMask | ExposureMask;
    window_ =
        XCreateWindow(d, DefaultRootWindow(d), 0, 0, kWidth, kHeight, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(d, window_);
    XSync(d, False);
    XSetInputFocus(d, window_, RevertToPointerRoot, CurrentTime);
    paint();
  }
  ~GridWindow() {
    XDestroyWindow(d_, window_);
    XSync(d_, False);
  }
  void paint() {
    GC gc = XCreateGC(d_, window_, 0, nullptr);
    for (int row = 0; row < kCells; ++row) {
      for (int column = 0; column < kCells; ++column) {
        const Rgb c = cellColour(column, row);
        XSetForeground(d_, gc, (c.r << 16) | (c.g << 8) | c.b);
        XFillRectangle(d_, window_, gc, column * kWidth / kCells, row * kHeight / kCells,
                       kWidth / kCells, kHeight / kCells);
      }
    }
    XFreeGC(d_, gc);
    XSync(d_, False);
  }
  // Reads events for up to `limit`: button presses and typed characters.
  void read(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && !done()) {
      while (XPending(d_)) {
        XEvent event;
        XNextEvent(d_, &event);
        if (event.type == ButtonPress) {
          presses.push_back({event.xbutton.x, event.xbutton.y});
        } else if (event.type == KeyPress) {
          char buffer[16];
          KeySym keysym = 0;
          const int length = XLookupString(&event.xkey, buffer, sizeof buffer, &keysym, nullptr);
          if (length > 0) text.append(buffer, static_cast<std::size_t>(length));
        }
      }
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      poll(&p, 1, 10);
    }
  }

  std::vector<std::pair<int, int>> presses;
  std::string text;

 private:
  Display* d_;
  Window window_ = 0;
};

// The phone: a client-role channel keyed from the credential store.
struct Phone {
  std::shared_ptr<SecureChannel> channel;
  std::vector<KivMessage> messages;

  template <typename Case>
  std::vector<Case> all() const {
    std::vector<Case> found;
    for (const auto& m : messages) {
      if (const auto* c = std::get_if<Case>(&m.value)) found.push_back(*c);
    }
    return found;
  }
};

struct StreamE2E {
  StreamE2E() {
    if (!server.started()) return;
    auto opened = X11Connection::open(server.name());
    auto list = X11DisplayList::open(server.name());
    auto made = XTestEventPort::create({.displayName = server.name()});
    if (!std::holds_alternative<std::unique_ptr<X11Connection>>(opened) ||
        !std::holds_alternative<std::unique_ptr<X11DisplayList>>(list) ||
        !std::holds_alternative<std::unique_ptr<XTestEventPort>>(made)) {
      return;
    }
    client = std::move(std::get<std::unique_ptr<X11Connection>>(opened));
    displays = std::move(std::get<std::unique_ptr<X11DisplayList>>(list));
    xtest = std::move(std::get<std::unique_ptr<XTestEventPort>>(made));
    window = std::make_unique<GridWindow>(client->display());

    Platform p = test::platformCapturing(sim, displays.get(), server.name());
    X11DisplayList* l = displays.get();
    p.input.events = xtest->port();
    p.input.clock = [this] { return sim.loop.uptime(); };
    p.input.displayBounds = [l](std::uint32_t id) -> std::optional<InputRect> {
      const auto d = l->find(id);
      if (!d) return std::nullopt;
      return InputRect{d->x, d->y, d->width, d->height};
    };
    p.permissions.screenRecording = [] { return true; };
    p.permissions.accessibility = [] { return true; };
    model = CompanionModel::make(std::move(p));
    model->startSharing();
    ready = sim.loop.runUntil([this] { return model->port().has_value(); }, 10);
  }

  std::unique_ptr<Phone> connect(bool hevc) {
    const auto key = sim.secrets.item(PairingSecretStore::itemKey());
    if (!key) return nullptr;
    KivClientInfo hello;
    hello.name = hevc ? "HEVC phone" : "JPEG phone";
    hello.version = 1;
    if (hevc) hello.videoCodecs = std::vector<std::string>{"hevc"};
    auto phone = std::make_unique<Phone>();
    phone->channel =
        SecureChannel::connectTo(sim.loop, *SocketAddress::numeric("127.0.0.1", *model->port()),
                                 SecureChannel::makeClientParameters(*key), hello);
    Phone* raw = phone.get();
    phone->channel->onMessage = [raw](const KivMessage& m) { raw->messages.push_back(m); };
    phone->channel->start();
    return phone;
  }
  bool waitFor(const std::function<bool()>& done, double seconds = 10) {
    return sim.loop.runUntil(done, seconds);
  }

  test::PrivateXvfb server{"640x480x24"};
  std::unique_ptr<X11Connection> client;
  std::unique_ptr<X11DisplayList> displays;
  std::unique_ptr<XTestEventPort> xtest;
  std::unique_ptr<GridWindow> window;
  test::SimulatedPlatform sim;
  std::shared_ptr<CompanionModel> model;
  bool ready = false;
};

// The JPEG decoded to RGB.
struct Decoded {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  Rgb at(double fx, double fy) const {
    const int x = std::clamp(static_cast<int>(fx), 0, width - 1);
    const int y = std::clamp(static_cast<int>(fy), 0, height - 1);
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

std::optional<Decoded> decodeJpeg(const KivFrame& frame) {
  tjhandle handle = tjInitDecompress();
  if (!handle) return std::nullopt;
  Decoded out;
  int subsampling = 0, colourspace = 0;
  auto* data = const_cast<unsigned char*>(frame.jpeg.data());
  const auto size = static_cast<unsigned long>(frame.jpeg.size());
  bool ok = tjDecompressHeader3(handle, data, size, &out.width, &out.height, &subsampling,
                                &colourspace) == 0;
  if (ok) {
    out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    ok = tjDecompress2(handle, data, size, out.rgb.data(), out.width, 0, out.height, TJPF_RGB, 0) ==
         0;
  }
  tjDestroy(handle);
  if (!ok) return std::nullopt;
  return out;
}

bool near(const Rgb& a, const Rgb& b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

// Every cell centre inside the frame's region shows its colour where the
// region puts it; returns the number of cells checked.
int checkCells(const KivFrame& frame, const Decoded& picture) {
  const KivRect region = frame.region.value_or(KivRect{0, 0, 1, 1});
  int checked = 0;
  for (int row = 0; row < kCells; ++row) {
    for (int column = 0; column < kCells; ++column) {
      const double nx = (column + 0.5) / kCells;
      const double ny = (row + 0.5) / kCells;
      if (nx < region.x || nx > region.x + region.width || ny < region.y ||
          ny > region.y + region.height) {
        continue;
      }
      const double fx = (nx - region.x) / region.width * picture.width;
      const double fy = (ny - region.y) / region.height * picture.height;
      const Rgb seen = picture.at(fx, fy);
      const Rgb wanted = cellColour(column, row);
      EXPECT_TRUE(near(seen, wanted, 24)) << "cell " << column << "," << row << " seen " << seen.r
                                          << " " << seen.g << " " << seen.b;
      ++checked;
    }
  }
  return checked;
}

TEST(SessionStreamEndToEnd, JpegFramesShowTheWindowAndFollowTheViewport) {
  SKIP_WITHOUT_X_SERVER();
  StreamE2E e;
  ASSERT_TRUE(e.ready);
  auto phone = e.connect(false);
  ASSERT_TRUE(phone);
  ASSERT_TRUE(e.waitFor([&] { return !phone->all<KivMessage::Frame>().empty(); }));
  EXPECT_TRUE(e.model->isStreaming());
  const KivFrame first = phone->all<KivMessage::Frame>().back().frame;
  auto picture = decodeJpeg(first);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, first.width);
  EXPECT_EQ(checkCells(first, *picture), kCells * kCells);

  // One quarter of the display: frames carry that region, the cells enlarged.
  const KivRect quarter{0.5, 0.5, 0.5, 0.5};
  ASSERT_TRUE(phone->channel->send(KivMessage{KivMessage::Viewport{{quarter, kWidth, kHeight}}}));
  std::optional<KivFrame> zoomed;
  const auto find = [&] {
    for (const auto& f : phone->all<KivMessage::Frame>()) {
      if (f.frame.region == quarter) zoomed = f.frame;
    }
    return zoomed.has_value();
  };
  for (int step = 0; step < 50 && !find(); ++step) {
    e.sim.loop.advance(0.1);  // the viewport task's step
    e.window->paint();        // new damage, so a new picture is taken
    e.waitFor(find, 0.2);
  }
  ASSERT_TRUE(zoomed);
  auto enlarged = decodeJpeg(*zoomed);
  ASSERT_TRUE(enlarged);
  EXPECT_EQ(checkCells(*zoomed, *enlarged), 4);
  // A cell now spans half the picture's width.
  EXPECT_TRUE(
      near(enlarged->at(enlarged->width * 0.2, enlarged->height * 0.2), cellColour(2, 2), 24));
  EXPECT_TRUE(
      near(enlarged->at(enlarged->width * 0.3, enlarged->height * 0.7), cellColour(2, 3), 24));
}

// A phone that asks for its view as soon as it hears that the display is
// starting, before any frame has come: the stream turns to that view once the
// start's first frame is out.
TEST(SessionStreamEndToEnd, AViewportSentBeforeTheFirstFrameIsShown) {
  SKIP_WITHOUT_X_SERVER();
  StreamE2E e;
  ASSERT_TRUE(e.ready);
  auto phone = e.connect(false);
  ASSERT_TRUE(phone);
  // (Its first message is the status that the display is starting.)
  ASSERT_TRUE(e.waitFor([&] { return !phone->messages.empty(); }));
  const bool early = phone->all<KivMessage::Frame>().empty();
  const KivRect quarter{0.5, 0.5, 0.5, 0.5};
  ASSERT_TRUE(phone->channel->send(KivMessage{KivMessage::Viewport{{quarter, kWidth, kHeight}}}));
  bool zoomed = false;
  const auto find = [&] {
    for (const auto& f : phone->all<KivMessage::Frame>())
      zoomed = zoomed || f.frame.region == quarter;
    return zoomed;
  };
  for (int step = 0; step < 50 && !find(); ++step) {
    e.sim.loop.advance(0.1);  // the viewport task's step
    e.window->paint();        // new damage, so a new picture is taken
    e.waitFor(find, 0.2);
  }
  EXPECT_TRUE(zoomed) << "the viewport went out " << (early ? "before" : "after")
                      << " the first frame came";
  std::printf("the viewport went out %s the first frame came\n", early ? "before" : "after");
}

TEST(SessionStreamEndToEnd, HevcFramesDecodeWithTheWindowInPlace) {
  SKIP_WITHOUT_X_SERVER();
  StreamE2E e;
  ASSERT_TRUE(e.ready);
  auto phone = e.connect(true);
  ASSERT_TRUE(phone);
  std::size_t acknowledged = 0;
  // Every frame acknowledged; the window repainted so that frames keep coming.
  ASSERT_TRUE(e.waitFor(
      [&] {
        const auto frames = phone->all<KivMessage::VideoFrame>();
        for (; acknowledged < frames.size(); ++acknowledged) {
          const auto& f = frames[acknowledged].frame;
          phone->channel->send(KivMessage{KivMessage::FrameReceipt{{f.streamID, f.sequence}}});
          e.window->paint();
        }
        return frames.size() >= 6;
      },
      20));
  std::vector<KivVideoFrame> frames;
  for (const auto& f : phone->all<KivMessage::VideoFrame>()) frames.push_back(f.frame);
  ASSERT_TRUE(frames.front().isKeyFrame);
  EXPECT_GE(frames.front().parameterSets.size(), 3u);
  const int width = static_cast<int>(frames.front().width);
  const int height = static_cast<int>(frames.front().height);
  for (const auto& f : frames) {
    EXPECT_EQ(f.width, width);
    EXPECT_EQ(f.height, height);
  }
  const auto pictures = test::decodeWithFfmpeg(frames, width, height);
  ASSERT_TRUE(pictures);
  ASSERT_EQ(pictures->size(), frames.size());
  // The luma of each cell's centre in the last picture: brightness in order.
  const auto& last = pictures->back();
  const auto luma = [&](int column, int row) {
    const int x = static_cast<int>((column + 0.5) / kCells * width);
    const int y = static_cast<int>((row + 0.5) / kCells * height);
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
    return 0.114 * last[i] + 0.587 * last[i + 1] + 0.299 * last[i + 2];
  };
  for (int row = 0; row < kCells; ++row) {
    for (int column = 0; column < kCells; ++column) {
      const Rgb c = cellColour(column, row);
      const double wanted = 0.299 * c.r + 0.587 * c.g + 0.114 * c.b;
      EXPECT_NEAR(luma(column, row), wanted, 20) << "cell " << column << "," << row;
    }
  }
}

TEST(SessionStreamEndToEnd, AClickAndTypedTextReachTheWindow) {
  SKIP_WITHOUT_X_SERVER();
  StreamE2E e;
  ASSERT_TRUE(e.ready);
  auto phone = e.connect(false);
  ASSERT_TRUE(phone);
  ASSERT_TRUE(e.waitFor([&] { return e.model->controlEnabled(); }));
  ASSERT_TRUE(
      phone->channel->send(KivMessage{KivMessage::Input{KivInput{KivInput::ClickAt{0.25, 0.75}}}}));
  ASSERT_TRUE(phone->channel->send(
      KivMessage{KivMessage::Input{KivInput{KivInput::Text{"pivra", false}}}}));
  e.waitFor([&] { return e.model->status() == "Keyboard input forwarded to the X server."; });
  e.window->read(std::chrono::seconds(5),
                 [&] { return !e.window->presses.empty() && e.window->text.size() >= 5; });
  ASSERT_EQ(e.window->presses.size(), 1u);
  // The normalised point maps onto the display's last pixel at 1.
  EXPECT_NEAR(e.window->presses[0].first, 0.25 * (kWidth - 1), 1);
  EXPECT_NEAR(e.window->presses[0].second, 0.75 * (kHeight - 1), 1);
  EXPECT_EQ(e.window->text, "pivra");
}

}  // namespace
}  // namespace kiv
