#pragma once

// The program's one event loop: an epoll set with a timerfd on the continuous
// clock (CLOCK_BOOTTIME, which keeps counting while the computer sleeps) and an
// eventfd that wakes the loop for work posted from other threads.
//
// Life: made on the thread that will run it, driven by `run` (or by another
// event loop through `fd` and `dispatchReady`), destroyed on that thread, never
// from inside one of its own callbacks. On
// destruction the loop first marks itself gone, then destroys its pending
// posted work, timers and watches: a destructor of something they captured may
// still call `post`, `after`, `every` or `watch`, which then do nothing.
//
// Threads: `post`, `quit` and `LoopPoster::post` are safe from any thread.
// Everything else, including the destruction of handles, runs on the loop
// thread. A worker thread that may outlive the loop posts through a
// `LoopPoster` (from `poster()`), never through the loop itself.
//
// Clocks, all in seconds as double:
//   uptime()      system uptime (CLOCK_MONOTONIC); stops while asleep
//   continuous()  keeps counting through sleep (CLOCK_BOOTTIME); timers use it
//   wallNow()     wall-clock date, for logs and stored dates only
// The two are different clocks with different origins: never subtract one from
// the other. (In virtual time they start a day apart, so code that mixes them
// fails in tests as it would after a real suspend.)
//
// Rounds: the loop works in rounds, the same in both modes. A round
//   1. runs the work posted before the round began, in posting order (work
//      posted during the round waits for the next round);
//   2. runs the timers that were due when the round began, in deadline order,
//      ties first-in first-out (a timer made or re-armed during the round waits
//      for the next round, even when it is already due);
//   3. runs the watches whose fds were ready when the round began (an earlier
//      callback of the round may have drained the fd since: a watch callback
//      must take EAGAIN in its stride).
// So a chain of due timers, a busy fd or a stream of posted work can never
// starve the others: each gets a turn every round. A callback that removes a
// watch or cancels a timer later in the same round prevents that call.
//
// Repeating timers are re-armed from their deadline, keeping their phase; ticks
// missed while the loop was busy or the computer slept are skipped, never run
// in a burst, and the next deadline is always after now. Intervals below
// kMinimumInterval are raised to it. Delays beyond kMaximumDelay are lowered
// to it (such a timer in effect never fires).
//
// Virtual time: a loop made with `MainLoop::Mode::virtualTime` never reads the
// real clocks. Time moves only when a test calls `advance` or `simulateSleep`;
// file descriptors are still polled for real, without blocking, so loopback
// sockets work in tests (`runUntilIdle`, `runUntil`).
//
// Nesting: the dispatching calls (`run`, `dispatchReady`, `runUntilIdle`,
// `runUntil`) made from inside a loop callback return at once without running
// anything (`runUntil` returns its predicate's value); `advance` and
// `simulateSleep` throw std::logic_error. While a callback runs, the epoll fd
// stays readable if work is pending, so a nested event loop of another library
// (a modal dialog's `exec()`) would spin on it: open dialogs without one.
//
// Callbacks that throw: the loop catches the exception, hands its message to
// `onCallbackError` (by default it is printed to standard error; a handler
// that throws itself is caught the same way), and goes on with the next event.
// The throwing one-shot timer is gone; a repeating timer keeps its schedule; a
// watch stays registered, except that a watch whose callback throws
// kWatchFailureLimit times in a row is removed, which is reported once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kiv {

// Posts work to a loop from any thread, and fails quietly once the loop is
// gone. Cheap to copy; every copy refers to the same loop. A poster may
// outlive its loop.
class LoopPoster {
 public:
  struct Queue;

  // Refers to no loop: `post` always returns false.
  LoopPoster() = default;

  // Any thread. Runs `fn` on the loop thread, after the current callback, in
  // posting order among the posts of one thread. Returns false and destroys
  // `fn` (on the calling thread) when the loop is gone or being destroyed.
  bool post(std::function<void()> fn) const;

 private:
  friend class MainLoop;
  explicit LoopPoster(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<Queue> queue_;
};

class MainLoop {
  struct State;

 public:
  enum class Mode { real, virtualTime };

  // The shortest interval of a repeating timer, in seconds (1 ms).
  static constexpr double kMinimumInterval = 0.001;
  // The longest delay of a timer, in seconds (about 31 years).
  static constexpr double kMaximumDelay = 1e9;
  // A watch whose callback throws this many times in a row is removed.
  static constexpr int kWatchFailureLimit = 3;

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

  // Any thread, while the loop exists. Runs `fn` on the loop thread, in
  // posting order, in the next round (after the current callback returns).
  // Does nothing once the loop is being destroyed.
  void post(std::function<void()> fn);
  // A thread-safe way to post that fails quietly once the loop is gone: hand
  // this to worker threads.
  LoopPoster poster() const;

  // Runs `fn` once, `seconds` from now on the continuous clock (negative
  // delays count as 0, delays beyond kMaximumDelay as kMaximumDelay). Timers
  // due at the same moment run in the order they were made. Throws
  // std::invalid_argument when `seconds` is not a number. Returns an inactive
  // handle once the loop is being destroyed.
  [[nodiscard]] Handle after(double seconds, std::function<void()> fn);
  // Runs `fn` every `seconds` (the first time `seconds` from now) until
  // cancelled. Throws std::invalid_argument unless `seconds` is positive and
  // finite; intervals below kMinimumInterval are raised to it.
  [[nodiscard]] Handle every(double seconds, std::function<void()> fn);

  // Calls `fn(readyEvents)` whenever `fd` is ready for `events` (EPOLLIN,
  // EPOLLOUT; errors and hang-ups are always reported). One watch per open
  // fd: a second watch on it throws std::system_error. The fd should stay open
  // while the handle is active (cancel, then close). If the owner closes it
  // first and the number is reused by a later watch, the earlier handle no
  // longer touches the number: cancelling or changing it leaves the new
  // registration alone.
  [[nodiscard]] Handle watch(int fd, std::uint32_t events, std::function<void(std::uint32_t)> fn);

  double uptime() const;
  double continuous() const;
  std::chrono::system_clock::time_point wallNow() const;

  // Runs rounds until `quit`.
  void run();
  // Any thread: makes `run` return after the current callback. A quit made
  // while `run` is not running is kept: the next `run` returns at once.
  void quit();

  // The epoll fd, readable whenever `dispatchReady` has work: lets another
  // event loop (Qt's) drive this one from a socket notifier.
  int fd() const;
  // Runs one round without blocking: posted work, due timers and ready fds.
  void dispatchReady();

  // Virtual time only.
  // Moves both clocks forward, running due timers in deadline order at their
  // own time (a timer made by a callback runs too if it falls due in the span).
  void advance(double seconds);
  // A sleep of the computer: the continuous clock moves and uptime does not.
  // Timers that fell due run on wake, in deadline order, each once.
  void simulateSleep(double seconds);
  // Sets the wall clock used by `wallNow` in virtual mode.
  void setWallClock(std::chrono::system_clock::time_point now);

  // Both modes: runs rounds, without advancing virtual time, until a round
  // finds nothing to do (in virtual time, due timers count as work).
  void runUntilIdle();
  // Both modes: runs rounds (blocking for at most a few milliseconds at a time)
  // until `predicate` holds or `realTimeoutSeconds` of real time pass. Virtual
  // time does not move. Returns the predicate's final value.
  bool runUntil(const std::function<bool()>& predicate, double realTimeoutSeconds);

  // Receives the message of an exception thrown by a callback.
  std::function<void(const std::string&)> onCallbackError;

 private:
  Handle addTimer(double seconds, double interval, std::function<void()> fn);
  bool round(int timeoutMs);
  bool runDueTimers(double now, std::uint64_t sequenceLimit);
  bool runPosted();
  void rearmTimerFd();
  bool guarded(const std::function<void()>& fn);
  void report(const std::string& message);

  std::shared_ptr<State> state_;
};

}  // namespace kiv
