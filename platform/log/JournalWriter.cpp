/*
 * Sends each log entry as one datagram on an unconnected Unix socket that the object opens once
 * and owns. send builds the address, has encode lay out the bytes and sorts the result into the
 * three outcomes. If the socket could not be created, each send counts a drop and reports
 * noJournal.
 */
#include "platform/log/JournalWriter.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kiv {

JournalWriter::JournalWriter(std::string socketPath) : socketPath_(std::move(socketPath)) {
  socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

JournalWriter::~JournalWriter() {
  if (socket_ >= 0) ::close(socket_);
}

std::string JournalWriter::encode(
    const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  std::string datagram;
  for (const auto& [name, value] : fields) {
    datagram.append(name);
    if (value.find('\n') == std::string_view::npos) {
      datagram.push_back('=');
      datagram.append(value);
    } else {
      datagram.push_back('\n');
      std::uint64_t length = value.size();
      // Taking the lowest byte first gives little-endian on any host: a 300-byte value (0x012C) is
      // written as 2C 01 and then six zero bytes.
      for (int i = 0; i < 8; ++i) datagram.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
      datagram.append(value);
    }
    datagram.push_back('\n');
  }
  return datagram;
}

JournalWriter::Outcome JournalWriter::send(
    const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, so the zero-initialised address still ends in a
  // zero byte after the copy.
  if (socket_ < 0 || socketPath_.size() >= sizeof address.sun_path) {
    ++dropped_;
    return Outcome::noJournal;
  }
  std::memcpy(address.sun_path, socketPath_.data(), socketPath_.size());
  const std::string datagram = encode(fields);
  ssize_t sent;
  do {
    // Addressed on every send, so a journal that restarted is found again.
    sent = ::sendto(socket_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (sent < 0 && errno == EINTR);
  if (sent == static_cast<ssize_t>(datagram.size())) return Outcome::sent;
  const int error = errno;
  ++dropped_;
  // No socket file, or a file nobody reads from: no journal runs.
  if (sent < 0 && (error == ENOENT || error == ECONNREFUSED || error == ENOTDIR)) {
    return Outcome::noJournal;
  }
  // A full socket buffer (EAGAIN) and an oversized entry (EMSGSIZE) end here.
  return Outcome::dropped;
}

}  // namespace kiv
