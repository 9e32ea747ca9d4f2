#pragma once

// Puts the displays back when the program dies without doing it itself
// (SIGKILL, abort(), a crash): a small process forked at launch, before any
// thread, that holds one end of a socket pair. When the program's end closes
// (the program is gone, however it went) and the program had armed it but not
// said goodbye, the sentinel reads the display-undo record and, when the
// program wrote it (the record names its writer), restores it on its X server
// (`X11DisplayUndo::restore`, which discards a record of another server
// instance), and puts back the keyboard changes its keyboard record on
// DISPLAY's root window names it for (`restoreKeyboardRecord`), then ends. A
// record another process wrote is left alone.
//
// Life: `start` forks the sentinel; nothing has to be done while the program
// runs. `arm` says the program now owns the undo record (a second instance
// that hands over to the first never arms, so its end restores nothing);
// `goodbye` (or destroying the handle) sends the goodbye byte: the program
// says it once it has put the displays back itself, before it gives up its
// single-instance lock, so that a late end never undoes a newer instance. The sentinel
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
  // The program put everything back itself: the sentinel ends without acting.
  void goodbye();
  pid_t pid() const { return pid_; }

 private:
  X11DisplayUndoSentinel(int fd, pid_t pid) : fd_(fd), pid_(pid) {}
  void say(char byte);

  int fd_ = -1;
  pid_t pid_ = -1;
};

}  // namespace kiv
