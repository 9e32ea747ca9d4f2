#pragma once

// The program's one event loop: an epoll set with a timerfd on the continuous
// clock (CLOCK_BOOTTIME, which keeps counting while the computer sleeps) and an
// eventfd that wakes the loop for work posted from other threads.
//
// Threads: `post` is the only call that is safe from any thread. Everything
// else, including the destruction of handles, runs on the loop thread.
//
// Clocks, all in seconds as double:
//   uptime()      system uptime (CLOCK_MONOTONIC); stops while asleep
//   continuous()  keeps counting through sleep (CLOCK_BOOTTIME); timers use it
//   wallNow()     wall-clock date, for logs and stored dates only
//
// Virtual time: a loop made with `MainLoop::Mode::virtualTime` never reads the
// real clocks. Time moves only when a test calls `advance` or `simulateSleep`;
// file descriptors are still polled for real, without blocking, so loopback
// sockets work in tests (`runUntilIdle`, `runUntil`).
//
// Callbacks that throw: the loop catches the exception, hands its message to
// `onCallbackError` (by default it is printed to standard error), and goes on
// with the next event. The throwing timer is gone, a throwing watch stays
// registered, and no other state of the loop is touched.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kiv {

class MainLoop {
  struct State;

 public:
  enum class Mode { real, virtualTime };

  // Cancels what it refers to when destroyed or reset; safe to outlive the loop.
  class Handle {
   public:
    Handle() = default;
    Handle(Handle&& other) noexcept;
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle();

    // Cancels the timer or removes the watch now. Safe to call twice, and from
    // inside the callback it cancels.
    void cancel();
    // True while the timer has not fired (repeating timers: until cancelled) or
    // the watch is registered.
    bool active() const;
    explicit operator bool() const { return active(); }

    // For a watch: the epoll events it waits for from now on (EPOLLIN, EPOLLOUT...).
    void setEvents(std::uint32_t events);

   private:
    friend class MainLoop;
    Handle(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  explicit MainLoop(Mode mode = Mode::real);
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  Mode mode() const;

  // Any thread. Runs `fn` on the loop thread, in posting order, after the
  // current callback returns.
  void post(std::function<void()> fn);

  // Runs `fn` once, `seconds` from now on the continuous clock. Timers due at
  // the same moment run in the order they were made.
  [[nodiscard]] Handle after(double seconds, std::function<void()> fn);
  // Runs `fn` every `seconds` (the first time `seconds` from now) until cancelled.
  [[nodiscard]] Handle every(double seconds, std::function<void()> fn);

  // Calls `fn(readyEvents)` whenever `fd` is ready for `events` (EPOLLIN,
  // EPOLLOUT; errors and hang-ups are always reported). One watch per fd.
  // The fd must stay open while the handle is active.
  [[nodiscard]] Handle watch(int fd, std::uint32_t events, std::function<void(std::uint32_t)> fn);

  double uptime() const;
  double continuous() const;
  std::chrono::system_clock::time_point wallNow() const;

  // Runs until `quit`.
  void run();
  // Any thread: makes `run` return after the current callback.
  void quit();

  // The epoll fd, readable whenever `dispatchReady` has work: lets another
  // event loop (Qt's) drive this one from a socket notifier.
  int fd() const;
  // Runs everything that is ready now without blocking: posted work, due
  // timers and ready fds.
  void dispatchReady();

  // Virtual time only.
  // Moves both clocks forward, running due timers in deadline order at their
  // own time (a timer made by a callback runs too if it falls due in the span).
  void advance(double seconds);
  // A sleep of the computer: the continuous clock moves and uptime does not.
  // Timers that fell due run on wake, in deadline order.
  void simulateSleep(double seconds);
  // Sets the wall clock used by `wallNow` in virtual mode.
  void setWallClock(std::chrono::system_clock::time_point now);

  // Both modes: runs posted work and ready fds, without advancing virtual time,
  // until nothing more is ready.
  void runUntilIdle();
  // Both modes: dispatches (blocking for at most a few milliseconds at a time)
  // until `predicate` holds or `realTimeoutSeconds` of real time pass. Virtual
  // time does not move. Returns the predicate's final value.
  bool runUntil(const std::function<bool()>& predicate, double realTimeoutSeconds);

  // Receives the message of an exception thrown by a callback.
  std::function<void(const std::string&)> onCallbackError;

 private:
  Handle addTimer(double seconds, double interval, std::function<void()> fn);
  bool dispatch(int timeoutMs);
  void runDueTimers();
  void runPosted();
  void rearmTimerFd();
  void guarded(const std::function<void()>& fn);

  std::shared_ptr<State> state_;
};

}  // namespace kiv
