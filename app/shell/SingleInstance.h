#pragma once

// One running program per user. The first launch takes an exclusive lock on
// "<dir>/dev.tarnwick.kiv.companion.lock" and receives on a Unix datagram
// socket "<dir>/dev.tarnwick.kiv.companion.socket"; a later launch finds the
// lock taken, sends the datagram "raise" there and ends, and the first one
// brings its window forward.
//
//   launch ──lock free──> primary: socket bound, watched on the loop
//          ──lock held──> send "raise" (retried on a loop timer, the loop
//                         running inside `claim`, for up to 3 s while the
//                         first one is still binding) ──> handedOver
//
// The folder is $XDG_RUNTIME_DIR, else /tmp/pivra-companion-<uid> made with
// mode 0700; a folder that is not this user's alone leaves the program
// unguarded rather than talking through it. Only datagrams whose sender is this
// user (SCM_CREDENTIALS) and that read exactly "raise" count; others are
// dropped. The lock dies with the process, so a crash leaves nothing that
// blocks the next launch (a stale socket file is replaced).
//
// Thread: the loop thread. Lifetime: must not outlive the loop; the lock and
// the socket are released when it is destroyed.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/loop/MainLoop.h"
#include "platform/net/UniqueFd.h"

namespace kiv {

class SingleInstance;

struct InstanceClaim {
  enum class Kind {
    primary,      // this process is the one instance; `instance` is set
    handedOver,   // another one runs and was asked to come forward
    unreachable,  // another one holds the lock but took no message
    unguarded,    // no usable folder or socket: runs without the guard
  };
  Kind kind = Kind::unguarded;
  std::unique_ptr<SingleInstance> instance;
  std::string problem;  // why, for unreachable and unguarded
};

class SingleInstance {
 public:
  static constexpr const char* kLockName = "dev.tarnwick.kiv.companion.lock";
  static constexpr const char* kSocketName = "dev.tarnwick.kiv.companion.socket";

  // $XDG_RUNTIME_DIR, else /tmp/pivra-companion-<uid> (made and checked here);
  // empty with `problem` set when neither is this user's alone.
  static std::filesystem::path defaultDirectory(std::string& problem);

  // `onRaise` runs on the loop for every "raise" received.
  static InstanceClaim claim(MainLoop& loop, const std::filesystem::path& directory,
                             std::function<void()> onRaise);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  SingleInstance() = default;
  void receive();

  UniqueFd lock_;
  UniqueFd socket_;
  std::filesystem::path socketPath_;
  MainLoop::Handle watch_;
  std::function<void()> onRaise_;
};

}  // namespace kiv
