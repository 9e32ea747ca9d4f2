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

}  // namespace

struct MainLoop::State {
  struct Timer {
    std::function<void()> fn;
    double interval = 0;  // 0 for one-shot timers
  };
  struct Watch {
    int fd = -1;
    std::uint32_t events = 0;
    std::function<void(std::uint32_t)> fn;
  };
  // Deadline on the continuous clock, then creation order: ties run first-in first-out.
  using TimerKey = std::pair<double, std::uint64_t>;

  explicit State(Mode m)
      : mode(m),
        epoll(::epoll_create1(EPOLL_CLOEXEC)),
        eventFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        timerFd(::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC)) {
    if (epoll.value < 0 || eventFd.value < 0 || timerFd.value < 0) throwErrno("main loop set-up");
    addToEpoll(eventFd.value, EPOLLIN, kEventFdId);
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
      timers.erase(it->second);
      timerKeys.erase(it);
      return true;
    }
    if (auto it = watches.find(id); it != watches.end()) {
      ::epoll_ctl(epoll.value, EPOLL_CTL_DEL, it->second.fd, nullptr);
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
  Fd eventFd;
  Fd timerFd;

  std::uint64_t nextId = kFirstId;
  std::uint64_t nextSequence = 0;
  std::map<TimerKey, std::pair<std::uint64_t, Timer>> timers;
  std::unordered_map<std::uint64_t, TimerKey> timerKeys;
  std::unordered_map<std::uint64_t, Watch> watches;

  std::mutex postedMutex;
  std::vector<std::function<void()>> posted;
  bool quitRequested = false;  // guarded by postedMutex

  // The deadline the timerfd is armed for, so re-arming for the same one is skipped.
  double armedDeadline = -1;

  double virtualUptime = 1000.0;
  double virtualContinuous = 1000.0;
  // The virtual wall clock follows the continuous clock from a settable base.
  std::chrono::system_clock::time_point virtualWallBase =
      std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  double virtualWallBaseContinuous = 1000.0;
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
  if (auto state = state_.lock()) state->cancel(id_);
  id_ = 0;
  state_.reset();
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
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id_;
  if (::epoll_ctl(state->epoll.value, EPOLL_CTL_MOD, it->second.fd, &ev) != 0) {
    throwErrno("epoll_ctl mod");
  }
  it->second.events = events;
}

// MainLoop

MainLoop::MainLoop(Mode mode) : state_(std::make_shared<State>(mode)) {}

MainLoop::~MainLoop() = default;

MainLoop::Mode MainLoop::mode() const {
  return state_->mode;
}

void MainLoop::post(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->postedMutex);
    state_->posted.push_back(std::move(fn));
  }
  std::uint64_t one = 1;
  // A full counter still leaves the fd readable, so a failed write loses nothing.
  [[maybe_unused]] auto written = ::write(state_->eventFd.value, &one, sizeof one);
}

MainLoop::Handle MainLoop::after(double seconds, std::function<void()> fn) {
  return addTimer(seconds, 0, std::move(fn));
}

MainLoop::Handle MainLoop::every(double seconds, std::function<void()> fn) {
  if (!(seconds > 0)) throw std::invalid_argument("MainLoop::every needs a positive interval");
  return addTimer(seconds, seconds, std::move(fn));
}

MainLoop::Handle MainLoop::addTimer(double seconds, double interval, std::function<void()> fn) {
  if (!std::isfinite(seconds)) throw std::invalid_argument("MainLoop timer needs a finite delay");
  auto& s = *state_;
  std::uint64_t id = s.nextId++;
  State::TimerKey key{continuous() + std::max(0.0, seconds), s.nextSequence++};
  s.timers.emplace(key, std::make_pair(id, State::Timer{std::move(fn), interval}));
  s.timerKeys.emplace(id, key);
  rearmTimerFd();
  return Handle(state_, id);
}

MainLoop::Handle MainLoop::watch(int fd, std::uint32_t events,
                                 std::function<void(std::uint32_t)> fn) {
  auto& s = *state_;
  std::uint64_t id = s.nextId++;
  s.addToEpoll(fd, events, id);
  s.watches.emplace(id, State::Watch{fd, events, std::move(fn)});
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

void MainLoop::guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    if (onCallbackError) {
      onCallbackError(e.what());
    } else {
      std::fprintf(stderr, "pivra: a loop callback failed: %s\n", e.what());
    }
  } catch (...) {
    if (onCallbackError) {
      onCallbackError("unknown exception");
    } else {
      std::fprintf(stderr, "pivra: a loop callback failed with an unknown exception\n");
    }
  }
}

void MainLoop::runPosted() {
  std::uint64_t count = 0;
  [[maybe_unused]] auto got = ::read(state_->eventFd.value, &count, sizeof count);
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(state_->postedMutex);
    batch.swap(state_->posted);
  }
  for (auto& fn : batch) guarded(fn);
}

void MainLoop::runDueTimers() {
  auto& s = *state_;
  // Run one timer at a time, re-reading the map each time, so a timer cancelled
  // or added by an earlier callback is honoured.
  while (!s.timers.empty()) {
    auto it = s.timers.begin();
    if (it->first.first > continuous()) break;
    std::uint64_t id = it->second.first;
    State::Timer timer = std::move(it->second.second);
    s.timers.erase(it);
    s.timerKeys.erase(id);
    if (timer.interval > 0) {
      // Re-arm before running so the callback can cancel it through its handle.
      State::TimerKey key{continuous() + timer.interval, s.nextSequence++};
      s.timers.emplace(key, std::make_pair(id, State::Timer{timer.fn, timer.interval}));
      s.timerKeys.emplace(id, key);
    }
    guarded(timer.fn);
  }
  rearmTimerFd();
}

void MainLoop::rearmTimerFd() {
  auto& s = *state_;
  if (s.mode == Mode::virtualTime) return;
  double next = s.timers.empty() ? -1 : s.timers.begin()->first.first;
  if (next == s.armedDeadline) return;
  s.armedDeadline = next;
  itimerspec spec{};
  if (next >= 0) {
    double deadline = next;
    double whole = std::floor(deadline);
    spec.it_value.tv_sec = static_cast<time_t>(whole);
    spec.it_value.tv_nsec = static_cast<long>((deadline - whole) * 1e9);
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
  }
  ::timerfd_settime(s.timerFd.value, TFD_TIMER_ABSTIME, &spec, nullptr);
}

bool MainLoop::dispatch(int timeoutMs) {
  auto& s = *state_;
  epoll_event events[64];
  int n = ::epoll_wait(s.epoll.value, events, 64, timeoutMs);
  if (n < 0) {
    if (errno == EINTR) return false;
    throwErrno("epoll_wait");
  }
  bool didWork = false;
  for (int i = 0; i < n; ++i) {
    std::uint64_t id = events[i].data.u64;
    if (id == kEventFdId) {
      runPosted();
      didWork = true;
    } else if (id == kTimerFdId) {
      std::uint64_t expirations = 0;
      [[maybe_unused]] auto got = ::read(s.timerFd.value, &expirations, sizeof expirations);
      s.armedDeadline = -1;  // the timerfd has fired and is disarmed
      runDueTimers();
      didWork = true;
    } else {
      // An earlier callback of this batch may have removed the watch.
      auto it = s.watches.find(id);
      if (it == s.watches.end()) continue;
      auto fn = it->second.fn;  // the callback may remove its own watch
      std::uint32_t ready = events[i].events;
      guarded([&] { fn(ready); });
      didWork = true;
    }
  }
  // In virtual time the timerfd is never armed: due timers run here.
  if (s.mode == Mode::virtualTime && !s.timers.empty() &&
      s.timers.begin()->first.first <= continuous()) {
    runDueTimers();
    didWork = true;
  }
  return didWork;
}

void MainLoop::run() {
  {
    std::lock_guard lock(state_->postedMutex);
    state_->quitRequested = false;
  }
  for (;;) {
    {
      std::lock_guard lock(state_->postedMutex);
      if (state_->quitRequested) return;
    }
    dispatch(state_->mode == Mode::virtualTime ? 10 : -1);
  }
}

void MainLoop::quit() {
  {
    std::lock_guard lock(state_->postedMutex);
    state_->quitRequested = true;
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(state_->eventFd.value, &one, sizeof one);
}

void MainLoop::dispatchReady() {
  dispatch(0);
}

void MainLoop::runUntilIdle() {
  // Bounded so that a callback that re-posts itself forever cannot hang a test.
  for (int round = 0; round < 100000; ++round) {
    if (!dispatch(0)) return;
  }
}

bool MainLoop::runUntil(const std::function<bool()>& predicate, double realTimeoutSeconds) {
  double end = readClock(CLOCK_MONOTONIC) + realTimeoutSeconds;
  while (!predicate()) {
    double left = end - readClock(CLOCK_MONOTONIC);
    if (left <= 0) return predicate();
    dispatch(static_cast<int>(std::clamp(left * 1000.0, 0.0, 5.0)));
  }
  return true;
}

void MainLoop::advance(double seconds) {
  auto& s = *state_;
  if (s.mode != Mode::virtualTime) throw std::logic_error("MainLoop::advance needs virtual time");
  runUntilIdle();
  double target = s.virtualContinuous + std::max(0.0, seconds);
  double uptimeOffset = s.virtualUptime - s.virtualContinuous;
  // Step from deadline to deadline so each timer sees its own time.
  while (!s.timers.empty() && s.timers.begin()->first.first <= target) {
    double deadline = std::max(s.timers.begin()->first.first, s.virtualContinuous);
    s.virtualContinuous = deadline;
    s.virtualUptime = deadline + uptimeOffset;
    runDueTimers();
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
  s.virtualContinuous += std::max(0.0, seconds);
  runDueTimers();
  runUntilIdle();
}

void MainLoop::setWallClock(std::chrono::system_clock::time_point now) {
  state_->virtualWallBase = now;
  state_->virtualWallBaseContinuous = state_->virtualContinuous;
}

}  // namespace kiv
