#pragma once

// What every section of the main window shares: the model, the update checker,
// the desktop services (defaults filled in by the window), the window's own
// flags, and the way to ask the window to show a change at once.
//
// Thread: the GUI thread. Lifetime: owned by the MainWindow; the model and the
// update checker outlive it. A model operation may run the owner's callbacks,
// and the owner may close (delete) the window there: an action runs through
// `refreshAfter`, which touches the context again only while its section lives.

#include <QObject>
#include <QPointer>
#include <functional>
#include <utility>

#include "app/update/CompanionUpdateController.h"
#include "app/window/WindowServices.h"
#include "session/CompanionModel.h"

namespace kiv {

// The window's view-local flags: false each time the window is made, never stored.
struct WindowFlags {
  bool showingResetConfirmation = false;
  bool showingManualDetails = false;
  bool pairingKeyCopied = false;
  bool diagnosticsCopied = false;
};

struct WindowContext {
  CompanionModel& model;
  CompanionUpdateController& updates;
  MainWindowServices services;
  WindowFlags flags;
  // Re-reads everything now (after an action or a flag change).
  std::function<void()> refresh;
  // Opens an address through `services.openURL`; a failure is shown in the
  // window under the status line, and the next success clears it.
  std::function<void(const std::string& url)> open;
};

namespace window {

namespace detail {
template <typename Action, typename... Args>
auto refreshAfter(QObject* section, WindowContext& context, Action action,
                  void (Action::*)(Args...) const) {
  return [section, &context, action = std::move(action)](Args... args) {
    const QPointer<QObject> alive(section);
    action(args...);
    if (!alive) return;
    if (auto refresh = context.refresh) refresh();
  };
}
}  // namespace detail

// A user's action in `section`, made for a `connect`: runs `action` with the
// signal's arguments, then refreshes the window at once unless the action
// deleted the section (and with it the window and the context).
template <typename Action>
auto refreshAfter(QObject* section, WindowContext& context, Action action) {
  return detail::refreshAfter(section, context, std::move(action), &Action::operator());
}

}  // namespace window

}  // namespace kiv
