#pragma once

// A URL split into its parts by the generic syntax (scheme ":" ["//" authority]
// path ["?" query] ["#" fragment]), with no normalisation at all: case, percent
// escapes and default ports stay as written, and an empty query ("?") or
// fragment ("#") is present, not absent.
//
// Text with a space, a control or non-ASCII character, or a '%' not followed by
// two hexadecimal digits is not a URL. Pure function; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace kiv {

struct UrlParts {
  std::optional<std::string> scheme;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> host;  // as written; an IP literal keeps its brackets
  std::optional<std::string> port;  // the digits as written; absent when empty or missing
  std::string path;                 // percent-encoded, as written
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

std::optional<UrlParts> splitUrl(std::string_view text);

}  // namespace kiv
