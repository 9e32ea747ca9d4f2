/*
 * Turns the reason an accepted text stopped into an English message for the person who sent it,
 * two of them with advice on what to do next; a value outside the enumeration gives an empty
 * string.
 */
#include "platform/input/InputEventPort.h"

namespace kiv {

std::string description(TextStop stop) {
  switch (stop) {
    case TextStop::layoutChanged:
      return "The keyboard layout changed while text was being typed, so some of it may have "
             "arrived wrong. Check the text on this computer before sending more.";
    case TextStop::unanswered:
      return "The app in front stopped reading keys, so the rest of the text was not typed.";
    case TextStop::ownWindowFocused:
      return "The keyboard focus moved to the Pivra Companion window on this computer, so the "
             "rest of the text was not typed. Click where you want to type, then send it again.";
  }
  return {};
}

}  // namespace kiv
