#include "platform/power/SystemPowerAssertions.h"

#include <map>
#include <memory>
#include <variant>

#include "platform/power/LogindInhibitor.h"
#include "platform/x11/X11ScreenSaverSuspension.h"

namespace kiv {
namespace {

struct Held {
  std::variant<UniqueFd, std::unique_ptr<X11ScreenSaverSuspension>> handle;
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
      auto suspension = X11ScreenSaverSuspension::suspend(backend->options.displayName);
      if (!suspension) return std::nullopt;
      return backend->keep({std::move(suspension)});
    }
    return std::nullopt;
  };
  port.release = [backend](std::uint32_t id) { backend->held.erase(id); };
  return port;
}

}  // namespace kiv
