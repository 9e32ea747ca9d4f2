#include "platform/x11/X11CaptureStream.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <vector>

#include "platform/media/ImageOps.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/X11DisplayList.h"

namespace kiv {

namespace {

struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  PixelRect intersect(const PixelRect& o) const {
    const int left = std::max(x, o.x), top = std::max(y, o.y);
    const int right = std::min(x + width, o.x + o.width);
    const int bottom = std::min(y + height, o.y + o.height);
    return {left, top, right - left, bottom - top};
  }
  bool operator==(const PixelRect&) const = default;
};

// One System V shared-memory segment attached to the server and to us; removed
// from the system as soon as both are attached, so nothing outlives a crash.
class ShmSegment {
 public:
  static std::unique_ptr<ShmSegment> make(X11Connection& connection, std::size_t size) {
    auto segment = std::unique_ptr<ShmSegment>(new ShmSegment(connection));
    segment->info_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (segment->info_.shmid < 0) return nullptr;
    void* address = shmat(segment->info_.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(segment->info_.shmid, IPC_RMID, nullptr);
      return nullptr;
    }
    segment->info_.shmaddr = static_cast<char*>(address);
    segment->info_.readOnly = False;
    X11Connection::ErrorTrap trap(connection);
    const bool attached = XShmAttach(connection.display(), &segment->info_) && !trap.failed();
    shmctl(segment->info_.shmid, IPC_RMID, nullptr);
    if (!attached) return nullptr;
    segment->attached_ = true;
    segment->size_ = size;
    return segment;
  }
  ~ShmSegment() {
    if (attached_ && !connection_.lost()) {
      XShmDetach(connection_.display(), &info_);
      XSync(connection_.display(), False);
    }
    if (info_.shmaddr) shmdt(info_.shmaddr);
  }
  XShmSegmentInfo* info() { return &info_; }
  std::size_t size() const { return size_; }

 private:
  explicit ShmSegment(X11Connection& connection) : connection_(connection) {
    info_.shmid = -1;
    info_.shmaddr = nullptr;
  }
  X11Connection& connection_;
  XShmSegmentInfo info_{};
  bool attached_ = false;
  std::size_t size_ = 0;
};

// An XImage header over the shared segment; its pixels belong to the segment.
struct ShmImageDeleter {
  void operator()(XImage* image) const {
    image->data = nullptr;
    XDestroyImage(image);
  }
};
using ShmImage = std::unique_ptr<XImage, ShmImageDeleter>;

struct CursorPicture {
  int x = 0, y = 0;  // top-left corner in root pixels
  unsigned long serial = 0;
  int width = 0, height = 0;
  std::vector<std::uint32_t> argb;
};

class X11StreamCore : public std::enable_shared_from_this<X11StreamCore> {
 public:
  X11StreamCore(std::unique_ptr<X11Connection> connection, const ScreenDisplay& display,
                const ScreenStreamConfiguration& configuration, TaskQueue queue,
                ScreenStreamSink sink, std::function<void(std::function<void()>)> post)
      : connection_(std::move(connection)),
        monitorAtom_(display.id),
        scale_(display.pointPixelScale > 0 ? display.pointPixelScale : 1),
        configuration_(configuration),
        queue_(std::move(queue)),
        sink_(std::move(sink)),
        post_(std::move(post)) {}

  ~X11StreamCore() { teardown(); }

  // --- Loop thread: the ScreenStream operations ---

  void start(ScreenCompletion done) {
    onQueue(std::move(done), [](X11StreamCore& self) { return self.startOnQueue(); });
  }
  void update(const ScreenStreamConfiguration& configuration, ScreenCompletion done) {
    onQueue(std::move(done),
            [configuration](X11StreamCore& self) { return self.updateOnQueue(configuration); });
  }
  void refresh() {
    std::weak_ptr<X11StreamCore> weak = weak_from_this();
    queue_.async([weak] {
      if (auto self = weak.lock()) self->forceGrab_ = true;
    });
  }
  void stop(ScreenCompletion done) {
    onQueue(std::move(done), [](X11StreamCore& self) -> std::optional<std::string> {
      self.teardown();
      return std::nullopt;
    });
  }

 private:
  void onQueue(ScreenCompletion done,
               std::function<std::optional<std::string>(X11StreamCore&)> work) {
    auto self = shared_from_this();
    queue_.async([self, done = std::move(done), work = std::move(work)] {
      auto error = work(*self);
      self->post_([done, error] { done(error); });
    });
  }

  // --- Capture queue ---

  std::optional<std::string> startOnQueue() {
    if (stopped_ || !connection_ || connection_->lost()) return std::string(kX11ServerLostText);
    Display* display = connection_->display();
    root_ = DefaultRootWindow(display);
    visual_ = DefaultVisual(display, DefaultScreen(display));
    depth_ = DefaultDepth(display, DefaultScreen(display));
    if (visual_->red_mask != 0xff0000 || visual_->green_mask != 0xff00 ||
        visual_->blue_mask != 0xff || depth_ < 24) {
      return std::string(
          "The X server's screen format is not 24-bit true colour, which screen "
          "capture needs.");
    }
    X11Connection::ErrorTrap trap(*connection_);
    // Damage arrives as events, one per rectangle newly added to the damaged
    // area, so a tick learns what changed without a round trip.
    int damageErrorBase = 0;
    XDamageQueryExtension(display, &damageEventBase_, &damageErrorBase);
    damage_ = XDamageCreate(display, root_, XDamageReportDeltaRectangles);
    XSelectInput(display, root_, StructureNotifyMask);
    int randrErrorBase = 0;
    XRRQueryExtension(display, &randrEventBase_, &randrErrorBase);
    XRRSelectInput(display, root_,
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    if (trap.failed()) return std::string(kX11ServerLostText);
    if (!readMonitor()) return std::string(kX11ServerLostText);
    running_ = true;
    forceGrab_ = true;
    std::weak_ptr<X11StreamCore> weak = weak_from_this();
    timer_ = queue_.schedule(0, configuration_.minimumFrameInterval, [weak] {
      if (auto self = weak.lock()) self->tick();
    });
    return std::nullopt;
  }

  std::optional<std::string> updateOnQueue(const ScreenStreamConfiguration& configuration) {
    if (configuration.width <= 0 || configuration.height <= 0 || configuration.sourceWidth <= 0 ||
        configuration.sourceHeight <= 0) {
      return std::string("The capture rectangle is empty.");
    }
    if (stopped_ || !connection_ || connection_->lost()) return std::string(kX11ServerLostText);
    const bool intervalChanged =
        configuration.minimumFrameInterval != configuration_.minimumFrameInterval;
    configuration_ = configuration;
    forceGrab_ = true;
    if (intervalChanged && running_ && timer_) {
      timer_();
      std::weak_ptr<X11StreamCore> weak = weak_from_this();
      timer_ = queue_.schedule(0, configuration_.minimumFrameInterval, [weak] {
        if (auto self = weak.lock()) self->tick();
      });
    }
    return std::nullopt;
  }

  // Reads the monitor's rectangle and the screen's size; false when the server
  // is gone or the monitor is not listed any more.
  bool readMonitor() {
    monitorFound_ = false;
    Display* display = connection_->display();
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, root_, True, &count);
    for (int i = 0; monitors && i < count; ++i) {
      if (static_cast<std::uint32_t>(monitors[i].name) == monitorAtom_) {
        monitor_ = {monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height};
        monitorFound_ = true;
      }
    }
    if (monitors) XRRFreeMonitors(monitors);
    Window rootReturn;
    int x, y;
    unsigned width = 0, height = 0, border, depth;
    if (!XGetGeometry(display, root_, &rootReturn, &x, &y, &width, &height, &border, &depth)) {
      return false;
    }
    screen_ = {0, 0, static_cast<int>(width), static_cast<int>(height)};
    return !connection_->lost();
  }

  // The source rectangle in root pixels.
  PixelRect requested() const {
    auto px = [this](double points) { return static_cast<int>(std::lround(points * scale_)); };
    return {monitor_.x + px(configuration_.sourceX), monitor_.y + px(configuration_.sourceY),
            std::max(px(configuration_.sourceWidth), 1),
            std::max(px(configuration_.sourceHeight), 1)};
  }

  void tick() {
    if (!running_) return;
    Display* display = connection_->display();
    // Screen and monitor changes are announced by events; the monitors are read
    // again after any of them, and every few ticks in any case.
    bool layoutEvent = false;
    damaged_.clear();
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == damageEventBase_ + XDamageNotify) {
        const XRectangle& area = reinterpret_cast<const XDamageNotifyEvent&>(event).area;
        damaged_.push_back({area.x, area.y, area.width, area.height});
        continue;
      }
      layoutEvent = layoutEvent || event.type == ConfigureNotify ||
                    event.type == randrEventBase_ + RRScreenChangeNotify ||
                    event.type == randrEventBase_ + RRNotify;
    }
    if (!damaged_.empty()) {
      // Empties the server's damaged area, so that the next drawing anywhere
      // is announced again. Drawing that lands before the server reaches this
      // request is either announced by an event of its own or lies inside an
      // area already announced (read now or at the next tick): when it touches
      // the rectangle, so does that area, and the grab that follows is a later
      // request than the drawing.
      XDamageSubtract(display, damage_, None, None);
      XFlush(display);
    }
    if (layoutEvent && !checkMonitor()) return;

    const PixelRect wanted = requested();
    bool changed = forceGrab_;
    // Damage announced since the last tick, inside the rectangle.
    for (const PixelRect& area : damaged_) {
      if (changed) break;
      changed = !wanted.intersect(area).empty();
    }
    if (configuration_.showsCursor && readCursor(wanted)) changed = true;
    if (connection_->lost()) return stopByItself(ScreenStreamStop::failed);
    if (!changed) {
      sink_.onSample(ScreenSample{ScreenFrameStatus::idle, nullptr});
    } else {
      auto buffer = grab(wanted);
      if (!buffer) {
        if (connection_->lost() || grabFailed_) return stopByItself(ScreenStreamStop::failed);
        sink_.onSample(ScreenSample{ScreenFrameStatus::blank, nullptr});
        return;
      }
      forceGrab_ = false;
      sink_.onSample(ScreenSample{ScreenFrameStatus::complete, std::move(buffer)});
    }
    // The periodic check runs after the picture went out, so its round trips
    // never delay a frame; a monitor removed since ends the stream now.
    if (running_ && --ticksUntilMonitorCheck_ <= 0) checkMonitor();
  }

  // Reads the monitors again; stops the stream (false) when the server is gone
  // or the monitor is not listed any more.
  bool checkMonitor() {
    ticksUntilMonitorCheck_ = kTicksPerMonitorCheck;
    if (connection_->lost() || !readMonitor()) {
      stopByItself(ScreenStreamStop::failed);
      return false;
    }
    if (!monitorFound_) {
      stopByItself(ScreenStreamStop::displayRemoved);
      return false;
    }
    return true;
  }

  // Reads the cursor; true when it changed in a way that shows inside `wanted`.
  bool readCursor(const PixelRect& wanted) {
    XFixesCursorImage* image = XFixesGetCursorImage(connection_->display());
    if (!image) return false;
    CursorPicture next;
    next.x = image->x - image->xhot;
    next.y = image->y - image->yhot;
    next.serial = image->cursor_serial;
    next.width = image->width;
    next.height = image->height;
    next.argb.resize(static_cast<std::size_t>(image->width) * image->height);
    for (std::size_t i = 0; i < next.argb.size(); ++i) {
      next.argb[i] = static_cast<std::uint32_t>(image->pixels[i]);
    }
    XFree(image);
    auto inside = [&wanted](const CursorPicture& c) {
      return !wanted.intersect({c.x, c.y, c.width, c.height}).empty();
    };
    const bool moved =
        !cursor_ || cursor_->x != next.x || cursor_->y != next.y || cursor_->serial != next.serial;
    const bool shows = moved && (inside(next) || (cursor_ && inside(*cursor_)));
    cursor_ = std::move(next);
    return shows;
  }

  std::shared_ptr<PixelBuffer> grab(const PixelRect& wanted) {
    grabFailed_ = false;
    const PixelRect clip = wanted.intersect(monitor_).intersect(screen_);
    if (clip.empty()) return nullptr;
    if (!ensureImage(clip.width, clip.height)) {
      grabFailed_ = true;
      return nullptr;
    }
    if (!XShmGetImage(connection_->display(), root_, image_.get(), clip.x, clip.y, AllPlanes)) {
      grabFailed_ = true;
      return nullptr;
    }
    std::uint8_t* pixels = reinterpret_cast<std::uint8_t*>(image_->data);
    BgraView source{pixels, clip.width, clip.height, image_->bytes_per_line};
    PixelRect sourceRect = clip;
    if (clip != wanted) {
      // Past the monitor's or the screen's edge: repeat the edge pixels.
      if (!padded_) padded_ = std::make_unique<PixelBuffer>();
      padded_->resize(wanted.width, wanted.height);
      padWithEdges(source, clip.x - wanted.x, clip.y - wanted.y, *padded_);
      source = {padded_->bytes.data(), wanted.width, wanted.height, padded_->stride};
      sourceRect = wanted;
    }
    if (configuration_.showsCursor && cursor_ && !cursor_->argb.empty()) {
      compositeCursor(cursor_->argb.data(), cursor_->width, cursor_->height,
                      cursor_->x - sourceRect.x, cursor_->y - sourceRect.y,
                      const_cast<std::uint8_t*>(source.pixels), source.width, source.height,
                      source.stride);
    }
    auto buffer = takeBuffer(configuration_.width, configuration_.height);
    if (!scaleBgra(source, *buffer)) return nullptr;
    return buffer;
  }

  bool ensureImage(int width, int height) {
    const std::size_t needed = static_cast<std::size_t>(width) * height * 4;
    if (image_ && image_->width == width && image_->height == height) return true;
    image_.reset();
    if (!segment_ || segment_->size() < needed) {
      segment_.reset();
      // Room for the whole screen, so that later rectangles fit without a new segment.
      const std::size_t screenBytes = static_cast<std::size_t>(screen_.width) * screen_.height * 4;
      segment_ = ShmSegment::make(*connection_, std::max(needed, screenBytes));
      if (!segment_) return false;
    }
    XImage* image = XShmCreateImage(connection_->display(), visual_, depth_, ZPixmap,
                                    segment_->info()->shmaddr, segment_->info(), width, height);
    if (!image) return false;
    image_.reset(image);
    return image_->bits_per_pixel == 32 &&
           static_cast<std::size_t>(image_->bytes_per_line) * height <= segment_->size();
  }

  std::shared_ptr<PixelBuffer> takeBuffer(int width, int height) {
    for (auto& buffer : pool_) {
      // Only this pool holds it: the output has let go, nobody else can take it.
      if (buffer.use_count() == 1) {
        buffer->resize(width, height);
        return buffer;
      }
    }
    auto buffer = PixelBuffer::make(width, height);
    if (pool_.size() < static_cast<std::size_t>(configuration_.queueDepth) + 2) {
      pool_.push_back(buffer);
    }
    return buffer;
  }

  void stopByItself(ScreenStreamStop reason) {
    running_ = false;
    if (timer_) timer_();
    timer_ = nullptr;
    if (!reportedStop_.exchange(true) && sink_.onStopped) sink_.onStopped(reason);
  }

  void teardown() {
    running_ = false;
    stopped_ = true;
    if (timer_) timer_();
    timer_ = nullptr;
    image_.reset();
    segment_.reset();
    if (connection_ && !connection_->lost()) {
      Display* display = connection_->display();
      if (damage_) XDamageDestroy(display, damage_);
      XSync(display, False);
    }
    damage_ = 0;
    pool_.clear();
    padded_.reset();
    // Closed on the thread that used it: Xlib's state of a connection that broke
    // in a request belongs to the thread that was in that request.
    connection_.reset();
  }

  std::unique_ptr<X11Connection> connection_;
  const std::uint32_t monitorAtom_;
  const double scale_;
  ScreenStreamConfiguration configuration_;
  TaskQueue queue_;
  ScreenStreamSink sink_;
  std::function<void(std::function<void()>)> post_;

  // Capture queue only.
  Window root_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  Damage damage_ = 0;
  int damageEventBase_ = 0;
  std::vector<PixelRect> damaged_;  // areas announced since the last tick
  PixelRect monitor_;
  PixelRect screen_;
  bool monitorFound_ = false;
  // Monitors are read again at most this many ticks apart (about 4 times a second).
  static constexpr int kTicksPerMonitorCheck = 6;
  int ticksUntilMonitorCheck_ = kTicksPerMonitorCheck;
  int randrEventBase_ = 0;
  bool running_ = false;
  bool stopped_ = false;
  bool forceGrab_ = true;
  bool grabFailed_ = false;
  TaskQueue::Cancel timer_;
  std::unique_ptr<ShmSegment> segment_;
  ShmImage image_;
  std::unique_ptr<PixelBuffer> padded_;
  std::vector<std::shared_ptr<PixelBuffer>> pool_;
  std::optional<CursorPicture> cursor_;
  std::atomic<bool> reportedStop_{false};
};

std::optional<std::string> checkExtensions(X11Connection& connection) {
  Display* display = connection.display();
  int major = 0, minor = 0;
  Bool pixmaps = False;
  if (!XShmQueryVersion(display, &major, &minor, &pixmaps)) return std::string(kX11NoShmText);
  int eventBase = 0, errorBase = 0;
  if (!XDamageQueryExtension(display, &eventBase, &errorBase) ||
      !XFixesQueryExtension(display, &eventBase, &errorBase)) {
    return std::string(kX11NoDamageText);
  }
  int damageMajor = 0, damageMinor = 0, fixesMajor = 0, fixesMinor = 0;
  XDamageQueryVersion(display, &damageMajor, &damageMinor);
  XFixesQueryVersion(display, &fixesMajor, &fixesMinor);
  if (damageMajor < 1 || fixesMajor < 2) return std::string(kX11NoDamageText);
  return X11DisplayList::checkRandr(connection);
}

}  // namespace

std::variant<std::shared_ptr<ScreenStream>, std::string> X11CaptureStream::make(
    const std::string& displayName, const ScreenDisplay& display,
    const ScreenStreamConfiguration& configuration, TaskQueue captureQueue, ScreenStreamSink sink,
    std::function<void(std::function<void()>)> post) {
  if (configuration.width <= 0 || configuration.height <= 0) {
    return std::string("The capture rectangle is empty.");
  }
  auto opened = X11Connection::open(displayName);
  if (auto* error = std::get_if<X11ConnectionError>(&opened)) return description(*error);
  auto connection = std::get<std::unique_ptr<X11Connection>>(std::move(opened));
  if (auto problem = checkExtensions(*connection)) return *problem;

  auto core =
      std::make_shared<X11StreamCore>(std::move(connection), display, configuration,
                                      std::move(captureQueue), std::move(sink), std::move(post));
  auto stream = std::make_shared<ScreenStream>();
  stream->start = [core](ScreenCompletion done) { core->start(std::move(done)); };
  stream->update = [core](const ScreenStreamConfiguration& configuration, ScreenCompletion done) {
    core->update(configuration, std::move(done));
  };
  stream->stop = [core](ScreenCompletion done) { core->stop(std::move(done)); };
  stream->refresh = [core] { core->refresh(); };
  return stream;
}

}  // namespace kiv
