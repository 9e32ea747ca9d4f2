#pragma once

// One power assertion of a fixed type and reason, held or released on demand.
// The owner decides when it is wanted and calls `setHeld`; the assertion only
// brings the system in line, asking again on the next call when the system
// refused. Nothing is reported: a refused assertion simply stays unheld.
//
// Life: constructed unheld; `setHeld(true)` asks the system for one assertion
// and it counts as held once the system's answer has come (loop work, later);
// `setHeld(false)` releases it. At most one question is outstanding: an
// answer that arrives when the assertion is no longer wanted (or is gone) is
// released at once. Destruction releases what is still held.
//
// Thread: the loop thread, destruction included. Nothing here waits.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/power/PowerAssertionPort.h"

namespace kiv {

class PowerAssertion {
 public:
  // The session's two instances.
  static constexpr std::string_view systemAwakeReason = "Pivra Companion is sharing this computer.";
  static constexpr std::string_view displayAwakeReason =
      "A paired iPhone is viewing this computer.";

  PowerAssertion(std::string type, std::string reason, PowerAssertionPort port);
  ~PowerAssertion();
  PowerAssertion(const PowerAssertion&) = delete;
  PowerAssertion& operator=(const PowerAssertion&) = delete;

  // Brings the held state to `wanted`: does nothing when it already is (or is
  // on its way there); taking it keeps the system's identifier only when the
  // system granted it.
  void setHeld(bool wanted);

  const std::string& type() const { return type_; }
  const std::string& reason() const { return reason_; }
  // The system's identifier of the held assertion; 0 when none.
  std::uint32_t assertionID() const { return assertionID_; }
  bool isHeld() const { return isHeld_; }
  // A question to the system is outstanding.
  bool isAsking() const { return asking_; }

 private:
  std::string type_;
  std::string reason_;
  std::uint32_t assertionID_ = 0;
  bool isHeld_ = false;
  bool wanted_ = false;
  bool asking_ = false;
  PowerAssertionPort port_;
  // Answers check it: once it is gone, what they bring is released.
  std::shared_ptr<PowerAssertion*> alive_ = std::make_shared<PowerAssertion*>(this);
};

}  // namespace kiv
