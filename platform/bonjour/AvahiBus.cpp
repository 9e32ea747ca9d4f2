/*
 * Runs one sd-bus connection from the main loop without blocking it. call and subscribe open it on
 * demand; rearm turns what sd-bus waits for into a descriptor watch and a timer, and both lead to
 * process, which dispatches and then calls rearm again. A call stays in pending_ until its reply,
 * its time-out or the loss of the connection takes it out, whichever comes first. Completions and
 * signals are handed over through the loop, so they do not run inside sd-bus's dispatch. drop
 * takes the connection down, and a later call opens a new one.
 */
#include "platform/bonjour/AvahiBus.h"

#include <poll.h>
#include <sys/epoll.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace kiv {
namespace {

// Uses the same clock as the deadlines of sd_bus_get_timeout, so the two can be subtracted.
std::uint64_t monotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

std::shared_ptr<AvahiBus::Reply> errorReply(std::string name, std::string message) {
  auto reply = std::make_shared<AvahiBus::Reply>();
  reply->errorName = std::move(name);
  reply->errorMessage = std::move(message);
  return reply;
}

constexpr const char* disconnectedError = "org.freedesktop.DBus.Error.Disconnected";

// Passing no callback would act differently: sd-bus then closes the connection when a match is
// refused.
int ignoreInstall(sd_bus_message*, void*, sd_bus_error*) {
  return 0;  // a match that could not be installed only means fewer signals
}

}  // namespace

// sd-bus holds the raw address of this object as the reply's userdata, so it must live as long as
// its slot; releasing the slot withdraws the callback.
struct AvahiBus::Pending {
  std::uint64_t id = 0;
  AvahiBus* owner = nullptr;
  sd_bus_slot* slot = nullptr;
  MainLoop::Handle timer;
  std::function<void(const Reply&)> done;
  ~Pending() { sd_bus_slot_unref(slot); }
};

AvahiBus::Reply::~Reply() {
  sd_bus_message_unref(message);
}

// The bus has to be held by a shared_ptr, because its posted work is guarded by weak_from_this().
std::shared_ptr<AvahiBus> AvahiBus::make(MainLoop& loop, Options options) {
  return std::shared_ptr<AvahiBus>(new AvahiBus(loop, std::move(options)));
}

AvahiBus::AvahiBus(MainLoop& loop, Options options) : loop_(loop), options_(std::move(options)) {}

AvahiBus::~AvahiBus() {
  watch_.cancel();
  timer_.cancel();
  // Calls still unanswered end here without their completions being run.
  pending_.clear();
  sd_bus_slot_unref(avahiMatch_);
  sd_bus_slot_unref(groupMatch_);
  sd_bus_slot_unref(ownerMatch_);
  // Closing without flushing: a flush would wait for a bus that may not read.
  sd_bus_close_unref(bus_);
}

bool AvahiBus::open() {
  sd_bus* bus = nullptr;
  int r = 0;
  if (options_.address) {
    r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, options_.address->c_str());
    // Makes sd-bus register with the bus daemon (the Hello call), which has to come before other
    // messages.
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);  // connects; authentication goes on from the loop
  } else {
    r = sd_bus_open_system(&bus);
  }
  if (r < 0) {
    sd_bus_unref(bus);
    return false;
  }
  bus_ = bus;
  // Asynchronous matches: adding one must not wait for the bus either.
  sd_bus_add_match_async(bus_, &avahiMatch_,
                         "type='signal',interface='org.freedesktop.Avahi.Server'",
                         &AvahiBus::onSignal, &ignoreInstall, this);
  sd_bus_add_match_async(bus_, &groupMatch_,
                         "type='signal',interface='org.freedesktop.Avahi.EntryGroup'",
                         &AvahiBus::onSignal, &ignoreInstall, this);
  sd_bus_add_match_async(bus_, &ownerMatch_,
                         "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
                         "arg0='org.freedesktop.Avahi'",
                         &AvahiBus::onSignal, &ignoreInstall, this);
  rearm();
  // rearm drops the connection if sd-bus reports an error, so success is read from bus_
  // afterwards.
  return bus_ != nullptr;
}

void AvahiBus::drop(const std::string& why) {
  watch_.cancel();
  timer_.cancel();
  // The members are emptied before anyone is told, so a completion that calls again finds no
  // connection and opens a fresh one.
  auto pending = std::move(pending_);
  pending_.clear();
  sd_bus_slot_unref(std::exchange(avahiMatch_, nullptr));
  sd_bus_slot_unref(std::exchange(groupMatch_, nullptr));
  sd_bus_slot_unref(std::exchange(ownerMatch_, nullptr));
  sd_bus_close_unref(std::exchange(bus_, nullptr));
  for (auto& entry : pending) {
    auto call = entry.second;
    call->timer.cancel();
    loop_.post([weak = weak_from_this(), call, reply = errorReply(disconnectedError, why)] {
      if (!weak.lock() || !call->done) return;
      auto done = std::move(call->done);
      done(*reply);
    });
  }
  // Subscribers hear of the loss as a signal without a message.
  loop_.post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    // A copy, since a handler may unsubscribe itself or others while this loop runs; the look-up
    // by id skips those already removed.
    auto subscribers = self->subscribers_;
    for (auto& [id, handler] : subscribers) {
      if (self->subscribers_.count(id)) handler(nullptr);
    }
  });
}

void AvahiBus::process() {
  // sd_bus_process must not be entered again while it is dispatching.
  if (!bus_ || processing_) return;
  auto self = shared_from_this();
  processing_ = true;
  int r = 0;
  // A positive result means that something was done and more may be ready, 0 that nothing is left
  // for now, and a negative one that the connection is unusable.
  while ((r = sd_bus_process(bus_, nullptr)) > 0) {
  }
  processing_ = false;
  if (r < 0) return drop(std::string("The system bus connection broke: ") + std::strerror(-r));
  rearm();
}

// What sd-bus waits for changes as messages are queued and handled, so this has to run after
// sending as well as after processing.
void AvahiBus::rearm() {
  if (!bus_) return;
  int events = sd_bus_get_events(bus_);
  if (events < 0)
    return drop(std::string("The system bus connection broke: ") + std::strerror(-events));
  std::uint32_t wanted = ((events & POLLIN) ? std::uint32_t{EPOLLIN} : 0u) |
                         ((events & POLLOUT) ? std::uint32_t{EPOLLOUT} : 0u);
  if (watch_) {
    watch_.setEvents(wanted);
  } else {
    watch_ = loop_.watch(sd_bus_get_fd(bus_), wanted, [this](std::uint32_t) { process(); });
  }
  std::uint64_t deadline = 0;
  if (sd_bus_get_timeout(bus_, &deadline) > 0 && deadline != UINT64_MAX) {
    std::uint64_t now = monotonicMicroseconds();
    if (deadline <= now) {
      // Due now (sd-bus holds messages it has already read): process from the loop.
      timer_.cancel();
      loop_.post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->process();
      });
      return;
    }
    // The deadline is a point in time, not a span: one that lies 2,500,000 microseconds ahead
    // gives a timer of 2.5 seconds.
    timer_ = loop_.after(static_cast<double>(deadline - now) / 1e6, [this] { process(); });
  } else {
    timer_.cancel();
  }
}

void AvahiBus::call(const std::string& path, const std::string& interface,
                    const std::string& member, const std::function<int(sd_bus_message*)>& append,
                    std::function<void(const Reply&)> done) {
  // Moves the completion out of done, so it can be used once and needs done to hold it at that
  // moment.
  auto fail = [&](std::string name, std::string message) {
    loop_.post([weak = weak_from_this(), done = std::move(done),
                reply = errorReply(std::move(name), std::move(message))] {
      if (weak.lock() && done) done(*reply);
    });
  };
  if (!bus_ && !open()) {
    return fail(disconnectedError, "The system bus is not available.");
  }
  sd_bus_message* message = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &message, service, path.c_str(), interface.c_str(),
                                         member.c_str());
  // Keeps the bus from starting the daemon on demand; a daemon that is not running then comes back
  // as an error.
  if (r >= 0) r = sd_bus_message_set_auto_start(message, 0);
  if (r >= 0 && append) r = append(message);
  auto pending = std::make_shared<Pending>();
  pending->id = nextId_++;
  pending->owner = this;
  pending->done = std::move(done);
  // sd-bus counts in microseconds: 5 seconds become 5,000,000.
  const auto timeout = static_cast<std::uint64_t>(options_.callTimeoutSeconds * 1e6);
  if (r >= 0) {
    r = sd_bus_call_async(bus_, &pending->slot, message, &AvahiBus::onReply, pending.get(),
                          timeout);
  }
  sd_bus_message_unref(message);
  if (r < 0) {
    // The completion was moved into pending above and has to come back for fail to find it.
    done = std::move(pending->done);
    return fail("org.freedesktop.DBus.Error.Failed",
                std::string("The call could not be sent: ") + std::strerror(-r));
  }
  // The loop's own time-out: it holds even while the bus has not finished
  // connecting, when sd-bus does not yet count the call's time.
  char text[96];
  std::snprintf(text, sizeof text, "The Avahi daemon did not answer within %g seconds.",
                options_.callTimeoutSeconds);
  // Captures the id, not the call: if the call has already been completed, finish finds no such id
  // and does nothing.
  pending->timer = loop_.after(options_.callTimeoutSeconds,
                               [this, id = pending->id, message = std::string(text)] {
                                 finish(id, errorReply(timeoutError, message));
                                 // A bus that never finished connecting is given up, so
                                 // that calls do not pile up unsent; the next call
                                 // connects afresh.
                                 if (bus_ && sd_bus_is_ready(bus_) <= 0) {
                                   drop("The system bus did not answer.");
                                 }
                               });
  // Stored before rearm, which may drop the connection and must then fail this call too.
  pending_[pending->id] = pending;
  rearm();
}

int AvahiBus::onReply(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* pending = static_cast<Pending*>(userdata);
  auto reply = std::make_shared<Reply>();
  if (sd_bus_message_is_method_error(message, nullptr)) {
    const sd_bus_error* error = sd_bus_message_get_error(message);
    reply->errorName = error && error->name ? error->name : "org.freedesktop.DBus.Error.Failed";
    reply->errorMessage = error && error->message ? error->message : "";
  } else {
    // sd-bus lends the message only for the length of this callback; the reference keeps it until
    // the completion has read it.
    reply->message = sd_bus_message_ref(message);
  }
  pending->owner->finish(pending->id, std::move(reply));
  return 0;
}

// Taking the entry out of the map is what makes a call complete once: a second outcome finds no id
// and is ignored.
void AvahiBus::finish(std::uint64_t id, std::shared_ptr<Reply> reply) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  std::shared_ptr<Pending> call = std::move(it->second);
  pending_.erase(it);
  call->timer.cancel();
  // Never from inside sd-bus's dispatch: the slot is released once the completion
  // has run, outside it.
  loop_.post([weak = weak_from_this(), call, reply] {
    if (!weak.lock() || !call->done) return;
    auto done = std::move(call->done);
    done(*reply);
  });
}

int AvahiBus::onSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* self = static_cast<AvahiBus*>(userdata);
  std::shared_ptr<sd_bus_message> held(sd_bus_message_ref(message), sd_bus_message_unref);
  self->loop_.post([weak = self->weak_from_this(), held] {
    auto bus = weak.lock();
    if (!bus) return;
    // Copied so that handlers may subscribe or unsubscribe while it is walked; one added meanwhile
    // first hears the next signal.
    auto subscribers = bus->subscribers_;
    for (auto& [id, handler] : subscribers) {
      if (!bus->subscribers_.count(id)) continue;
      // The handlers share one message and its read position, so it is set back to the start for
      // each of them.
      sd_bus_message_rewind(held.get(), 1);
      handler(held.get());
    }
  });
  return 0;
}

// Opens the connection so that signals arrive without a call having been made. If that fails, the
// handler stays registered, and the next call that connects installs the matches.
AvahiBus::Subscription AvahiBus::subscribe(std::function<void(sd_bus_message*)> handler) {
  if (!bus_) open();
  std::uint64_t id = nextSubscriber_++;
  subscribers_[id] = std::move(handler);
  // The handle points at no object and carries only the removal of the handler; the weak reference
  // lets it outlive the bus.
  return Subscription(nullptr, [weak = weak_from_this(), id](void*) {
    if (auto self = weak.lock()) self->subscribers_.erase(id);
  });
}

}  // namespace kiv
