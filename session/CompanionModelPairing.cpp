// What the window shows a phone that is about to pair: the address, the
// record and its QR code.

#include "protocol/KivProtocolError.h"
#include "session/CompanionModel.h"

namespace kiv {

// Works out what to show from the current state at each call: the address, from it the record, and
// from that the QR bitmap. A stage with nothing to give makes the later ones return nullopt.
std::optional<LocalAddress> CompanionModel::tailscaleAddress() const {
  return kiv::tailscaleAddress(addresses_);
}

std::vector<LocalAddress> CompanionModel::pairingAddresses() const {
  return kiv::pairingAddresses(addresses_);
}

std::optional<LocalAddress> CompanionModel::pairingAddress() const {
  return kiv::pairingAddress(pairingRoute_, addresses_, selectedAddressID_);
}

std::optional<KivPairingInfo> CompanionModel::pairingInfo() const {
  // A named client means a phone is already connected, so nothing is offered; port and token must
  // both exist.
  if (!isSharing_ || clientName_ || !port_ || !token_) return std::nullopt;
  const auto address = pairingAddress();
  if (!address) return std::nullopt;
  return pairingInfoFor(*address, *port_, *token_);
}

std::optional<PairingQRImage> CompanionModel::pairingQRImage() const {
  const auto info = pairingInfo();
  if (!info) return std::nullopt;
  std::string link;
  // A record that can't be written as a link gives no image instead of an exception in the caller.
  try {
    link = info->pairingURL();
  } catch (const KivProtocolException&) {
    return std::nullopt;
  }
  auto bitmap = qrBitmap(link);
  if (!bitmap) return std::nullopt;
  return PairingQRImage{std::move(*bitmap)};
}

}  // namespace kiv
