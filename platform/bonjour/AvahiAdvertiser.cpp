#include "platform/bonjour/AvahiAdvertiser.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>

#include <memory>

#include "platform/bonjour/MainLoopAvahiPoll.h"

namespace kiv {
namespace {

// The longest service name multicast DNS carries (one DNS label), cut at a UTF-8
// character boundary.
std::string fitServiceName(std::string name) {
  constexpr std::size_t limit = 63;
  if (name.size() <= limit) return name;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  name.resize(end);
  return name;
}

class Advertiser : public std::enable_shared_from_this<Advertiser> {
 public:
  explicit Advertiser(MainLoop& loop) : loop_(loop), poll_(loop) {}
  ~Advertiser() { disconnect(); }

  void publish(const BonjourService& service, std::function<void(BonjourEvent)> onEvent) {
    ++generation_;
    resetGroup();
    service_ = service;
    service_->name = fitServiceName(service_->name);
    onEvent_ = std::move(onEvent);
    if (client_ && avahi_client_get_state(client_) == AVAHI_CLIENT_FAILURE) disconnect();
    if (!client_) {
      connect();
    } else if (avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING) {
      createServices();
    }
  }

  void withdraw() {
    ++generation_;
    service_.reset();
    onEvent_ = nullptr;
    disconnect();
  }

 private:
  void connect() {
    int error = 0;
    // The callback runs inside avahi_client_new too; it uses the client it is given.
    AvahiClient* client = avahi_client_new(poll_.api(), AVAHI_CLIENT_NO_FAIL,
                                           &Advertiser::clientCallback, this, &error);
    if (!client) {
      report({BonjourEvent::Kind::failed, {}, avahi_strerror(error)});
      return;
    }
    client_ = client;
  }

  void disconnect() {
    resetGroup();
    if (client_) {
      avahi_client_free(client_);  // frees its entry groups, watches and timeouts
      client_ = nullptr;
      group_ = nullptr;
    }
  }

  void resetGroup() {
    if (group_) {
      avahi_entry_group_free(group_);
      group_ = nullptr;
    }
  }

  static void clientCallback(AvahiClient* client, AvahiClientState state, void* userdata) {
    static_cast<Advertiser*>(userdata)->clientChanged(client, state);
  }

  void clientChanged(AvahiClient* client, AvahiClientState state) {
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        if (!client_) client_ = client;
        createServices();
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The daemon's own host name is being (re)registered; our records go
        // again once it runs.
        if (group_) avahi_entry_group_reset(group_);
        break;
      case AVAHI_CLIENT_CONNECTING:
        report({BonjourEvent::Kind::unavailable,
                {},
                "The Avahi daemon is not running; the service is published when it starts."});
        break;
      case AVAHI_CLIENT_FAILURE: {
        int error = avahi_client_errno(client);
        report({BonjourEvent::Kind::failed, {}, avahi_strerror(error)});
        if (error == AVAHI_ERR_DISCONNECTED) {
          // The daemon went away: wait for it to come back, from a fresh client.
          // Not from inside this callback, which the client is still running.
          loop_.post([weak = weak_from_this(), generation = generation_] {
            auto self = weak.lock();
            if (!self || self->generation_ != generation || !self->service_) return;
            self->disconnect();
            self->connect();
          });
        }
        break;
      }
      default:
        break;
    }
  }

  void createServices() {
    if (!service_ || !client_) return;
    if (!group_) {
      group_ = avahi_entry_group_new(client_, &Advertiser::groupCallback, this);
      if (!group_) {
        report({BonjourEvent::Kind::failed, {}, avahi_strerror(avahi_client_errno(client_))});
        return;
      }
    }
    if (!avahi_entry_group_is_empty(group_)) return;
    AvahiIfIndex interface = service_->interfaceIndex ? *service_->interfaceIndex : AVAHI_IF_UNSPEC;
    for (;;) {
      int result = avahi_entry_group_add_service(group_, interface, AVAHI_PROTO_UNSPEC,
                                                 static_cast<AvahiPublishFlags>(0),
                                                 service_->name.c_str(), service_->type.c_str(),
                                                 nullptr, nullptr, service_->port, nullptr);
      if (result == AVAHI_ERR_COLLISION) {
        rename();
        continue;
      }
      if (result < 0) {
        report({BonjourEvent::Kind::failed, service_->name, avahi_strerror(result)});
        resetGroup();
        return;
      }
      break;
    }
    if (int result = avahi_entry_group_commit(group_); result < 0) {
      report({BonjourEvent::Kind::failed, service_->name, avahi_strerror(result)});
      resetGroup();
    }
  }

  void rename() {
    char* alternative = avahi_alternative_service_name(service_->name.c_str());
    service_->name = fitServiceName(alternative ? alternative : service_->name + " #2");
    avahi_free(alternative);
    report({BonjourEvent::Kind::renamed, service_->name, {}});
  }

  static void groupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
    static_cast<Advertiser*>(userdata)->groupChanged(group, state);
  }

  void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state) {
    if (!service_) return;
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        report({BonjourEvent::Kind::registered, service_->name, {}});
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        rename();
        avahi_entry_group_reset(group);
        createServices();
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        report({BonjourEvent::Kind::failed, service_->name,
                avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group)))});
        break;
      default:
        break;
    }
  }

  // Events reach the owner from the loop, never from inside Avahi's callbacks, so
  // the owner may publish or withdraw in response.
  void report(BonjourEvent event) {
    loop_.post([weak = weak_from_this(), generation = generation_, event = std::move(event)] {
      auto self = weak.lock();
      if (!self || self->generation_ != generation || !self->onEvent_) return;
      auto onEvent = self->onEvent_;
      onEvent(event);
    });
  }

  MainLoop& loop_;
  MainLoopAvahiPoll poll_;  // outlives the client, which is freed in the destructor
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  std::optional<BonjourService> service_;
  std::function<void(BonjourEvent)> onEvent_;
  std::uint64_t generation_ = 0;
};

}  // namespace

BonjourAdvertiser makeAvahiAdvertiser(MainLoop& loop) {
  auto advertiser = std::make_shared<Advertiser>(loop);
  BonjourAdvertiser port;
  port.publish = [advertiser](const BonjourService& service,
                              std::function<void(BonjourEvent)> onEvent) {
    advertiser->publish(service, std::move(onEvent));
  };
  port.withdraw = [advertiser] { advertiser->withdraw(); };
  return port;
}

}  // namespace kiv
