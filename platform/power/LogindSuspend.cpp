/*
 * Sends one request on a connection opened for it and reduces the answer to yes or no. The
 * callback owns the connection that stores it; this cycle ends when LoopBus takes the callback out
 * to answer it.
 */
#include "platform/power/LogindSuspend.h"

#include "platform/power/LoopBus.h"

namespace kiv {

void logindSuspend(MainLoop& loop, const LogindSuspendRequest& request,
                   std::function<void(bool accepted)> done) {
  auto bus = LoopBus::open(loop, LoopBus::systemAddress(request.busAddress), false);
  // The failure is posted so that done does not run before this function returns.
  if (!bus) {
    loop.post([done = std::move(done)] { done(false); });
    return;
  }
  LoopBus::Call call{"org.freedesktop.login1", "/org/freedesktop/login1",
                     "org.freedesktop.login1.Manager", "Suspend",
                     // Not interactive: no authentication prompt.
                     [](sd_bus_message* m) { return sd_bus_message_append(m, "b", 0); },
                     request.timeout};
  // The answer holds the connection until it has come.
  bus->call(call, [bus, done = std::move(done)](LoopBus::Reply reply, const std::string&) {
    done(reply != nullptr);
  });
}

}  // namespace kiv
