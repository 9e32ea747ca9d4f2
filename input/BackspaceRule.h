#pragma once

// How many BackSpace presses delete a text in a given toolkit. Toolkits do not
// agree: GTK asks Pango whether BackSpace at the caret deletes a character
// rather than the whole cluster before it (Pango says so in scripts such as
// Thai and most Indic ones), and then removes the cluster and puts back all but
// the last character of its canonical decomposition; Qt removes one Unicode
// scalar per press, whatever the script; other toolkits are taken to remove a
// grapheme cluster. Pango is asked here too, so the count is the installed
// Pango's, never a copy of its rules.
//
// Pure functions over UTF-8 text; any thread.

#include <cstddef>
#include <string_view>

namespace kiv {

enum class BackspaceRule { cluster, pango, scalar };

// The rule of an application by the toolkit name it gives on the accessibility
// bus ("GTK", "Qt", ...); unknown or empty names are `cluster`.
BackspaceRule backspaceRuleOfToolkit(std::string_view toolkit);

// The BackSpace presses that delete all of `text` (well-formed UTF-8, typed at
// the caret, deleted from its end), pressed one by one as the toolkit applies
// them. An ill-formed text is counted in scalars.
std::size_t backspacePresses(std::string_view text, BackspaceRule rule);

}  // namespace kiv
