/*
 * The notifier is also the connection's context, so destroying it ends the calls into `loop`, held
 * by reference.
 */
#include "app/shell/LoopNotifier.h"

namespace kiv {

std::unique_ptr<QSocketNotifier> driveLoopFromQt(MainLoop& loop) {
  auto notifier = std::make_unique<QSocketNotifier>(loop.fd(), QSocketNotifier::Read);
  QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(),
                   [&loop] { loop.dispatchReady(); });
  return notifier;
}

}  // namespace kiv
