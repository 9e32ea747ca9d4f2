#pragma once

// The key-file format of desktop entries, icon theme indexes and GTK settings:
// "[Group]" lines, "Key=value" and "Key[locale]=value" lines, '#' comments.
// Parsing never fails on bad lines: they are skipped, as desktop tools do; the
// caller decides whether the keys it needs are there. Keys repeated within a
// group keep their first value.
//
// Values come back raw or decoded by their type: strings lose the escapes \s \n
// \t \r \\, lists split at unescaped ';', booleans are "true" or "false".
//
// Thread: any; a plain value.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

class DesktopKeyFile {
 public:
  // Reads text (UTF-8; not checked here) into groups.
  static DesktopKeyFile parse(std::string_view text);

  // Reads a regular file of 1 to `maxBytes` bytes (symbolic links followed);
  // absent when it is missing, not a regular file, empty, too large or unreadable.
  static std::optional<DesktopKeyFile> read(const std::string& path, std::size_t maxBytes);

  bool hasGroup(std::string_view group) const;
  // The first group of the file ("Desktop Entry" for a valid entry); empty if none.
  const std::string& firstGroup() const { return firstGroup_; }
  std::vector<std::string> groups() const { return order_; }

  // The raw text after '=' (surrounding spaces removed), or absent.
  std::optional<std::string> raw(std::string_view group, std::string_view key) const;
  std::optional<std::string> string(std::string_view group, std::string_view key) const;
  // The best translation for `locale` ("sr_RS.UTF-8@latin" tries sr_RS@latin,
  // sr_RS, sr@latin, sr), else the untranslated value.
  std::optional<std::string> localeString(std::string_view group, std::string_view key,
                                          std::string_view locale) const;
  // Absent unless the value is exactly "true" or "false".
  std::optional<bool> boolean(std::string_view group, std::string_view key) const;
  // Empty items (a trailing ';') are dropped.
  std::optional<std::vector<std::string>> stringList(std::string_view group,
                                                     std::string_view key) const;
  std::optional<long> integer(std::string_view group, std::string_view key) const;

 private:
  using Group = std::map<std::string, std::string, std::less<>>;
  std::map<std::string, Group, std::less<>> groups_;
  std::vector<std::string> order_;
  std::string firstGroup_;
};

// The locale keys to try for a message locale, best first, without the
// untranslated key: "de_DE.UTF-8" gives {"de_DE", "de"}; "C" and "" give none.
std::vector<std::string> localeCandidates(std::string_view locale);

// The string escapes of a value (\s \n \t \r \\) decoded; other backslashes stay.
std::string unescapeString(std::string_view value);

}  // namespace kiv
