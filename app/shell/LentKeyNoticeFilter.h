#pragma once

// Keeps the program's own Qt connection from reloading its keymap for each
// spare key that remote typing binds: Qt answers every keymap notice with a
// reload of the whole keymap (more than a dozen round trips on the loop's
// thread), and a text of distinct characters makes one per character. A
// notice that touches only lent keycodes (see LentKeycodes) is dropped,
// whichever window has the keyboard focus: remote keys and text never go to
// the program's own windows (they are refused, and a text under way stops,
// when one of them takes the focus), so Qt never needs those bindings.
// Everything else goes on to Qt.
//
// Install with QCoreApplication::installNativeEventFilter on the GUI thread;
// `lent` is shared with the typing backend. Thread: the GUI (loop) thread.

#include <QAbstractNativeEventFilter>

#include <memory>

#include "platform/x11/keyboard/LentKeycodes.h"

namespace kiv {

class LentKeyNoticeFilter : public QAbstractNativeEventFilter {
 public:
  explicit LentKeyNoticeFilter(std::shared_ptr<const LentKeycodes> lent) : lent_(std::move(lent)) {}

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
  // Notices dropped so far.
  int dropped() const { return dropped_; }

 private:
  std::shared_ptr<const LentKeycodes> lent_;
  int dropped_ = 0;
};

}  // namespace kiv
