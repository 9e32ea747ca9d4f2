/*
 * Fills the interface port from three sources: a getifaddrs walk, the sysfs reader and a host name
 * cached from Avahi. The first two start afresh on each call, while the name lives in a record
 * shared by the localHostName function and, weakly, by the reply it waits for. Interface names,
 * address texts and the host name pass through sanitizeUtf8 before they are stored.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/bonjour/AvahiBus.h"
#include "platform/netif/NetworkInterfaces.h"

namespace kiv {
namespace {

struct IfAddrsFree {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
using IfAddrsPtr = std::unique_ptr<ifaddrs, IfAddrsFree>;

std::optional<std::vector<InterfaceAddress>> readAddresses() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return std::nullopt;
  IfAddrsPtr list(raw);
  std::vector<InterfaceAddress> result;
  for (ifaddrs* entry = list.get(); entry; entry = entry->ifa_next) {
    InterfaceAddress address;
    address.interface = sanitizeUtf8(entry->ifa_name ? entry->ifa_name : "");
    address.up = (entry->ifa_flags & IFF_UP) != 0;
    address.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    address.running = (entry->ifa_flags & IFF_RUNNING) != 0;
    // An entry without an address stays in the list with family none. One of another family, such
    // as a link-layer address, keeps length 0 and so gets no host text.
    if (entry->ifa_addr) {
      socklen_t length = 0;
      switch (entry->ifa_addr->sa_family) {
        case AF_INET:
          address.family = InterfaceAddress::Family::ipv4;
          length = sizeof(sockaddr_in);
          break;
        case AF_INET6:
          address.family = InterfaceAddress::Family::ipv6;
          length = sizeof(sockaddr_in6);
          break;
        default:
          address.family = InterfaceAddress::Family::other;
      }
      if (length > 0) {
        char host[NI_MAXHOST] = {};
        // NI_NUMERICHOST keeps this a plain conversion, with no name lookup that could block. On
        // failure the entry is still listed, without numericHost.
        if (getnameinfo(entry->ifa_addr, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) ==
            0) {
          address.numericHost = sanitizeUtf8(std::string_view(host, strnlen(host, sizeof host)));
        }
      }
    }
    result.push_back(std::move(address));
  }
  return result;
}

}  // namespace

NetworkInterfaces systemNetworkInterfaces(std::shared_ptr<AvahiBus> avahi) {
  struct HostName {
    std::shared_ptr<AvahiBus> avahi;
    std::optional<std::string> announced;  // the daemon's last answer
    bool asking = false;
  };
  auto state = std::make_shared<HostName>();
  state->avahi = std::move(avahi);
  NetworkInterfaces port;
  port.addresses = readAddresses;
  port.kinds = [] { return readInterfaceKinds(); };
  port.localHostName = [state]() -> std::optional<std::string> {
    // While a question is outstanding, further calls return the cached name and send nothing, so
    // frequent listings do not pile up requests.
    if (!state->asking && state->avahi) {
      state->asking = true;
      // The reply holds the record weakly: a strong reference would keep the record, and the bus
      // it owns, alive after the port is gone.
      state->avahi->call("/", "org.freedesktop.Avahi.Server", "GetHostName", nullptr,
                         [weak = std::weak_ptr<HostName>(state)](const AvahiBus::Reply& reply) {
                           auto self = weak.lock();
                           if (!self) return;
                           self->asking = false;
                           const char* name = nullptr;
                           // The string read belongs to the reply message, so it is copied into
                           // the record here. An empty name is treated like a failed call and
                           // clears the cached one.
                           if (reply.ok() && sd_bus_message_read(reply.message, "s", &name) >= 0 &&
                               name && *name) {
                             self->announced = sanitizeUtf8(name);
                           } else {
                             self->announced.reset();  // no daemon, or it does not answer
                           }
                         });
    }
    // No name while no daemon has answered: a phone could not reach it.
    return state->announced;
  };
  return port;
}

// Decodes one sequence at a time and copies it unchanged when it is well formed. E2 82 AC, for
// instance, gives 0x2, then 0x82, then 0x20AC, which is at least 0x800 and is kept.
std::string sanitizeUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = bytes[i];
    std::size_t length = 0;
    std::uint32_t minimum = 0;
    std::uint32_t value = 0;
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      // The minimum is the smallest code point that needs this length, which exposes overlong
      // forms: C0 AF decodes to 0x2F, below 0x80, and is refused.
      length = 2, minimum = 0x80, value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, minimum = 0x800, value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, minimum = 0x10000, value = lead & 0x07;
    }
    // Length is still 0 for a stray continuation byte or a lead of F8 and above. The size test
    // comes before the loop so that a sequence cut off at the end is not read past the text.
    bool valid = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) valid = false;
      value = (value << 6) | (bytes[i + k] & 0x3F);
    }
    valid = valid && value >= minimum && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
    if (valid) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      // One bad byte is replaced at a time, so a text ending in E2 82 yields two replacement
      // characters.
      out.append("\xEF\xBF\xBD");
      ++i;  // resynchronise on the next byte
    }
  }
  return out;
}

}  // namespace kiv
