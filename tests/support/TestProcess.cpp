// What every test program sets for its whole process before any test runs, as
// the program's `main` does: SIGPIPE is ignored, so a write to a closed socket
// (a server a test stopped under an open connection, a phone that left) fails
// with EPIPE instead of ending the process.

#include <csignal>

namespace {

[[maybe_unused]] const bool kSigpipeIgnored = [] {
  return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
}();

}  // namespace
