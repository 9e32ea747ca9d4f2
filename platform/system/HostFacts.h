#pragma once

// Facts about this computer that the session shows or sends: the name the user
// gave it, and which system and kernel it runs.
//
// Thread: any. `computerName` asks systemd-hostnamed over the system bus and
// waits at most `timeoutSeconds` for the answer (hostnamed may first have to be
// started by the bus), so it is called once, at launch.

#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// hostnamed's PrettyHostname ("Ada's Laptop"); none when the bus or the service
// does not answer in time, or the name is empty.
std::optional<std::string> prettyHostName(double timeoutSeconds = 0.5);
// The pretty name, else the kernel's host name (gethostname); none when both
// are empty.
std::optional<std::string> computerName(double timeoutSeconds = 0.5);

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
