// Glass to phone, on the benchmark's own Xvfb (1920x1080):
//
//   e2e_latency  a drawing client flips a marker block between two colours, each
//                flip one frame interval (1/24 s) after the previous flip was
//                seen plus a random part uniform over another interval, so a
//                flip lands at any phase between two of a fixed-rate stream's
//                pictures, as a user's change does;
//                the session captures the display (X11 backend, MIT-SHM,
//                XDamage, TurboJPEG on its threads), paces the frames and
//                sends them over loopback TLS to a phone in this process,
//                which decodes each newest JPEG frame with TurboJPEG and stops
//                the clock at the first that shows the flip. Baseline, in the
//                same run and with the same random phases: a connection of its
//                own that grabs at once when damage arrives (MIT-SHM, the
//                plan's rectangle), scales to the plan's size, encodes with
//                TurboJPEG at the plan's quality and decodes, all on one
//                thread with nothing in between. 200 flips each.
//                The HEVC stream's p50 and p99 beside (decoded with libavcodec).
//   sustained    frames per second at 1920x1080 with the whole screen
//                changing, every frame acknowledged: JPEG and HEVC, 10 s each.
//
// Prints p50 and p99 of each and "ratio e2e_latency <ours p50 / baseline p50>".

#include <turbojpeg.h>

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture/CaptureViewportGeometry.h"
#include "platform/loop/SerialQueue.h"
#include "platform/media/ImageOps.h"
#include "platform/media/TurboJpegEncoder.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/X11DisplayList.h"
#include "platform/x11/X11ScreenCapture.h"
#include "session/CompanionModel.h"
#include "session/ScreenDisplays.h"
#include "tests/capture/HevcDecodeSupport.h"
#include "tests/session/SimulatedPlatform.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>

using namespace kiv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFlips = 200;
constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;
// Away from the centre, where the server leaves the pointer (frames show it).
constexpr int kMarkerX = 200, kMarkerY = 200, kMarkerSide = 96;

// The wait before each flip: one frame interval, so that the stream's bound
// on how often pictures go out does not hold the flip back, plus a random
// part uniform over one more interval, so that the flip lands at any phase of
// a stream that would tick at a fixed rate. One sequence, the same for every side.
class FlipPhases {
 public:
  double next() { return 1.0 / 24 + std::uniform_real_distribution<double>(0, 1.0 / 24)(random_); }
  void restart() { random_.seed(20261216); }

 private:
  std::mt19937 random_{20261216};
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * (v.size() - 1) + 0.5)];
}

// A full-screen window with a marker block that flips between dark and light.
class MarkerWindow {
 public:
  explicit MarkerWindow(Display* d) : d_(d) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0x404040;
    window_ =
        XCreateWindow(d, DefaultRootWindow(d), 0, 0, kScreenWidth, kScreenHeight, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(d, window_);
    gc_ = XCreateGC(d, window_, 0, nullptr);
    XSync(d, False);
    flip(false);
  }
  ~MarkerWindow() {
    XFreeGC(d_, gc_);
    XDestroyWindow(d_, window_);
    XSync(d_, False);
  }
  // The whole window in one grey.
  void fill(int level) {
    XSetForeground(d_, gc_, (level << 16) | (level << 8) | level);
    XFillRectangle(d_, window_, gc_, 0, 0, kScreenWidth, kScreenHeight);
    XSync(d_, False);
  }
  void flip(bool light) {
    XSetForeground(d_, gc_, light ? 0xF0F0F0 : 0x101010);
    XFillRectangle(d_, window_, gc_, kMarkerX, kMarkerY, kMarkerSide, kMarkerSide);
    XSync(d_, False);
  }

 private:
  Display* d_;
  Window window_ = 0;
  GC gc_ = nullptr;
};

// The marker's brightness in a decoded JPEG of the full display; -1 when it
// cannot be decoded.
class MarkerReader {
 public:
  MarkerReader() : handle_(tjInitDecompress()) {}
  ~MarkerReader() { tjDestroy(handle_); }
  int read(const std::uint8_t* data, std::size_t size) {
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    auto* bytes = const_cast<unsigned char*>(data);
    if (tjDecompressHeader3(handle_, bytes, static_cast<unsigned long>(size), &width, &height,
                            &subsampling, &colourspace) != 0) {
      return -1;
    }
    pixels_.resize(static_cast<std::size_t>(width) * height * 3);
    if (tjDecompress2(handle_, bytes, static_cast<unsigned long>(size), pixels_.data(), width, 0,
                      height, TJPF_RGB, 0) != 0) {
      return -1;
    }
    const int x = (kMarkerX + kMarkerSide / 2) * width / kScreenWidth;
    const int y = (kMarkerY + kMarkerSide / 2) * height / kScreenHeight;
    return pixels_[(static_cast<std::size_t>(y) * width + x) * 3 + 1];
  }

 private:
  tjhandle handle_;
  std::vector<std::uint8_t> pixels_;
};

// The marker's luma in each picture of an HEVC stream, decoded as it comes
// with libavcodec (no frame delay); -1 while no picture came out.
class HevcMarkerReader {
 public:
  HevcMarkerReader() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    context_ = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (context_) {
      context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
      context_->thread_count = 1;
      if (avcodec_open2(context_, codec, nullptr) < 0) avcodec_free_context(&context_);
    }
    packet_ = av_packet_alloc();
    picture_ = av_frame_alloc();
  }
  ~HevcMarkerReader() {
    av_frame_free(&picture_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }
  bool usable() const { return context_ && packet_ && picture_; }
  int read(const KivVideoFrame& frame) {
    auto bytes = test::annexB({frame});
    if (bytes.empty() || av_new_packet(packet_, static_cast<int>(bytes.size())) < 0) return -1;
    std::copy(bytes.begin(), bytes.end(), packet_->data);
    const int sent = avcodec_send_packet(context_, packet_);
    av_packet_unref(packet_);
    if (sent < 0) return -1;
    int level = -1;
    while (avcodec_receive_frame(context_, picture_) == 0) {
      const int x = (kMarkerX + kMarkerSide / 2) * picture_->width / kScreenWidth;
      const int y = (kMarkerY + kMarkerSide / 2) * picture_->height / kScreenHeight;
      level = picture_->data[0][static_cast<std::size_t>(y) * picture_->linesize[0] + x];
      av_frame_unref(picture_);
    }
    return level;
  }

 private:
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* picture_ = nullptr;
};

bool showsLight(int level) {
  return level > 128;
}

// The whole session on the X server, with a loopback TLS phone in this process
// that keeps the newest JPEG frame and acknowledges every video frame.
struct SessionHarness {
  bool open(const std::string& displayName, bool hevc) {
    auto opened = X11DisplayList::open(displayName);
    if (!std::holds_alternative<std::unique_ptr<X11DisplayList>>(opened)) {
      std::fprintf(stderr, "bench_session: no display list\n");
      return false;
    }
    displays = std::move(std::get<std::unique_ptr<X11DisplayList>>(opened));
    X11DisplayList* l = displays.get();
    sim.interfaces.erase(sim.interfaces.begin() + 1);
    Platform p = sim.platform();
    const LoopPoster poster = sim.loop.poster();
    const auto post = [poster](std::function<void()> fn) { poster.post(std::move(fn)); };
    p.displays = {[l] { return listedDisplaysOf(l->list().displays); },
                  [l] { return mainDisplayID(l->list().displays); }};
    p.stream.screen = makeX11ScreenCapturePort(nullptr, displayName, post);
    p.stream.captureEnvironment = [post] { return CaptureOutput::Environment::threaded(post); };
    p.stream.displayGeometry = nullptr;
    p.permissions.screenRecording = [] { return true; };
    p.permissions.accessibility = [] { return false; };
    model = CompanionModel::make(std::move(p));
    model->startSharing();
    if (!sim.loop.runUntil([&] { return model->port().has_value(); }, 10)) {
      std::fprintf(stderr, "bench_session: no listener (%s)\n", model->status().c_str());
      return false;
    }
    const auto key = sim.secrets.item(PairingSecretStore::itemKey());
    KivClientInfo hello;
    hello.name = "Bench phone";
    hello.version = 1;
    if (hevc) hello.videoCodecs = std::vector<std::string>{"hevc"};
    channel =
        SecureChannel::connectTo(sim.loop, *SocketAddress::numeric("127.0.0.1", *model->port()),
                                 SecureChannel::makeClientParameters(*key), hello);
    channel->onMessage = [this](const KivMessage& m) {
      if (const auto* f = std::get_if<KivMessage::Frame>(&m.value)) {
        newest = f->frame;
        ++frames;
      } else if (const auto* v = std::get_if<KivMessage::VideoFrame>(&m.value)) {
        ++frames;
        videoFrames.push_back(v->frame);
        channel->send(KivMessage{KivMessage::FrameReceipt{{v->frame.streamID, v->frame.sequence}}});
      }
    };
    channel->start();
    if (!sim.loop.runUntil([&] { return frames > 0; }, 10)) {
      std::fprintf(stderr, "bench_session: no first frame (%s)\n", model->status().c_str());
      return false;
    }
    return true;
  }
  // Runs the loop for up to `seconds` of real time until `done`; the session's
  // timers run on the simulated loop's clock, which follows real time here.
  bool runFor(double seconds, const std::function<bool()>& done) {
    const auto start = Clock::now();
    auto last = start;
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
      if (sim.loop.runUntil(done, 0.002)) return true;
      const auto now = Clock::now();
      sim.loop.advance(std::chrono::duration<double>(now - last).count());
      last = now;
    }
    return done();
  }
  void close() {
    channel->close(KivConnectionState::disconnected());
    model->stopSharing("Sharing is off.");
    sim.loop.runUntilIdle();
  }

  std::unique_ptr<X11DisplayList> displays;
  test::SimulatedPlatform sim;
  std::shared_ptr<CompanionModel> model;
  std::shared_ptr<SecureChannel> channel;
  std::optional<KivFrame> newest;
  // Video frames not yet decoded, oldest first (every one must be decoded).
  std::vector<KivVideoFrame> videoFrames;
  int frames = 0;
};

// Ours: the whole session, the phone decoding every newest frame.
bool measureSession(const std::string& displayName, MarkerWindow& marker, FlipPhases& phases,
                    std::vector<double>& latencies) {
  SessionHarness h;
  if (!h.open(displayName, false)) return false;
  auto& newest = h.newest;
  MarkerReader reader;
  bool light = false;
  for (int i = 0; i < kFlips + 5; ++i) {
    light = !light;
    h.runFor(phases.next(), [] { return false; });
    newest.reset();
    marker.flip(light);
    const auto start = Clock::now();
    const auto flipped = [&] {
      if (!newest) return false;
      const KivFrame frame = std::move(*newest);
      newest.reset();
      return showsLight(reader.read(frame.jpeg.data(), frame.jpeg.size())) == light;
    };
    const bool seen = h.runFor(5, flipped);
    if (!seen) {
      std::fprintf(stderr,
                   "bench_session: flip %d not seen after %d frames (%s) pending %d "
                   "channelPending %d output %d active %d\n",
                   i, h.frames, h.model->status().c_str(),
                   int(h.model->frameDelivery().pending.has_value()),
                   int(h.model->channel() && h.model->channel()->framePending()),
                   int(h.model->capture().output() != nullptr),
                   int(h.model->capture().output() && h.model->capture().output()->isActive()));
      return false;
    }
    if (i >= 5) latencies.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  h.close();
  return true;
}

// The same flips through an HEVC phone that decodes every frame.
bool measureSessionHevc(const std::string& displayName, MarkerWindow& marker, FlipPhases& phases,
                        std::vector<double>& latencies) {
  HevcMarkerReader reader;
  if (!reader.usable()) return false;
  SessionHarness h;
  if (!h.open(displayName, true)) return false;
  int level = -1;
  const auto decodeAll = [&] {
    for (const auto& frame : std::exchange(h.videoFrames, {})) {
      const int read = reader.read(frame);
      if (read >= 0) level = read;
    }
  };
  bool light = false;
  for (int i = 0; i < kFlips + 5; ++i) {
    light = !light;
    h.runFor(phases.next(), [&] {
      decodeAll();
      return false;
    });
    decodeAll();
    marker.flip(light);
    const auto start = Clock::now();
    const bool seen = h.runFor(5, [&] {
      decodeAll();
      return level >= 0 && showsLight(level) == light;
    });
    if (!seen) {
      std::fprintf(stderr, "bench_session: hevc flip %d not seen (%s)\n", i,
                   h.model->status().c_str());
      return false;
    }
    if (i >= 5) latencies.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  h.close();
  return true;
}

// Sustained frames per second with the whole screen changing all the time.
double measureFps(const std::string& displayName, MarkerWindow& marker, bool hevc, double seconds) {
  SessionHarness h;
  if (!h.open(displayName, hevc)) return -1;
  const int before = h.frames;
  const auto start = Clock::now();
  int shade = 0;
  while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
    marker.fill(shade = (shade + 37) % 200);
    h.runFor(0.01, [] { return false; });
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double fps = (h.frames - before) / elapsed;
  h.close();
  return fps;
}

// Baseline: grabs at once when damage arrives, then scales, encodes and
// decodes directly, on this thread, over a connection of its own.
bool measureDirect(const std::string& displayName, MarkerWindow& marker, FlipPhases& phases,
                   std::vector<double>& latencies) {
  auto opened = X11Connection::open(displayName);
  if (!std::holds_alternative<std::unique_ptr<X11Connection>>(opened)) return false;
  auto connection = std::move(std::get<std::unique_ptr<X11Connection>>(opened));
  Display* d = connection->display();
  const Window root = DefaultRootWindow(d);
  const auto plan =
      CaptureViewportGeometry::makePlan({{0, 0, 1, 1}, 1920, 1920}, kScreenWidth, kScreenHeight, 1);
  int damageEvent = 0, damageError = 0;
  if (!XDamageQueryExtension(d, &damageEvent, &damageError)) return false;
  const Damage damage = XDamageCreate(d, root, XDamageReportNonEmpty);

  XShmSegmentInfo segment{};
  XImage* image =
      XShmCreateImage(d, DefaultVisual(d, DefaultScreen(d)), DefaultDepth(d, DefaultScreen(d)),
                      ZPixmap, nullptr, &segment, kScreenWidth, kScreenHeight);
  if (!image) return false;
  segment.shmid =
      shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * kScreenHeight,
             IPC_CREAT | 0600);
  segment.shmaddr = image->data = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
  segment.readOnly = False;
  XShmAttach(d, &segment);
  XSync(d, False);
  shmctl(segment.shmid, IPC_RMID, nullptr);

  auto encoder = TurboJpegEncoder::make();
  MarkerReader reader;
  PixelBuffer scaled;
  scaled.resize(static_cast<int>(plan.pixelWidth), static_cast<int>(plan.pixelHeight));
  // Waits for damage (bounded), then grabs, scales, encodes, decodes: the marker's state.
  const auto grabOnDamage = [&](double seconds) -> std::optional<bool> {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      bool damaged = false;
      while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        damaged = damaged || event.type == damageEvent + XDamageNotify;
      }
      if (damaged) break;
      const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left * 1000) + 1);
    }
    XDamageSubtract(d, damage, None, None);
    if (!XShmGetImage(d, root, image, 0, 0, AllPlanes)) return std::nullopt;
    scaleBgra({reinterpret_cast<const std::uint8_t*>(image->data), kScreenWidth, kScreenHeight,
               image->bytes_per_line},
              scaled);
    const auto jpeg = encoder->encode(scaled, plan.jpegQuality);
    if (!jpeg) return std::nullopt;
    return showsLight(reader.read(jpeg->data(), jpeg->size()));
  };

  bool light = false;
  bool ok = true;
  for (int i = 0; i < kFlips + 5 && ok; ++i) {
    light = !light;
    std::this_thread::sleep_for(std::chrono::duration<double>(phases.next()));
    // Whatever changed before the flip is not its damage.
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
    }
    XDamageSubtract(d, damage, None, None);
    XSync(d, False);
    marker.flip(light);
    const auto start = Clock::now();
    for (;;) {
      const auto seen = grabOnDamage(5);
      if (!seen) {
        ok = false;
        break;
      }
      if (*seen == light) break;
    }
    if (ok && i >= 5)
      latencies.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  XShmDetach(d, &segment);
  XSync(d, False);
  shmdt(segment.shmaddr);
  image->data = nullptr;
  XDestroyImage(image);
  XDamageDestroy(d, damage);
  XSync(d, False);
  return ok;
}

}  // namespace

// Runs the glass-to-phone comparison on `displayName`; false when it could not.
bool runStreamLatencyBench(const std::string& displayName) {
  auto opened = X11Connection::open(displayName);
  if (!std::holds_alternative<std::unique_ptr<X11Connection>>(opened)) return false;
  auto client = std::move(std::get<std::unique_ptr<X11Connection>>(opened));
  MarkerWindow marker(client->display());

  std::vector<double> ours, direct;
  FlipPhases phases;
  if (!measureSession(displayName, marker, phases, ours)) {
    std::fprintf(stderr, "bench_session: the session did not deliver the flips\n");
    return false;
  }
  phases.restart();
  if (!measureDirect(displayName, marker, phases, direct)) {
    std::fprintf(stderr, "bench_session: the direct capture did not see the flips\n");
    return false;
  }
  const double oursP50 = percentile(ours, 0.5) * 1e3, oursP99 = percentile(ours, 0.99) * 1e3;
  const double directP50 = percentile(direct, 0.5) * 1e3;
  const double directP99 = percentile(direct, 0.99) * 1e3;
  std::printf(
      "e2e_latency jpeg session  p50 %.1f ms  p99 %.1f ms  (%d flips, random phase over 1/24 s)\n",
      oursP50, oursP99, kFlips);
  std::printf("e2e_latency jpeg direct   p50 %.1f ms  p99 %.1f ms  (grabs at once on damage)\n",
              directP50, directP99);
  std::vector<double> hevc;
  phases.restart();
  if (measureSessionHevc(displayName, marker, phases, hevc)) {
    std::printf("e2e_latency hevc session  p50 %.1f ms  p99 %.1f ms\n", percentile(hevc, 0.5) * 1e3,
                percentile(hevc, 0.99) * 1e3);
  } else {
    std::printf("e2e_latency hevc session  not measured (the flips were not seen)\n");
  }
  for (const bool hevc : {false, true}) {
    const double fps = measureFps(displayName, marker, hevc, 10);
    std::printf("sustained %s 1920x1080 full-screen motion, every frame acknowledged: %.1f fps\n",
                hevc ? "hevc" : "jpeg", fps);
  }
  std::printf("ratio e2e_latency %.3f\n", oursP50 / directP50);
  return true;
}
