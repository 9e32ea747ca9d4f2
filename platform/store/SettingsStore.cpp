#include "platform/store/SettingsStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/json/JsonWriter.h"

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

void writeScalar(json::JsonWriter& writer, const SettingScalar& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          writer.boolean(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          writer.int64(v);
        } else if constexpr (std::is_same_v<T, double>) {
          writeNumber(writer, v);
        } else {
          writer.string(v);
        }
      },
      value);
}

std::optional<SettingScalar> readScalar(simdjson::dom::element element) {
  switch (element.type()) {
    case simdjson::dom::element_type::BOOL:
      return SettingScalar(bool(element.get_bool().value()));
    case simdjson::dom::element_type::INT64:
      return SettingScalar(std::int64_t(element.get_int64().value()));
    case simdjson::dom::element_type::DOUBLE:
      return SettingScalar(double(element.get_double().value()));
    case simdjson::dom::element_type::STRING:
      return SettingScalar(std::string(element.get_string().value()));
    default:
      return std::nullopt;  // unsigned beyond int64, null, arrays, objects
  }
}

std::optional<SettingValue> readValue(simdjson::dom::element element) {
  if (element.type() != simdjson::dom::element_type::OBJECT) {
    if (auto scalar = readScalar(element)) {
      return std::visit([](auto&& v) { return SettingValue(std::move(v)); }, std::move(*scalar));
    }
    return std::nullopt;
  }
  simdjson::dom::object object;
  if (element.get_object().get(object) || object.size() != 1) return std::nullopt;
  auto member = *object.begin();
  if (member.key == kDateTag) {
    double seconds = 0;
    if (member.value.is_double()) {
      seconds = member.value.get_double().value();
    } else if (member.value.is_int64()) {
      seconds = static_cast<double>(member.value.get_int64().value());
    } else {
      return std::nullopt;
    }
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e12) return std::nullopt;
    return SettingValue(SettingDate(
        std::chrono::duration_cast<SettingDate::duration>(std::chrono::duration<double>(seconds))));
  }
  simdjson::dom::object entries;
  if (member.key == kDictionaryTag && !member.value.get_object().get(entries)) {
    SettingDictionary dictionary;
    for (auto entry : entries) {
      auto scalar = readScalar(entry.value);
      if (!scalar) return std::nullopt;
      dictionary[std::string(entry.key)] = std::move(*scalar);
    }
    return SettingValue(std::move(dictionary));
  }
  return std::nullopt;
}

// Writes `text` to `path` so that a crash at any moment leaves either the old
// file or the new one.
void writeAtomically(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec)
    throw SettingsMediumFailure{"cannot create " + path.parent_path().string() + ": " +
                                ec.message()};
  std::string temporary = path.string() + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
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
  if (::fsync(fd) != 0) {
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
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw SettingsMediumFailure{errnoText("cannot open " + path.string())};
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
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  if (config && *config && config[0] == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && *home ? home : "/tmp") / ".config";
  }
  return base / "pivra-companion" / "settings.json";
}

}  // namespace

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
  medium.read = [path] { return readWholeFile(path); };
  medium.write = [path](const std::string& text) { writeAtomically(path, text); };
  medium.setAside = [path] {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    std::string aside = path.string() + ".corrupt-" + std::to_string(seconds);
    if (::rename(path.c_str(), aside.c_str()) != 0) return std::string();
    return aside;
  };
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

SettingsStore::SettingsStore(SettingsMedium medium) : medium_(std::move(medium)) {
  std::optional<std::string> text;
  try {
    text = medium_.read();
  } catch (const SettingsMediumFailure& failure) {
    openProblem_ = SettingsError::unreadable;
    openProblemDetail_ = failure.message;
    return;
  }
  if (!text) return;

  simdjson::dom::parser parser;
  simdjson::dom::element root;
  auto allocated = parser.allocate(text->size() + simdjson::SIMDJSON_PADDING, kMaxDepth);
  auto error = allocated ? allocated : parser.parse(*text).get(root);
  if (!error && root.type() != simdjson::dom::element_type::OBJECT) {
    error = simdjson::INCORRECT_TYPE;
  }
  if (error) {
    openProblem_ = SettingsError::corrupt;
    std::string aside = medium_.setAside();
    openProblemDetail_ = std::string("not a settings file (") + simdjson::error_message(error) +
                         ")" + (aside.empty() ? "" : "; moved to " + aside);
    return;
  }
  simdjson::dom::object members;
  if (root.get_object().get(members)) return;  // checked above: an object
  for (auto member : members) {
    std::string key(member.key);
    if (auto value = readValue(member.value)) {
      values_[key] = std::move(*value);
      foreign_.erase(key);
    } else {
      values_.erase(key);
      foreign_[key] = simdjson::minify(member.value);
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
  if (const double* number = std::get_if<double>(&value); number && !std::isfinite(*number)) {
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
            writeNumber(writer, std::chrono::duration<double>(v.time_since_epoch()).count());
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
            writeScalar(writer, SettingScalar(v));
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
    medium_.write(serialized());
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
