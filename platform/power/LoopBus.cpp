/*
 * Drives an sd-bus connection from the main loop. The watch and the timer both lead to process,
 * which lets sd-bus work until it has nothing left, and rearm then asks it which events and which
 * deadline to wait for next. A call waits in pending_ until a reply, its own deadline, a breakdown
 * or the destructor takes its callback out, so it is answered once. Code that queues output must
 * call rearm afterwards, or the loop would not learn that sd-bus wants to write.
 */
#include "platform/power/LoopBus.h"

#include <sys/epoll.h>
#include <time.h>

#include <cstdlib>

namespace kiv {
namespace {

// sd_bus_get_timeout reports an absolute time on this same clock, so rearm can subtract the two.
std::uint64_t monotonicMicroseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};

}  // namespace

// sd-bus keeps the address of this entry as callback data, so it sits behind a unique_ptr and must
// not move. Releasing the slot also withdraws the reply callback, so none can arrive for a
// destroyed entry.
struct LoopBus::Pending {
  LoopBus* bus = nullptr;
  std::uint64_t id = 0;
  Done done;
  sd_bus_slot* slot = nullptr;
  // sd-bus counts a reply's time-out only once the connection is up; this
  // one also ends a call on a bus that never finishes authenticating.
  MainLoop::Handle deadline;
  ~Pending() {
    if (slot) sd_bus_slot_unref(slot);
  }
};

LoopBus::LoopBus(MainLoop& loop) : loop_(loop) {}

std::string LoopBus::systemAddress(const std::string& given) {
  if (!given.empty()) return given;
  const char* configured = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return configured && *configured ? configured : "unix:path=/run/dbus/system_bus_socket";
}

// With neither an argument nor the variable the result is empty, which open answers with null.
std::string LoopBus::sessionAddress(const std::string& given) {
  if (!given.empty()) return given;
  const char* configured = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return configured ? configured : "";
}

std::shared_ptr<LoopBus> LoopBus::open(MainLoop& loop, const std::string& address, bool acceptFds) {
  if (address.empty()) return nullptr;
  std::shared_ptr<LoopBus> bus(new LoopBus(loop));
  sd_bus* raw = nullptr;
  if (sd_bus_new(&raw) < 0) return nullptr;
  // Stored at once, so that the early returns below release the connection through the destructor.
  bus->bus_ = raw;
  if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 ||
      sd_bus_set_trusted(raw, 0) < 0 || sd_bus_negotiate_fds(raw, acceptFds) < 0 ||
      sd_bus_start(raw) < 0) {
    return nullptr;
  }
  // The bus owns its watch; a strong pointer in the callback would keep the bus alive through
  // itself.
  std::weak_ptr<LoopBus> weak = bus;
  bus->watch_ = loop.watch(sd_bus_get_fd(raw), EPOLLIN, [weak](std::uint32_t) {
    if (auto self = weak.lock()) self->process();
  });
  bus->rearm();
  return bus;
}

LoopBus::~LoopBus() {
  watch_.cancel();
  timer_.cancel();
  // The callbacks are moved into posted work, which needs nothing from this object, and the slots
  // are released while the connection still exists.
  for (auto& [id, entry] : pending_) {
    if (auto done = std::move(entry->done)) {
      loop_.post([done = std::move(done)] { done(nullptr, "closed"); });
    }
  }
  pending_.clear();
  if (!bus_) return;
  // Waiting to send is only safe on a connection that is up.
  if (!broken_ && sd_bus_is_ready(bus_) > 0) {
    sd_bus_flush_close_unref(bus_);
  } else {
    sd_bus_close_unref(bus_);
  }
}

sd_bus_message* LoopBus::message(const Call& call) {
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus_, &raw, call.service, call.path, call.interface,
                                     call.member) < 0) {
    return nullptr;
  }
  std::unique_ptr<sd_bus_message, MessageUnref> owned(raw);
  if (sd_bus_message_set_auto_start(raw, call.autoStart ? 1 : 0) < 0) return nullptr;
  if (call.append && call.append(raw) < 0) return nullptr;
  return owned.release();
}

void LoopBus::call(const Call& call, Done done) {
  const auto fail = [this, &done](const char* why) {
    loop_.post([done = std::move(done), why] { done(nullptr, why); });
  };
  if (broken_) return fail("broken");
  std::unique_ptr<sd_bus_message, MessageUnref> m(message(call));
  if (!m) return fail("cannot call");
  auto entry = std::make_unique<Pending>();
  entry->bus = this;
  entry->id = next_++;
  entry->done = std::move(done);
  if (sd_bus_call_async(bus_, &entry->slot, m.get(), &LoopBus::onReply, entry.get(),
                        static_cast<std::uint64_t>(call.timeout.count())) < 0) {
    // fail takes the callback from the parameter, so it is moved back there first.
    done = std::move(entry->done);
    return fail("cannot send");
  }
  std::weak_ptr<LoopBus> weak = weak_from_this();
  const double seconds = static_cast<double>(call.timeout.count()) / 1e6;
  // The lambda looks the call up by id because a reply may already have erased the entry. The
  // entry is removed before the callback runs, so the callback may use the bus freely.
  entry->deadline = loop_.after(seconds, [weak, id = entry->id] {
    auto self = weak.lock();
    if (!self) return;
    auto found = self->pending_.find(id);
    if (found == self->pending_.end()) return;
    Done late = std::move(found->second->done);
    self->pending_.erase(found);
    if (late) late(nullptr, "timed out");
  });
  // The id is read before the assignment empties entry, as std::move by itself moves nothing.
  pending_[entry->id] = std::move(entry);
  rearm();
}

void LoopBus::send(const Call& call) {
  if (broken_) return;
  std::unique_ptr<sd_bus_message, MessageUnref> m(message(call));
  if (!m || sd_bus_message_set_expect_reply(m.get(), 0) < 0) return;
  sd_bus_send(bus_, m.get(), nullptr);
  rearm();
}

// Runs inside sd_bus_process. The message is only lent for this time, so a reference is taken, and
// the callback is posted to run after sd-bus has returned.
int LoopBus::onReply(sd_bus_message* reply, void* data, sd_bus_error*) {
  auto* entry = static_cast<Pending*>(data);
  LoopBus* self = entry->bus;
  auto found = self->pending_.find(entry->id);
  if (found == self->pending_.end()) return 0;
  Done done = std::move(found->second->done);
  Reply message;
  std::string error;
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    const sd_bus_error* e = sd_bus_message_get_error(reply);
    error = e && e->name ? e->name : "error";
  } else {
    message.reset(sd_bus_message_ref(reply), MessageUnref{});
  }
  // sd-bus holds its own reference to the slot while this callback runs.
  self->pending_.erase(found);
  self->loop_.post([done = std::move(done), message, error] { done(message, error); });
  return 0;
}

void LoopBus::process() {
  if (broken_) return;
  // Keeps the bus alive until rearm is done, even if its last outside owner lets go meanwhile.
  const auto self = shared_from_this();
  for (;;) {
    // A positive result means progress was made and more may be waiting; 0 means nothing is left
    // to do.
    const int r = sd_bus_process(bus_, nullptr);
    if (r < 0) return breakDown();
    if (r == 0) break;
  }
  rearm();
}

void LoopBus::rearm() {
  if (broken_) return;
  const int events = sd_bus_get_events(bus_);
  if (events < 0) return breakDown();
  watch_.setEvents(static_cast<std::uint32_t>(events));  // POLLIN/POLLOUT are EPOLLIN/EPOLLOUT
  timer_.cancel();
  std::uint64_t deadline = 0;
  // UINT64_MAX stands for no deadline. With a deadline of 2,500,000 and a clock at 2,000,000 the
  // wait is 0.5 s; a deadline already past gives 0, as the unsigned subtraction would wrap.
  if (sd_bus_get_timeout(bus_, &deadline) > 0 && deadline != UINT64_MAX) {
    const std::uint64_t now = monotonicMicroseconds();
    const double seconds = deadline > now ? static_cast<double>(deadline - now) / 1e6 : 0;
    std::weak_ptr<LoopBus> weak = weak_from_this();
    timer_ = loop_.after(seconds, [weak] {
      if (auto self = weak.lock()) self->process();
    });
  }
}

// The flag is set first, so process, rearm and new calls stop touching the connection. The
// connection itself stays until the destructor, which then closes it without flushing.
void LoopBus::breakDown() {
  broken_ = true;
  watch_.cancel();
  timer_.cancel();
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, entry] : pending) {
    if (auto done = std::move(entry->done)) {
      loop_.post([done = std::move(done)] { done(nullptr, "broken"); });
    }
  }
}

}  // namespace kiv
