#pragma once

// What every section of the main window shares: the model, the update checker,
// the desktop services (defaults filled in by the window), the window's own
// flags, and the way to ask the window to show a change at once.
//
// Thread: the GUI thread. Lifetime: owned by the MainWindow; the model and the
// update checker outlive it. A model operation may run the owner's callbacks,
// and the owner may close (delete) the window there: an action guards its
// section with a QPointer and touches the context again only while it lives.

#include <functional>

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

}  // namespace kiv
