#pragma once

// The settings store: typed values under string keys, kept in a JSON file at
// $XDG_CONFIG_HOME/pivra-companion/settings.json (~/.config when unset).
//
// The file is read once, when the store opens, and kept in memory; every
// change rewrites it atomically (temporary file settings.json.tmp-<pid>, fsync,
// rename, fsync of the folder), so a crash leaves either the old or the new
// file, never a mix. Temporary files that a killed save left behind (of a
// process that is gone) are removed when the store opens.
// When settings.json is a symbolic link, the file it points to is read and
// replaced (created if missing) and the link is kept.
// A file that is not a JSON object is renamed aside, beside the file itself
// (settings.json.corrupt-<seconds>, with -2, -3... when that name is taken) and
// the store starts empty. A file that exists but cannot be read, or that is not
// a regular file (a FIFO, a folder), is left alone and never overwritten in
// this run. `openProblem` says what happened.
//
// Members in a form the store does not know are kept and written back as they
// were written, whatever they hold: other shapes, nesting deeper than our
// values, numbers beyond a double or a 64-bit integer, lone surrogates. Only
// text that is not JSON at all, or nests more than 512 levels, sets the file
// aside. Values keep their types across a reload: Booleans, whole numbers,
// numbers, strings, dates and small dictionaries of scalars. Reading a key as
// another type gives no value, so a rule like "the stored value is a Boolean"
// can be judged with `boolean(key).has_value()`.
//
// Saving: by default each change is saved before `set` returns. The program's
// store saves in the background instead (`saveInBackground`): `set` keeps the
// value in memory and hands the whole new text to a writer thread of the
// store's own, which writes it atomically as above. Saves are written in
// order, and a text not yet begun is replaced by a newer one (the newest
// wins). A failed save is reported later, on the loop thread
// (`setSaveFailureHandler`); `flush` waits until every change made so far is
// written. The store's end waits for that too, so quitting loses nothing, but
// for at most kEndWaitSeconds: a writer still held after that (a hung
// network home can keep fsync waiting for minutes) is let go to finish on its
// own, and the store ends. Every save stays atomic: if the process exits
// before the writer is done, the file is the last one written whole (the
// change in progress is lost, never half-written) and the temporary file left
// behind is removed at the next open. Reading stays on the caller's
// thread: the file is read once, when the store opens, because the program
// needs its values at once.
//
// Thread: the loop thread only (the writer thread touches only the text it
// was handed and the medium's `write`).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/loop/MainLoop.h"

namespace kiv {

using SettingDate = std::chrono::system_clock::time_point;
using SettingScalar = std::variant<bool, std::int64_t, double, std::string>;
using SettingDictionary = std::map<std::string, SettingScalar>;
using SettingValue =
    std::variant<bool, std::int64_t, double, std::string, SettingDate, SettingDictionary>;

enum class SettingsError {
  unreadable,   // the file exists but could not be read
  corrupt,      // the file is not settings JSON; it was set aside
  writeFailed,  // a change could not be saved; it is kept in memory
};
std::string description(SettingsError error);

// Where the settings live: the file backend or the simulation's memory.
struct SettingsMedium {
  // The stored text; no value when nothing is stored yet. Throws
  // SettingsMediumFailure when the text exists but cannot be read.
  std::function<std::optional<std::string>()> read;
  // Replaces the stored text atomically. Throws SettingsMediumFailure.
  std::function<void(const std::string&)> write;
  // Moves unusable stored text out of the way; returns where it went.
  std::function<std::string()> setAside;
};

struct SettingsMediumFailure {
  std::string message;
};

// Replaces the file `path` stands for with `text` so that a crash at any moment
// leaves either the old file or the new one, as the store saves its own: the
// folder is made when missing, a symbolic link is followed and kept, and the
// text goes to a temporary file beside the target (<name>.tmp-<pid>) that is
// synced and renamed over it before the folder is synced. Throws
// SettingsMediumFailure.
void writeFileAtomically(const std::filesystem::path& path, const std::string& text);

// As `writeFileAtomically`, without the syncs: a crash of this process still
// leaves the old file or the new one, but a crash of the computer may leave
// neither. For records that mean nothing once the computer restarted.
void writeFileAtomicallyUnsynced(const std::filesystem::path& path, const std::string& text);

// The program's own folder for what it keeps: $XDG_CONFIG_HOME/pivra-companion
// (~/.config/pivra-companion when unset or not absolute).
std::filesystem::path companionConfigFolder();

class SettingsStore {
 public:
  // The user's settings file (creating the folder on first write).
  static SettingsStore openDefault();
  static SettingsStore openFile(const std::filesystem::path& path);
  // Memory only, optionally starting from stored text (for tests).
  static SettingsStore simulated(std::optional<std::string> storedText = std::nullopt);
  explicit SettingsStore(SettingsMedium medium);
  ~SettingsStore();
  SettingsStore(SettingsStore&&) noexcept;
  SettingsStore& operator=(SettingsStore&&) noexcept;

  // How long the store's end waits for a background save, in seconds.
  static constexpr double kEndWaitSeconds = 3;

  // From now on saves run on a writer thread of the store's own (see above);
  // their failures come back through `poster`. `endWaitSeconds` bounds the
  // wait at the store's end (tests shorten it). Call once.
  void saveInBackground(LoopPoster poster, double endWaitSeconds = kEndWaitSeconds);
  // Waits until every change made so far is saved or has failed (at once when
  // saving is not in the background). Blocks: for the program's end and tests.
  void flush();
  // `handler` runs on the loop thread after a background save failed (the
  // values stay in memory; `lastError` says writeFailed until a later save
  // succeeds). Replaces the handler before.
  void setSaveFailureHandler(std::function<void()> handler);

  std::optional<SettingValue> value(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  // Whole numbers; a stored number with no fraction counts too.
  std::optional<std::int64_t> integer(std::string_view key) const;
  // Any number.
  std::optional<double> number(std::string_view key) const;
  std::optional<std::string> string(std::string_view key) const;
  std::optional<SettingDate> date(std::string_view key) const;
  std::optional<SettingDictionary> dictionary(std::string_view key) const;

  // Stores and saves. Returns false (keeping the value in memory and setting
  // `lastError`) when the save failed; saving in the background, when the
  // save could not be begun (a later failure goes to the save-failure handler). A value
  // with no stored form (a number that is not finite, also inside a
  // dictionary) is refused whole: false, `lastError` set, and nothing changes.
  bool set(std::string_view key, SettingValue value);
  bool remove(std::string_view key);

  // What went wrong when the store opened, if anything.
  std::optional<SettingsError> openProblem() const { return openProblem_; }
  std::string openProblemDetail() const { return openProblemDetail_; }
  std::optional<SettingsError> lastError() const;

  // The text the store would write now.
  std::string serialized() const;

 private:
  struct Writer;
  bool save();

  SettingsMedium medium_;
  std::shared_ptr<Writer> writer_;
  std::map<std::string, SettingValue, std::less<>> values_;
  // Members in a form we do not read, kept as their JSON text and written back.
  std::map<std::string, std::string, std::less<>> foreign_;
  std::optional<SettingsError> openProblem_;
  std::string openProblemDetail_;
  std::optional<SettingsError> lastError_;
};

}  // namespace kiv
