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
//                thread with nothing in between. 200 flips each, the two sides
//                taking turns in blocks of 10 flips (after 5 warm-up flips
//                each), so that a slow spell of a shared machine falls on both.
//                Each flip waits until the one before was seen: the stream is
//                idle when it comes. The HEVC stream's p50 and p99 beside
//                (decoded with libavcodec).
//   e2e_latency_in_motion  the session's glass-to-phone delay of the same
//                marker while the rest of the screen changes every 5 ms, so
//                the stream is never idle when a flip comes: it includes the
//                1/24 s pacing of the stream. p50 and p99, no baseline.
//   idle memory  (first) resident memory before and after 25 sessions of mixed sizes
//                and codecs (each a phone streaming a changing screen for a
//                second), once the last phone left and again once the session
//                gave freed memory back.
//   first_frame  the first frame of a session after the phone connects, and
//                the first after a viewport of another size, HEVC beside JPEG
//                (see measureFirstFrames). HEVC's target is 0.2 s after a
//                viewport; JPEG beside it shows what the session's own steps take.
//   sustained    frames per second at 1920x1080 with the whole screen
//                changing, every frame acknowledged: JPEG and HEVC, 10 s each.
//
// PIVRA_BENCH_ONLY=first_frame runs only the first-frame measurement.
// Prints p50 and p99 of each and "ratio e2e_latency <ours p50 / baseline p50>".

#include <turbojpeg.h>

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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
#include "platform/x11/capture/X11ScreenCapture.h"
#include "platform/x11/display/X11DisplayList.h"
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
constexpr int kWarmupFlips = 5;
constexpr int kBlockFlips = 10;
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
  Window window() const { return window_; }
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
    const auto connecting = Clock::now();
    channel =
        SecureChannel::connectTo(sim.loop, *SocketAddress::numeric("127.0.0.1", *model->port()),
                                 SecureChannel::makeClientParameters(*key), hello);
    channel->onMessage = [this](const KivMessage& m) {
      if (const auto* f = std::get_if<KivMessage::Frame>(&m.value)) {
        newest = f->frame;
        ++frames;
        newestWidth = f->frame.width;
      } else if (const auto* v = std::get_if<KivMessage::VideoFrame>(&m.value)) {
        ++frames;
        ++videoFrameCount;
        newestWidth = v->frame.width;
        videoFrames.push_back(v->frame);
        channel->send(KivMessage{KivMessage::FrameReceipt{{v->frame.streamID, v->frame.sequence}}});
      }
    };
    channel->start();
    if (!sim.loop.runUntil([&] { return frames > 0; }, 10)) {
      std::fprintf(stderr, "bench_session: no first frame (%s)\n", model->status().c_str());
      return false;
    }
    firstFrameSeconds = std::chrono::duration<double>(Clock::now() - connecting).count();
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
  int videoFrameCount = 0;
  std::int64_t newestWidth = 0;
  // From the phone's connecting to its first frame.
  double firstFrameSeconds = 0;
};

// Ours: the whole session, the phone decoding every newest frame.
class SessionSide {
 public:
  bool open(const std::string& displayName) { return h_.open(displayName, false); }
  // Waits `wait` seconds, flips the marker to `light` and returns the time until
  // the phone saw it; none when it did not within 5 s.
  std::optional<double> flip(MarkerWindow& marker, double wait, bool light) {
    auto& newest = h_.newest;
    h_.runFor(wait, [] { return false; });
    newest.reset();
    marker.flip(light);
    const auto start = Clock::now();
    const auto flipped = [&] {
      if (!newest) return false;
      const KivFrame frame = std::move(*newest);
      newest.reset();
      return showsLight(reader_.read(frame.jpeg.data(), frame.jpeg.size())) == light;
    };
    if (!h_.runFor(5, flipped)) {
      std::fprintf(stderr,
                   "bench_session: flip not seen after %d frames (%s) pending %d "
                   "channelPending %d output %d active %d\n",
                   h_.frames, h_.model->status().c_str(),
                   int(h_.model->frameDelivery().pending.has_value()),
                   int(h_.model->channel() && h_.model->channel()->framePending()),
                   int(h_.model->capture().output() != nullptr),
                   int(h_.model->capture().output() && h_.model->capture().output()->isActive()));
      return std::nullopt;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
  void close() { h_.close(); }

 private:
  SessionHarness h_;
  MarkerReader reader_;
};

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
  for (int i = 0; i < kWarmupFlips + kFlips; ++i) {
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
    if (i >= kWarmupFlips)
      latencies.push_back(std::chrono::duration<double>(Clock::now() - start).count());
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
class DirectSide {
 public:
  bool open(const std::string& displayName) {
    auto opened = X11Connection::open(displayName);
    if (!std::holds_alternative<std::unique_ptr<X11Connection>>(opened)) return false;
    connection_ = std::move(std::get<std::unique_ptr<X11Connection>>(opened));
    d_ = connection_->display();
    root_ = DefaultRootWindow(d_);
    int damageError = 0;
    if (!XDamageQueryExtension(d_, &damageEvent_, &damageError)) return false;
    damage_ = XDamageCreate(d_, root_, XDamageReportNonEmpty);
    image_ = XShmCreateImage(d_, DefaultVisual(d_, DefaultScreen(d_)),
                             DefaultDepth(d_, DefaultScreen(d_)), ZPixmap, nullptr, &segment_,
                             kScreenWidth, kScreenHeight);
    if (!image_) return false;
    segment_.shmid =
        shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * kScreenHeight,
               IPC_CREAT | 0600);
    segment_.shmaddr = image_->data = static_cast<char*>(shmat(segment_.shmid, nullptr, 0));
    segment_.readOnly = False;
    XShmAttach(d_, &segment_);
    XSync(d_, False);
    shmctl(segment_.shmid, IPC_RMID, nullptr);
    encoder_ = TurboJpegEncoder::make();
    scaled_.resize(static_cast<int>(plan_.pixelWidth), static_cast<int>(plan_.pixelHeight));
    return encoder_ != nullptr;
  }
  ~DirectSide() {
    if (image_) {
      XShmDetach(d_, &segment_);
      XSync(d_, False);
      shmdt(segment_.shmaddr);
      image_->data = nullptr;
      XDestroyImage(image_);
    }
    if (damage_) XDamageDestroy(d_, damage_);
    if (d_) XSync(d_, False);
  }

  // As SessionSide::flip.
  std::optional<double> flip(MarkerWindow& marker, double wait, bool light) {
    std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    // Whatever changed before the flip is not its damage.
    while (XPending(d_) > 0) {
      XEvent event;
      XNextEvent(d_, &event);
    }
    XDamageSubtract(d_, damage_, None, None);
    XSync(d_, False);
    marker.flip(light);
    const auto start = Clock::now();
    for (;;) {
      const auto seen = grabOnDamage(5);
      if (!seen) return std::nullopt;
      if (*seen == light) break;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  // Waits for damage (bounded), then grabs, scales, encodes, decodes: the marker's state.
  std::optional<bool> grabOnDamage(double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      bool damaged = false;
      while (XPending(d_) > 0) {
        XEvent event;
        XNextEvent(d_, &event);
        damaged = damaged || event.type == damageEvent_ + XDamageNotify;
      }
      if (damaged) break;
      const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd fd{ConnectionNumber(d_), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left * 1000) + 1);
    }
    XDamageSubtract(d_, damage_, None, None);
    if (!XShmGetImage(d_, root_, image_, 0, 0, AllPlanes)) return std::nullopt;
    scaleBgra({reinterpret_cast<const std::uint8_t*>(image_->data), kScreenWidth, kScreenHeight,
               image_->bytes_per_line},
              scaled_);
    const auto jpeg = encoder_->encode(scaled_, plan_.jpegQuality);
    if (!jpeg) return std::nullopt;
    return showsLight(reader_.read(jpeg->data(), jpeg->size()));
  }

  std::unique_ptr<X11Connection> connection_;
  Display* d_ = nullptr;
  Window root_ = 0;
  int damageEvent_ = 0;
  Damage damage_ = 0;
  XShmSegmentInfo segment_{};
  XImage* image_ = nullptr;
  const CaptureViewportGeometry::Plan plan_ =
      CaptureViewportGeometry::makePlan({{0, 0, 1, 1}, 1920, 1920}, kScreenWidth, kScreenHeight, 1);
  std::shared_ptr<TurboJpegEncoder> encoder_;
  MarkerReader reader_;
  PixelBuffer scaled_;
};

// The two sides in turns of kBlockFlips flips, each after its own warm-up, the
// sides drawing the same sequence of waits. False when a side failed.
bool measureInterleaved(const std::string& displayName, MarkerWindow& marker,
                        std::vector<double>& ours, std::vector<double>& direct) {
  SessionSide session;
  if (!session.open(displayName)) return false;
  DirectSide baseline;
  if (!baseline.open(displayName)) {
    std::fprintf(stderr, "bench_session: the direct capture could not start\n");
    session.close();
    return false;
  }
  FlipPhases oursPhases, directPhases;
  bool light = false;
  int oursFlips = 0, directFlips = 0;
  bool ok = true;
  while (ok && (oursFlips < kWarmupFlips + kFlips || directFlips < kWarmupFlips + kFlips)) {
    for (int i = 0; ok && i < kBlockFlips && oursFlips < kWarmupFlips + kFlips; ++i) {
      light = !light;
      const auto latency = session.flip(marker, oursPhases.next(), light);
      ok = latency.has_value();
      if (ok && oursFlips++ >= kWarmupFlips) ours.push_back(*latency);
    }
    if (!ok) {
      std::fprintf(stderr, "bench_session: the session did not deliver the flips\n");
      break;
    }
    for (int i = 0; ok && i < kBlockFlips && directFlips < kWarmupFlips + kFlips; ++i) {
      light = !light;
      const auto latency = baseline.flip(marker, directPhases.next(), light);
      ok = latency.has_value();
      if (ok && directFlips++ >= kWarmupFlips) direct.push_back(*latency);
    }
    if (!ok) std::fprintf(stderr, "bench_session: the direct capture did not see the flips\n");
  }
  session.close();
  return ok;
}

// Changes the marker window everywhere but around the marker every 5 ms, on a
// connection and a thread of its own, until destroyed.
class ScreenMotion {
 public:
  ScreenMotion(const std::string& displayName, Window window) {
    thread_ = std::thread([this, displayName, window] {
      Display* display = XOpenDisplay(displayName.c_str());
      if (!display) return;
      GC gc = XCreateGC(display, window, 0, nullptr);
      constexpr int kLeft = kMarkerX + kMarkerSide + 100;
      for (int step = 0; !stop_; ++step) {
        XSetForeground(display, gc, 0x203040 + 0x010101u * (step % 64));
        XFillRectangle(display, window, gc, kLeft, 0, kScreenWidth - kLeft, kScreenHeight);
        XSetForeground(display, gc, 0x10000u * (step % 256) + 0x80);
        XFillRectangle(display, window, gc, kLeft + (step * 13) % (kScreenWidth - kLeft - 200),
                       (step * 7) % (kScreenHeight - 200), 200, 200);
        XSync(display, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      XFreeGC(display, gc);
      XCloseDisplay(display);
    });
  }
  ~ScreenMotion() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The session's flips while the screen keeps changing.
bool measureInMotion(const std::string& displayName, MarkerWindow& marker,
                     std::vector<double>& latencies) {
  SessionSide session;
  if (!session.open(displayName)) return false;
  FlipPhases phases;
  bool light = false;
  bool ok = true;
  {
    ScreenMotion motion(displayName, marker.window());
    for (int i = 0; ok && i < kWarmupFlips + kFlips; ++i) {
      light = !light;
      const auto latency = session.flip(marker, phases.next(), light);
      ok = latency.has_value();
      if (ok && i >= kWarmupFlips) latencies.push_back(*latency);
    }
  }
  session.close();
  return ok;
}

// The first frame of a session (from the phone's connecting) and the first
// frame after a viewport of another size (from sending it), HEVC and JPEG
// taking turns, on a still screen and on one that changes every 5 ms (where
// a frame may be in flight when the viewport comes); medians over
// `kFirstFrameRounds` sessions per size. A frame that does not come within 4 s
// counts as 4 s.
struct FirstFrames {
  std::vector<double> atStart, afterViewport;
  int missing = 0;
};
constexpr int kFirstFrameRounds = 3;

bool measureFirstFrames(const std::string& displayName, FirstFrames (&results)[2]) {
  constexpr std::int64_t kSizes[][2] = {{1600, 900}, {1280, 720}, {1440, 810}, {1176, 664}};
  for (int round = 0; round < kFirstFrameRounds; ++round) {
    for (const auto& size : kSizes) {
      for (const bool hevc : {true, false}) {
        SessionHarness h;
        if (!h.open(displayName, hevc)) return false;
        FirstFrames& r = results[hevc ? 1 : 0];
        r.atStart.push_back(h.firstFrameSeconds);
        // Let the start's first frames go out, as a phone would before it zooms.
        h.runFor(0.5, [] { return false; });
        const int before = hevc ? h.videoFrameCount : h.frames;
        h.newestWidth = 0;
        const auto sent = Clock::now();
        h.channel->send(KivMessage{KivMessage::Viewport{{{0, 0, 1, 1}, size[0], size[1]}}});
        const bool came = h.runFor(4, [&] {
          return (hevc ? h.videoFrameCount : h.frames) > before && h.newestWidth == size[0];
        });
        if (!came) {
          ++r.missing;
          std::fprintf(stderr, "bench_session: no %s frame of %lldx%lld within 4 s (%s)\n",
                       hevc ? "hevc" : "jpeg", static_cast<long long>(size[0]),
                       static_cast<long long>(size[1]), h.model->status().c_str());
        }
        r.afterViewport.push_back(came ? std::chrono::duration<double>(Clock::now() - sent).count()
                                       : 4.0);
        h.close();
      }
    }
  }
  return true;
}

void reportFirstFrames(const std::string& displayName, MarkerWindow& marker) {
  for (const bool moving : {false, true}) {
    FirstFrames results[2];
    std::optional<ScreenMotion> motion;
    if (moving) motion.emplace(displayName, marker.window());
    if (!measureFirstFrames(displayName, results)) {
      std::printf("first_frame not measured (a session did not stream)\n");
      return;
    }
    for (const bool hevc : {true, false}) {
      const FirstFrames& r = results[hevc ? 1 : 0];
      std::printf(
          "first_frame %s %s  after connecting p50 %.0f ms max %.0f ms; after a viewport of "
          "another "
          "size p50 %.0f ms max %.0f ms (%zu viewports, %d without a frame in 4 s; includes the "
          "0.1 s viewport step)\n",
          hevc ? "hevc" : "jpeg", moving ? "moving" : "still ", percentile(r.atStart, 0.5) * 1e3,
          percentile(r.atStart, 1) * 1e3, percentile(r.afterViewport, 0.5) * 1e3,
          percentile(r.afterViewport, 1) * 1e3, r.afterViewport.size(), r.missing);
    }
  }
}

// Resident memory of this process, megabytes.
double residentMegabytes() {
  long pages = 0, resident = 0;
  if (FILE* file = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(file, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(file);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

void measureIdleMemory(const std::string& displayName, MarkerWindow& marker) {
  constexpr int kSessions = 25;
  constexpr std::int64_t kWidths[] = {1920, 1280, 960, 1600, 640};
  const double before = residentMegabytes();
  double left = 0, released = 0;
  ScreenMotion motion(displayName, marker.window());
  for (int i = 0; i < kSessions; ++i) {
    SessionHarness h;
    if (!h.open(displayName, i % 2 == 1)) {
      std::printf("idle memory not measured (session %d did not stream)\n", i);
      return;
    }
    const std::int64_t width = kWidths[i % std::size(kWidths)];
    h.channel->send(KivMessage{KivMessage::Viewport{{{0, 0, 1, 1}, width, width * 9 / 16}}});
    h.runFor(1, [] { return false; });
    h.close();
    if (i + 1 == kSessions) {
      left = residentMegabytes();
      h.runFor(CompanionModel::kMemoryReleaseSeconds + 0.5, [] { return false; });
      released = residentMegabytes();
    }
  }
  std::printf(
      "idle_rss_mb before the first session %.0f, after %d sessions of mixed sizes %.0f, once "
      "freed memory was given back %.0f\n",
      before, kSessions, left, released);
}

}  // namespace

// Runs the glass-to-phone comparison on `displayName`; false when it could not.
bool runStreamLatencyBench(const std::string& displayName) {
  auto opened = X11Connection::open(displayName);
  if (!std::holds_alternative<std::unique_ptr<X11Connection>>(opened)) return false;
  auto client = std::move(std::get<std::unique_ptr<X11Connection>>(opened));
  MarkerWindow marker(client->display());
  if (const char* only = std::getenv("PIVRA_BENCH_ONLY");
      only && std::string(only) == "first_frame") {
    reportFirstFrames(displayName, marker);
    return true;
  }
  // First, while the process has streamed nothing yet.
  measureIdleMemory(displayName, marker);
  reportFirstFrames(displayName, marker);

  std::vector<double> ours, direct;
  if (!measureInterleaved(displayName, marker, ours, direct)) return false;
  const double oursP50 = percentile(ours, 0.5) * 1e3, oursP99 = percentile(ours, 0.99) * 1e3;
  const double directP50 = percentile(direct, 0.5) * 1e3;
  const double directP99 = percentile(direct, 0.99) * 1e3;
  std::printf(
      "e2e_latency jpeg session  p50 %.1f ms  p99 %.1f ms  (%d flips, random phase over 1/24 s, "
      "in turns of %d with the direct side)\n",
      oursP50, oursP99, kFlips, kBlockFlips);
  std::printf("e2e_latency jpeg direct   p50 %.1f ms  p99 %.1f ms  (grabs at once on damage)\n",
              directP50, directP99);
  FlipPhases phases;
  std::vector<double> hevc;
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
  std::vector<double> inMotion;
  if (measureInMotion(displayName, marker, inMotion)) {
    std::printf(
        "e2e_latency_in_motion jpeg session  p50 %.1f ms  p99 %.1f ms  (%d flips; the rest of "
        "the screen changes every 5 ms; includes the 1/24 s pacing)\n",
        percentile(inMotion, 0.5) * 1e3, percentile(inMotion, 0.99) * 1e3, kFlips);
  } else {
    std::printf("e2e_latency_in_motion not measured (the flips were not seen)\n");
  }
  std::printf("ratio e2e_latency %.3f\n", oursP50 / directP50);
  return true;
}
