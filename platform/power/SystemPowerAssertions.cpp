#include "platform/power/SystemPowerAssertions.h"

#include <map>
#include <memory>
#include <variant>

#include "platform/power/LogindInhibitor.h"
#include "platform/power/SessionScreenSaverInhibit.h"
#include "platform/x11/X11ScreenSaverSuspension.h"

namespace kiv {
namespace {

// The display kind holds whichever of the two screen savers answered.
struct DisplayHold {
  std::unique_ptr<X11ScreenSaverSuspension> server;
  std::unique_ptr<SessionScreenSaverInhibit> session;
};

struct Held {
  std::variant<UniqueFd, DisplayHold> handle;
};

struct Backend {
  SystemPowerOptions options;
  std::map<std::uint32_t, Held> held;
  std::uint32_t lastID = 0;

  std::uint32_t keep(Held handle) {
    do {
      ++lastID;
    } while (lastID == 0 || held.contains(lastID));
    held.emplace(lastID, std::move(handle));
    return lastID;
  }
};

}  // namespace

PowerAssertionPort systemPowerAssertions(SystemPowerOptions options) {
  auto backend = std::make_shared<Backend>();
  backend->options = std::move(options);
  PowerAssertionPort port;
  port.create = [backend](const std::string& type,
                          const std::string& reason) -> std::optional<std::uint32_t> {
    if (type == kPreventUserIdleSystemSleep) {
      auto fd =
          takeLogindIdleInhibitor({backend->options.programName, reason,
                                   backend->options.busTimeout, backend->options.systemBusAddress});
      if (!fd) return std::nullopt;
      return backend->keep({std::move(*fd)});
    }
    if (type == kPreventUserIdleDisplaySleep) {
      DisplayHold hold;
      hold.server = X11ScreenSaverSuspension::suspend(backend->options.displayName);
      hold.session = SessionScreenSaverInhibit::inhibit({backend->options.programName, reason,
                                                         backend->options.busTimeout,
                                                         backend->options.sessionBusAddress});
      if (!hold.server && !hold.session) return std::nullopt;
      return backend->keep({std::move(hold)});
    }
    return std::nullopt;
  };
  port.release = [backend](std::uint32_t id) { backend->held.erase(id); };
  return port;
}

}  // namespace kiv
