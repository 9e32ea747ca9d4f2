#pragma once

// Keeps the program's own Qt connection from reloading its keymap for each
// spare key that remote typing binds: Qt answers every keymap notice with a
// reload of the whole keymap (more than a dozen round trips on the loop's
// thread), and a text of distinct characters makes one per character. A
// notice that touches only lent keycodes (see LentKeycodes) is dropped while
// none of the program's windows has the keyboard focus, since no key event
// for those keycodes can reach it then. Everything else, and every notice
// while one of its windows has the focus, goes on to Qt.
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
