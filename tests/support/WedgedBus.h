#pragma once

// A bus that takes connections and never reads them (wedged): a listening
// Unix socket under the temporary folder, removed at the end. `address` is a
// D-Bus address for it; `ready` tells whether it listens.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/net/UniqueFd.h"

namespace kiv {

struct WedgedBus {
  explicit WedgedBus(const std::string& name = "pivra-wedged-bus") {
    path = (std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid())))
               .string();
    listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    ready = listener &&
            ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listener.get(), 16) == 0;
  }
  ~WedgedBus() { ::unlink(path.c_str()); }
  WedgedBus(const WedgedBus&) = delete;
  WedgedBus& operator=(const WedgedBus&) = delete;

  std::string address() const { return "unix:path=" + path; }

  std::string path;
  UniqueFd listener;
  bool ready = false;
};

}  // namespace kiv
