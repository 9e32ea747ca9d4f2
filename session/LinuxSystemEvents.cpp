/*
 * Passes logind's events through a hub to the subscribers, and wraps the autostart entry as a
 * login item port. The object owns both the hub and the logind source, while the callbacks and
 * ports between them hold weak pointers. An event goes from logind's callback through the
 * translating switch to deliver, which calls the handlers. Each port is a set of closures that
 * fall back to a neutral answer once their target is gone.
 */
#include "session/LinuxSystemEvents.h"

#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/desktop/AutostartEntry.h"
#include "platform/session/LogindSystemEvents.h"

namespace kiv {

SystemEventsPort SystemEventHub::port() {
  SystemEventsPort port;
  std::weak_ptr<SystemEventHub> weak = weak_from_this();
  port.subscribe = [weak](SystemEvent event, std::function<void()> handler) {
    auto hub = weak.lock();
    if (!hub) return SystemEventsPort::Token{0};
    // Tokens start at 1, so the 0 returned when the hub is gone never matches a subscription.
    const auto token = ++hub->next_;
    hub->handlers_[token] = {event, std::move(handler)};
    return token;
  };
  port.unsubscribe = [weak](SystemEventsPort::Token token) {
    if (auto hub = weak.lock()) hub->handlers_.erase(token);
  };
  return port;
}

void SystemEventHub::deliver(SystemEvent event) {
  // Keeps the hub alive until the loop ends, even if a handler drops the last other reference.
  const auto self = shared_from_this();
  // Handlers may subscribe or unsubscribe while they run, which could invalidate an iterator over
  // the map. Walking a list of tokens avoids that, and a handler added during a delivery waits for
  // the next event.
  std::vector<SystemEventsPort::Token> tokens;
  for (const auto& [token, entry] : handlers_) {
    if (entry.first == event) tokens.push_back(token);
  }
  for (const auto token : tokens) {
    auto found = handlers_.find(token);
    if (found == handlers_.end()) continue;
    // Runs a copy, because a handler that unsubscribes itself erases the stored function while it
    // is still executing.
    auto handler = found->second.second;
    handler();
  }
}

LinuxSystemEvents::LinuxSystemEvents(MainLoop& loop, std::function<void(const std::string&)> log,
                                     std::string logindBusAddress)
    : hub_(SystemEventHub::make()),
      logind_(LogindSystemEvents::make(loop, {.busAddress = std::move(logindBusAddress)})) {
  std::weak_ptr<SystemEventHub> hub = hub_;
  logind_->onEvent = [hub](LogindSystemEvents::Event event) {
    auto target = hub.lock();
    if (!target) return;
    using E = LogindSystemEvents::Event;
    switch (event) {
      case E::willSleep:
        target->deliver(SystemEvent::willSleep);
        break;
      case E::didWake:
        target->deliver(SystemEvent::didWake);
        break;
      case E::sessionDidResignActive:
        target->deliver(SystemEvent::sessionDidResignActive);
        break;
      case E::sessionDidBecomeActive:
        target->deliver(SystemEvent::sessionDidBecomeActive);
        break;
      case E::screenLocked:
        target->deliver(SystemEvent::screenLocked);
        break;
      case E::screenUnlocked:
        target->deliver(SystemEvent::screenUnlocked);
        break;
      case E::willPowerOff:
        target->deliver(SystemEvent::willPowerOff);
        break;
    }
  };
  logind_->onUnavailable = std::move(log);
}

LinuxSystemEvents::~LinuxSystemEvents() = default;

SystemEventsPort LinuxSystemEvents::port() {
  // The hub supplies subscribe and unsubscribe; the operations that need logind are added here.
  SystemEventsPort port = hub_->port();
  std::weak_ptr<LogindSystemEvents> weak = logind_;
  port.holdSleep = [weak]() -> std::function<void()> {
    auto logind = weak.lock();
    // Returns a callable that does nothing when logind is gone, so the caller can invoke the
    // result without testing it.
    return logind ? logind->holdSleep() : [] {};
  };
  port.sessionOnConsole = [weak] {
    auto logind = weak.lock();
    return logind ? logind->sessionOnConsole() : std::nullopt;
  };
  port.screenLocked = [weak] {
    auto logind = weak.lock();
    return logind && logind->screenLocked();
  };
  return port;
}

LoginItemPort autostartLoginItem(std::string executable) {
  if (executable.empty()) {
    std::vector<char> path(4096);
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    // readlink adds no terminating null, so the length comes from its result. If it fails, the
    // path stays empty and is passed on like that.
    if (n > 0) executable.assign(path.data(), static_cast<std::size_t>(n));
  }
  // Both closures share this entry, which lives as long as a copy of either does.
  auto entry = std::make_shared<AutostartEntry>(AutostartEntry::fromEnvironment(),
                                                "dev.tarnwick.kiv.companion.desktop", executable);
  LoginItemPort port;
  port.isRegistered = [entry] { return entry->isRegistered(); };
  // No value means success; otherwise the result is the system's text for the error number.
  port.setRegistered = [entry](bool on) -> std::optional<std::string> {
    const int error = on ? entry->registerEntry() : entry->unregisterEntry();
    if (error == 0) return std::nullopt;
    return std::string(std::strerror(error));
  };
  return port;
}

}  // namespace kiv
