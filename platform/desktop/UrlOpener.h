#pragma once

// Opens an address in the user's default browser through `xdg-open`.
//
// The program is started by spawnChild (ChildSpawn.h), looked up on PATH: no
// shell, the address as one literal argument, standard input from /dev/null,
// no other descriptor inherited, no signal blocked or ignored. The child is
// reaped on the main loop by a LoopChildReaper; `done(true)` when it exited
// with status 0, `done(false)` when it could not be started, was killed, or
// exited otherwise. `done` runs on the loop, once, never inside `open`.
//
// Thread: the loop thread. Life: destroying the opener stops watching children
// still running (their `done` never runs); it must not outlive the loop.

#include <functional>
#include <memory>
#include <string>

#include "platform/desktop/LoopChildReaper.h"
#include "platform/loop/MainLoop.h"

namespace kiv {

class UrlOpener {
 public:
  // `program`: looked up on PATH unless it holds a '/'.
  explicit UrlOpener(MainLoop& loop, std::string program = "xdg-open");
  ~UrlOpener();
  UrlOpener(const UrlOpener&) = delete;
  UrlOpener& operator=(const UrlOpener&) = delete;

  void open(const std::string& url, std::function<void(bool opened)> done);

 private:
  MainLoop& loop_;
  std::string program_;
  LoopChildReaper children_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kiv
