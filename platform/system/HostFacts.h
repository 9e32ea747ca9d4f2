#pragma once

// Facts about this computer that the session shows or sends: the name the user
// gave it, and which system and kernel it runs.
//
// Thread: the loop thread for `ComputerName`; any for the rest.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/loop/MainLoop.h"

namespace kiv {

class LoopBus;

// The kernel's host name (gethostname); none when it is empty.
std::optional<std::string> kernelHostName();

// The computer's name as the user gave it, learnt without waiting: the
// kernel's host name at once, then systemd-hostnamed's PrettyHostname ("Ada's
// Laptop") once hostnamed answers. It is asked once, by `ask`, on a system-bus
// connection driven by the loop (the bus may first have to start hostnamed);
// a bus or hostnamed that does not answer within `timeoutSeconds`, or an empty
// pretty name, leaves the kernel's name.
//
// Thread: the loop thread. Lifetime: shared; must not outlive the loop.
class ComputerName {
 public:
  struct Options {
    // A D-Bus address; empty: the system bus (LoopBus::systemAddress).
    std::string busAddress;
    double timeoutSeconds = 25;
  };

  static std::shared_ptr<ComputerName> ask(MainLoop& loop, Options options);
  static std::shared_ptr<ComputerName> ask(MainLoop& loop) { return ask(loop, Options{}); }
  ~ComputerName();
  ComputerName(const ComputerName&) = delete;
  ComputerName& operator=(const ComputerName&) = delete;

  // The pretty name once known, else the kernel's host name; none when both
  // are empty.
  const std::optional<std::string>& current() const { return current_; }
  // True once hostnamed answered, refused or timed out.
  bool settled() const { return settled_; }
  // Runs from posted loop work (never inside `ask`) when `current` changed.
  // May drop this object.
  std::function<void()> onChange;

 private:
  ComputerName(MainLoop& loop, std::optional<std::string> first)
      : loop_(loop), current_(std::move(first)) {}
  MainLoop& loop_;
  std::optional<std::string> current_;
  bool settled_ = false;
  std::shared_ptr<LoopBus> bus_;
};

// The value of `key` in os-release text (KEY=value lines, the value optionally
// in single or double quotes, with backslash escapes inside double quotes).
std::optional<std::string> osReleaseValue(std::string_view text, std::string_view key);
// "<PRETTY_NAME>, Linux <kernel release>"; "Linux" when the name is unknown,
// and without the release when that is unknown.
std::string systemVersionText(std::optional<std::string> prettyName,
                              std::optional<std::string> kernelRelease);
// The running system's: /etc/os-release (else /usr/lib/os-release) and uname.
std::string runningSystemVersionText();

}  // namespace kiv
