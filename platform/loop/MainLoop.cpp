#include "platform/loop/MainLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kiv {

namespace {

constexpr std::uint64_t kEventFdId = 1;
constexpr std::uint64_t kTimerFdId = 2;
constexpr std::uint64_t kFirstId = 16;

// Virtual clocks start a day apart, as after a real suspend.
constexpr double kVirtualUptimeStart = 1000.0;
constexpr double kVirtualContinuousStart = 1000.0 + 86400.0;

double readClock(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

[[noreturn]] void throwErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Owns one file descriptor.
struct Fd {
  int value = -1;
  explicit Fd(int fd) : value(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (value >= 0) ::close(value);
  }
};

// Sets a flag for the life of a scope.
struct ScopedFlag {
  bool& flag;
  explicit ScopedFlag(bool& f) : flag(f) { flag = true; }
  ~ScopedFlag() { flag = false; }
};

}  // namespace

// The posting side of a loop, shared with its posters: it outlives the loop
// for as long as a poster holds it, so a late post finds `gone` set and an
// eventfd that is still open (never a number reused by another file).
struct LoopPoster::Queue {
  Queue() : eventFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (eventFd.value < 0) throwErrno("main loop eventfd");
  }

  // Takes `fn` and wakes the loop; leaves `fn` with the caller when the loop is gone.
  bool push(std::function<void()>& fn) {
    {
      std::lock_guard lock(mutex);
      if (gone) return false;
      posted.push_back(std::move(fn));
    }
    wake();
    return true;
  }

  void wake() {
    std::uint64_t one = 1;
    // A full counter still leaves the fd readable, so a failed write loses nothing.
    [[maybe_unused]] auto written = ::write(eventFd.value, &one, sizeof one);
  }

  std::mutex mutex;
  std::vector<std::function<void()>> posted;  // guarded by mutex
  bool gone = false;                          // guarded by mutex
  bool quitRequested = false;                 // guarded by mutex
  Fd eventFd;
};

bool LoopPoster::post(std::function<void()> fn) const {
  // On failure `fn` is destroyed here, outside the queue's lock.
  return queue_ && queue_->push(fn);
}

struct MainLoop::State {
  struct Timer {
    std::function<void()> fn;
    double interval = 0;  // 0 for one-shot timers
  };
  struct Watch {
    int fd = -1;  // -1 once a later watch took over the number (see `fdOwners`)
    std::uint32_t events = 0;
    std::function<void(std::uint32_t)> fn;
    int failures = 0;  // callbacks in a row that threw
  };
  // Deadline on the continuous clock, then creation order: ties run first-in first-out.
  using TimerKey = std::pair<double, std::uint64_t>;

  explicit State(Mode m)
      : mode(m),
        epoll(::epoll_create1(EPOLL_CLOEXEC)),
        queue(std::make_shared<LoopPoster::Queue>()),
        timerFd(::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC)) {
    if (epoll.value < 0 || timerFd.value < 0) throwErrno("main loop set-up");
    addToEpoll(queue->eventFd.value, EPOLLIN, kEventFdId);
    addToEpoll(timerFd.value, EPOLLIN, kTimerFdId);
  }

  void addToEpoll(int fd, std::uint32_t events, std::uint64_t id) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll.value, EPOLL_CTL_ADD, fd, &ev) != 0) throwErrno("epoll_ctl add");
  }

  bool cancel(std::uint64_t id) {
    if (auto it = timerKeys.find(id); it != timerKeys.end()) {
      auto node = timers.find(it->second);
      // Destroyed after the maps are consistent: its destructor may call back in.
      std::function<void()> fn = std::move(node->second.second.fn);
      timers.erase(node);
      timerKeys.erase(it);
      return true;
    }
    if (auto it = watches.find(id); it != watches.end()) {
      int fd = it->second.fd;
      if (fd >= 0) {
        // Only the registration this watch made: the number may since belong to another.
        if (auto owner = fdOwners.find(fd); owner != fdOwners.end() && owner->second == id) {
          ::epoll_ctl(epoll.value, EPOLL_CTL_DEL, fd, nullptr);
          fdOwners.erase(owner);
        }
      }
      std::function<void(std::uint32_t)> fn = std::move(it->second.fn);
      watches.erase(it);
      return true;
    }
    return false;
  }

  bool isActive(std::uint64_t id) const {
    return timerKeys.count(id) != 0 || watches.count(id) != 0;
  }

  Mode mode;
  Fd epoll;
  std::shared_ptr<LoopPoster::Queue> queue;
  Fd timerFd;

  bool dead = false;         // set first thing in ~MainLoop
  bool dispatching = false;  // a round or a virtual-time step is running

  std::uint64_t nextId = kFirstId;
  std::uint64_t nextSequence = 0;
  std::map<TimerKey, std::pair<std::uint64_t, Timer>> timers;
  std::unordered_map<std::uint64_t, TimerKey> timerKeys;
  std::unordered_map<std::uint64_t, Watch> watches;
  // Which watch registered each fd number with epoll.
  std::unordered_map<int, std::uint64_t> fdOwners;

  // The deadline the timerfd is armed for, so re-arming for the same one is
  // skipped; NaN when unknown (never equal to a deadline).
  double armedDeadline = std::nan("");
  // Set when the timerfd could not be armed: rounds then wait with a time-out.
  bool timerFdFailed = false;
  // Set when the timerfd was seen readable and has not been armed since.
  bool timerFdFired = false;

  double virtualUptime = kVirtualUptimeStart;
  double virtualContinuous = kVirtualContinuousStart;
  // The virtual wall clock follows the continuous clock from a settable base.
  std::chrono::system_clock::time_point virtualWallBase =
      std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  double virtualWallBaseContinuous = kVirtualContinuousStart;
};

// Handle

MainLoop::Handle::Handle(Handle&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

MainLoop::Handle& MainLoop::Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

MainLoop::Handle::~Handle() {
  cancel();
}

void MainLoop::Handle::cancel() {
  if (id_ == 0) return;
  std::uint64_t id = std::exchange(id_, 0);
  auto state = std::exchange(state_, {}).lock();
  if (state) state->cancel(id);
}

bool MainLoop::Handle::active() const {
  if (id_ == 0) return false;
  auto state = state_.lock();
  return state && state->isActive(id_);
}

void MainLoop::Handle::setEvents(std::uint32_t events) {
  auto state = state_.lock();
  if (!state) return;
  auto it = state->watches.find(id_);
  if (it == state->watches.end() || it->second.events == events) return;
  if (it->second.fd >= 0) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id_;
    if (::epoll_ctl(state->epoll.value, EPOLL_CTL_MOD, it->second.fd, &ev) != 0) {
      throwErrno("epoll_ctl mod");
    }
  }
  it->second.events = events;
}

// MainLoop

MainLoop::MainLoop(Mode mode) : state_(std::make_shared<State>(mode)) {}

MainLoop::~MainLoop() {
  auto& s = *state_;
  s.dead = true;
  std::vector<std::function<void()>> posted;
  {
    std::lock_guard lock(s.queue->mutex);
    s.queue->gone = true;
    posted.swap(s.queue->posted);
  }
  // Take everything out before destroying any of it: a destructor may call
  // post, after or watch (now no-ops) or cancel a handle (finds nothing).
  auto timers = std::move(s.timers);
  auto watches = std::move(s.watches);
  s.timers.clear();
  s.timerKeys.clear();
  s.watches.clear();
  s.fdOwners.clear();
  posted.clear();
  timers.clear();
  watches.clear();
}

MainLoop::Mode MainLoop::mode() const {
  return state_->mode;
}

void MainLoop::post(std::function<void()> fn) {
  state_->queue->push(fn);
}

LoopPoster MainLoop::poster() const {
  return LoopPoster(state_->queue);
}

MainLoop::Handle MainLoop::after(double seconds, std::function<void()> fn) {
  if (std::isnan(seconds)) throw std::invalid_argument("MainLoop::after needs a delay");
  return addTimer(seconds, 0, std::move(fn));
}

MainLoop::Handle MainLoop::every(double seconds, std::function<void()> fn) {
  if (!(seconds > 0) || !std::isfinite(seconds)) {
    throw std::invalid_argument("MainLoop::every needs a positive, finite interval");
  }
  seconds = std::clamp(seconds, kMinimumInterval, kMaximumDelay);
  return addTimer(seconds, seconds, std::move(fn));
}

MainLoop::Handle MainLoop::addTimer(double seconds, double interval, std::function<void()> fn) {
  auto& s = *state_;
  if (s.dead) return Handle();
  std::uint64_t id = s.nextId++;
  State::TimerKey key{continuous() + std::clamp(seconds, 0.0, kMaximumDelay), s.nextSequence++};
  s.timers.emplace(key, std::make_pair(id, State::Timer{std::move(fn), interval}));
  s.timerKeys.emplace(id, key);
  rearmTimerFd();
  return Handle(state_, id);
}

MainLoop::Handle MainLoop::watch(int fd, std::uint32_t events,
                                 std::function<void(std::uint32_t)> fn) {
  auto& s = *state_;
  if (s.dead) return Handle();
  std::uint64_t id = s.nextId++;
  // Fails (EEXIST) while an earlier watch's fd is still open under this number.
  s.addToEpoll(fd, events, id);
  if (auto owner = s.fdOwners.find(fd); owner != s.fdOwners.end()) {
    // The earlier owner closed its fd without removing its watch, and the
    // number was reused: that watch must no longer touch the number.
    if (auto earlier = s.watches.find(owner->second); earlier != s.watches.end()) {
      earlier->second.fd = -1;
    }
  }
  s.fdOwners[fd] = id;
  s.watches.emplace(id, State::Watch{fd, events, std::move(fn), 0});
  return Handle(state_, id);
}

double MainLoop::uptime() const {
  return state_->mode == Mode::virtualTime ? state_->virtualUptime : readClock(CLOCK_MONOTONIC);
}

double MainLoop::continuous() const {
  return state_->mode == Mode::virtualTime ? state_->virtualContinuous : readClock(CLOCK_BOOTTIME);
}

std::chrono::system_clock::time_point MainLoop::wallNow() const {
  if (state_->mode == Mode::virtualTime) {
    return state_->virtualWallBase +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(
               std::chrono::duration<double>(state_->virtualContinuous -
                                             state_->virtualWallBaseContinuous));
  }
  return std::chrono::system_clock::now();
}

int MainLoop::fd() const {
  return state_->epoll.value;
}

void MainLoop::report(const std::string& message) {
  if (onCallbackError) {
    auto handler = onCallbackError;  // the handler may replace itself
    try {
      handler(message);
      return;
    } catch (...) {
      std::fprintf(stderr, "pivra: the loop's error handler failed\n");
    }
  }
  std::fprintf(stderr, "pivra: a loop callback failed: %s\n", message.c_str());
}

bool MainLoop::guarded(const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report("unknown exception");
  }
  return false;
}

bool MainLoop::runPosted() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(state_->queue->mutex);
    batch.swap(state_->queue->posted);
  }
  for (auto& fn : batch) guarded(fn);
  return !batch.empty();
}

bool MainLoop::runDueTimers(double now, std::uint64_t sequenceLimit) {
  auto& s = *state_;
  bool ran = false;
  // One timer at a time, re-reading the map each time, so a timer cancelled by
  // an earlier callback is honoured. A timer made or re-armed during the round
  // sorts after every timer that was due when it began (its deadline is at or
  // after `now`, its sequence beyond the limit), so the walk stops there.
  while (!s.timers.empty()) {
    auto it = s.timers.begin();
    auto [deadline, sequence] = it->first;
    if (deadline > now || sequence >= sequenceLimit) break;
    std::uint64_t id = it->second.first;
    State::Timer timer = std::move(it->second.second);
    s.timers.erase(it);
    s.timerKeys.erase(id);
    if (timer.interval > 0) {
      // From the deadline, keeping the phase; ticks missed while busy or asleep
      // are skipped, and the next one is always after now.
      double next = deadline + timer.interval;
      if (next <= now) {
        next = deadline + (std::floor((now - deadline) / timer.interval) + 1) * timer.interval;
        if (next <= now) next = now + timer.interval;
      }
      // Re-armed before it runs, so the callback can cancel it through its handle.
      State::TimerKey key{next, s.nextSequence++};
      s.timers.emplace(key, std::make_pair(id, State::Timer{timer.fn, timer.interval}));
      s.timerKeys.emplace(id, key);
    }
    guarded(timer.fn);
    ran = true;
  }
  return ran;
}

void MainLoop::rearmTimerFd() {
  auto& s = *state_;
  if (s.mode == Mode::virtualTime || s.dead) return;
  double next = s.timers.empty() ? -1 : s.timers.begin()->first.first;
  if (s.timerFdFired) {
    // It is readable and says so already while the first timer is due; arming
    // it again (which also clears it) can wait until the first timer is ahead.
    if (next >= 0 && next <= continuous()) return;
  } else if (next == s.armedDeadline) {
    return;
  }
  itimerspec spec{};  // all zero: disarmed
  if (next >= 0) {
    // Deadlines are at most kMaximumDelay past the clock, far inside time_t.
    double whole = std::floor(next);
    spec.it_value.tv_sec = static_cast<time_t>(whole);
    spec.it_value.tv_nsec = std::clamp(static_cast<long>((next - whole) * 1e9), 0L, 999'999'999L);
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
  }
  // Setting the timer also clears an expiry that was not read.
  if (::timerfd_settime(s.timerFd.value, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) {
    if (!s.timerFdFailed) {
      report(std::string("the loop's timer could not be set (") + std::strerror(errno) +
             "); timers run late");
    }
    s.timerFdFailed = true;
    s.armedDeadline = std::nan("");
    return;
  }
  s.timerFdFailed = false;
  s.timerFdFired = false;
  s.armedDeadline = next;
}

bool MainLoop::round(int timeoutMs) {
  auto& s = *state_;
  if (s.dispatching) return false;
  ScopedFlag dispatching(s.dispatching);

  if (timeoutMs != 0 && !s.timers.empty() && s.timers.begin()->first.first <= continuous()) {
    timeoutMs = 0;  // a timer is due already: no need to wait for the timerfd to say so
  } else if (s.timerFdFailed && !s.timers.empty()) {
    // Without the timerfd, wait no longer than the next deadline.
    double left = s.timers.begin()->first.first - continuous();
    int untilDue = static_cast<int>(std::clamp(std::ceil(left * 1000.0), 0.0, 60'000.0));
    timeoutMs = timeoutMs < 0 ? untilDue : std::min(timeoutMs, untilDue);
  }
  epoll_event events[64];
  int n = ::epoll_wait(s.epoll.value, events, 64, timeoutMs);
  if (n < 0) {
    if (errno != EINTR) throwErrno("epoll_wait");
    n = 0;
  }
  // What is due is decided once, when the round begins.
  const double now = continuous();
  const std::uint64_t sequenceLimit = s.nextSequence;
  bool didWork = false;

  // The wake-ups: the eventfd is cleared before the batch is taken, so a post
  // that races with it wakes the next round.
  for (int i = 0; i < n; ++i) {
    std::uint64_t id = events[i].data.u64;
    if (id == kEventFdId) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto got = ::read(s.queue->eventFd.value, &count, sizeof count);
    } else if (id == kTimerFdId) {
      s.timerFdFired = true;  // cleared when it is next armed (see rearmTimerFd)
    }
  }
  // 1. Work posted before the round began.
  didWork |= runPosted();

  // 2. Timers due when the round began.
  didWork |= runDueTimers(now, sequenceLimit);

  // 3. Fds ready when the round began.
  for (int i = 0; i < n; ++i) {
    std::uint64_t id = events[i].data.u64;
    if (id == kEventFdId || id == kTimerFdId) continue;
    // An earlier callback may have removed the watch.
    auto it = s.watches.find(id);
    if (it == s.watches.end()) continue;
    auto fn = it->second.fn;  // the callback may remove its own watch
    std::uint32_t ready = events[i].events;
    bool ok = guarded([&] { fn(ready); });
    didWork = true;
    it = s.watches.find(id);
    if (it == s.watches.end()) continue;
    if (ok) {
      it->second.failures = 0;
    } else if (++it->second.failures >= kWatchFailureLimit) {
      int fd = it->second.fd;
      s.cancel(id);
      report("the watch on fd " + std::to_string(fd) + " was stopped: its callback failed " +
             std::to_string(kWatchFailureLimit) + " times in a row");
    }
  }
  rearmTimerFd();
  return didWork;
}

void MainLoop::run() {
  auto& s = *state_;
  if (s.dispatching) return;
  for (;;) {
    {
      std::lock_guard lock(s.queue->mutex);
      if (s.queue->quitRequested) {
        s.queue->quitRequested = false;  // used up
        return;
      }
    }
    round(s.mode == Mode::virtualTime ? 10 : -1);
  }
}

void MainLoop::quit() {
  {
    std::lock_guard lock(state_->queue->mutex);
    state_->queue->quitRequested = true;
  }
  state_->queue->wake();
}

void MainLoop::dispatchReady() {
  round(0);
}

void MainLoop::runUntilIdle() {
  // Bounded so that a callback that re-posts itself forever cannot hang a test.
  for (int rounds = 0; rounds < 100000; ++rounds) {
    if (!round(0)) return;
  }
}

bool MainLoop::runUntil(const std::function<bool()>& predicate, double realTimeoutSeconds) {
  if (state_->dispatching) return predicate();
  double end = readClock(CLOCK_MONOTONIC) + realTimeoutSeconds;
  while (!predicate()) {
    double left = end - readClock(CLOCK_MONOTONIC);
    if (left <= 0) return predicate();
    round(static_cast<int>(std::clamp(left * 1000.0, 0.0, 5.0)));
  }
  return true;
}

void MainLoop::advance(double seconds) {
  auto& s = *state_;
  if (s.mode != Mode::virtualTime) throw std::logic_error("MainLoop::advance needs virtual time");
  if (s.dispatching) throw std::logic_error("MainLoop::advance inside a loop callback");
  runUntilIdle();
  double target = s.virtualContinuous + std::max(0.0, seconds);
  double uptimeOffset = s.virtualUptime - s.virtualContinuous;
  // Step from deadline to deadline so each timer sees its own time.
  while (!s.timers.empty() && s.timers.begin()->first.first <= target) {
    double deadline = std::max(s.timers.begin()->first.first, s.virtualContinuous);
    s.virtualContinuous = deadline;
    s.virtualUptime = deadline + uptimeOffset;
    runUntilIdle();
  }
  s.virtualContinuous = target;
  s.virtualUptime = target + uptimeOffset;
  runUntilIdle();
}

void MainLoop::simulateSleep(double seconds) {
  auto& s = *state_;
  if (s.mode != Mode::virtualTime) {
    throw std::logic_error("MainLoop::simulateSleep needs virtual time");
  }
  if (s.dispatching) throw std::logic_error("MainLoop::simulateSleep inside a loop callback");
  s.virtualContinuous += std::max(0.0, seconds);
  runUntilIdle();
}

void MainLoop::setWallClock(std::chrono::system_clock::time_point now) {
  state_->virtualWallBase = now;
  state_->virtualWallBaseContinuous = state_->virtualContinuous;
}

}  // namespace kiv
