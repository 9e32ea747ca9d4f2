#include "platform/a11y/AtspiAccessibility.h"

#include <atspi/atspi.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/a11y/TextOffsets.h"

namespace kiv {

namespace {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

// A GError slot that frees what the library put there.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() { clear(); }
  GError** out() {
    clear();
    return &error_;
  }
  bool failed() const { return error_ != nullptr; }

 private:
  void clear() {
    if (error_) g_error_free(error_);
    error_ = nullptr;
  }
  GError* error_ = nullptr;
};

struct MainContextUnref {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};

// The process's one AT-SPI connection, with a main context of its own on which
// the library's bus messages are drained before each read.
class Connection {
  static constexpr gint kRegistryStartMs = 5000;

 public:
  // `hasSession`: DBUS_SESSION_BUS_ADDRESS was set when the port was made.
  static std::shared_ptr<Connection> open(bool hasSession, double callSeconds, double readSeconds,
                                          std::function<std::optional<int>()> focusedProcess,
                                          std::string& error) {
    if (!hasSession) {
      // Without it the bus library would try to start a session bus of its own.
      error = "no D-Bus session (DBUS_SESSION_BUS_ADDRESS is not set)";
      return nullptr;
    }
    if (atspi_is_initialized()) {
      error = "the AT-SPI connection of this process is already in use";
      return nullptr;
    }
    if (atspi_init() != 0) {
      atspi_exit();
      error = "the accessibility bus did not answer (is at-spi2-core installed?)";
      return nullptr;
    }
    auto connection = std::shared_ptr<Connection>(
        new Connection(callSeconds, readSeconds, std::move(focusedProcess)));
    atspi_set_main_context(connection->context_.get());
    // The registry may be started by this very call (bus activation): it gets a
    // few seconds once; every later call gets the short time-out.
    atspi_set_timeout(kRegistryStartMs, -1);
    GObjectPtr<AtspiAccessible> desktop(atspi_get_desktop(0));
    atspi_set_timeout(static_cast<gint>(callSeconds * 1000), -1);
    if (!desktop) {
      error = "the accessibility registry did not answer";
      return nullptr;
    }
    // The library's signal handlers must find what they test in the cache: a
    // handler that asks the bus itself, while a call waits for its answer,
    // dead-locks the connection. Stale entries are cleared before each read.
    atspi_accessible_set_cache_mask(desktop.get(), ATSPI_CACHE_DEFAULT);
    return connection;
  }

  ~Connection() {
    drain();
    atspi_exit();
  }

  // Reads until `query.settled` accepts a reading, its patience runs out or the
  // worker is stopped. `pause(duration)` waits that long between two readings,
  // on the worker's own wake-up, and answers true (at once) when it is stopped.
  FocusReading read(const FocusQuery& query,
                    const std::function<bool(std::chrono::milliseconds)>& pause) {
    const auto patience = std::chrono::steady_clock::now() + seconds(query.patienceSeconds);
    // A read that failed at the end of the patience does not hide what the
    // readings before it showed: a field seen holding other text is reported so.
    std::optional<FocusReading> seen;
    for (;;) {
      FocusReading reading = readOnce(query.windowProcess);
      if (!query.settled || query.settled(reading)) return reading;
      if (reading.outcome != FocusReading::Outcome::unreadable) seen = reading;
      if (std::chrono::steady_clock::now() >= patience) return seen.value_or(std::move(reading));
      // On the accessibility worker, never the loop; a stop ends the pause at
      // once. No event of the field can be waited on instead of polling it:
      // another application's text reaches us only by asking. Its notices
      // (object:text-changed) are sent only once a listener is registered with
      // the registry, which makes every accessible application on the desktop
      // send them for the rest of the run; not every toolkit sends them; and a
      // handler run while a call of ours waits can dead-lock the library's
      // connection (see the cache note above). The reading's patience bounds
      // the polling.
      if (pause(std::chrono::milliseconds(10))) return reading;
    }
  }

  // One reading; `windowProcess`: see FocusQuery.
  FocusReading readOnce(std::optional<int> windowProcess) {
    drain();
    deadline_ = std::chrono::steady_clock::now() + seconds(readSeconds_);
    FocusReading reading;
    reading.outcome = FocusReading::Outcome::unreadable;
    // The window system answers this, never an application: a focus that left
    // the caller's process is known before anyone on the bus is asked.
    const auto focused = focusedProcess_ ? focusedProcess_() : std::nullopt;
    reading.windowProcess = focused;
    if (windowProcess && focused && *focused != *windowProcess) {
      reading.outcome = FocusReading::Outcome::elsewhere;
      return reading;
    }
    if (late()) return reading;
    GObjectPtr<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return reading;
    atspi_accessible_clear_cache(desktop.get());

    ErrorSlot error;
    // A count the library could not have is -1, sometimes without an error.
    const gint count = atspi_accessible_get_child_count(desktop.get(), error.out());
    if (error.failed() || count < 0) return reading;
    // The registry and the bus daemon answer these, never the applications.
    std::vector<std::pair<GObjectPtr<AtspiAccessible>, std::optional<guint>>> apps;
    for (gint i = 0; i < count && i < kMaxApplications; ++i) {
      if (late()) return reading;
      GObjectPtr<AtspiAccessible> app(
          atspi_accessible_get_child_at_index(desktop.get(), i, error.out()));
      if (error.failed() || !app) continue;  // an application that left meanwhile
      const auto pid = processOf(app.get());
      // This process's own windows: never the field typed into, and never asked.
      if (pid == static_cast<guint>(getpid())) continue;
      apps.emplace_back(std::move(app), pid);
    }
    // The application whose window has the keyboard focus goes first; the others
    // are asked only when it shows no focused element, and those that did not
    // answer lately go last: each such call takes what is left of the read.
    const auto now = std::chrono::steady_clock::now();
    auto rank = [&](const auto& app) {
      if (focused && app.second && static_cast<int>(*app.second) == *focused) return 0;
      auto silent = unanswered_.find(busName(app.first.get()));
      return silent != unanswered_.end() && now - silent->second < kUnansweredMemory ? 2 : 1;
    };
    std::stable_sort(apps.begin(), apps.end(),
                     [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    bool timedOut = false;
    for (const auto& [app, pid] : apps) {
      if (late()) return reading;
      bool silent = false;
      bool unreadable = false;
      auto element = focusedElementOf(app.get(), silent, unreadable);
      const std::string bus = busName(app.get());
      if (silent) {
        timedOut = true;
        if (unanswered_.size() > 1000) unanswered_.clear();
        unanswered_[bus] = std::chrono::steady_clock::now();
      } else {
        unanswered_.erase(bus);
      }
      // A focused element that could not be described: the reading is
      // unreadable, never another application's answer.
      if (unreadable) return reading;
      if (!element) continue;
      reading.outcome = FocusReading::Outcome::focused;
      reading.element = std::move(element);
      return reading;
    }
    if (timedOut || late()) return reading;
    reading.outcome = FocusReading::Outcome::nothing;
    return reading;
  }

 private:
  // Applications beyond this many on the bus are not looked at.
  static constexpr gint kMaxApplications = 512;
  // How long an application that did not answer is asked after the others.
  static constexpr std::chrono::seconds kUnansweredMemory{10};

  static std::string busName(AtspiAccessible* app) {
    auto* object = ATSPI_OBJECT(app);
    return object->app && object->app->bus_name ? object->app->bus_name : "";
  }

  Connection(double callSeconds, double readSeconds,
             std::function<std::optional<int>()> focusedProcess)
      : context_(g_main_context_new()),
        callSeconds_(callSeconds),
        readSeconds_(readSeconds),
        focusedProcess_(std::move(focusedProcess)) {}

  // The focused element in `app`'s active window, described; none when it shows
  // none, or did not answer (in time) a call on the way (then `timedOut` is set:
  // a call that failed shows nothing, and "no focus here" is never guessed from
  // it), or when its focused element could not be described (then `unreadable`
  // is set).
  std::optional<FocusedElementInfo> focusedElementOf(AtspiAccessible* app, bool& timedOut,
                                                     bool& unreadable) {
    ErrorSlot error;
    if (late()) {
      timedOut = true;
      return std::nullopt;
    }
    // A count the library could not have is -1, sometimes without an error.
    const gint windows = atspi_accessible_get_child_count(app, error.out());
    if (error.failed() || windows < 0) {
      timedOut = true;
      return std::nullopt;
    }
    for (gint j = 0; j < windows && !late(); ++j) {
      GObjectPtr<AtspiAccessible> window(atspi_accessible_get_child_at_index(app, j, error.out()));
      if (error.failed() || !window) {
        timedOut = true;
        return std::nullopt;
      }
      if (late()) continue;
      bool failed = false;
      const bool active = hasState(window.get(), ATSPI_STATE_ACTIVE, failed);
      if (failed) {
        timedOut = true;
        return std::nullopt;
      }
      if (!active) continue;
      auto focused = focusedIn(window.get(), timedOut);
      if (timedOut) return std::nullopt;
      if (!focused) continue;
      auto described = describe(focused.get(), app);
      if (!described) {
        unreadable = true;
        if (late()) timedOut = true;
      }
      return described;
    }
    if (late()) timedOut = true;
    return std::nullopt;
  }

  // Handles the bus messages that arrived since the last read (events the
  // library listens to), so they never pile up; bounded.
  void drain() {
    for (int i = 0; i < 10000 && g_main_context_iteration(context_.get(), FALSE); ++i) {
    }
  }

  static std::chrono::steady_clock::duration seconds(double value) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(value));
  }

  // Whether the read's time is up; if not, the next call on the bus may take its
  // own bound or what is left of the read, whichever is less, so the whole read
  // keeps to its bound however many calls it makes, and one application that
  // does not answer costs one call's bound, not the read. Called before every
  // call.
  bool late() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline_ - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return true;
    const auto call = static_cast<long long>(callSeconds_ * 1000);
    atspi_set_timeout(static_cast<gint>(std::max<long long>(1, std::min<long long>(left, call))),
                      -1);
    return false;
  }

  // The process of `app`, asked of the bus daemon, never the application; kept
  // per bus name (a name is never given to another connection).
  std::optional<guint> processOf(AtspiAccessible* app) {
    auto* object = ATSPI_OBJECT(app);
    if (!object->app || !object->app->bus_name) return std::nullopt;
    const std::string bus = object->app->bus_name;
    auto known = processes_.find(bus);
    if (known != processes_.end()) return known->second;
    if (late()) return std::nullopt;
    ErrorSlot error;
    const guint pid = atspi_accessible_get_process_id(app, error.out());
    if (error.failed()) return std::nullopt;
    if (processes_.size() > 1000) processes_.clear();
    processes_.emplace(bus, pid);
    return pid;
  }

  static std::size_t scalarCount(const std::string& text) {
    return static_cast<std::size_t>(g_utf8_strlen(text.data(), static_cast<gssize>(text.size())));
  }

  // `failed` is set when the states could not be had (the call failed).
  static bool hasState(AtspiAccessible* accessible, AtspiStateType state, bool& failed) {
    GObjectPtr<AtspiStateSet> states(freshStates(accessible));
    if (!states) failed = true;
    return states && atspi_state_set_contains(states.get(), state);
  }

  // The states the element has now. The library answers from its cache when it
  // has them there, and some toolkits (Qt) never tell it of a change: a window
  // once active would stay active. So the element's entry goes first.
  static AtspiStateSet* freshStates(AtspiAccessible* accessible) {
    atspi_accessible_clear_cache(accessible);
    return atspi_accessible_get_state_set(accessible);
  }

  // The focused element inside `window`, or null.
  GObjectPtr<AtspiAccessible> focusedIn(AtspiAccessible* window, bool& timedOut) {
    if (late()) {
      timedOut = true;
      return nullptr;
    }
    bool failed = false;
    if (hasState(window, ATSPI_STATE_FOCUSED, failed)) {
      return GObjectPtr<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(window)));
    }
    if (failed) {
      timedOut = true;
      return nullptr;
    }
    GObjectPtr<AtspiCollection> collection(atspi_accessible_get_collection_iface(window));
    if (collection && !late()) {
      GObjectPtr<AtspiStateSet> states(atspi_state_set_new(nullptr));
      atspi_state_set_add(states.get(), ATSPI_STATE_FOCUSED);
      GObjectPtr<AtspiMatchRule> rule(atspi_match_rule_new(
          states.get(), ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, nullptr,
          ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, FALSE));
      ErrorSlot error;
      GArray* matches =
          atspi_collection_get_matches(collection.get(), rule.get(),
                                       ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, error.out());
      if (!error.failed() && matches) {
        GObjectPtr<AtspiAccessible> found;
        for (guint i = 0; i < matches->len; ++i) {
          auto* match = g_array_index(matches, AtspiAccessible*, i);
          if (!found && match) {
            found.reset(match);
          } else if (match) {
            g_object_unref(match);
          }
        }
        g_array_free(matches, TRUE);
        return found;
      }
      if (matches) g_array_free(matches, TRUE);
    }
    return walk(window, timedOut);
  }

  // A bounded depth-first search for the focused element, for toolkits without
  // the Collection interface.
  GObjectPtr<AtspiAccessible> walk(AtspiAccessible* root, bool& timedOut) {
    constexpr int kMaxNodes = 4000;
    std::vector<GObjectPtr<AtspiAccessible>> stack;
    stack.emplace_back(static_cast<AtspiAccessible*>(g_object_ref(root)));
    for (int visited = 0; !stack.empty() && visited < kMaxNodes; ++visited) {
      if (late()) {
        timedOut = true;
        return nullptr;
      }
      auto node = std::move(stack.back());
      stack.pop_back();
      GObjectPtr<AtspiStateSet> states(freshStates(node.get()));
      if (!states) {
        timedOut = true;  // a call that failed: the focus may be in what it hides
        return nullptr;
      }
      if (atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSED)) return node;
      // Huge managed containers (tables, lists) keep their focus on themselves.
      if (atspi_state_set_contains(states.get(), ATSPI_STATE_MANAGES_DESCENDANTS)) continue;
      ErrorSlot error;
      if (late()) continue;
      const gint children = atspi_accessible_get_child_count(node.get(), error.out());
      for (gint i = children - 1; i >= 0 && !error.failed() && !late(); --i) {
        GObjectPtr<AtspiAccessible> child(
            atspi_accessible_get_child_at_index(node.get(), i, error.out()));
        if (child) stack.push_back(std::move(child));
      }
      if (error.failed() || children < 0) {
        timedOut = true;
        return nullptr;
      }
    }
    return nullptr;
  }

  // The element's identity, role and text, and the toolkit of `app`, its
  // application; none when it vanished meanwhile.
  std::optional<FocusedElementInfo> describe(AtspiAccessible* accessible, AtspiAccessible* app) {
    FocusedElementInfo info;
    auto* object = ATSPI_OBJECT(accessible);
    if (!object->app || !object->app->bus_name || !object->path) return std::nullopt;
    info.id = AccessibleElementID{object->app->bus_name, object->path};
    ErrorSlot error;
    if (late()) return std::nullopt;
    const AtspiRole role = atspi_accessible_get_role(accessible, error.out());
    if (error.failed()) return std::nullopt;
    GCharPtr roleName(atspi_role_get_name(role));
    info.role = roleName ? roleName.get() : "";
    info.isSecure = role == ATSPI_ROLE_PASSWORD_TEXT;
    // Asked once per application, of its application object: some toolkits (Qt)
    // answer it nowhere else; kept by bus name. Without it the field's deletion
    // rule is unknown, and a reading that ran out of time before it is none: a
    // guessed rule would delete the wrong characters.
    const std::string bus = info.id.busName;
    if (auto known = toolkits_.find(bus); known != toolkits_.end()) {
      info.toolkit = known->second;
    } else {
      if (late()) return std::nullopt;
      GCharPtr toolkit(atspi_accessible_get_toolkit_name(app, error.out()));
      // Every application answers it on its root; a call that failed (ran out
      // of time under load, or the application went) leaves nothing to keep,
      // and neither does no answer without an error (libatspi gives none while
      // it lacks the application's object): it is asked again next time.
      if (error.failed() || !toolkit || !*toolkit.get()) return std::nullopt;
      info.toolkit = toolkit.get();
      if (toolkits_.size() > 1000) toolkits_.clear();
      toolkits_.emplace(bus, info.toolkit);
    }

    GObjectPtr<AtspiText> text(atspi_accessible_get_text_iface(accessible));
    if (!text || info.isSecure) return info;  // a password's text is never read
    if (late()) return info;
    const gint count = atspi_text_get_character_count(text.get(), error.out());
    if (error.failed() || count < 0 ||
        static_cast<std::size_t>(count) > AccessibilityPort::maxTextUnits) {
      return info;
    }
    if (late()) return info;
    GCharPtr value(atspi_text_get_text(text.get(), 0, count, error.out()));
    if (error.failed() || !value) return info;
    std::string content(value.get());
    if (!g_utf8_validate(content.data(), static_cast<gssize>(content.size()), nullptr)) return info;

    if (late()) return info;
    gint start = atspi_text_get_caret_offset(text.get(), error.out());
    if (error.failed()) return info;
    gint end = start;
    if (late()) return info;
    const gint selections = atspi_text_get_n_selections(text.get(), error.out());
    if (!error.failed() && selections > 0 && !late()) {
      std::unique_ptr<AtspiRange, GFree> range(
          atspi_text_get_selection(text.get(), 0, error.out()));
      if (!error.failed() && range && range->end_offset > range->start_offset) {
        start = range->start_offset;
        end = range->end_offset;
      }
    }
    if (start < 0 || end < start) return info;
    const std::size_t scalars = scalarCount(content);
    const std::size_t units = utf16OffsetOfScalarOffset(content, scalars).value_or(0);
    if (units > AccessibilityPort::maxTextUnits) return info;
    std::optional<std::size_t> from;
    std::optional<std::size_t> to;
    if (static_cast<std::size_t>(count) == units && units != scalars) {
      // The application counts its offsets in UTF-16 units, not characters (Qt
      // does): its character count gives it away once the text holds a
      // character beyond the Basic Multilingual Plane.
      if (static_cast<std::size_t>(end) <= units) {
        from = static_cast<std::size_t>(start);
        to = static_cast<std::size_t>(end);
      }
    } else {
      from = utf16OffsetOfScalarOffset(content, static_cast<std::size_t>(start));
      to = utf16OffsetOfScalarOffset(content, static_cast<std::size_t>(end));
    }
    info.text = std::move(content);
    if (from && to) info.selection = TextRangeUtf16{*from, *to - *from};
    return info;
  }

  std::unique_ptr<GMainContext, MainContextUnref> context_;
  double callSeconds_;
  double readSeconds_;
  std::function<std::optional<int>()> focusedProcess_;
  std::map<std::string, guint> processes_;
  std::map<std::string, std::string> toolkits_;  // by bus name
  std::chrono::steady_clock::time_point deadline_{};
  // When each application (by bus name) last left a call unanswered.
  std::map<std::string, std::chrono::steady_clock::time_point> unanswered_;
};

// The thread that owns the connection: it opens it, then answers the reads in
// the order they were asked for, posting each answer to the loop.
class Worker {
 public:
  struct Job {
    FocusQuery query;
    std::function<void(FocusReading)> done;
  };
  enum class State { opening, open, failed };

  Worker(LoopPoster poster, double callSeconds, double readSeconds,
         std::function<std::optional<int>()> focusedProcess)
      : poster_(std::move(poster)),
        callSeconds_(callSeconds),
        readSeconds_(readSeconds),
        focusedProcess_(std::move(focusedProcess)) {}

  // Loop thread. Queues a read; answers `unavailable` at once (through the loop)
  // while the connection is not open.
  void ask(FocusQuery query, std::function<void(FocusReading)> done) {
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::open && !stopping_) {
        jobs_.push_back(Job{std::move(query), std::move(done)});
        wake_.notify_one();
        return;
      }
    }
    poster_.post([done = std::move(done)] {
      done(FocusReading{FocusReading::Outcome::unavailable, {}, {}});
    });
  }

  void stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_one();
  }

  // The worker thread's body.
  void run(bool hasSession, std::function<void(std::string)> onUnavailable) {
    std::string error;
    auto connection =
        Connection::open(hasSession, callSeconds_, readSeconds_, std::move(focusedProcess_), error);
    {
      std::lock_guard lock(mutex_);
      state_ = connection ? State::open : State::failed;
    }
    if (!connection) {
      if (onUnavailable) {
        poster_.post([report = std::move(onUnavailable), error] { report(error); });
      }
      return;
    }
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (stopping_) {
          state_ = State::failed;
          jobs_.clear();
          break;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      FocusReading reading = connection->read(job.query, [this](std::chrono::milliseconds pause) {
        std::unique_lock lock(mutex_);
        return wake_.wait_for(lock, pause, [&] { return stopping_; });
      });
      poster_.post([done = std::move(job.done), reading = std::move(reading)]() mutable {
        done(std::move(reading));
      });
    }
    connection.reset();
  }

 private:
  LoopPoster poster_;
  double callSeconds_;
  double readSeconds_;
  std::function<std::optional<int>()> focusedProcess_;  // moved to the connection
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  State state_ = State::opening;
  bool stopping_ = false;
};

// Held by every copy of the port; the last one stops the worker. A worker stuck
// in the library (a wedged bus at start-up) is left to finish by itself rather
// than holding whoever drops the port.
class WorkerHandle {
 public:
  WorkerHandle(LoopPoster poster, double callSeconds, double readSeconds,
               std::function<void(std::string)> onUnavailable,
               std::function<std::optional<int>()> focusedProcess)
      : worker_(std::make_shared<Worker>(std::move(poster), callSeconds, readSeconds,
                                         std::move(focusedProcess))) {
    auto finished = std::make_shared<std::promise<void>>();
    finished_ = finished->get_future();
    // Read here: the environment is not for other threads to read.
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const bool hasSession = session && *session;
    thread_ = std::thread(
        [worker = worker_, finished, hasSession, report = std::move(onUnavailable)]() mutable {
          worker->run(hasSession, std::move(report));
          finished->set_value();
        });
  }
  ~WorkerHandle() {
    worker_->stop();
    if (finished_.wait_for(std::chrono::seconds(1)) == std::future_status::ready) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  WorkerHandle(const WorkerHandle&) = delete;
  WorkerHandle& operator=(const WorkerHandle&) = delete;
  Worker& worker() { return *worker_; }

 private:
  std::shared_ptr<Worker> worker_;
  std::future<void> finished_;
  std::thread thread_;
};

}  // namespace

AccessibilityPort makeAtspiAccessibility(LoopPoster poster,
                                         std::function<void(std::string)> onUnavailable,
                                         double callSeconds,
                                         std::function<std::optional<int>()> focusedProcess,
                                         double readSeconds) {
  auto handle = std::make_shared<WorkerHandle>(std::move(poster), callSeconds, readSeconds,
                                               std::move(onUnavailable), std::move(focusedProcess));
  AccessibilityPort port;
  port.focusedElement = [handle](FocusQuery query, std::function<void(FocusReading)> done) {
    handle->worker().ask(std::move(query), std::move(done));
  };
  return port;
}

AccessibilityPort makeUnavailableAccessibility(LoopPoster poster) {
  AccessibilityPort port;
  port.focusedElement = [poster](FocusQuery, std::function<void(FocusReading)> done) {
    poster.post([done = std::move(done)] {
      done(FocusReading{FocusReading::Outcome::unavailable, {}, {}});
    });
  };
  return port;
}

}  // namespace kiv
