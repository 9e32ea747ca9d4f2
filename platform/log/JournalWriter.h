#pragma once

// Entries for the systemd journal, written without ever blocking the caller.
//
// The journal's native protocol over its datagram socket: one datagram per entry,
// each field as "KEY=value\n", or, for a value holding a newline, "KEY\n", the
// value's length as 64-bit little-endian, the value and "\n". The socket is
// non-blocking: when the journal falls behind (its socket buffer is full) or is
// missing, the entry is dropped and counted; an entry larger than one datagram is
// dropped too. The caller never waits for the journal, and learns which of the
// two happened, so it can write elsewhere where no journal runs.
//
// Thread: one thread at a time (the loop thread in the program).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv {

class JournalWriter {
 public:
  static constexpr std::string_view defaultSocketPath = "/run/systemd/journal/socket";

  explicit JournalWriter(std::string socketPath = std::string(defaultSocketPath));
  ~JournalWriter();
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;

  enum class Outcome {
    sent,
    dropped,    // the journal fell behind, or the entry is too large: try no other way
    noJournal,  // nothing listens at the socket path (no systemd journal here)
  };

  // Sends one entry made of `fields` (name, value); names are upper-case ASCII.
  // Every outcome but `sent` counts as dropped.
  Outcome send(const std::vector<std::pair<std::string_view, std::string_view>>& fields);

  std::uint64_t droppedEntries() const { return dropped_; }

  // The datagram for `fields` in the native protocol (exposed for tests).
  static std::string encode(
      const std::vector<std::pair<std::string_view, std::string_view>>& fields);

 private:
  std::string socketPath_;
  int socket_ = -1;  // owned; non-blocking datagram socket
  std::uint64_t dropped_ = 0;
};

}  // namespace kiv
