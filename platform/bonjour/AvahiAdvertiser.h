#pragma once

// The Bonjour advertiser on the Avahi daemon (libavahi-client over the system bus),
// driven by the main loop through an AvahiPoll adapter. The connection to the
// daemon is made by the first publish and dropped by withdraw. A daemon that is
// missing is waited for (the service is published when it appears); a daemon that
// restarts gets the service again; a name collision picks Avahi's alternative name
// ("Name #2") and reports it.
//
// Lifetime: the port must not outlive `loop`; the daemon connection ends when the
// last copy of the port goes.

#include "platform/bonjour/BonjourAdvertiser.h"
#include "platform/loop/MainLoop.h"

namespace kiv {

BonjourAdvertiser makeAvahiAdvertiser(MainLoop& loop);

}  // namespace kiv
