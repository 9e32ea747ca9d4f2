#pragma once

// Puts the displays back when the program dies without doing it itself
// (SIGKILL, abort(), a crash): a small process forked at launch, before any
// thread, that holds one end of a socket pair. When the program's end closes
// (the program is gone, however it went) and the program had armed it but not
// said goodbye, the sentinel reads the display-undo record and restores it on
// its X server (`X11DisplayUndo::restore`, which discards a record of another
// server instance), then ends.
//
// Life: `start` forks the sentinel; nothing has to be done while the program
// runs. `arm` says the program now owns the undo record (a second instance
// that hands over to the first never arms, so its end restores nothing);
// destroying the handle (a clean exit) sends the goodbye byte. The sentinel
// leaves the program's session and process group (no terminal signals) and
// has every signal unblocked; the program's end of the pair is close-on-exec,
// so launched applications do not keep it open.
//
// Thread: `start` only while the process has one thread (fork); the handle on
// the thread that made it.

#include <sys/types.h>

#include <filesystem>
#include <memory>

namespace kiv {

class X11DisplayUndoSentinel {
 public:
  // None when the socket pair or the fork failed (the program then runs
  // without: the next launch restores instead).
  static std::unique_ptr<X11DisplayUndoSentinel> start(std::filesystem::path undoPath);
  ~X11DisplayUndoSentinel();
  X11DisplayUndoSentinel(const X11DisplayUndoSentinel&) = delete;
  X11DisplayUndoSentinel& operator=(const X11DisplayUndoSentinel&) = delete;

  void arm();
  pid_t pid() const { return pid_; }

 private:
  X11DisplayUndoSentinel(int fd, pid_t pid) : fd_(fd), pid_(pid) {}
  void say(char byte);

  int fd_ = -1;
  pid_t pid_ = -1;
};

}  // namespace kiv
