#pragma once

// The desk of the accessibility tests: a GTK text field program on an X server of
// the test's own, the accessibility port over the real bus, XTest typing, and
// dictation driven through a real loop.

#include <dbus/dbus.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "input/InputController.h"
#include "input/LiveDictationController.h"
#include "platform/a11y/AtspiAccessibility.h"
#include "platform/loop/MainLoop.h"
#include "platform/x11/input/XTestEventPort.h"
#include "platform/x11/windows/X11FocusedProcess.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/PrivateXvfb.h"
#include "tests/support/X11TestServer.h"

extern char** environ;

namespace kiv::test {

using Dictation = LiveDictationController;

// The GTK program, fed commands on its standard input; ended by its process id.
class TextFieldProgram {
 public:
  // `program`: the field's program (gtk_text_field.c by default, or
  // qt_text_field.cpp; both take the same commands).
  TextFieldProgram(const std::string& display, const std::string& text,
                   std::string program = PIVRA_GTK_TEXT_FIELD) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      if (entry.starts_with("NO_AT_BRIDGE=") || entry.starts_with("DISPLAY=") ||
          entry.starts_with("QT_")) {
        continue;
      }
      env.emplace_back(entry);
    }
    env.emplace_back("DISPLAY=" + display);
    env.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    env.emplace_back("TSAN_OPTIONS=report_bugs=0");  // GTK's own threads are not ours to judge
    env.emplace_back("GDK_BACKEND=x11");
    // A Qt field program registers on the accessibility bus without being asked.
    env.emplace_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1");
    env.emplace_back("QT_QPA_PLATFORM=xcb");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{program.data(), const_cast<char*>(text.c_str()), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    input_ = fds[1];
  }
  ~TextFieldProgram() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      kill(pid_, SIGCONT);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Stops the program as a hung application would be: it answers nothing.
  void hang() { kill(pid_, SIGSTOP); }
  void resume() { kill(pid_, SIGCONT); }
  void send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(write(input_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

// How long a wait on another process's state may last before the test calls it
// hung: a toolkit program starting and registering on the accessibility bus, a
// field taking the focus, keystrokes showing in a field. A quiet run meets each
// within about three seconds, under either sanitizer; a wait ends as soon as
// the state holds, so this only guards against a hang.
inline constexpr double kHangGuardSeconds = 60.0;
// The same for keystrokes showing in a field that already answers reads: a
// quiet run shows them by the time their update is answered (the update reads
// the field back), and dictation itself waits 2 s for them. Shorter, so that a
// table of typed rows that all fail still ends within the test's time.
inline constexpr double kTypingGuardSeconds = 10.0;

// One read through the loop; unreadable when the port did not answer within the
// hang guard (it always answers, each read bounded by its own time-out).
inline FocusReading readOnce(MainLoop& loop, const AccessibilityPort& port, FocusQuery query = {}) {
  // Shared with the answer, which may come after a hang was called.
  auto answer = std::make_shared<std::optional<FocusReading>>();
  port.focusedElement(std::move(query),
                      [answer](FocusReading reading) { *answer = std::move(reading); });
  loop.runUntil([&] { return answer->has_value(); }, kHangGuardSeconds);
  return answer->value_or(FocusReading{FocusReading::Outcome::unreadable, {}, {}});
}

// Reads until `wanted` holds (the program needs time to start, to move its focus
// and to show what it was sent or typed) or the hang guard runs out; returns the
// reading that held, else the last one that could be read (or the last one).
inline FocusReading readUntil(MainLoop& loop, const AccessibilityPort& port,
                              const std::function<bool(const FocusReading&)>& wanted,
                              double guardSeconds = kHangGuardSeconds) {
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(guardSeconds));
  FocusReading reading;
  std::optional<FocusReading> readable;
  while (std::chrono::steady_clock::now() < until) {
    reading = readOnce(loop, port, FocusQuery{wanted, 0.2, {}});
    if (wanted(reading)) return reading;
    if (reading.outcome != FocusReading::Outcome::unreadable) readable = reading;
  }
  return reading.outcome == FocusReading::Outcome::unreadable && readable ? *readable : reading;
}

// The focused element's text as a reading shows it; "(unreadable)" or "(none)"
// where it shows none, so a failure says which.
inline std::string textOf(const FocusReading& reading) {
  if (reading.outcome == FocusReading::Outcome::unreadable) return "(unreadable)";
  if (!reading.element || !reading.element->text) return "(none)";
  return *reading.element->text;
}

// Reads until the focused element holds `text` (typed keystrokes reach the
// toolkit in its own time, and an update is answered without its read-back when
// that read ran out of time); returns the reading, for its text and caret.
inline FocusReading readHolding(MainLoop& loop, const AccessibilityPort& port,
                                const std::string& text, double guardSeconds = kHangGuardSeconds) {
  return readUntil(
      loop, port, [text](const FocusReading& r) { return r.element && r.element->text == text; },
      guardSeconds);
}

// Dictation driven through a real loop: each command waits for its answer.
struct LoopDictation {
  MainLoop& loop;
  Dictation dictation;
  void begin(const Uuid& id) {
    // Shared with the answer, which may come after a hang was called.
    auto answer = std::make_shared<std::optional<std::exception_ptr>>();
    dictation.beginSession(id, [answer](std::exception_ptr error) { *answer = error; });
    ASSERT_TRUE(loop.runUntil([&] { return answer->has_value(); }, kHangGuardSeconds))
        << "the begin was not answered";
    if (**answer) std::rethrow_exception(**answer);
  }
  Dictation::Outcome update(const Uuid& id, std::int64_t revision, const std::string& text,
                            std::int64_t finalized, bool isFinal) {
    using Answer = std::optional<std::pair<Dictation::Outcome, std::exception_ptr>>;
    auto answer = std::make_shared<Answer>();
    dictation.applyUpdate(id, revision, text, finalized, isFinal,
                          [answer](Dictation::Outcome outcome, std::exception_ptr error) {
                            answer->emplace(outcome, error);
                          });
    if (!loop.runUntil([&] { return answer->has_value(); }, kHangGuardSeconds)) {
      ADD_FAILURE() << "the update was not answered";
      return Dictation::Outcome::ignored;
    }
    if ((*answer)->second) std::rethrow_exception((*answer)->second);
    return (*answer)->first;
  }
  // Begins a session that must have read `element` as the focus (a begin whose
  // read ran out of time starts without one, and without the space after the
  // user's word).
  void beginIn(const Uuid& id, const AccessibleElementID& element) {
    begin(id);
    ASSERT_TRUE(dictation.session());
    ASSERT_EQ(dictation.session()->element, element)
        << "the session began without reading the field as the focus";
  }
};

// Whether the loop turned while each read of the focus waited for its answer:
// work queued on the loop just before the read is asked runs before the answer
// of a read that waits on the port's own thread, however quickly it answers,
// and after the answer of one that answers before it returns. (Work queued
// after the ask raced a quick answer from the port's thread on a loaded
// machine.) Counted on the loop thread.
struct ReadTurns {
  int asked = 0;
  int answered = 0;
  int turnedWhileWaiting = 0;
};

// `port`, its reads counted in `turns`.
inline AccessibilityPort countingTurns(AccessibilityPort port, MainLoop& loop,
                                       std::shared_ptr<ReadTurns> turns) {
  port.focusedElement = [inner = port.focusedElement, poster = loop.poster(), turns](
                            FocusQuery query, std::function<void(FocusReading)> done) {
    ++turns->asked;
    auto answered = std::make_shared<bool>(false);
    poster.post([turns, answered] {
      if (!*answered) ++turns->turnedWhileWaiting;
    });
    inner(std::move(query), [turns, answered, done = std::move(done)](FocusReading reading) {
      *answered = true;
      ++turns->answered;
      done(std::move(reading));
    });
  };
  return port;
}

// How many applications the accessibility bus's registry lists now (asked over
// a private connection, not the library under test); -1 when it cannot be asked.
inline int registeredApplications() {
  DBusError error;
  dbus_error_init(&error);
  auto call = [&](DBusConnection* bus, const char* name, const char* path, const char* interface,
                  const char* method, const char* a = nullptr, const char* b = nullptr) {
    DBusMessage* message = dbus_message_new_method_call(name, path, interface, method);
    if (a)
      dbus_message_append_args(message, DBUS_TYPE_STRING, &a, DBUS_TYPE_STRING, &b,
                               DBUS_TYPE_INVALID);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, message, 1000, &error);
    dbus_message_unref(message);
    dbus_error_free(&error);
    return reply;
  };
  int count = -1;
  DBusConnection* session = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  dbus_error_free(&error);
  if (!session) return -1;
  dbus_connection_set_exit_on_disconnect(session, FALSE);
  if (DBusMessage* reply =
          call(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress")) {
    const char* address = nullptr;
    dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &address, DBUS_TYPE_INVALID);
    DBusConnection* a11y = address ? dbus_connection_open_private(address, &error) : nullptr;
    dbus_error_free(&error);
    if (a11y && dbus_bus_register(a11y, &error)) {
      if (DBusMessage* answer =
              call(a11y, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                   "org.freedesktop.DBus.Properties", "Get", "org.a11y.atspi.Accessible",
                   "ChildCount")) {
        DBusMessageIter iter;
        DBusMessageIter variant;
        if (dbus_message_iter_init(answer, &iter) &&
            dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_VARIANT) {
          dbus_message_iter_recurse(&iter, &variant);
          if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_INT32) {
            dbus_int32_t value = 0;
            dbus_message_iter_get_basic(&variant, &value);
            count = value;
          }
        }
        dbus_message_unref(answer);
      }
    }
    dbus_error_free(&error);
    if (a11y) {
      dbus_connection_close(a11y);
      dbus_connection_unref(a11y);
    }
    dbus_message_unref(reply);
  }
  dbus_connection_close(session);
  dbus_connection_unref(session);
  return count;
}

// Whether the accessibility bus's registry comes to list `count` applications
// (asked until it does, or until the hang guard runs out; the registry sends no
// notice this process could wait on instead).
inline bool registersApplications(int count) {
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(kHangGuardSeconds));
  while (registeredApplications() < count && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return registeredApplications() == count;
}

// Runs `dictate`, which must fail with the dictation error `kind`; `why` says
// what it must not do.
inline void expectDictationError(const std::function<void()>& dictate,
                                 Dictation::DictationError::Kind kind, const char* why) {
  try {
    dictate();
    ADD_FAILURE() << why;
  } catch (const Dictation::DictationError& e) {
    EXPECT_EQ(e.kind(), kind) << e.what();
  }
}

inline bool hasSessionBus() {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) return true;
  if (test::underCi()) ADD_FAILURE() << "no D-Bus session: run the tests under dbus-run-session";
  return false;
}

// A GTK text field on an X server of the test's own (no other test's window or
// typing can take the focus), read through the accessibility bus, and typed into
// for real through XTest on that server, driven by a real loop (a text that needs
// more spare keys than are free goes on once they are).
struct GtkDesk {
  MainLoop loop;
  AccessibilityPort port;
  test::PrivateXvfb server;
  // A session bus of the desk's own, so its accessibility bus is its own too:
  // tests running side by side never see each other's windows. Its bus launcher
  // publishes that bus on the desk's server, which this process then names as
  // its display (the accessibility library looks there first).
  std::optional<PrivateBus> bus;
  std::optional<TextFieldProgram> program;
  std::unique_ptr<XTestEventPort> events;
  std::optional<InputController> input;

  // `startFieldNow`: false leaves the field's program to `startField()`.
  // `connectNow`: false leaves the accessibility port to `connect()`.
  explicit GtkDesk(const std::string& initial,
                   const std::string& fieldProgram = PIVRA_GTK_TEXT_FIELD,
                   bool startFieldNow = true, bool connectNow = true)
      : initial_(initial), fieldProgram_(fieldProgram) {
    if (!server.started()) return;
    for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    setenv("DISPLAY", server.name().c_str(), 1);
    bus.emplace();
    if (bus->address.empty()) return;
    setenv("DBUS_SESSION_BUS_ADDRESS", bus->address.c_str(), 1);
    if (connectNow) connect();
    if (startFieldNow) startField();
    auto made = XTestEventPort::create({.displayName = server.name(), .loop = &loop});
    if (!std::holds_alternative<std::unique_ptr<XTestEventPort>>(made)) return;
    events = std::move(std::get<std::unique_ptr<XTestEventPort>>(made));
    InputController::Ports ports;
    ports.events = events->port();
    ports.displayBounds = [](std::uint32_t) { return InputRect{0, 0, 640, 480}; };
    ports.clock = [] { return 0.0; };
    input.emplace(std::move(ports));
  }
  ~GtkDesk() {
    port = {};  // its thread ends before the environment changes back
    program.reset();
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  GtkDesk(const GtkDesk&) = delete;
  GtkDesk& operator=(const GtkDesk&) = delete;

  void startField() { program.emplace(server.name(), initial_, fieldProgram_); }
  // Whether the focused element comes to hold `text` (read until it does, or
  // until the hang guard runs out).
  bool holds(const std::string& text) { return textOf(readHolding(loop, port, text)) == text; }
  // The connection to the accessibility bus (once per process), told the
  // focused window's process by the desk's server, as the program is by its own,
  // or by `focusedProcess` when given; each call and each read bounded as the
  // program's are, unless given.
  void connect(std::function<std::optional<int>()> focusedProcess = {}, double callSeconds = 0.3,
               double readSeconds = atspiReadPatience) {
    port = makeAtspiAccessibility(
        loop.poster(), {}, callSeconds,
        focusedProcess ? std::move(focusedProcess) : makeX11FocusedProcess(server.name()),
        readSeconds);
  }
  bool ready() const { return program && program->started() && input; }
  // Typing records what it typed in `typed` and the time the keystrokes took in
  // `typingSeconds`, when given; the reads are counted in `turns`, when given.
  LoopDictation dictation(std::vector<std::pair<int, std::string>>* typed = nullptr,
                          double* typingSeconds = nullptr,
                          std::shared_ptr<ReadTurns> turns = nullptr) {
    LoopDictation d{loop, Dictation(Dictation::readFocusedElement(
                              turns ? countingTurns(port, loop, std::move(turns)) : port))};
    d.dictation.typeCorrection = [this, typed, typingSeconds](int n, const std::string& text) {
      if (typed) typed->emplace_back(n, text);
      const auto start = std::chrono::steady_clock::now();
      input->replaceText(n, text, 0);
      if (typingSeconds) {
        *typingSeconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
    };
    return d;
  }

 private:
  std::string initial_;
  std::string fieldProgram_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct LoopDelay {
  double worst = 0;              // seconds
  double worstBesideTyping = 0;  // seconds, the keystrokes' own time taken out
};

// Asserts that every read of the focus let the loop turn while it waited (the
// count of the work the loop did, not the clock, which a loaded machine bends),
// and prints the loop's delays under `what`.
inline void expectLoopNotHeld(const ReadTurns& turns, const LoopDelay& delay, const char* what) {
  EXPECT_GT(turns.asked, 0);
  EXPECT_EQ(turns.answered, turns.asked);
  EXPECT_EQ(turns.turnedWhileWaiting, turns.asked)
      << turns.asked - turns.turnedWhileWaiting << " of " << turns.asked
      << " reads held the loop until they were answered";
  std::printf(
      "loop's worst delay, %s: %.1f ms (%.1f ms beside the keystrokes); %d of %d reads "
      "waited while the loop turned\n",
      what, delay.worst * 1000, delay.worstBesideTyping * 1000, turns.turnedWhileWaiting,
      turns.asked);
}

// Each update's answer, by revision; by default every update must be applied.
using UpdateCheck =
    std::function<void(int revision, Dictation::Outcome outcome, std::exception_ptr error)>;

// Sends `count` updates of a growing transcript, 100 ms apart, from loop timers,
// while a 10 ms loop timer measures how late the loop runs it; returns the worst
// lateness, once every update was answered (each checked by `check`).
// `typingSeconds` is the typing callback's running total of the time its
// keystrokes take on the loop (that is the input layer's own, whatever the
// accessibility calls do).
inline LoopDelay measureLoopDuringUpdates(MainLoop& loop, Dictation& dictation, const Uuid& session,
                                          int count, const double& typingSeconds,
                                          UpdateCheck check = {}) {
  if (!check) {
    check = [](int, Dictation::Outcome outcome, std::exception_ptr error) {
      EXPECT_FALSE(error);
      EXPECT_EQ(outcome, Dictation::Outcome::applied);
    };
  }
  constexpr double kTick = 0.01;
  LoopDelay delay;
  double expected = loop.continuous() + kTick;
  double typingBefore = typingSeconds;
  MainLoop::Handle tick = loop.every(kTick, [&] {
    const double now = loop.continuous();
    delay.worst = std::max(delay.worst, now - expected);
    delay.worstBesideTyping =
        std::max(delay.worstBesideTyping, now - expected - (typingSeconds - typingBefore));
    typingBefore = typingSeconds;
    expected = now + kTick;
  });
  // Shared with the answers, which may come after a hang was called.
  auto answered = std::make_shared<int>(0);
  std::vector<MainLoop::Handle> updates;
  std::string text;
  for (int i = 1; i <= count; ++i) {
    text += i == 1 ? "one" : " more";
    updates.push_back(loop.after(0.1 * i, [&dictation, answered, session, i, text, check] {
      dictation.applyUpdate(
          session, i, text, 0, false,
          [answered, check, i](Dictation::Outcome outcome, std::exception_ptr error) {
            check(i, outcome, error);
            ++*answered;
          });
    }));
  }
  EXPECT_TRUE(loop.runUntil([&] { return *answered == count; }, kHangGuardSeconds));
  return delay;
}

}  // namespace kiv::test
