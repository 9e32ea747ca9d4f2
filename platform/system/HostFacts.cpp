#include "platform/system/HostFacts.h"

#include <sys/utsname.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>

namespace kiv {

namespace {

struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};

std::string_view trimmedSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::optional<std::string> prettyHostName(double timeoutSeconds) {
  sd_bus* raw = nullptr;
  if (sd_bus_open_system(&raw) < 0) return std::nullopt;
  std::unique_ptr<sd_bus, BusUnref> bus(raw);
  const auto timeout = static_cast<std::uint64_t>(std::max(0.0, timeoutSeconds) * 1e6);
  sd_bus_set_method_call_timeout(bus.get(), std::max<std::uint64_t>(timeout, 1));
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int result =
      sd_bus_call_method(bus.get(), "org.freedesktop.hostname1", "/org/freedesktop/hostname1",
                         "org.freedesktop.DBus.Properties", "Get", &error, &reply, "ss",
                         "org.freedesktop.hostname1", "PrettyHostname");
  sd_bus_error_free(&error);
  if (result < 0) return std::nullopt;
  std::unique_ptr<sd_bus_message, MessageUnref> owned(reply);
  const char* value = nullptr;
  if (sd_bus_message_read(reply, "v", "s", &value) < 0 || !value || !*value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> computerName(double timeoutSeconds) {
  if (auto pretty = prettyHostName(timeoutSeconds)) return pretty;
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0 || !buffer[0]) return std::nullopt;
  return std::string(buffer);
}

std::optional<std::string> osReleaseValue(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = trimmedSpaces(text.substr(0, end));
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
    break;
  }
  std::optional<std::string> release;
  utsname name{};
  if (::uname(&name) == 0) release = name.release;
  return systemVersionText(pretty, release);
}

}  // namespace kiv
