#pragma once

// The session's system events on Linux: one hub that hands each event to its
// subscribers, fed by logind (sleep, wake, session, lock, power-off), and the
// login item as an XDG autostart entry.
//
// Without logind (no system bus, no logind, no session: containers, CI) one
// line is logged and no event arrives: the session counts as on the console
// and the screen as never locked.
//
// Thread: the loop thread. Lifetime: owned by the system platform; the ports
// refer to it weakly and do nothing once it is gone.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/loop/MainLoop.h"
#include "session/Platform.h"

namespace kiv {

class LogindSystemEvents;

// Subscriptions by event. Handlers run in subscription order; one unsubscribed
// by an earlier handler of the same event does not run.
class SystemEventHub : public std::enable_shared_from_this<SystemEventHub> {
 public:
  static std::shared_ptr<SystemEventHub> make() {
    return std::shared_ptr<SystemEventHub>(new SystemEventHub);
  }
  // subscribe and unsubscribe; the other operations are left to the caller.
  SystemEventsPort port();
  void deliver(SystemEvent event);
  std::size_t subscriptions() const { return handlers_.size(); }

 private:
  SystemEventHub() = default;
  std::map<SystemEventsPort::Token, std::pair<SystemEvent, std::function<void()>>> handlers_;
  SystemEventsPort::Token next_ = 0;
};

class LinuxSystemEvents {
 public:
  // `log` receives the one line said when events cannot be followed.
  LinuxSystemEvents(MainLoop& loop, std::function<void(const std::string&)> log,
                    std::string logindBusAddress = {});
  ~LinuxSystemEvents();
  LinuxSystemEvents(const LinuxSystemEvents&) = delete;
  LinuxSystemEvents& operator=(const LinuxSystemEvents&) = delete;

  SystemEventsPort port();
  SystemEventHub& hub() { return *hub_; }

 private:
  std::shared_ptr<SystemEventHub> hub_;
  std::shared_ptr<LogindSystemEvents> logind_;
};

// The login item "$XDG_CONFIG_HOME/autostart/dev.tarnwick.kiv.companion.desktop"
// starting `executable` (absent: this process's own executable).
LoginItemPort autostartLoginItem(std::string executable = {});

}  // namespace kiv
