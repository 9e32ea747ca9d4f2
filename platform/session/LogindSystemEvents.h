#pragma once

// System events from systemd-logind over the system bus (sd-bus), driven by the
// main loop and asynchronous from end to end: sleep and wake, power-off, the
// user's session becoming active or inactive, and the screen lock as the
// session's locker reports it (the session's LockedHint; logind's Lock and
// Unlock requests are not notices and are ignored).
//
// Start: connects without blocking, asks logind for the caller's session
// (GetSession "auto"), subscribes to the manager's PrepareForSleep and
// PrepareForShutdown and to the session's property changes, reads Active,
// State and LockedHint, and takes two "delay" inhibitor locks, one for sleep
// and one for shutdown. The first read tells what differs from the assumed
// start (active, unlocked) as events: an inactive session at start gives
// sessionDidResignActive, a locked one screenLocked. Every call has
// `timeoutSeconds` (a loop timer); logind is never auto-started. GetSession and
// GetAll left unanswered are asked again, each time waiting twice as long (at
// most 30 s), until logind answers: a logind slow at login is followed once it
// answers, and meanwhile the stage stays `starting`. Without a bus, logind or a
// session (an answer that says so), `onUnavailable` runs once with the reason
// and no event ever arrives; the session then counts as on the console and
// never locked.
//
// The console: logind signals changes of Active and LockedHint but not of
// State, so the session is judged by Active; State is read again with each
// Active change and only its "closing" counts against the console.
//
// Sleep: PrepareForSleep(true) delivers willSleep; the sleep inhibitor is
// closed once every hold taken by a handler (`holdSleep`) has been released,
// at once when none was taken. PrepareForSleep(false) takes the sleep
// inhibitor again and then delivers didWake, whatever becomes of that call:
// granted, refused, timed out, or lost with the bus; once per wake, also when
// the lock's answer and the bus's end come together. A bus that breaks between
// willSleep and didWake delivers didWake with its end (the loop runs, so the
// computer is awake). PrepareForShutdown(true) delivers willPowerOff, then
// closes the shutdown inhibitor. Signals are only taken from logind's own
// connection.
//
// Thread: the loop thread. `onEvent` runs from posted loop work, never inside a
// bus call. Lifetime: shared; must not outlive the loop. Nothing runs once it is
// gone: holds released later do nothing.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/loop/MainLoop.h"

namespace kiv {

class LogindSystemEvents : public std::enable_shared_from_this<LogindSystemEvents> {
 public:
  struct Options {
    // A D-Bus address; empty: the system bus (LoopBus::systemAddress).
    std::string busAddress;
    double timeoutSeconds = 0.5;
    std::string who = "Pivra Companion";
    std::string sleepWhy = "Tells the paired phone and pauses sharing before the computer sleeps.";
    std::string shutdownWhy = "Stops sharing before the computer powers off.";
  };
  enum class Stage { starting, running, unavailable };

  static std::shared_ptr<LogindSystemEvents> make(MainLoop& loop, Options options);
  ~LogindSystemEvents();
  LogindSystemEvents(const LogindSystemEvents&) = delete;
  LogindSystemEvents& operator=(const LogindSystemEvents&) = delete;

  enum class Event {
    willSleep,
    didWake,
    sessionDidResignActive,
    sessionDidBecomeActive,
    screenLocked,
    screenUnlocked,
    willPowerOff,
  };

  // Each event, from posted loop work. May drop this object.
  std::function<void(Event)> onEvent;
  // Runs once, from the loop, with a one-line reason when events cannot be followed.
  std::function<void(const std::string&)> onUnavailable;

  // Inside `onEvent(willSleep)`: the sleep waits until the returned one-shot
  // runs or all its copies are gone. Elsewhere it holds nothing.
  std::function<void()> holdSleep();

  Stage stage() const;
  bool holdsSleepInhibitor() const;
  bool holdsShutdownInhibitor() const;
  // Active and not "closing"; absent unless running.
  std::optional<bool> sessionOnConsole() const;
  bool screenLocked() const;

 private:
  struct State;
  LogindSystemEvents(MainLoop& loop, Options options);
  void start();
  std::unique_ptr<State> state_;
};

}  // namespace kiv
