/*
 * Finds this computer's name and describes the system it runs. The name starts as the kernel's
 * host name and can be replaced by hostnamed's reply, which reaches a callback holding only a weak
 * reference, so dropping the object abandons the answer. The version text is assembled separately:
 * os-release text is parsed, uname gives the kernel release, and a missing part is left out.
 */
#include "platform/system/HostFacts.h"

#include <sys/utsname.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/power/LoopBus.h"

namespace kiv {

namespace {

std::string_view trimmedSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::optional<std::string> kernelHostName() {
  char buffer[256] = {};
  // One byte less than the zeroed buffer is offered, so a name that fills it still ends in a null.
  if (::gethostname(buffer, sizeof buffer - 1) != 0 || !buffer[0]) return std::nullopt;
  return std::string(buffer);
}

std::shared_ptr<ComputerName> ComputerName::ask(MainLoop& loop, Options options) {
  std::shared_ptr<ComputerName> name(new ComputerName(loop, kernelHostName()));
  name->bus_ = LoopBus::open(loop, LoopBus::systemAddress(options.busAddress), false);
  if (!name->bus_) {
    // Without a connection no reply can come, so the kernel's name is final at once and onChange
    // does not run.
    name->settled_ = true;
    return name;
  }
  // The wait is at least a millisecond: 0 or a negative number gives 1000 microseconds, 25 gives
  // 25,000,000.
  const auto timeout = std::chrono::microseconds(
      static_cast<std::int64_t>(std::max(0.001, options.timeoutSeconds) * 1e6));
  std::weak_ptr<ComputerName> weak = name;
  name->bus_->call(
      {"org.freedesktop.hostname1", "/org/freedesktop/hostname1", "org.freedesktop.DBus.Properties",
       "Get",
       [](sd_bus_message* m) {
         return sd_bus_message_append(m, "ss", "org.freedesktop.hostname1", "PrettyHostname");
       },
       timeout, /*autoStart=*/true},
      [weak](LoopBus::Reply reply, const std::string&) {
        auto self = weak.lock();
        if (!self) return;
        self->settled_ = true;
        // Nothing more is asked: the connection goes, after this completion.
        self->loop_.post([bus = std::move(self->bus_)] {});
        const char* value = nullptr;
        // The property arrives as a variant holding a string. The text read belongs to the
        // message, so it is copied into current_ while reply is still held.
        if (!reply || sd_bus_message_read(reply.get(), "v", "s", &value) < 0 || !value || !*value) {
          return;
        }
        if (self->current_ == value) return;
        self->current_ = std::string(value);
        // A copy is called, so a handler that replaces or clears onChange does not destroy the
        // function that is running.
        auto changed = self->onChange;
        if (changed) changed();
      });
  return name;
}

ComputerName::~ComputerName() = default;

std::optional<std::string> osReleaseValue(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = trimmedSpaces(text.substr(0, end));
    // The rest is cut off before any check, so a skipped line still moves the loop on; a last line
    // without a newline leaves nothing.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const auto equals = line.find('=');
    if (line.empty() || line[0] == '#' || equals == std::string_view::npos) continue;
    if (trimmedSpaces(line.substr(0, equals)) != key) continue;
    std::string_view raw = trimmedSpaces(line.substr(equals + 1));
    std::string value;
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') &&
        raw.back() == raw.front()) {
      const char quote = raw.front();
      raw = raw.substr(1, raw.size() - 2);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // Steps over the backslash so the next character is taken literally: a\"b becomes a"b. A
        // backslash that ends the value has nothing to escape and is kept.
        if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value += raw[i];
      }
    } else {
      value = std::string(raw);
    }
    return value;
  }
  return std::nullopt;
}

std::string systemVersionText(std::optional<std::string> prettyName,
                              std::optional<std::string> kernelRelease) {
  std::string text;
  if (prettyName && !prettyName->empty()) text = *prettyName + ", ";
  text += "Linux";
  if (kernelRelease && !kernelRelease->empty()) text += " " + *kernelRelease;
  return text;
}

std::string runningSystemVersionText() {
  std::optional<std::string> pretty;
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream file(path);
    if (!file) continue;
    std::ostringstream text;
    text << file.rdbuf();
    pretty = osReleaseValue(text.str(), "PRETTY_NAME");
    // The first file that opens decides, even when it has no PRETTY_NAME.
    break;
  }
  std::optional<std::string> release;
  utsname name{};
  if (::uname(&name) == 0) release = name.release;
  return systemVersionText(pretty, release);
}

}  // namespace kiv
