#include "platform/x11/capture/X11CaptureStream.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/media/I420Picture.h"
#include "platform/media/ImageOps.h"
#include "platform/media/RowWorkers.h"
#include "platform/screen/GrabPace.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/display/X11DisplayList.h"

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

double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Wakes the capture queue when the stream's X connection has something to read
// (damage, layout events), so that a change is seen when it happens rather than
// at the next tick. Its thread only polls the descriptor; all reading happens
// on the capture queue, which calls `drained` once it has read. Until then (or
// 100 ms) the thread does not poll again, so a readable descriptor never makes
// it spin. It holds nothing of the stream: `wake` only queues work.
class ConnectionWatcher {
 public:
  ConnectionWatcher(int fd, std::function<void()> wake)
      : fd_(fd), stopFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), wake_(std::move(wake)) {
    if (stopFd_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~ConnectionWatcher() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (stopFd_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(stopFd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (stopFd_ >= 0) ::close(stopFd_);
  }
  ConnectionWatcher(const ConnectionWatcher&) = delete;
  ConnectionWatcher& operator=(const ConnectionWatcher&) = delete;

  bool running() const { return thread_.joinable(); }

  // Capture queue: the events that woke it were read.
  void drained() {
    {
      std::lock_guard lock(mutex_);
      waiting_ = false;
    }
    changed_.notify_all();
  }

 private:
  void run() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        wake_();  // the capture queue finds the connection lost
        return;
      }
      if (!(fds[0].revents & POLLIN)) continue;
      std::unique_lock lock(mutex_);
      waiting_ = true;
      lock.unlock();
      wake_();
      lock.lock();
      changed_.wait_for(lock, std::chrono::milliseconds(100),
                        [this] { return !waiting_ || stopping_; });
      if (stopping_) return;
    }
  }

  const int fd_;
  const int stopFd_;
  const std::function<void()> wake_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool waiting_ = false;
  bool stopping_ = false;
  std::thread thread_;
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
      if (auto self = weak.lock()) {
        self->forceGrab_ = true;
        self->check(false);
      }
    });
  }
  // Any thread.
  void wake() {
    std::weak_ptr<X11StreamCore> weak = weak_from_this();
    queue_.async([weak] {
      if (auto self = weak.lock()) self->check(false);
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
    findPointerMotion(display);
    selectPointerMotion(display, configuration_.showsCursor);
    if (trap.failed()) return std::string(kX11ServerLostText);
    if (!readMonitor()) return std::string(kX11ServerLostText);
    running_ = true;
    forceGrab_ = true;
    std::weak_ptr<X11StreamCore> weak = weak_from_this();
    timer_ = queue_.schedule(0, configuration_.minimumFrameInterval, [weak] {
      if (auto self = weak.lock()) self->check(true);
    });
    TaskQueue queue = queue_;
    watcher_ = std::make_unique<ConnectionWatcher>(connection_->fd(), [queue, weak] {
      queue.async([weak] {
        if (auto self = weak.lock()) self->check(false);
      });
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
    if (running_ && configuration.showsCursor != configuration_.showsCursor) {
      selectPointerMotion(connection_->display(), configuration.showsCursor);
      XFlush(connection_->display());
    }
    const bool viewChanged = configuration.sourceX != configuration_.sourceX ||
                             configuration.sourceY != configuration_.sourceY ||
                             configuration.sourceWidth != configuration_.sourceWidth ||
                             configuration.sourceHeight != configuration_.sourceHeight ||
                             configuration.width != configuration_.width ||
                             configuration.height != configuration_.height;
    configuration_ = configuration;
    forceGrab_ = true;
    // The first picture of another view goes out as soon as the receiver can
    // take it, not at the end of the interval of the last picture of the old one.
    if (viewChanged) grabDue_ = 0;
    if (intervalChanged && running_ && timer_) {
      timer_();
      std::weak_ptr<X11StreamCore> weak = weak_from_this();
      timer_ = queue_.schedule(0, configuration_.minimumFrameInterval, [weak] {
        if (auto self = weak.lock()) self->check(true);
      });
    }
    if (running_) check(false);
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

  // The pointer's moves, as XInput 2 raw motion on the root window: the
  // pointer is drawn into the pictures, and its moves bring no damage. Without
  // XInput 2.2 the pointer is read at each tick only.
  void findPointerMotion(Display* display) {
    int event = 0, error = 0;
    int major = 2, minor = 2;
    if (!XQueryExtension(display, "XInputExtension", &xiOpcode_, &event, &error) ||
        XIQueryVersion(display, &major, &minor) != Success) {
      xiOpcode_ = -1;
    }
  }

  // Moves are heard only while the pointer is drawn into the pictures.
  void selectPointerMotion(Display* display, bool on) {
    if (xiOpcode_ < 0) return;
    unsigned char bits[XIMaskLen(XI_RawMotion)] = {};
    if (on) XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(display, root_, &mask, 1);
    if (!on) pointerMoved_ = false;
  }

  // A look at what changed: on every tick of the timer (`onTick`: also the
  // cursor and, every few ticks, the monitors) and whenever the connection has
  // events, the receiver can take a picture again, or a grab kept back for the
  // interval is due. A change is grabbed at once when the last grab is at least
  // the interval ago and the receiver can take it; otherwise it is kept: for
  // the interval's end, or for the receiver's wake (or the next tick).
  void check(bool onTick) {
    if (!running_ || !connection_) return;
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
      if (event.type == GenericEvent && event.xcookie.extension == xiOpcode_) {
        pointerMoved_ = true;
        continue;
      }
      layoutEvent = layoutEvent || event.type == ConfigureNotify ||
                    event.type == randrEventBase_ + RRScreenChangeNotify ||
                    event.type == randrEventBase_ + RRNotify;
    }
    if (watcher_) watcher_->drained();
    if (!damaged_.empty()) {
      // Empties the server's damaged area, so that the next drawing anywhere
      // is announced again. Drawing that lands before the server reaches this
      // request is either announced by an event of its own or lies inside an
      // area already announced (read now or at a later look): when it touches
      // the rectangle, so does that area, and the grab that follows is a later
      // request than the drawing.
      XDamageSubtract(display, damage_, None, None);
      XFlush(display);
    }
    if (layoutEvent && !checkMonitor()) return;

    const PixelRect wanted = requested();
    // Damage announced since the last look, inside the rectangle.
    for (const PixelRect& area : damaged_) {
      if (changed_) break;
      changed_ = !wanted.intersect(area).empty();
    }
    bool cursorRead = false;
    if (configuration_.showsCursor && (onTick || (pointerMoved_ && grabAllowedNow()))) {
      cursorRead = true;
      if (readCursor(wanted)) changed_ = true;
    }
    if (connection_->lost()) return stopByItself(ScreenStreamStop::failed);
    if (changed_ || forceGrab_) {
      if (!grabWhenAllowed(wanted, cursorRead)) return;
    } else if (onTick) {
      sink_.onSample(ScreenSample{ScreenFrameStatus::idle, nullptr});
    }
    // The periodic check runs after the picture went out, so its round trips
    // never delay a frame; a monitor removed since ends the stream now.
    if (onTick && running_ && --ticksUntilMonitorCheck_ <= 0) checkMonitor();
    // Replies read during the grab may have brought events along, which the
    // descriptor no longer announces.
    if (running_ && XEventsQueued(display, QueuedAlready) > 0) wake();
  }

  // The time now, when a picture may go out: the receiver can take one and
  // the next grab is due (GrabPace). Otherwise nothing, with a
  // look kept for the due time (or left to the receiver's wake). A move of the
  // pointer waits for this too: it is read (a round trip) at most once per
  // interval, and only while a picture can go out.
  std::optional<double> grabAllowedNow() {
    if (sink_.canTake && !sink_.canTake()) return std::nullopt;
    const double now = monotonicSeconds();
    if (now < grabDue_) {
      checkAgainIn(grabDue_ - now);
      return std::nullopt;
    }
    return now;
  }

  // One look at the interval's end, however many changes wait for it.
  void checkAgainIn(double seconds) {
    if (deferredGrab_) return;
    std::weak_ptr<X11StreamCore> weak = weak_from_this();
    deferredGrab_ = queue_.schedule(seconds, 0, [weak] {
      auto self = weak.lock();
      if (!self) return;
      self->deferredGrab_ = nullptr;
      self->check(false);
    });
  }

  // Grabs the change now, or keeps it for later; false when the stream ended.
  // `cursorRead`: the pointer was read just before, in this same look.
  bool grabWhenAllowed(const PixelRect& wanted, bool cursorRead) {
    const auto now = grabAllowedNow();
    if (!now) return true;
    if (deferredGrab_) {
      deferredGrab_();
      deferredGrab_ = nullptr;
    }
    // The pointer as it is now, drawn into this picture.
    if (configuration_.showsCursor && !cursorRead) readCursor(wanted);
    grabDue_ = nextGrabDue(*now, grabDue_, configuration_.minimumFrameInterval);
    auto buffer = grab(wanted);
    if (!buffer) {
      if (connection_->lost() || grabFailed_) {
        stopByItself(ScreenStreamStop::failed);
        return false;
      }
      sink_.onSample(ScreenSample{ScreenFrameStatus::blank, nullptr});
      return false;
    }
    changed_ = false;
    forceGrab_ = false;
    sink_.onSample(
        ScreenSample{ScreenFrameStatus::complete, std::move(buffer), monotonicSeconds() - *now});
    return true;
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
    pointerMoved_ = false;  // any move so far shows in this reading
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
    auto buffer = takeBuffer();
    const bool planar = configuration_.pixelFormat == ScreenPixelFormat::i420 &&
                        configuration_.width % 2 == 0 && configuration_.height % 2 == 0;
    if (!planar) {
      buffer->resize(configuration_.width, configuration_.height);
      if (!scaleBgra(source, *buffer, &shrinkScratch_)) return nullptr;
      return buffer;
    }
    // Straight from the shared image at equal size; through one scaled
    // picture otherwise.
    if (source.width != configuration_.width || source.height != configuration_.height) {
      if (!scaled_) scaled_ = std::make_unique<PixelBuffer>();
      scaled_->resize(configuration_.width, configuration_.height);
      if (!scaleBgra(source, *scaled_, &shrinkScratch_)) return nullptr;
      source = {scaled_->bytes.data(), scaled_->width, scaled_->height, scaled_->stride};
    }
    // After the server's copy the conversion is the longest step of a grab; the
    // encoder waits for it with its threads idle, so a few helpers share it.
    if (!rowWorkers_) {
      rowWorkers_ = std::make_unique<RowWorkers>(RowWorkers::helpersFor(RowWorkers::usableCpus()));
    }
    if (!convertBgraToI420(source, *buffer, rowWorkers_.get())) return nullptr;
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

  // A buffer nobody else holds, to be sized by the caller.
  std::shared_ptr<PixelBuffer> takeBuffer() {
    for (auto& buffer : pool_) {
      // Only this pool holds it: the output has let go, nobody else can take it.
      if (buffer.use_count() == 1) return buffer;
    }
    auto buffer = std::make_shared<PixelBuffer>();
    if (pool_.size() < static_cast<std::size_t>(configuration_.queueDepth) + 2) {
      pool_.push_back(buffer);
    }
    return buffer;
  }

  void stopByItself(ScreenStreamStop reason) {
    running_ = false;
    if (timer_) timer_();
    timer_ = nullptr;
    if (deferredGrab_) deferredGrab_();
    deferredGrab_ = nullptr;
    if (!reportedStop_.exchange(true) && sink_.onStopped) sink_.onStopped(reason);
  }

  void teardown() {
    running_ = false;
    stopped_ = true;
    if (timer_) timer_();
    timer_ = nullptr;
    if (deferredGrab_) deferredGrab_();
    deferredGrab_ = nullptr;
    // Before the connection closes: its thread polls the descriptor.
    watcher_.reset();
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
    scaled_.reset();
    rowWorkers_.reset();
    shrinkScratch_ = {};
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
  std::vector<PixelRect> damaged_;  // areas announced since the last look
  PixelRect monitor_;
  PixelRect screen_;
  bool monitorFound_ = false;
  // Monitors are read again at most this many ticks apart (about 4 times a second).
  static constexpr int kTicksPerMonitorCheck = 6;
  int ticksUntilMonitorCheck_ = kTicksPerMonitorCheck;
  int randrEventBase_ = 0;
  int xiOpcode_ = -1;
  // The pointer moved since it was last read.
  bool pointerMoved_ = false;
  bool running_ = false;
  bool stopped_ = false;
  bool forceGrab_ = true;
  // A change inside the rectangle not grabbed yet.
  bool changed_ = false;
  bool grabFailed_ = false;
  // The earliest time of the next grab (monotonic seconds).
  double grabDue_ = -std::numeric_limits<double>::infinity();
  TaskQueue::Cancel timer_;
  // The look kept back until the interval's end.
  TaskQueue::Cancel deferredGrab_;
  std::unique_ptr<ConnectionWatcher> watcher_;
  std::unique_ptr<ShmSegment> segment_;
  ShmImage image_;
  std::unique_ptr<PixelBuffer> padded_;
  std::unique_ptr<PixelBuffer> scaled_;
  ShrinkScratch shrinkScratch_;
  // Helpers of the colour conversion, made with the first planar picture.
  std::unique_ptr<RowWorkers> rowWorkers_;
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
  stream->wake = [weak = std::weak_ptr<X11StreamCore>(core)] {
    if (auto core = weak.lock()) core->wake();
  };
  return stream;
}

}  // namespace kiv
