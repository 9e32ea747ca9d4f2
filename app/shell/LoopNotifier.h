#pragma once

// Lets Qt's event loop drive the session's loop: one socket notifier on the
// loop's epoll fd, which is readable whenever the loop has posted work, a due
// timer or a ready watch; each activation runs one round (`dispatchReady`).
//
// The fd stays readable while a loop callback runs with work pending, so no
// callback may spin a nested Qt event loop (a dialog's exec()): dialogs are
// opened with open().
//
// Thread: the Qt main thread, which is the loop's thread. Lifetime: destroy the
// notifier before the loop.

#include <QSocketNotifier>
#include <memory>

#include "platform/loop/MainLoop.h"

namespace kiv {

std::unique_ptr<QSocketNotifier> driveLoopFromQt(MainLoop& loop);

}  // namespace kiv
