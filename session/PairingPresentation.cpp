/*
 * Picks the address a pairing code is made for, turns it into a validated record and draws text as
 * a QR bitmap. The route splits one address list into Tailscale and other addresses, and a
 * selected identifier matters only among the latter. The Wi-Fi check instead walks interface
 * facts, following ports recursively. No state is kept between calls, and failures come back as
 * empty optionals.
 */
#include "session/PairingPresentation.h"

#include <qrencode.h>

#include <algorithm>
#include <memory>

#include "protocol/KivProtocolError.h"
#include "protocol/TextRules.h"

namespace kiv {

std::optional<LocalAddress> tailscaleAddress(const std::vector<LocalAddress>& addresses) {
  for (const auto& address : addresses) {
    if (address.isTailscale) return address;
  }
  return std::nullopt;
}

std::vector<LocalAddress> pairingAddresses(const std::vector<LocalAddress>& addresses) {
  std::vector<LocalAddress> result;
  std::copy_if(addresses.begin(), addresses.end(), std::back_inserter(result),
               [](const LocalAddress& a) { return !a.isTailscale; });
  return result;
}

std::optional<LocalAddress> pairingAddress(PairingRoute route,
                                           const std::vector<LocalAddress>& addresses,
                                           const std::string& selectedAddressID) {
  if (route == PairingRoute::tailscale) return tailscaleAddress(addresses);
  for (const auto& address : addresses) {
    if (!address.isTailscale && address.id() == selectedAddressID) return address;
  }
  return std::nullopt;
}

namespace {

bool interfaceIsWireless(std::string_view name, const InterfaceKinds& kinds, int depth) {
  const auto kind = kinds.find(name);
  // The name decides only when no facts exist: "wlan0" missing from `kinds` passes, but listed as
  // not wireless and without ports it fails.
  if (kind == kinds.end()) return name.starts_with("wl");
  if (kind->second.wireless) return true;
  // An empty port list has to stop here, because `all_of` over nothing is true. The depth limit
  // also ends the walk when interfaces list each other as ports.
  if (kind->second.ports.empty() || depth >= 8) return false;
  return std::all_of(
      kind->second.ports.begin(), kind->second.ports.end(),
      [&](const std::string& port) { return interfaceIsWireless(port, kinds, depth + 1); });
}

}  // namespace

bool reachedOverWiFi(const LocalAddress& address, const std::vector<LocalAddress>& addresses,
                     const InterfaceKinds& kinds) {
  if (address.isTailscale) return false;
  if (address.interface != "local") return interfaceIsWireless(address.interface, kinds, 0);
  bool any = false;
  for (const auto& other : addresses) {
    // Another "local" entry names no real interface, so it can't count for or against Wi-Fi.
    if (other.isTailscale || other.interface == "local") continue;
    if (!interfaceIsWireless(other.interface, kinds, 0)) return false;
    any = true;
  }
  return any;
}

std::optional<KivPairingInfo> pairingInfoFor(const LocalAddress& address, std::uint16_t port,
                                             std::span<const std::uint8_t> secret) {
  KivPairingInfo info{1, trimmed(address.host), port, encodeBase64URL(secret)};
  try {
    // Validation throws on a broken rule; catching it here keeps the exception from callers.
    info.validate();
  } catch (const KivProtocolException&) {
    return std::nullopt;
  }
  return info;
}

std::optional<QrBitmap> qrBitmap(const std::string& text) {
  struct Free {
    void operator()(QRcode* code) const { QRcode_free(code); }
  };
  // Version 0 lets libqrencode choose the smallest symbol that fits; the deleter frees it on every
  // return.
  std::unique_ptr<QRcode, Free> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
  if (!code) return std::nullopt;
  // The quiet zone is added on both sides: a 21-module code gives 21 + 8 = 29 modules, or 232
  // pixels a side.
  const int modules = code->width + 2 * kQrQuietZoneModules;
  QrBitmap bitmap;
  bitmap.size = modules * kQrPixelsPerModule;
  bitmap.pixels.assign(static_cast<std::size_t>(bitmap.size) * bitmap.size, 255);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // Only the lowest bit says dark or light; the others describe the module's role.
      if (!(code->data[y * code->width + x] & 1)) continue;
      const int left = (x + kQrQuietZoneModules) * kQrPixelsPerModule;
      const int top = (y + kQrQuietZoneModules) * kQrPixelsPerModule;
      for (int row = top; row < top + kQrPixelsPerModule; ++row) {
        std::fill_n(bitmap.pixels.begin() + static_cast<std::ptrdiff_t>(row) * bitmap.size + left,
                    kQrPixelsPerModule, 0);
      }
    }
  }
  return bitmap;
}

}  // namespace kiv
