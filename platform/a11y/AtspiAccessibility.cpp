#include "platform/a11y/AtspiAccessibility.h"

#include <atspi/atspi.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>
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
  static std::shared_ptr<Connection> open(double timeoutSeconds, std::string& error) {
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!session || !*session) {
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
    auto connection = std::shared_ptr<Connection>(new Connection(timeoutSeconds));
    atspi_set_main_context(connection->context_.get());
    // The registry may be started by this very call (bus activation): it gets a
    // few seconds once; every later call gets the short time-out.
    atspi_set_timeout(kRegistryStartMs, -1);
    GObjectPtr<AtspiAccessible> desktop(atspi_get_desktop(0));
    atspi_set_timeout(static_cast<gint>(timeoutSeconds * 1000), -1);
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

  FocusReading read() {
    drain();
    deadline_ = std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(timeout_));
    FocusReading reading;
    reading.outcome = FocusReading::Outcome::unreadable;
    GObjectPtr<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return reading;
    atspi_accessible_clear_cache(desktop.get());

    ErrorSlot error;
    const gint apps = atspi_accessible_get_child_count(desktop.get(), error.out());
    if (error.failed()) return reading;
    bool timedOut = false;
    for (gint i = 0; i < apps; ++i) {
      if (late()) return reading;
      GObjectPtr<AtspiAccessible> app(
          atspi_accessible_get_child_at_index(desktop.get(), i, error.out()));
      if (error.failed() || !app) continue;  // an application that left or does not answer
      const gint windows = atspi_accessible_get_child_count(app.get(), error.out());
      if (error.failed()) continue;
      for (gint j = 0; j < windows && !late(); ++j) {
        GObjectPtr<AtspiAccessible> window(
            atspi_accessible_get_child_at_index(app.get(), j, error.out()));
        if (error.failed() || !window || !hasState(window.get(), ATSPI_STATE_ACTIVE)) continue;
        auto focused = focusedIn(window.get(), timedOut);
        if (!focused) continue;
        auto element = describe(focused.get());
        if (!element) return reading;
        reading.outcome = FocusReading::Outcome::focused;
        reading.element = std::move(element);
        return reading;
      }
    }
    if (timedOut || late()) return reading;
    reading.outcome = FocusReading::Outcome::nothing;
    return reading;
  }

 private:
  explicit Connection(double timeoutSeconds)
      : context_(g_main_context_new()), timeout_(timeoutSeconds) {}

  // Handles the bus messages that arrived since the last read (events the
  // library listens to), so they never pile up; bounded.
  void drain() {
    for (int i = 0; i < 10000 && g_main_context_iteration(context_.get(), FALSE); ++i) {
    }
  }

  bool late() const { return std::chrono::steady_clock::now() > deadline_; }

  static bool hasState(AtspiAccessible* accessible, AtspiStateType state) {
    GObjectPtr<AtspiStateSet> states(atspi_accessible_get_state_set(accessible));
    return states && atspi_state_set_contains(states.get(), state);
  }

  // The focused element inside `window`, or null.
  GObjectPtr<AtspiAccessible> focusedIn(AtspiAccessible* window, bool& timedOut) {
    if (hasState(window, ATSPI_STATE_FOCUSED)) {
      return GObjectPtr<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(window)));
    }
    GObjectPtr<AtspiCollection> collection(atspi_accessible_get_collection_iface(window));
    if (collection) {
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
      GObjectPtr<AtspiStateSet> states(atspi_accessible_get_state_set(node.get()));
      if (!states) continue;
      if (atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSED)) return node;
      // Huge managed containers (tables, lists) keep their focus on themselves.
      if (atspi_state_set_contains(states.get(), ATSPI_STATE_MANAGES_DESCENDANTS)) continue;
      ErrorSlot error;
      const gint children = atspi_accessible_get_child_count(node.get(), error.out());
      for (gint i = children - 1; i >= 0 && !error.failed(); --i) {
        GObjectPtr<AtspiAccessible> child(
            atspi_accessible_get_child_at_index(node.get(), i, error.out()));
        if (child) stack.push_back(std::move(child));
      }
    }
    return nullptr;
  }

  // The element's identity, role and text; none when it vanished meanwhile.
  std::optional<FocusedElementInfo> describe(AtspiAccessible* accessible) {
    FocusedElementInfo info;
    auto* object = ATSPI_OBJECT(accessible);
    if (!object->app || !object->app->bus_name || !object->path) return std::nullopt;
    info.id = AccessibleElementID{object->app->bus_name, object->path};
    ErrorSlot error;
    const AtspiRole role = atspi_accessible_get_role(accessible, error.out());
    if (error.failed()) return std::nullopt;
    GCharPtr roleName(atspi_role_get_name(role));
    info.role = roleName ? roleName.get() : "";
    info.isSecure = role == ATSPI_ROLE_PASSWORD_TEXT;
    // Asked once per application; the library keeps the answer.
    GCharPtr toolkit(atspi_accessible_get_toolkit_name(accessible, error.out()));
    if (!error.failed() && toolkit) info.toolkit = toolkit.get();

    GObjectPtr<AtspiText> text(atspi_accessible_get_text_iface(accessible));
    if (!text || info.isSecure) return info;  // a password's text is never read
    const gint count = atspi_text_get_character_count(text.get(), error.out());
    if (error.failed() || count < 0 ||
        static_cast<std::size_t>(count) > AccessibilityPort::maxTextUnits) {
      return info;
    }
    GCharPtr value(atspi_text_get_text(text.get(), 0, count, error.out()));
    if (error.failed() || !value) return info;
    std::string content(value.get());
    if (!g_utf8_validate(content.data(), static_cast<gssize>(content.size()), nullptr)) return info;

    gint start = atspi_text_get_caret_offset(text.get(), error.out());
    if (error.failed()) return info;
    gint end = start;
    const gint selections = atspi_text_get_n_selections(text.get(), error.out());
    if (!error.failed() && selections > 0) {
      std::unique_ptr<AtspiRange, GFree> range(
          atspi_text_get_selection(text.get(), 0, error.out()));
      if (!error.failed() && range && range->end_offset > range->start_offset) {
        start = range->start_offset;
        end = range->end_offset;
      }
    }
    if (start < 0 || end < start) return info;
    auto from = utf16OffsetOfScalarOffset(content, static_cast<std::size_t>(start));
    auto to = utf16OffsetOfScalarOffset(content, static_cast<std::size_t>(end));
    if (utf16OffsetOfScalarOffset(content, static_cast<std::size_t>(count)).value_or(0) >
        AccessibilityPort::maxTextUnits) {
      return info;
    }
    info.text = std::move(content);
    if (from && to) info.selection = TextRangeUtf16{*from, *to - *from};
    return info;
  }

  std::unique_ptr<GMainContext, MainContextUnref> context_;
  double timeout_;
  std::chrono::steady_clock::time_point deadline_{};
};

}  // namespace

AtspiAccessibility makeAtspiAccessibility(double timeoutSeconds) {
  AtspiAccessibility result;
  auto connection = Connection::open(timeoutSeconds, result.error);
  if (!connection) return result;
  AccessibilityPort port;
  port.focusedElement = [connection] { return connection->read(); };
  result.port = std::move(port);
  return result;
}

AccessibilityPort makeUnavailableAccessibility() {
  AccessibilityPort port;
  port.focusedElement = [] { return FocusReading{FocusReading::Outcome::unavailable, {}}; };
  return port;
}

}  // namespace kiv
