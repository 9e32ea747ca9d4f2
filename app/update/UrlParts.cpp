/*
 * Takes a URL apart from its outer ends inward: the whole text is checked first, then the
 * fragment, query, scheme and authority are cut off in that order, and what is left is the path.
 * `rest` carries the remainder from step to step, so a later search can't match a delimiter inside
 * a part already removed. A failed check gives no value at all, never a partly filled result.
 */
#include "app/update/UrlParts.h"

#include <cctype>

namespace kiv {
namespace {

bool isHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool isUrlText(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c >= 0x7F) return false;
    // An escape needs two more characters. In "a%4", i is 1 and i + 2 equals the size 3, so the
    // text is refused before either index is read.
    if (c == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))) {
      return false;
    }
  }
  return true;
}

bool isScheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<UrlParts> splitUrl(std::string_view text) {
  if (!isUrlText(text)) return std::nullopt;
  UrlParts parts;
  std::string_view rest = text;

  // The fragment goes first because it may itself hold a '?': "a#b?c" has the fragment "b?c" and
  // no query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  // A scheme ends at the first ':' that comes before any '/'.
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    auto slash = rest.find('/');
    // A colon behind a slash belongs to the path: "/a:b" has no scheme, while "a:b" has the scheme
    // "a" and the path "b".
    if (slash == std::string_view::npos || colon < slash) {
      if (!isScheme(rest.substr(0, colon))) return std::nullopt;
      parts.scheme = std::string(rest.substr(0, colon));
      rest = rest.substr(colon + 1);
    }
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);

    // The last '@' ends the user information, so "a@b@c" gives the user "a@b" and the host "c".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userInfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      if (auto colon = userInfo.find(':'); colon != std::string_view::npos) {
        parts.user = std::string(userInfo.substr(0, colon));
        parts.password = std::string(userInfo.substr(colon + 1));
      } else {
        parts.user = std::string(userInfo);
      }
    }
    std::string_view hostPort = authority;
    std::size_t hostEnd = hostPort.size();
    // The colons of an IP literal must not be taken for the port's. In "[::1]:80" the bracket
    // closes at 4, hostEnd is 5 and the port is "80".
    if (hostPort.starts_with('[')) {
      auto close = hostPort.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      hostEnd = close + 1;
      if (hostEnd < hostPort.size() && hostPort[hostEnd] != ':') return std::nullopt;
    } else if (auto colon = hostPort.rfind(':'); colon != std::string_view::npos) {
      hostEnd = colon;
    }
    std::string_view host = hostPort.substr(0, hostEnd);
    if (!host.empty()) parts.host = std::string(host);
    if (hostEnd < hostPort.size()) {
      std::string_view port = hostPort.substr(hostEnd + 1);
      for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      }
      if (!port.empty()) parts.port = std::string(port);
    }
  }
  parts.path = std::string(rest);
  return parts;
}

}  // namespace kiv
