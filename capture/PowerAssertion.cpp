#include "capture/PowerAssertion.h"

namespace kiv {

PowerAssertion::PowerAssertion(std::string type, std::string reason, PowerAssertionPort port)
    : type_(std::move(type)), reason_(std::move(reason)), port_(std::move(port)) {}

PowerAssertion::~PowerAssertion() {
  setHeld(false);
}

void PowerAssertion::setHeld(bool wanted) {
  if (wanted == isHeld_) return;
  if (!wanted) {
    const std::uint32_t id = assertionID_;
    assertionID_ = 0;
    isHeld_ = false;
    if (port_.release) port_.release(id);
    return;
  }
  if (!port_.create) return;
  const std::optional<std::uint32_t> id = port_.create(type_, reason_);
  if (!id || *id == 0) return;
  assertionID_ = *id;
  isHeld_ = true;
}

}  // namespace kiv
