/*
 * Turns key-file text into nested maps of raw values and decodes a value only when a getter asks
 * for it. Loading from disk checks the file, reads it whole and hands the text to the parser,
 * which fills the groups, their order and the first group's name together; afterwards the const
 * getters only look things up. The typed getters all end in the raw lookup, so a missing group and
 * a missing key look alike to their callers. Escapes stay in the stored text because list
 * splitting must see which semicolons are escaped before it decodes the items.
 */
#include "platform/desktop/DesktopKeyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace kiv {
namespace {

std::string_view trim(std::string_view text) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// An escape is consumed as a pair, so a doubled backslash followed by n gives one backslash and
// the letter n, not a line feed. An unknown escape such as \; keeps both characters, and a lone
// backslash at the end is kept too.
std::string unescapeString(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\\' && i + 1 < value.size()) {
      switch (value[i + 1]) {
        case 's':
          out += ' ';
          ++i;
          continue;
        case 'n':
          out += '\n';
          ++i;
          continue;
        case 't':
          out += '\t';
          ++i;
          continue;
        case 'r':
          out += '\r';
          ++i;
          continue;
        case '\\':
          out += '\\';
          ++i;
          continue;
        default:
          break;
      }
    }
    out += c;
  }
  return out;
}

std::vector<std::string> localeCandidates(std::string_view locale) {
  std::string_view lang = locale, country, modifier;
  // The parts are cut off from the right: the modifier after '@', then the encoding after '.',
  // then the country after '_'. "sr_RS.UTF-8@latin" yields latin, drops UTF-8, then splits sr_RS
  // into RS and sr.
  if (auto at = lang.find('@'); at != std::string_view::npos) {
    modifier = lang.substr(at + 1);
    lang = lang.substr(0, at);
  }
  if (auto dot = lang.find('.'); dot != std::string_view::npos) lang = lang.substr(0, dot);
  if (auto underscore = lang.find('_'); underscore != std::string_view::npos) {
    country = lang.substr(underscore + 1);
    lang = lang.substr(0, underscore);
  }
  if (lang.empty() || lang == "C" || lang == "POSIX") return {};
  std::string l(lang), c(country), m(modifier);
  std::vector<std::string> out;
  if (!c.empty() && !m.empty()) out.push_back(l + "_" + c + "@" + m);
  if (!c.empty()) out.push_back(l + "_" + c);
  if (!m.empty()) out.push_back(l + "@" + m);
  out.push_back(l);
  return out;
}

DesktopKeyFile DesktopKeyFile::parse(std::string_view text) {
  DesktopKeyFile file;
  Group* current = nullptr;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // A header needs at least three characters, so "[]" counts as broken and no group name is
      // empty. That lets an empty firstGroup_ mean "not set yet" below.
      if (line.back() != ']' || line.size() < 3) {
        current = nullptr;  // a broken header: its keys belong to no group
        continue;
      }
      std::string name(line.substr(1, line.size() - 2));
      // The map does not move its nodes when others are inserted, so current may point into it
      // while more groups are added.
      auto [it, inserted] = file.groups_.try_emplace(name);
      if (inserted) {
        file.order_.push_back(name);
        if (file.firstGroup_.empty()) file.firstGroup_ = name;
        current = &it->second;
      } else {
        current = nullptr;  // a repeated group: the first one counts
      }
      continue;
    }
    // Only the first '=' splits the line: "Exec=env A=1" gives the key Exec and the value "env
    // A=1".
    auto equals = line.find('=');
    if (!current || equals == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, equals));
    if (key.empty()) continue;
    current->try_emplace(std::string(key), std::string(trim(line.substr(equals + 1))));
  }
  return file;
}

std::optional<DesktopKeyFile> DesktopKeyFile::read(const std::string& path, std::size_t maxBytes) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would wait here. The type and size are
  // then taken from the open descriptor, so they describe the very file that is read, even if the
  // path is replaced meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::string text;
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 1 &&
            static_cast<std::size_t>(info.st_size) <= maxBytes;
  if (ok) {
    // One byte more than the size fstat gave, so a file that grew since is caught
    // (and judged against the limit below).
    text.resize(std::min(static_cast<std::size_t>(info.st_size), maxBytes) + 1);
    std::size_t got = 0;
    while (got < text.size()) {
      ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    // A completely filled buffer means the file grew: if fstat gave 100 bytes the buffer holds
    // 101, and reading 101 gives absent. A file that shrank to 40 bytes is still parsed.
    ok = ok && got >= 1 && got <= maxBytes && got < text.size();
    text.resize(got);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return parse(text);
}

bool DesktopKeyFile::hasGroup(std::string_view group) const {
  return groups_.find(group) != groups_.end();
}

std::optional<std::string> DesktopKeyFile::raw(std::string_view group, std::string_view key) const {
  auto g = groups_.find(group);
  if (g == groups_.end()) return std::nullopt;
  auto k = g->second.find(key);
  if (k == g->second.end()) return std::nullopt;
  return k->second;
}

std::optional<std::string> DesktopKeyFile::string(std::string_view group,
                                                  std::string_view key) const {
  auto value = raw(group, key);
  if (!value) return std::nullopt;
  return unescapeString(*value);
}

std::optional<std::string> DesktopKeyFile::localeString(std::string_view group,
                                                        std::string_view key,
                                                        std::string_view locale) const {
  // The parser stores "Name[sr]" as an ordinary key, so a translation is found by its whole
  // spelling. One that is present but empty still wins over the untranslated value.
  for (const auto& candidate : localeCandidates(locale)) {
    std::string localized = std::string(key) + "[" + candidate + "]";
    if (auto value = string(group, localized)) return value;
  }
  return string(group, key);
}

std::optional<bool> DesktopKeyFile::boolean(std::string_view group, std::string_view key) const {
  auto value = raw(group, key);
  if (!value) return std::nullopt;
  if (*value == "true") return true;
  if (*value == "false") return false;
  return std::nullopt;
}

// Splits first and decodes each item afterwards: "a\;b;c;" gives "a;b" and "c". A key with an
// empty value gives an empty list, not absent.
std::optional<std::vector<std::string>> DesktopKeyFile::stringList(std::string_view group,
                                                                   std::string_view key) const {
  auto value = raw(group, key);
  if (!value) return std::nullopt;
  std::vector<std::string> items;
  std::string item;
  for (std::size_t i = 0; i < value->size(); ++i) {
    char c = (*value)[i];
    if (c == '\\' && i + 1 < value->size() && (*value)[i + 1] == ';') {
      item += ';';
      ++i;
    } else if (c == ';') {
      if (!item.empty()) items.push_back(unescapeString(item));
      item.clear();
    } else {
      item += c;
      // Other escapes are copied as a pair and left for unescapeString, so the second backslash of
      // a doubled one cannot escape a ';' that follows it.
      if (c == '\\' && i + 1 < value->size()) item += (*value)[++i];
    }
  }
  if (!item.empty()) items.push_back(unescapeString(item));
  return items;
}

std::optional<long> DesktopKeyFile::integer(std::string_view group, std::string_view key) const {
  auto value = raw(group, key);
  // With nine digits at most, the result cannot exceed 999999999 and fits even a 32-bit long.
  // Signs fail the digit test below, so a negative number is absent.
  if (!value || value->empty() || value->size() > 9) return std::nullopt;
  long result = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    result = result * 10 + (c - '0');
  }
  return result;
}

}  // namespace kiv
