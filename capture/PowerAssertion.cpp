/*
 * Keeps at most one system power assertion in step with the last value given to `setHeld`. The
 * system answers later in a callback, which compares the grant with the current wish before
 * keeping it.
 */
#include "capture/PowerAssertion.h"

namespace kiv {

PowerAssertion::PowerAssertion(std::string type, std::string reason, PowerAssertionPort port)
    : type_(std::move(type)), reason_(std::move(reason)), port_(std::move(port)) {}

PowerAssertion::~PowerAssertion() {
  setHeld(false);
}

void PowerAssertion::setHeld(bool wanted) {
  wanted_ = wanted;
  if (!wanted) {
    // An outstanding answer is released when it comes.
    if (!isHeld_) return;
    const std::uint32_t id = assertionID_;
    assertionID_ = 0;
    isHeld_ = false;
    if (port_.release) port_.release(id);
    return;
  }
  if (isHeld_ || asking_ || !port_.create) return;
  asking_ = true;
  std::weak_ptr<PowerAssertion*> alive = alive_;
  // The release function is copied into the callback, so an identifier granted after destruction
  // can still be given back.
  port_.create(type_, reason_, [alive, release = port_.release](std::optional<std::uint32_t> id) {
    auto owner = alive.lock();
    if (owner) (*owner)->asking_ = false;
    if (!id || *id == 0) return;  // refused: the next call asks again
    if (!owner || !(*owner)->wanted_ || (*owner)->isHeld_) {
      if (release) release(*id);
      return;
    }
    (*owner)->assertionID_ = *id;
    (*owner)->isHeld_ = true;
  });
}

}  // namespace kiv
