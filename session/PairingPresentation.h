#pragma once

// What the window shows while sharing waits for a phone: which address the
// pairing code is made for, the pairing record, and the QR code of its link.
//
// Every failure along the way (no address for the route, a record that fails
// its rules, a link that cannot be made) gives no value, never a message.
//
// Pure functions; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/KivPairingLink.h"
#include "transport/LocalAddress.h"

namespace kiv {

enum class PairingRoute { localNetwork, tailscale };

// The first Tailscale address, in list order.
std::optional<LocalAddress> tailscaleAddress(const std::vector<LocalAddress>& addresses);
// The addresses that are not Tailscale addresses, in list order: the address picker's rows.
std::vector<LocalAddress> pairingAddresses(const std::vector<LocalAddress>& addresses);
// The address the code is made for on `route`.
std::optional<LocalAddress> pairingAddress(PairingRoute route,
                                           const std::vector<LocalAddress>& addresses,
                                           const std::string& selectedAddressID);

// Whether a phone reaches `address` over Wi-Fi, so that the window may say
// "Wi-Fi" rather than "network": its interface is wireless (by `kinds`; without
// facts for it, by a name beginning "wl"), or a bridge, bond or VLAN whose ports
// all are (followed at most 8 deep). The ".local" entry counts when every other
// local-network address in `addresses` does, and there is one. A wired or unknown
// interface answers false.
bool reachedOverWiFi(const LocalAddress& address, const std::vector<LocalAddress>& addresses,
                     const InterfaceKinds& kinds);

// The record for `address`, `port` and the 32-byte secret, when it passes the
// pairing rules. The token is the unpadded base64url of the secret.
std::optional<KivPairingInfo> pairingInfoFor(const LocalAddress& address, std::uint16_t port,
                                             std::span<const std::uint8_t> secret);

// A QR code as a grey bitmap, row by row, one byte a pixel: 0 dark, 255 light.
struct QrBitmap {
  int size = 0;  // width and height in pixels
  std::vector<std::uint8_t> pixels;
};
inline constexpr int kQrPixelsPerModule = 8;
inline constexpr int kQrQuietZoneModules = 4;
// The QR code (byte mode, error correction level M) of `text`, with a quiet zone of
// four modules, eight pixels a module. No value when the text does not fit a code.
std::optional<QrBitmap> qrBitmap(const std::string& text);

}  // namespace kiv
