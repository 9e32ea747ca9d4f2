#pragma once

// How many BackSpace presses delete a text in a given toolkit. Toolkits do not
// agree: GTK follows Pango, whose BackSpace removes a whole grapheme cluster in
// scripts such as Latin, Cyrillic, Greek, kana, Hangul, emoji and mathematical
// symbols but only the last character (of its canonical decomposition) in the
// others, Thai and the Indic scripts among them; Qt removes one Unicode scalar
// per press, whatever the script; other toolkits are taken to remove a cluster.
// Pure functions over UTF-8 text.

#include <cstddef>
#include <string_view>

namespace kiv {

enum class BackspaceRule { cluster, pango, scalar };

// The rule of an application by the toolkit name it gives on the accessibility
// bus ("GTK", "Qt", ...); unknown or empty names are `cluster`.
BackspaceRule backspaceRuleOfToolkit(std::string_view toolkit);

// The BackSpace presses that delete all of `text` (well-formed UTF-8, typed at
// the caret, deleted from its end), pressed one by one as the toolkit applies them.
std::size_t backspacePresses(std::string_view text, BackspaceRule rule);

}  // namespace kiv
