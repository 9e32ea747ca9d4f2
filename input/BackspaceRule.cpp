#include "input/BackspaceRule.h"

#include <pango/pango.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/a11y/TextOffsets.h"

namespace kiv {

namespace {

struct GFree {
  void operator()(gchar* memory) const { g_free(memory); }
};

std::size_t scalars(std::string_view text) {
  return static_cast<std::size_t>(g_utf8_strlen(text.data(), static_cast<gssize>(text.size())));
}

// Clusters of context that Pango reads before the caret: what it says at the
// caret depends only on the clusters next to it, and reading a few instead of
// the whole text keeps a long correction's count linear.
constexpr std::size_t kContextClusters = 8;

// Presses one at a time as GTK's entry and text view apply them: Pango's
// analysis of the text before the caret says where the cluster before the
// caret starts (the previous cursor position) and whether BackSpace there
// deletes a character rather than that cluster; if it does, the cluster goes
// and all but the last character of its canonical decomposition comes back.
std::size_t pangoPresses(std::string_view text) {
  // `rest` is `text` unchanged up to `intact`; the analysis starts at one of
  // `text`'s cluster boundaries a few clusters before `intact`.
  std::string rest(text);
  const auto bounds = graphemeBoundaries(text).value_or(std::vector<std::size_t>{0});
  std::size_t intact = rest.size();
  std::size_t bound = bounds.size() - 1;
  std::vector<PangoLogAttr> attrs;
  PangoLanguage* language = pango_language_get_default();
  std::size_t presses = 0;
  while (!rest.empty()) {
    ++presses;
    while (bound > 0 && bounds[bound] > intact) --bound;
    const std::size_t from = bounds[bound > kContextClusters ? bound - kContextClusters : 0];
    const std::string_view window = std::string_view(rest).substr(from);
    const auto characters = static_cast<int>(scalars(window));
    attrs.assign(static_cast<std::size_t>(characters) + 1, PangoLogAttr{});
    pango_get_log_attrs(window.data(), static_cast<int>(window.size()), -1, language, attrs.data(),
                        characters + 1);
    int previous = characters - 1;
    while (previous > 0 && !attrs[static_cast<std::size_t>(previous)].is_cursor_position) {
      --previous;
    }
    const auto start =
        from +
        static_cast<std::size_t>(g_utf8_offset_to_pointer(window.data(), previous) - window.data());
    const bool byCharacter =
        attrs[static_cast<std::size_t>(characters)].backspace_deletes_character;
    const std::string cluster = rest.substr(start);
    rest.resize(start);
    intact = std::min(intact, start);
    if (!byCharacter) continue;
    std::unique_ptr<gchar, GFree> decomposed(
        g_utf8_normalize(cluster.data(), static_cast<gssize>(cluster.size()), G_NORMALIZE_NFD));
    if (!decomposed) continue;
    const glong length = g_utf8_strlen(decomposed.get(), -1);
    if (length > 1) {
      rest.append(decomposed.get(), g_utf8_offset_to_pointer(decomposed.get(), length - 1));
    }
  }
  return presses;
}

}  // namespace

BackspaceRule backspaceRuleOfToolkit(std::string_view toolkit) {
  if (toolkit == "GTK" || toolkit == "gtk" || toolkit == "GAIL") return BackspaceRule::pango;
  if (toolkit == "Qt" || toolkit == "QT") return BackspaceRule::scalar;
  return BackspaceRule::cluster;
}

std::size_t backspacePresses(std::string_view text, BackspaceRule rule) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return scalars(text);
  }
  switch (rule) {
    case BackspaceRule::scalar:
      return scalars(text);
    case BackspaceRule::pango:
      return pangoPresses(text);
    case BackspaceRule::cluster:
      break;
  }
  const auto bounds = graphemeBoundaries(text);
  return bounds ? bounds->size() - 1 : scalars(text);
}

}  // namespace kiv
