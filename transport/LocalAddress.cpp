/*
 * Decides which of the computer's addresses to offer a phone, in which order, and which interfaces
 * to report as left out. The main surveyLocalAddresses filters the interface entries, sorts each
 * into offered or left out by its interface's use, adds the computer's .local name, then removes
 * duplicates and orders both lists. The overload taking NetworkInterfaces feeds it from the
 * system's readers, and selectLocalAddresses and enumerateLocalAddresses return just its
 * addresses. describeLeftOut turns the other list into text. The comparison functions are kept
 * free of ties between differing interface names, so the order does not depend on how the system
 * lists its interfaces.
 */
#include "transport/LocalAddress.h"

#include <algorithm>

#include "protocol/KivPeerAddress.h"

namespace kiv {
namespace {

// Lower comes first: IPv4, then IPv6 (recognised by its colon), then .local names.
int rank(const std::string& host) {
  if (host.ends_with(".local")) return 2;
  if (host.find(':') != std::string::npos) return 1;
  return 0;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Interface names compared letter by letter without case, digit runs by value.
int compareNatural(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      std::size_t endA = i, endB = j;
      while (endA < a.size() && isDigit(a[endA])) ++endA;
      while (endB < b.size() && isDigit(b[endB])) ++endB;
      std::string_view runA = a.substr(i, endA - i), runB = b.substr(j, endB - j);
      // Leading zeros are dropped so that runs compare by value. For a run of zeros only,
      // find_first_not_of gives npos and min turns that into the whole length, leaving an empty
      // run that counts as zero.
      runA.remove_prefix(std::min(runA.find_first_not_of('0'), runA.size()));
      runB.remove_prefix(std::min(runB.find_first_not_of('0'), runB.size()));
      // Without leading zeros the longer run is the larger number, so eth2 sorts before eth10 (one
      // digit against two). Runs of equal length compare as text, which avoids converting a long
      // run to an integer that could overflow.
      if (runA.size() != runB.size()) return runA.size() < runB.size() ? -1 : 1;
      if (int c = runA.compare(runB); c != 0) return c < 0 ? -1 : 1;
      i = endA, j = endB;
      continue;
    }
    char ca = lower(a[i]), cb = lower(b[j]);
    // Compared as unsigned so that bytes above 127 sort after ASCII whether or not char is signed.
    if (ca != cb) return static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb) ? -1 : 1;
    ++i, ++j;
  }
  // One name is used up: the one with something left sorts after its own prefix, as eth0.5 does
  // after eth0.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace

std::size_t LocalAddressHash::operator()(const LocalAddress& address) const {
  std::size_t h = std::hash<std::string>{}(address.interface);
  h = h * 31 + std::hash<std::string>{}(address.host);
  return h * 31 + (address.isTailscale ? 1 : 0);
}

int compareInterfaceNames(std::string_view a, std::string_view b) {
  if (int c = compareNatural(a, b); c != 0) return c;
  // Names that differ only in case or leading zeros, such as eth01 and eth1, tie above; the plain
  // byte comparison separates them, so 0 means identical names.
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool localAddressPrecedes(const LocalAddress& a, const LocalAddress& b) {
  int rankA = rank(a.host), rankB = rank(b.host);
  if (rankA != rankB) return rankA < rankB;
  if (a.interface == b.interface) return a.host < b.host;
  return compareInterfaceNames(a.interface, b.interface) < 0;
}

LocalAddressSurvey surveyLocalAddresses(
    const std::vector<InterfaceAddress>& interfaces,
    const std::function<std::optional<std::string>()>& localHostName, const InterfaceKinds& kinds) {
  // The host name is read once per listing, and only when it is needed.
  bool nameRead = false;
  std::optional<std::string> name;
  auto localName = [&]() -> std::optional<std::string> {
    if (!nameRead) {
      // Set before the call, so a reader that yields no name is not asked again for later entries.
      nameRead = true;
      if (localHostName) name = localHostName();
      if (name && name->empty()) name.reset();
    }
    if (!name) return std::nullopt;
    return *name + ".local";
  };

  LocalAddressSurvey survey;
  std::vector<LocalAddress>& found = survey.addresses;
  auto leaveOut = [&](const std::string& interface, InterfaceUse use) {
    // An interface is listed once, with the first reason found, however many addresses it has.
    const bool listed = std::any_of(survey.leftOut.begin(), survey.leftOut.end(),
                                    [&](const auto& left) { return left.interface == interface; });
    if (!listed) survey.leftOut.push_back({interface, use});
  };
  for (const InterfaceAddress& entry : interfaces) {
    bool ipv4 = entry.family == InterfaceAddress::Family::ipv4;
    bool ipv6 = entry.family == InterfaceAddress::Family::ipv6;
    if (!(ipv4 || ipv6) || !entry.up || entry.loopback || !entry.numericHost) continue;
    const std::string& host = *entry.numericHost;
    // Link-local addresses are on every link and would make every interface worth a
    // mention; the others a phone could have dialled.
    const bool linkLocal = host.starts_with("169.254.") || host.find('%') != std::string::npos;
    // Only a usable address gets an interface reported as left out; one with nothing but
    // link-local addresses goes unmentioned.
    const bool usable = !linkLocal && isAllowedPeerHost(host);
    const InterfaceUse use = interfaceUse(entry.interface, kinds);

    if (use == InterfaceUse::tailscale) {
      // Only Tailscale IPv4 addresses of tunnels; their IPv6 addresses never.
      if (ipv4 && isTailscaleHost(host)) {
        found.push_back({entry.interface, host, true});
      } else if (usable) {
        // Reported as a plain tunnel, because this address is not a Tailscale IPv4 one. If the
        // same interface also offers such an address, the entry is erased again further down.
        leaveOut(entry.interface, InterfaceUse::tunnel);
      }
      continue;
    }
    if (use != InterfaceUse::lan) {
      if (usable) leaveOut(entry.interface, use);
      continue;
    }
    if (host.starts_with("169.254.") || !isAllowedPeerHost(host)) continue;
    if (ipv4 || host.find('%') == std::string::npos) {
      found.push_back({entry.interface, host, false});
      continue;
    }
    // A scoped link-local address means nothing to a phone; offer the name instead.
    if (auto local = localName(); local && isAllowedPeerHost(*local)) {
      // Several scoped addresses on one interface each add this same entry; the duplicate pass
      // below reduces them to one.
      found.push_back({entry.interface, *local, false});
    }
  }

  bool hasLocalNetwork =
      std::any_of(found.begin(), found.end(), [](const auto& a) { return !a.isTailscale; });
  // The name is also offered under the made-up interface "local", but not when Tailscale addresses
  // are all that was found.
  if (hasLocalNetwork) {
    if (auto local = localName(); local && isAllowedPeerHost(*local)) {
      found.push_back({"local", *local, false});
    }
  }

  std::vector<LocalAddress> unique;
  // found refers to survey.addresses, so this moves the strings out of the survey's own list; that
  // list must not be read again until unique replaces it below.
  for (auto& address : found) {
    if (std::find(unique.begin(), unique.end(), address) == unique.end()) {
      unique.push_back(std::move(address));
    }
  }
  std::stable_sort(unique.begin(), unique.end(), localAddressPrecedes);
  // An interface with an address on offer is not left out, whatever its other
  // addresses (Tailscale's IPv6 beside its IPv4).
  std::erase_if(survey.leftOut, [&](const auto& left) {
    // Reads unique, so this step has to run before unique is moved into the survey.
    return std::any_of(unique.begin(), unique.end(),
                       [&](const auto& address) { return address.interface == left.interface; });
  });
  survey.addresses = std::move(unique);
  // leaveOut keeps interface names distinct and the comparison ties only on identical names, so a
  // plain sort gives one fixed order.
  std::sort(survey.leftOut.begin(), survey.leftOut.end(), [](const auto& a, const auto& b) {
    return compareInterfaceNames(a.interface, b.interface) < 0;
  });
  return survey;
}

std::vector<LocalAddress> selectLocalAddresses(
    const std::vector<InterfaceAddress>& interfaces,
    const std::function<std::optional<std::string>()>& localHostName, const InterfaceKinds& kinds) {
  return surveyLocalAddresses(interfaces, localHostName, kinds).addresses;
}

LocalAddressSurvey surveyLocalAddresses(const NetworkInterfaces& system) {
  // A missing address reader, a failed read and an empty list all give an empty survey; a missing
  // kinds reader only means default kinds.
  if (!system.addresses) return {};
  auto interfaces = system.addresses();
  if (!interfaces || interfaces->empty()) return {};
  return surveyLocalAddresses(*interfaces, system.localHostName,
                              system.kinds ? system.kinds() : InterfaceKinds());
}

std::vector<LocalAddress> enumerateLocalAddresses(const NetworkInterfaces& system) {
  return surveyLocalAddresses(system).addresses;
}

std::string describeLeftOut(const std::vector<LeftOutInterface>& leftOut) {
  constexpr std::size_t kNamed = 6;
  std::string text;
  for (std::size_t i = 0; i < leftOut.size() && i < kNamed; ++i) {
    if (!text.empty()) text += ", ";
    text += leftOut[i].interface + " (" + std::string(leftOutReason(leftOut[i].use)) + ")";
  }
  // With eight interfaces, six are named and the text ends in "and 2 more"; an empty list gives an
  // empty string.
  if (leftOut.size() > kNamed) text += " and " + std::to_string(leftOut.size() - kNamed) + " more";
  return text;
}

}  // namespace kiv
