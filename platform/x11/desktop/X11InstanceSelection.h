#pragma once

// One running program per X display, decided on the display itself: the
// first launch owns the selection "_PIVRA_COMPANION_INSTANCE" on the display's
// server (whatever its environment: runtime folder, settings folder, user
// session), a later launch on the same display finds it owned, sends the owner
// a "raise" client message and ends, and the owner brings its window forward.
//
//   claim ──selection free──> owned: the selection is this process's until it
//                             ends (the server drops it with the connection)
//         ──selection owned──> raise sent to the owner ──> taken
//
// Checking and taking happen under a server grab, so two launches at once
// never both own it. Only client messages of the "_PIVRA_COMPANION_RAISE" type
// sent to the owner's window count.
//
// Thread: the loop thread. Lifetime: must not outlive the loop; destroying it
// gives the selection up.

#include <functional>
#include <memory>
#include <string>

#include "platform/loop/MainLoop.h"
#include "platform/x11/X11Connection.h"

namespace kiv {

class X11InstanceSelection;

struct X11InstanceClaim {
  enum class Kind {
    owned,        // this process is the display's one instance; `owner` is set
    taken,        // another process owns the display and was asked to come forward
    unavailable,  // no X server: nothing decided here
  };
  Kind kind = Kind::unavailable;
  std::unique_ptr<X11InstanceSelection> owner;
};

class X11InstanceSelection {
 public:
  static constexpr const char* kSelectionName = "_PIVRA_COMPANION_INSTANCE";
  static constexpr const char* kRaiseName = "_PIVRA_COMPANION_RAISE";

  // `displayName` empty: DISPLAY. `onRaise` runs on the loop for every raise
  // a later launch sends.
  static X11InstanceClaim claim(const std::string& displayName, MainLoop& loop,
                                std::function<void()> onRaise);
  ~X11InstanceSelection();
  X11InstanceSelection(const X11InstanceSelection&) = delete;
  X11InstanceSelection& operator=(const X11InstanceSelection&) = delete;

 private:
  X11InstanceSelection() = default;
  void receive();

  std::unique_ptr<X11Connection> connection_;
  unsigned long window_ = 0;
  unsigned long raise_ = 0;
  MainLoop::Handle watch_;
  std::function<void()> onRaise_;
};

}  // namespace kiv
