/*
 * Keeps one service published through the Avahi daemon as a chain of asynchronous steps: GetState,
 * EntryGroupNew, AddService and Commit, where the answer to one sends the next. Daemon signals
 * enter the same chain: a running server starts a group, a collision renames and adds again, and a
 * lost daemon or connection forgets the group until the state is asked anew. generation_ ties
 * answers, timers and events to the publication they were made for, so publish and withdraw cut
 * off what is still under way. Results go to the owner as events posted on the loop.
 */
#include "platform/bonjour/AvahiAdvertiser.h"

#include <avahi-common/alternative.h>
#include <avahi-common/malloc.h>

#include <cstring>
#include <optional>
#include <string>

namespace kiv {
namespace {

// The daemon's D-Bus interface.
constexpr const char* serverInterface = "org.freedesktop.Avahi.Server";
constexpr const char* groupInterface = "org.freedesktop.Avahi.EntryGroup";
constexpr const char* collisionError = "org.freedesktop.Avahi.CollisionError";
enum ServerState {
  serverRegistering = 1,
  serverRunning = 2,
  serverCollision = 3,
  serverFailure = 4
};
// States 0 and 1 (uncommitted and registering) need no action and fall to the default case.
enum GroupState { groupEstablished = 2, groupCollision = 3, groupFailure = 4 };
constexpr int unspecified = -1;  // AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC

constexpr double retryAfterSeconds = 30;
constexpr int renameLimit = 32;

// The longest service name multicast DNS carries (one DNS label), cut at a UTF-8
// character boundary.
std::string fitServiceName(std::string name) {
  constexpr std::size_t limit = 63;
  if (name.size() <= limit) return name;
  // A byte of the form 10xxxxxx continues a character, so the cut moves back to a character's
  // first byte. With 62 ASCII bytes and then a two-byte character, the byte at index 63 is a
  // continuation, and the name ends at 62 bytes.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  name.resize(end);
  return name;
}

// Both errors mean that nobody owns the daemon's bus name, which is waited for by signal; other
// failures to answer are retried by timer.
bool isMissingDaemon(const std::string& errorName) {
  return errorName == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         errorName == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

// Must be owned by a shared_ptr: callbacks are made from weak_from_this(), so one that fires after
// the object is gone does nothing. service_ is set from publish until withdraw, whatever state the
// daemon is in, which is what lets a later signal or timer publish it again.
class Advertiser : public std::enable_shared_from_this<Advertiser> {
 public:
  Advertiser(MainLoop& loop, std::shared_ptr<AvahiBus> bus) : loop_(loop), bus_(std::move(bus)) {}
  ~Advertiser() { freeGroup(); }

  void publish(const BonjourService& service, std::function<void(BonjourEvent)> onEvent) {
    // From here on, answers, timers and posted events of the previous publication no longer match
    // and are ignored.
    ++generation_;
    freeGroup();
    retry_.cancel();
    service_ = service;
    service_->name = fitServiceName(service_->name);
    onEvent_ = std::move(onEvent);
    renames_ = 0;
    if (!subscription_) {
      subscription_ = bus_->subscribe([weak = weak_from_this()](sd_bus_message* message) {
        if (auto self = weak.lock()) self->signal(message);
      });
    }
    askState();
  }

  void withdraw() {
    // This also discards events posted but not yet delivered, so the owner hears nothing more
    // after withdrawing.
    ++generation_;
    freeGroup();
    retry_.cancel();
    service_.reset();
    onEvent_ = nullptr;
    subscription_.reset();
  }

 private:
  // A completion for the bus that runs only while the publication it was made
  // for is still the current one.
  std::function<void(const AvahiBus::Reply&)> guarded(
      void (Advertiser::*handler)(const AvahiBus::Reply&)) {
    // The generation is copied when the call is sent and compared when its answer comes. The check
    // of service_ lets the handlers dereference it without testing.
    return [weak = weak_from_this(), generation = generation_, handler](const AvahiBus::Reply& r) {
      auto self = weak.lock();
      if (!self || self->generation_ != generation || !self->service_) return;
      ((*self).*handler)(r);
    };
  }

  void askState() {
    bus_->call("/", serverInterface, "GetState", nullptr, guarded(&Advertiser::stateAnswered));
  }

  void stateAnswered(const AvahiBus::Reply& reply) {
    if (!reply.ok()) return daemonUnreachable(reply);
    std::int32_t state = 0;
    if (sd_bus_message_read(reply.message, "i", &state) < 0) {
      return report({BonjourEvent::Kind::failed, {}, "The Avahi daemon sent a malformed state."});
    }
    serverState(state);
  }

  void daemonUnreachable(const AvahiBus::Reply& reply) {
    if (isMissingDaemon(reply.errorName)) {
      // Its name appearing on the bus (NameOwnerChanged) brings the service back.
      return report({BonjourEvent::Kind::unavailable,
                     {},
                     "The Avahi daemon is not running; the service is published when it starts."});
    }
    report({BonjourEvent::Kind::unavailable,
            {},
            "The Avahi daemon does not answer (" + reply.errorMessage +
                "); the service is published when it does."});
    // A daemon that owns its name but hangs gives no signal to wait for, so the state is asked
    // again by timer; another failed answer comes back here and sets the timer anew.
    retry_ = loop_.after(retryAfterSeconds, [weak = weak_from_this(), generation = generation_] {
      auto self = weak.lock();
      if (self && self->generation_ == generation && self->service_) self->askState();
    });
  }

  void serverState(std::int32_t state) {
    switch (state) {
      case serverRunning:
        // Running can be learned twice, from the answer to GetState and from a StateChanged
        // signal. creatingGroup_ covers the time before the first group has a path, so that the
        // second report does not ask for another.
        if (!groupPath_ && !creatingGroup_) createGroup();
        break;
      case serverRegistering:
      case serverCollision:
        // The daemon's own host name is being (re)registered; our records go
        // again once it runs.
        freeGroup();
        break;
      case serverFailure:
        freeGroup();
        report({BonjourEvent::Kind::failed, {}, "The Avahi daemon failed."});
        break;
      default:
        break;
    }
  }

  void createGroup() {
    creatingGroup_ = true;
    bus_->call("/", serverInterface, "EntryGroupNew", nullptr, guarded(&Advertiser::groupCreated));
  }

  void groupCreated(const AvahiBus::Reply& reply) {
    creatingGroup_ = false;
    if (!reply.ok()) return fail(reply);
    const char* path = nullptr;
    if (sd_bus_message_read(reply.message, "o", &path) < 0 || !path) {
      return report({BonjourEvent::Kind::failed, {}, "The Avahi daemon sent a malformed reply."});
    }
    groupPath_ = path;
    addService();
  }

  void addService() {
    const BonjourService service = *service_;
    bus_->call(
        *groupPath_, groupInterface, "AddService",
        [service](sd_bus_message* m) {
          int interface = service.interfaceIndex ? *service.interfaceIndex : unspecified;
          // The arguments in the order AddService takes them: interface, protocol, flags, name,
          // type, domain, host, port. The signature letters must match the argument types one for
          // one. A negative result makes AvahiBus::call give the message up and complete with an
          // error.
          int r =
              sd_bus_message_append(m, "iiussssq", interface, unspecified, 0u, service.name.c_str(),
                                    service.type.c_str(), "", "", service.port);
          if (r >= 0) r = sd_bus_message_append(m, "aay", 0);  // no TXT record
          return r;
        },
        guarded(&Advertiser::serviceAdded));
  }

  void serviceAdded(const AvahiBus::Reply& reply) {
    // The daemon refused the name at once and the group is still uncommitted, so the new name goes
    // into the same group without a Reset. A conflict found after the commit arrives as a group
    // signal instead.
    if (!reply.ok() && reply.errorName == collisionError) {
      if (!rename()) return;
      return addService();
    }
    if (!reply.ok()) return fail(reply);
    bus_->call(*groupPath_, groupInterface, "Commit", nullptr, guarded(&Advertiser::committed));
  }

  // A successful Commit is not yet a registration; that is reported when the group's StateChanged
  // says established.
  void committed(const AvahiBus::Reply& reply) {
    if (!reply.ok()) fail(reply);
  }

  void fail(const AvahiBus::Reply& reply) {
    // A missing or silent daemon may come back, so the service is kept waiting for it. Other
    // errors are reported as failed and set no timer.
    if (isMissingDaemon(reply.errorName) || reply.errorName == AvahiBus::timeoutError) {
      freeGroup();
      return daemonUnreachable(reply);
    }
    report({BonjourEvent::Kind::failed, service_->name, reply.errorMessage});
    freeGroup();
  }

  bool rename() {
    // Only publish sets the count to zero, so it runs over the whole publication: the 32nd
    // collision still gets a new name and the 33rd gives up.
    if (++renames_ > renameLimit) {
      report({BonjourEvent::Kind::failed, service_->name, "No free service name was found."});
      freeGroup();
      return false;
    }
    // "Name" becomes "Name #2", and that becomes "Name #3". The string is allocated by Avahi and
    // has to go back through avahi_free. The new name replaces the one in service_, so a restarted
    // daemon is given it too.
    char* alternative = avahi_alternative_service_name(service_->name.c_str());
    service_->name = fitServiceName(alternative ? alternative : service_->name + " #2");
    avahi_free(alternative);
    report({BonjourEvent::Kind::renamed, service_->name, {}});
    return true;
  }

  // Signals of the daemon, and nullptr when the bus connection was lost.
  void signal(sd_bus_message* message) {
    if (!service_) return;
    if (!message) {
      // Forgotten without a Free call, because the group belonged to the connection that is gone.
      // The retry below asks the state, and that call opens a new connection.
      groupPath_.reset();
      creatingGroup_ = false;
      report({BonjourEvent::Kind::unavailable,
              {},
              "The connection to the system bus was lost; the service is published again when "
              "it is back."});
      retry_ = loop_.after(retryAfterSeconds, [weak = weak_from_this(), generation = generation_] {
        auto self = weak.lock();
        if (self && self->generation_ == generation && self->service_) self->askState();
      });
      return;
    }
    const char* member = sd_bus_message_get_member(message);
    const char* interface = sd_bus_message_get_interface(message);
    if (!member || !interface) return;
    if (std::strcmp(member, "NameOwnerChanged") == 0) {
      const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
      if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0) return;
      if (!name || std::strcmp(name, AvahiBus::service) != 0) return;
      // The daemon left or came: what it held for us is gone either way.
      groupPath_.reset();
      creatingGroup_ = false;
      // An empty new owner means that the name was given up. A non-empty one means that the daemon
      // is there now, so a pending retry is no longer needed.
      if (newOwner && *newOwner) {
        retry_.cancel();
        askState();
      } else {
        report({BonjourEvent::Kind::unavailable,
                {},
                "The Avahi daemon stopped; the service is published again when it starts."});
      }
      return;
    }
    if (std::strcmp(member, "StateChanged") != 0) return;
    std::int32_t state = 0;
    const char* error = nullptr;
    if (sd_bus_message_read(message, "is", &state, &error) < 0) return;
    // The server and its groups both signal StateChanged with the same arguments, so the interface
    // tells them apart. A group's signal counts only if its path is the current one, which drops
    // late signals of a group already freed.
    if (std::strcmp(interface, serverInterface) == 0) return serverState(state);
    const char* path = sd_bus_message_get_path(message);
    if (std::strcmp(interface, groupInterface) != 0 || !groupPath_ || !path ||
        *groupPath_ != path) {
      return;
    }
    switch (state) {
      case groupEstablished:
        report({BonjourEvent::Kind::registered, service_->name, {}});
        break;
      case groupCollision:
        if (!rename()) return;
        // The committed group has to be emptied before the service can go in under its new name;
        // groupReset then adds it and serviceAdded commits again.
        bus_->call(*groupPath_, groupInterface, "Reset", nullptr, guarded(&Advertiser::groupReset));
        break;
      case groupFailure:
        report({BonjourEvent::Kind::failed, service_->name, error ? error : ""});
        break;
      default:
        break;
    }
  }

  void groupReset(const AvahiBus::Reply& reply) {
    if (!reply.ok()) return fail(reply);
    addService();
  }

  void freeGroup() {
    creatingGroup_ = false;
    if (!groupPath_) return;
    // Nobody waits for the answer, so the destructor can use this too.
    bus_->call(*groupPath_, groupInterface, "Free", nullptr, nullptr);
    groupPath_.reset();
  }

  // Events reach the owner from the loop, never from inside the call that caused
  // them, so the owner may publish or withdraw in response.
  void report(BonjourEvent event) {
    loop_.post([weak = weak_from_this(), generation = generation_, event = std::move(event)] {
      auto self = weak.lock();
      if (!self || self->generation_ != generation || !self->onEvent_) return;
      // A copy, because the callback may call publish or withdraw, which replace onEvent_ while it
      // is still running.
      auto onEvent = self->onEvent_;
      onEvent(event);
    });
  }

  MainLoop& loop_;
  std::shared_ptr<AvahiBus> bus_;
  AvahiBus::Subscription subscription_;
  std::optional<BonjourService> service_;
  std::function<void(BonjourEvent)> onEvent_;
  std::optional<std::string> groupPath_;
  bool creatingGroup_ = false;
  int renames_ = 0;
  MainLoop::Handle retry_;
  std::uint64_t generation_ = 0;
};

}  // namespace

BonjourAdvertiser makeAvahiAdvertiser(MainLoop& loop, std::shared_ptr<AvahiBus> bus) {
  auto advertiser = std::make_shared<Advertiser>(loop, std::move(bus));
  BonjourAdvertiser port;
  // Both closures share the advertiser, which lives until the last copy of them is gone; its
  // destructor then frees the group.
  port.publish = [advertiser](const BonjourService& service,
                              std::function<void(BonjourEvent)> onEvent) {
    advertiser->publish(service, std::move(onEvent));
  };
  port.withdraw = [advertiser] { advertiser->withdraw(); };
  return port;
}

BonjourAdvertiser makeAvahiAdvertiser(MainLoop& loop) {
  return makeAvahiAdvertiser(loop, AvahiBus::make(loop));
}

}  // namespace kiv
