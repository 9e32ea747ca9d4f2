#pragma once

// The credential store on the Secret Service (gnome-keyring, KWallet...) through
// libsecret. Items carry a schema of our own, named `schemaName`, and the two
// attributes "service" and "account"; they live in the default collection, which
// is unlocked with the user's login (the nearest equivalent of a keychain item
// readable after the first unlock, kept on this device only).
//
// Errors keep libsecret's code and message: the code of the GError (for instance
// 2 for a locked collection, 4 for an item that already exists), and its text.
// No connection is held between calls; a Secret Service that is absent shows up
// as a failed status of the call that needed it.

#include <string>

#include "platform/keychain/SecretItemPort.h"

namespace kiv {

// `label` is the item's name as the user's keyring manager shows it.
SecretItemPort makeSecretServiceItems(std::string schemaName, std::string label);

}  // namespace kiv
