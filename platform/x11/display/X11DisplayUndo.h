#pragma once

// The display-undo record: what the program changed on the X server's
// displays (CRTC positions, modes and transforms; gamma ramps; backlight
// levels; the enlarged screen and the virtual monitor) and where the windows
// it gathered onto the virtual monitor were, written to a file
// beside the settings before each change is applied, so that a crash or a
// kill never leaves the user with black or mirrored screens: the next launch
// puts back what the record holds.
//
// Life: `X11DisplayUndo` loads the record at construction. Each `note…` keeps
// the first value noted for its item (the state before this program touched
// it) and saves the record atomically; the caller applies its change only
// when the note returned true. `forget…` drops items that are back as they
// were. `restore` puts everything recorded back on a server and empties the
// record; it runs at launch (a record left by an earlier run), at exit and
// from the terminating-signal guard below.
//
// Units: positions and sizes in pixels of the X screen; gamma samples 0…65535;
// backlight in the output's own "Backlight" property units.
//
// Thread: the loop thread only (the signal guard hands signals to the loop).

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/loop/MainLoop.h"

namespace kiv {

class X11Connection;

struct X11CrtcState {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t mode = 0;  // 0: the CRTC was off
  std::uint16_t rotation = 1;
  std::vector<std::uint32_t> outputs;
  // Row-major 3 × 3 projective transform in 16.16 fixed point; identity when unset.
  std::array<std::int32_t, 9> transform = {65536, 0, 0, 0, 65536, 0, 0, 0, 65536};
  bool operator==(const X11CrtcState&) const = default;
  bool hasIdentityTransform() const;
};

struct X11GammaRamp {
  std::vector<std::uint16_t> red, green, blue;
  bool operator==(const X11GammaRamp&) const = default;
};

struct X11ScreenSize {
  int width = 0;
  int height = 0;
  int mmWidth = 0;
  int mmHeight = 0;
  bool operator==(const X11ScreenSize&) const = default;
};

// Where a window was before the Pivra-only mode gathered it: its outer frame
// (decorations included) in root pixels, and whether it was maximised.
struct X11WindowHome {
  std::uint64_t window = 0;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool maximized = false;
  bool operator==(const X11WindowHome&) const = default;
};

struct X11DisplayUndoRecord {
  std::string display;  // the X server instance: "<display name> <server token>"
  // The process that wrote the record (0: not said). A crash helper restores
  // only its own program's record, never a later instance's.
  std::int64_t writer = 0;
  std::optional<X11ScreenSize> screen;            // the screen size before it was enlarged
  bool virtualMonitor = false;                    // a "Pivra Display" monitor may exist
  std::map<std::uint32_t, X11CrtcState> crtcs;    // by CRTC id
  std::map<std::uint32_t, X11GammaRamp> gamma;    // by CRTC id
  std::map<std::string, std::int64_t> backlight;  // by output name
  std::vector<X11WindowHome> windows;             // gathered windows, at most 120
  bool empty() const {
    return !screen && !virtualMonitor && crtcs.empty() && gamma.empty() && backlight.empty() &&
           windows.empty();
  }
  bool operator==(const X11DisplayUndoRecord&) const = default;
};

class X11DisplayUndo {
 public:
  // $XDG_CONFIG_HOME/pivra-companion/display-undo.json (~/.config when unset).
  static std::filesystem::path defaultPath();

  // Reads the record at `path`; an unreadable or malformed file counts as
  // empty (and is replaced by the next note).
  explicit X11DisplayUndo(std::filesystem::path path);
  // Waits for a window put-back still running on its worker (at most
  // `X11FrontWindow::kPutBackSeconds`).
  ~X11DisplayUndo();
  X11DisplayUndo(const X11DisplayUndo&) = delete;
  X11DisplayUndo& operator=(const X11DisplayUndo&) = delete;

  const X11DisplayUndoRecord& record() const { return record_; }

  // Each returns false when the record could not be saved: the change must
  // then not be made. A note about another server instance than the record's
  // discards the record first.
  bool noteScreen(const std::string& display, const X11ScreenSize& original);
  bool noteVirtualMonitor(const std::string& display);
  bool noteCrtc(const std::string& display, std::uint32_t crtc, const X11CrtcState& original);
  bool noteGamma(const std::string& display, std::uint32_t crtc, const X11GammaRamp& original);
  bool noteBacklight(const std::string& display, const std::string& output, std::int64_t original);
  // Replaces the list of gathered windows' homes (the latest gathering's
  // places are the ones to go back to); an empty list forgets them.
  bool noteWindows(const std::string& display, std::vector<X11WindowHome> homes);

  void forgetScreen();
  void forgetVirtualMonitor();
  void forgetCrtc(std::uint32_t crtc);
  void forgetGamma(std::uint32_t crtc);
  void forgetBacklight(const std::string& output);
  void forgetWindows();

  // Puts back everything recorded for `connection`'s server instance (CRTCs
  // first, then the virtual monitor and the screen size, then gamma and
  // backlight, then the gathered windows onto the restored screens, waiting
  // for the window manager at most `X11FrontWindow::kPutBackSeconds`) and
  // empties the record. A record about another instance (another
  // display, or an earlier server of the same name) is discarded.
  // Returns false when some item could not be restored (it is dropped anyway:
  // the server no longer has it).
  //
  // `windows` inBackground: the windows are put back on a worker thread of
  // this object's, on a connection of its own, so that the caller (the loop,
  // at launch) waits only for the displays' few requests, never for the
  // window manager. The result then speaks of the displays alone. The
  // windows' homes stay in the record (and its file) until the worker has put
  // them back: `loop` then forgets them, unless they were noted anew
  // meanwhile. A run killed while the worker puts them back leaves them for
  // the next launch.
  enum class Windows { waitedFor, inBackground };
  bool restore(X11Connection& connection, Windows windows = Windows::waitedFor);
  bool restore(X11Connection& connection, Windows windows, const LoopPoster& loop);

  // Every save names this process as the record's writer.
  // The text form written to the file, and its reader (none when malformed).
  static std::string serialize(const X11DisplayUndoRecord& record);
  static std::optional<X11DisplayUndoRecord> parse(const std::string& text);

 private:
  bool save();
  bool begin(const std::string& display);

  std::filesystem::path path_;
  X11DisplayUndoRecord record_;
  std::thread windowWorker_;
  // Held weakly by the worker's report, which may reach the loop after this
  // object is gone.
  std::shared_ptr<X11DisplayUndo*> self_ = std::make_shared<X11DisplayUndo*>(this);
};

// Restores the displays when the process is asked to end (SIGTERM, SIGINT,
// SIGHUP, SIGQUIT): the handler only writes the signal number to a pipe; the
// loop runs `restore` and then ends the process by the same signal, as it
// would have ended without the guard. A crash or SIGKILL cannot be caught:
// the next launch restores from the record instead.
//
// A signal the installing thread blocks is left alone: the program then reads
// it from a signalfd on the loop (TerminationSignals) and ends in order, its
// owners restoring the displays on the way out; the guard keeps the others.
//
// Process-wide: signal dispositions belong to the process, so at most one
// guard may exist at a time. Destroying it puts the previous dispositions back.
class X11DisplayUndoSignals {
 public:
  static std::unique_ptr<X11DisplayUndoSignals> install(MainLoop& loop,
                                                        std::function<void()> restore);
  ~X11DisplayUndoSignals();
  X11DisplayUndoSignals(const X11DisplayUndoSignals&) = delete;
  X11DisplayUndoSignals& operator=(const X11DisplayUndoSignals&) = delete;

 private:
  X11DisplayUndoSignals() = default;
  int readFd_ = -1;
  int writeFd_ = -1;
  MainLoop::Handle watch_;
  std::function<void()> restore_;
};

}  // namespace kiv
