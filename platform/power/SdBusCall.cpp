/*
 * Opens sd-bus connections and makes method calls that look synchronous, driving the bus with a
 * private process-and-wait loop. The connection is only started by connect; callWithin then
 * carries its handshake forward together with the call, against a single deadline.
 */
#include "platform/power/SdBusCall.h"

namespace kiv::sdbus {

BusPtr connect(const std::string& address, bool acceptFds) {
  sd_bus* raw = nullptr;
  if (address.empty() || sd_bus_new(&raw) < 0) return nullptr;
  BusPtr bus(raw);
  if (sd_bus_set_address(bus.get(), address.c_str()) < 0 ||
      sd_bus_set_bus_client(bus.get(), 1) < 0 || sd_bus_set_trusted(bus.get(), 0) < 0 ||
      sd_bus_negotiate_fds(bus.get(), acceptFds) < 0 || sd_bus_start(bus.get()) < 0) {
    return nullptr;
  }
  return bus;
}

MessagePtr callWithin(sd_bus* bus, sd_bus_message* call, std::chrono::microseconds timeout) {
  struct Outcome {
    bool done = false;
    MessagePtr reply;
  } outcome;
  auto onReply = [](sd_bus_message* message, void* data, sd_bus_error*) -> int {
    auto* result = static_cast<Outcome*>(data);
    result->done = true;
    if (!sd_bus_message_is_method_error(message, nullptr)) {
      result->reply.reset(sd_bus_message_ref(message));
    }
    return 0;
  };
  sd_bus_slot* rawSlot = nullptr;
  if (sd_bus_call_async(bus, &rawSlot, call, onReply, &outcome,
                        static_cast<std::uint64_t>(timeout.count())) < 0) {
    return nullptr;
  }
  // The pending call points at outcome on this stack frame. Dropping the slot on each return path
  // cancels the call, so a late reply cannot write to a dead object.
  std::unique_ptr<sd_bus_slot, decltype(&sd_bus_slot_unref)> slot(rawSlot, &sd_bus_slot_unref);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!outcome.done) {
    const int processed = sd_bus_process(bus, nullptr);
    if (processed < 0) return nullptr;
    // Something was handled, perhaps the reply itself, so look again before sleeping.
    if (processed > 0) continue;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    if (sd_bus_wait(bus, static_cast<std::uint64_t>(left.count())) < 0) return nullptr;
  }
  return std::move(outcome.reply);
}

}  // namespace kiv::sdbus
