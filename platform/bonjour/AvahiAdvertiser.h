#pragma once

// The Bonjour advertiser on the Avahi daemon, spoken to over its D-Bus interface
// through the program's one asynchronous system-bus connection (AvahiBus): no
// call waits for the daemon, so a daemon that hangs never holds up the loop.
//
// A publish asks the daemon's state, makes an entry group, adds the service and
// commits it. A daemon that is missing is reported `unavailable` and waited for
// (the service is published when its name appears on the bus); one that restarts
// gets the service again; one that does not answer within the bus's call time-out
// (5 s) is reported `unavailable` and asked again 30 s later. A name collision
// picks the alternative name ("Name #2") and reports it.
//
// Thread: the loop thread. Lifetime: the port must not outlive `loop`.

#include <memory>

#include "platform/bonjour/AvahiBus.h"
#include "platform/bonjour/BonjourAdvertiser.h"
#include "platform/loop/MainLoop.h"

namespace kiv {

// Shares `bus` (the connection the address listing uses too).
BonjourAdvertiser makeAvahiAdvertiser(MainLoop& loop, std::shared_ptr<AvahiBus> bus);
// With a connection of its own to the system bus.
BonjourAdvertiser makeAvahiAdvertiser(MainLoop& loop);

}  // namespace kiv
