#pragma once

// The credential store on the Secret Service (gnome-keyring, KWallet...) through
// libsecret. Items carry a schema of our own, named `schemaName`, and the two
// attributes "service" and "account"; they live in the default collection, which
// is unlocked with the user's login (the nearest equivalent of a keychain item
// readable after the first unlock, kept on this device only).
//
// Threads: libsecret's calls wait for D-Bus answers (about 25 s when the service
// hangs) and for unlock prompts (without limit), so they run on a SerialQueue of
// this backend (its worker thread), one call at a time, never on the loop. Each answer comes back
// through `post`; an operation without an answer after `timeoutSeconds` is
// cancelled and completes as failed with code 24 (timed out). The worker holds one
// connection to the service, opened by the first call and opened again after a
// call failed.
//
// The service is found on the session bus under its standard name (or the one in
// libsecret's own SECRET_SERVICE_BUS_NAME variable, which tests use).
//
// Errors keep libsecret's code and message: the code of the GError (for instance
// 2 for a locked collection, 4 for an item that already exists), and its text.
//
// Lifetime: `loop` must outlive every copy of the port. `post` is called from the
// worker thread and must fail quietly once the loop is gone (the loop's poster).
// When the last copy of the port goes, the call in progress is cancelled, calls
// not yet started are dropped (each still completes, as timed out, when its time
// runs out on the loop) and the worker ends on its own; nothing waits for it.

#include <functional>
#include <string>

#include "platform/keychain/SecretItemPort.h"
#include "platform/loop/MainLoop.h"

namespace kiv {

struct SecretServiceOptions {
  std::string schemaName;
  // The item's name as the user's keyring manager shows it.
  std::string label;
  // The longest an operation may take, unlock prompt included.
  double timeoutSeconds = 30;
};

// Runs a task on the loop thread; safe from any thread.
using PostToLoop = std::function<void(std::function<void()>)>;

SecretItemPort makeSecretServiceItems(MainLoop& loop, PostToLoop post,
                                      SecretServiceOptions options);

}  // namespace kiv
