#include "platform/store/SettingsStore.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/json/JsonReader.h"
#include "platform/json/JsonWriter.h"
#include "platform/json/Utf8.h"

namespace kiv {

namespace {

// Stored form: one JSON object whose members are the settings. Booleans,
// strings and numbers are plain JSON (a number with a '.' or an exponent is a
// number, one without is a whole number); a date is {"$date": seconds since
// 1970}, a dictionary {"$dictionary": {...}}. A member in any other form is kept
// as it was and written back unchanged.
constexpr std::string_view kDateTag = "$date";
constexpr std::string_view kDictionaryTag = "$dictionary";
constexpr std::size_t kMaxDepth = 8;
constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;
// Members of another form are kept up to this depth; deeper text is not settings.
constexpr std::size_t kMaxKeptDepth = 512;
// The largest date in seconds from 1970 that a SettingDate holds, with margin.
constexpr double kMaxDateSeconds = 9.0e9;
// Symbolic links followed to reach the settings file.
constexpr int kMaxLinks = 40;

std::string errnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

void writeNumber(json::JsonWriter& writer, double value) {
  std::string& out = writer.buffer();
  std::size_t start = out.size();
  writer.number(value);
  // Keep it a number, not a whole number, when it is read back.
  if (out.find_first_of(".eE", start) == std::string::npos) out += ".0";
}

// One scalar of any of the scalar types.
template <typename T>
void writeScalar(json::JsonWriter& writer, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    writer.boolean(v);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    writer.int64(v);
  } else if constexpr (std::is_same_v<T, double>) {
    writeNumber(writer, v);
  } else {
    writer.string(v);
  }
}

void writeScalar(json::JsonWriter& writer, const SettingScalar& value) {
  std::visit([&](const auto& v) { writeScalar(writer, v); }, value);
}

std::optional<SettingScalar> readScalar(json::JsonValue value) {
  switch (value.type()) {
    case json::JsonType::boolean:
      return SettingScalar(*value.boolean());
    case json::JsonType::number:
      if (!value.isInteger()) return SettingScalar(*value.number());
      if (const auto whole = value.int64()) return SettingScalar(*whole);
      return std::nullopt;  // unsigned beyond int64
    case json::JsonType::string:
      return SettingScalar(std::string(*value.string()));
    default:
      return std::nullopt;  // null, arrays, objects
  }
}

// A date is written as its seconds from 1970 in a double, which cannot hold every
// nanosecond. Reading picks the instant nearest to the seconds whose own written
// form is those same seconds, so a file read and saved again keeps its text (a
// plain truncation moved such a date by a nanosecond at every save).
double dateSeconds(SettingDate date) {
  return std::chrono::duration<double>(date.time_since_epoch()).count();
}

SettingDate dateFromSeconds(double seconds) {
  const auto nearest =
      static_cast<std::int64_t>(std::llround(static_cast<long double>(seconds) * 1e9L));
  // Doubles of today's dates are 256 ns apart: the instants that write as
  // `seconds` lie within that of the nearest.
  for (std::int64_t step = 0; step <= 1024; ++step) {
    for (std::int64_t candidate : {nearest - step, nearest + step}) {
      SettingDate date{std::chrono::nanoseconds(candidate)};
      if (dateSeconds(date) == seconds) return date;
    }
  }
  return SettingDate{std::chrono::nanoseconds(nearest)};
}

std::optional<SettingValue> readValue(json::JsonValue value) {
  const auto object = value.object();
  if (!object) {
    if (auto scalar = readScalar(value)) {
      return std::visit([](auto&& v) { return SettingValue(std::move(v)); }, std::move(*scalar));
    }
    return std::nullopt;
  }
  if (object->size() != 1) return std::nullopt;
  const json::JsonMember member = *object->begin();
  if (member.key == kDateTag) {
    const auto seconds = member.value.number();
    if (!seconds) return std::nullopt;
    // Within what a SettingDate holds (nanoseconds in 64 bits: about 292 years
    // either side of 1970); a date beyond is kept as written.
    if (!std::isfinite(*seconds) || std::fabs(*seconds) > kMaxDateSeconds) return std::nullopt;
    return SettingValue(dateFromSeconds(*seconds));
  }
  const auto entries = member.value.object();
  if (member.key == kDictionaryTag && entries) {
    SettingDictionary dictionary;
    for (const json::JsonMember entry : *entries) {
      auto scalar = readScalar(entry.value);
      if (!scalar) return std::nullopt;
      dictionary[std::string(entry.key)] = std::move(*scalar);
    }
    return SettingValue(std::move(dictionary));
  }
  return std::nullopt;
}

// ---- Checking the text and finding its members ---------------------------
//
// The stored text is checked as JSON here, without recursion, so that a
// member we cannot read (nested deeper than our values go, a number beyond a
// double, a lone surrogate) is kept as written instead of setting the whole
// file aside.

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text) : text_(text) {}

  void skipSpace() {
    while (i_ < text_.size() && isSpace(text_[i_])) ++i_;
  }
  bool atEnd() const { return i_ >= text_.size(); }
  char peek() const { return atEnd() ? '\0' : text_[i_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  std::size_t position() const { return i_; }

  // A string token; the text is known to be UTF-8.
  bool string() {
    if (!take('"')) return false;
    while (!atEnd()) {
      unsigned char c = static_cast<unsigned char>(text_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      char e = peek();
      ++i_;
      if (e == 'u') {
        for (int k = 0; k < 4; ++k) {
          if (!isHex(peek())) return false;
          ++i_;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos || e == '\0') {
        return false;
      }
    }
    return false;
  }

  bool number() {
    take('-');
    if (take('0')) {
      if (isDigit(peek())) return false;
    } else if (!digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }

  // One complete value, nested at most `maxDepth` deep.
  bool value(std::size_t maxDepth) {
    std::vector<char> open;  // the containers around the current position
    for (;;) {
      // A value.
      skipSpace();
      char c = peek();
      if (c == '{' || c == '[') {
        ++i_;
        if (open.size() == maxDepth) return false;
        open.push_back(c);
        skipSpace();
        if (take(c == '{' ? '}' : ']')) {
          open.pop_back();  // empty: complete, like a scalar
        } else if (c == '{') {
          if (!memberName()) return false;
          continue;
        } else {
          continue;
        }
      } else if (c == '"') {
        if (!string()) return false;
      } else if (c == '-' || isDigit(c)) {
        if (!number()) return false;
      } else if (!literal("true") && !literal("false") && !literal("null")) {
        return false;
      }
      // What follows it: a separator or the ends of containers.
      for (;;) {
        if (open.empty()) return true;
        skipSpace();
        char inside = open.back();
        if (take(',')) {
          if (inside == '{' && !memberName()) return false;
          break;
        }
        if (!take(inside == '{' ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

 private:
  bool digits() {
    std::size_t start = i_;
    while (isDigit(peek())) ++i_;
    return i_ > start;
  }
  bool literal(std::string_view word) {
    if (text_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  // `"name" :` inside an object.
  bool memberName() {
    skipSpace();
    if (!string()) return false;
    skipSpace();
    return take(':');
  }

  std::string_view text_;
  std::size_t i_ = 0;
};

struct RawMember {
  std::string_view name;   // the quoted, escaped name as written
  std::string_view value;  // the value's text as written
};

// The members of the top-level object, when `text` is one JSON object.
// Otherwise no value, and `why` says what is wrong.
std::optional<std::vector<RawMember>> splitObject(std::string_view text, std::string& why) {
  if (!json::isValidUtf8(text)) {
    why = "not UTF-8";
    return std::nullopt;
  }
  JsonScanner scan(text);
  std::vector<RawMember> members;
  auto malformed = [&] {
    why = "not JSON, at byte " + std::to_string(scan.position());
    return std::nullopt;
  };
  scan.skipSpace();
  if (!scan.take('{')) {
    why = "not a JSON object";
    return std::nullopt;
  }
  scan.skipSpace();
  if (!scan.take('}')) {
    for (;;) {
      scan.skipSpace();
      std::size_t nameStart = scan.position();
      if (!scan.string()) return malformed();
      std::string_view name = text.substr(nameStart, scan.position() - nameStart);
      scan.skipSpace();
      if (!scan.take(':')) return malformed();
      scan.skipSpace();
      std::size_t valueStart = scan.position();
      if (!scan.value(kMaxKeptDepth)) return malformed();
      members.push_back({name, text.substr(valueStart, scan.position() - valueStart)});
      scan.skipSpace();
      if (scan.take('}')) break;
      if (!scan.take(',')) return malformed();
    }
  }
  scan.skipSpace();
  if (!scan.atEnd()) return malformed();
  return members;
}

bool isStorable(double value) {
  return std::isfinite(value);
}

// True when `value` has a stored form that reads back as the same value.
bool isStorable(const SettingValue& value) {
  if (const double* number = std::get_if<double>(&value)) return isStorable(*number);
  if (const auto* dictionary = std::get_if<SettingDictionary>(&value)) {
    for (const auto& [key, entry] : *dictionary) {
      if (const double* number = std::get_if<double>(&entry); number && !isStorable(*number)) {
        return false;
      }
    }
  }
  return true;
}

// ---- The file ------------------------------------------------------------

// The file `path` stands for: symbolic links are followed (also to a target
// that does not exist yet), so that saving replaces the target and keeps the
// user's link.
std::filesystem::path resolveLinks(std::filesystem::path path) {
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return path;
    std::filesystem::path target = std::filesystem::read_symlink(path, ec);
    if (ec) return path;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  throw SettingsMediumFailure{"too many symbolic links at " + path.string()};
}

std::string temporaryPrefix(const std::filesystem::path& file) {
  return file.filename().string() + ".tmp-";
}

// Removes temporary files that a save killed half-way left behind: those of
// processes that are gone, and our own process id's.
void removeStaleTemporaries(const std::filesystem::path& file) {
  const std::string prefix = temporaryPrefix(file);
  std::error_code ec;
  std::filesystem::directory_iterator it(file.parent_path(), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 10 ||
        name.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    const std::string number = name.substr(prefix.size());
    if (number.find_first_not_of("0123456789") != std::string::npos) continue;
    const long long pid = std::stoll(number);
    const bool stale =
        pid == ::getpid() || (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
    if (stale) ::unlink(it->path().c_str());
  }
}

// Moves `file` to an unused `<file>.corrupt-<seconds>[-n]`; returns the new
// name, or nothing when it could not be moved.
std::string moveAside(const std::filesystem::path& file) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  const std::string base = file.string() + ".corrupt-" + std::to_string(seconds);
  for (int n = 1; n <= 1000; ++n) {
    std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      return aside;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return std::string();
    // A file system without no-replace renames: look first.
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(aside, ec))) continue;
    return ::rename(file.c_str(), aside.c_str()) == 0 ? aside : std::string();
  }
  return std::string();
}

}  // namespace

namespace {

void replaceFile(const std::filesystem::path& link, const std::string& text, bool synced) {
  const std::filesystem::path path = resolveLinks(link);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec)
    throw SettingsMediumFailure{"cannot create " + path.parent_path().string() + ": " +
                                ec.message()};
  std::string temporary =
      (path.parent_path() / temporaryPrefix(path)).string() + std::to_string(::getpid());
  ::unlink(temporary.c_str());  // a leftover of an earlier process with our id
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw SettingsMediumFailure{errnoText("cannot create " + temporary)};
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto failure = SettingsMediumFailure{errnoText("cannot write " + temporary)};
      ::close(fd);
      ::unlink(temporary.c_str());
      throw failure;
    }
    done += static_cast<std::size_t>(n);
  }
  if (synced && ::fsync(fd) != 0) {
    auto failure = SettingsMediumFailure{errnoText("cannot sync " + temporary)};
    ::close(fd);
    ::unlink(temporary.c_str());
    throw failure;
  }
  ::close(fd);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    auto failure = SettingsMediumFailure{errnoText("cannot replace " + path.string())};
    ::unlink(temporary.c_str());
    throw failure;
  }
  if (!synced) return;
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, const std::string& text) {
  replaceFile(path, text, true);
}

void writeFileAtomicallyUnsynced(const std::filesystem::path& path, const std::string& text) {
  replaceFile(path, text, false);
}

// The background saving: the newest text not yet begun, handed from the loop
// thread to the writer thread under `mutex`; what the loop thread learnt of
// the results (`failed`, `onFailed`) is touched on the loop thread only. The
// thread shares the writer, so that one let go at the store's end still has
// it.
struct SettingsStore::Writer {
  ~Writer() {
    // The thread's own share may be the last: it never joins itself.
    if (thread.joinable()) thread.detach();
  }

  void start(std::function<void(const std::string&)> write, LoopPoster loopPoster, double endWait) {
    poster = std::move(loopPoster);
    medium = std::move(write);
    endWaitSeconds = endWait;
    thread = std::thread([shared = self.lock()] { shared->run(); });
  }
  bool running() const { return thread.joinable(); }

  void submit(std::string text) {
    {
      std::lock_guard lock(mutex);
      next = std::move(text);  // a text not yet begun is superseded
    }
    wake.notify_one();
  }

  void flush() {
    std::unique_lock lock(mutex);
    idle.wait(lock, [&] { return !next && !writing; });
  }

  // Writes what is left, then ends the thread; lets the thread go on alone
  // when that takes longer than the end's wait. Nothing is reported after.
  void stop() {
    onFailed = nullptr;
    if (!thread.joinable()) return;
    std::unique_lock lock(mutex);
    stopping = true;
    wake.notify_one();
    const bool finished =
        idle.wait_for(lock, std::chrono::duration<double>(endWaitSeconds), [&] { return ended; });
    lock.unlock();
    if (finished) {
      thread.join();
    } else {
      thread.detach();
    }
  }

  void run() {
    const std::weak_ptr<Writer> weak = self;
    for (;;) {
      std::string text;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return next || stopping; });
        if (!next) {  // stopping, with everything written
          ended = true;
          idle.notify_all();
          return;
        }
        text = std::move(*next);
        next.reset();
        writing = true;
      }
      bool saved = true;
      try {
        medium(text);
      } catch (const SettingsMediumFailure&) {
        saved = false;
      }
      {
        std::lock_guard lock(mutex);
        writing = false;
      }
      idle.notify_all();
      poster.post([weak, saved] {
        auto writer = weak.lock();
        if (!writer) return;
        writer->failed = !saved;
        auto handler = writer->onFailed;
        if (!saved && handler) handler();
      });
    }
  }

  std::weak_ptr<Writer> self;
  // The writer thread's.
  std::function<void(const std::string&)> medium;
  LoopPoster poster;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::optional<std::string> next;
  bool writing = false;
  bool stopping = false;
  bool ended = false;  // the thread has written everything and returns
  // The loop thread's.
  double endWaitSeconds = SettingsStore::kEndWaitSeconds;
  bool failed = false;
  std::function<void()> onFailed;
};

namespace {

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO or device at the path cannot stall the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw SettingsMediumFailure{errnoText("cannot open " + path.string())};
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw SettingsMediumFailure{path.string() + " is not a regular file"};
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto failure = SettingsMediumFailure{errnoText("cannot read " + path.string())};
      ::close(fd);
      throw failure;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxFileBytes) {
      ::close(fd);
      // Too large to be ours: treated like any other unusable content.
      return std::string("\x01 oversized settings file");
    }
  }
  ::close(fd);
  return text;
}

std::filesystem::path defaultPath() {
  return companionConfigFolder() / "settings.json";
}

}  // namespace

std::filesystem::path companionConfigFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  if (config && *config && config[0] == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && *home ? home : "/tmp") / ".config";
  }
  return base / "pivra-companion";
}

std::string description(SettingsError error) {
  switch (error) {
    case SettingsError::unreadable:
      return "The settings file could not be read. Defaults are in use.";
    case SettingsError::corrupt:
      return "The settings file was damaged and has been set aside. Defaults are in use.";
    case SettingsError::writeFailed:
      return "A setting could not be saved. It applies until the program quits.";
  }
  return "Unknown settings error.";
}

SettingsStore SettingsStore::openDefault() {
  return openFile(defaultPath());
}

SettingsStore SettingsStore::openFile(const std::filesystem::path& path) {
  SettingsMedium medium;
  medium.read = [path] {
    removeStaleTemporaries(resolveLinks(path));
    return readWholeFile(path);
  };
  medium.write = [path](const std::string& text) { writeFileAtomically(path, text); };
  // The file itself is moved aside, beside itself: a link to it stays, for the next save.
  medium.setAside = [path] { return moveAside(resolveLinks(path)); };
  return SettingsStore(std::move(medium));
}

SettingsStore SettingsStore::simulated(std::optional<std::string> storedText) {
  auto stored = std::make_shared<std::optional<std::string>>(std::move(storedText));
  SettingsMedium medium;
  medium.read = [stored] { return *stored; };
  medium.write = [stored](const std::string& text) { *stored = text; };
  medium.setAside = [stored] {
    stored->reset();
    return std::string("(memory)");
  };
  return SettingsStore(std::move(medium));
}

SettingsStore::~SettingsStore() {
  // Everything changed so far is written before the store ends.
  if (writer_) writer_->stop();
}
SettingsStore::SettingsStore(SettingsStore&&) noexcept = default;
SettingsStore& SettingsStore::operator=(SettingsStore&& other) noexcept {
  if (this == &other) return *this;
  // This store ends here: its writer finishes as at the store's end.
  if (writer_) writer_->stop();
  medium_ = std::move(other.medium_);
  writer_ = std::move(other.writer_);
  values_ = std::move(other.values_);
  foreign_ = std::move(other.foreign_);
  openProblem_ = std::move(other.openProblem_);
  openProblemDetail_ = std::move(other.openProblemDetail_);
  lastError_ = std::move(other.lastError_);
  return *this;
}

void SettingsStore::saveInBackground(LoopPoster poster, double endWaitSeconds) {
  if (!writer_ || writer_->running()) return;
  writer_->start(medium_.write, std::move(poster), endWaitSeconds);
}

void SettingsStore::flush() {
  if (writer_ && writer_->running()) writer_->flush();
}

void SettingsStore::setSaveFailureHandler(std::function<void()> handler) {
  if (writer_) writer_->onFailed = std::move(handler);
}

std::optional<SettingsError> SettingsStore::lastError() const {
  if (lastError_) return lastError_;
  if (writer_ && writer_->failed) return SettingsError::writeFailed;
  return std::nullopt;
}

SettingsStore::SettingsStore(SettingsMedium medium)
    : medium_(std::move(medium)), writer_(std::make_shared<Writer>()) {
  writer_->self = writer_;
  std::optional<std::string> text;
  try {
    text = medium_.read();
  } catch (const SettingsMediumFailure& failure) {
    openProblem_ = SettingsError::unreadable;
    openProblemDetail_ = failure.message;
    return;
  }
  if (!text) return;

  std::string why;
  auto members = splitObject(*text, why);
  json::JsonReader reader(kMaxDepth);
  std::vector<std::pair<std::string, std::string_view>> named;
  if (members) {
    named.reserve(members->size());
    for (const RawMember& member : *members) {
      std::optional<std::string_view> name;
      try {
        name = reader.parse(member.name).string();
      } catch (const json::JsonParseError&) {
      }
      if (!name) {
        why = "a member name is not valid text";  // a lone surrogate in an escape
        members.reset();
        break;
      }
      named.emplace_back(std::string(*name), member.value);
    }
  }
  if (!members) {
    openProblem_ = SettingsError::corrupt;
    std::string aside = medium_.setAside();
    openProblemDetail_ =
        "not a settings file (" + why + ")" + (aside.empty() ? "" : "; moved to " + aside);
    return;
  }
  for (const auto& [key, raw] : named) {
    std::optional<SettingValue> value;
    try {
      value = readValue(reader.parse(raw));
    } catch (const json::JsonParseError&) {
    }
    if (value) {
      values_[key] = std::move(*value);
      foreign_.erase(key);
    } else {
      // Too deep, out of our number range, or simply of another form: kept as written.
      values_.erase(key);
      foreign_[key] = std::string(raw);
    }
  }
}

std::optional<SettingValue> SettingsStore::value(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

template <typename T>
static std::optional<T> typed(const std::optional<SettingValue>& value) {
  if (value) {
    if (const T* v = std::get_if<T>(&*value)) return *v;
  }
  return std::nullopt;
}

std::optional<bool> SettingsStore::boolean(std::string_view key) const {
  return typed<bool>(value(key));
}

std::optional<std::int64_t> SettingsStore::integer(std::string_view key) const {
  auto v = value(key);
  if (auto whole = typed<std::int64_t>(v)) return whole;
  if (auto number = typed<double>(v)) {
    if (std::isfinite(*number) && std::trunc(*number) == *number && std::fabs(*number) < 9.0e18) {
      return static_cast<std::int64_t>(*number);
    }
  }
  return std::nullopt;
}

std::optional<double> SettingsStore::number(std::string_view key) const {
  auto v = value(key);
  if (auto number = typed<double>(v)) return number;
  if (auto whole = typed<std::int64_t>(v)) return static_cast<double>(*whole);
  return std::nullopt;
}

std::optional<std::string> SettingsStore::string(std::string_view key) const {
  return typed<std::string>(value(key));
}

std::optional<SettingDate> SettingsStore::date(std::string_view key) const {
  return typed<SettingDate>(value(key));
}

std::optional<SettingDictionary> SettingsStore::dictionary(std::string_view key) const {
  return typed<SettingDictionary>(value(key));
}

bool SettingsStore::set(std::string_view key, SettingValue value) {
  if (!isStorable(value)) {
    lastError_ = SettingsError::writeFailed;  // no stored form; nothing changes
    return false;
  }
  std::string name(key);
  foreign_.erase(name);
  values_[name] = std::move(value);
  return save();
}

bool SettingsStore::remove(std::string_view key) {
  std::string name(key);
  bool had = values_.erase(name) + foreign_.erase(name) > 0;
  return had ? save() : true;
}

std::string SettingsStore::serialized() const {
  std::string out;
  json::JsonWriter writer(out);
  writer.beginObject();
  for (const auto& [key, value] : values_) {
    writer.key(key);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, SettingDate>) {
            writer.beginObject();
            writer.key(kDateTag);
            writeNumber(writer, dateSeconds(v));
            writer.endObject();
          } else if constexpr (std::is_same_v<T, SettingDictionary>) {
            writer.beginObject();
            writer.key(kDictionaryTag);
            writer.beginObject();
            for (const auto& [entryKey, entry] : v) {
              writer.key(entryKey);
              writeScalar(writer, entry);
            }
            writer.endObject();
            writer.endObject();
          } else {
            writeScalar(writer, v);
          }
        },
        value);
  }
  writer.endObject();
  if (!foreign_.empty()) {
    // Members we do not understand go back as they came, after ours.
    out.pop_back();
    for (const auto& [key, raw] : foreign_) {
      if (out.size() > 1) out += ',';
      json::appendJsonString(out, key);
      out += ':';
      out += raw;
    }
    out += '}';
  }
  out += '\n';
  return out;
}

bool SettingsStore::save() {
  if (openProblem_ == SettingsError::unreadable) {
    // Replacing a file we could not read would lose whatever it holds.
    lastError_ = SettingsError::writeFailed;
    return false;
  }
  try {
    std::string text = serialized();
    if (writer_ && writer_->running()) {
      // Written on the writer thread; a failure is reported from there.
      writer_->submit(std::move(text));
      lastError_.reset();
      return true;
    }
    medium_.write(text);
    lastError_.reset();
    return true;
  } catch (const SettingsMediumFailure&) {
    lastError_ = SettingsError::writeFailed;
    return false;
  } catch (const json::JsonWriteError&) {
    lastError_ = SettingsError::writeFailed;
    return false;
  }
}

}  // namespace kiv
