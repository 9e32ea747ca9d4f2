#include "platform/input/PendingInput.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace kiv {

namespace {

// What a posting presses or releases, as the drop rule sees it: a key (by its
// keycode, or by its symbol when it has none) or a button.
struct Held {
  enum class Kind : std::uint8_t { key, button };
  Kind kind;
  std::uint8_t keycode = 0;
  std::uint32_t keysym = 0;
  int button = 0;
  bool operator==(const Held&) const = default;
};

struct Edge {
  Held what;
  bool down;
};

// The press or release a posting is, if it is one; taps, clicks, repeats,
// lock changes, motion and text are neither.
std::optional<Edge> edgeOf(const InputPosting& posting) {
  if (const auto* key = std::get_if<KeyEvent>(&posting)) {
    if (key->capsLock || key->action == KeyAction::tap) return std::nullopt;
    if (!key->keycode && !key->keysym) return std::nullopt;
    if (key->action == KeyAction::down && key->isRepeat) return std::nullopt;
    const Held what{Held::Kind::key, key->keycode, key->keycode ? 0u : key->keysym, 0};
    return Edge{what, key->action == KeyAction::down};
  }
  if (const auto* button = std::get_if<PointerButtonEvent>(&posting))
    return Edge{Held{Held::Kind::button, 0, 0, button->button}, button->down};
  return std::nullopt;
}

}  // namespace

std::size_t PendingInput::symbols() const {
  std::size_t total = 0;
  for (const auto& posting : queue_)
    if (const auto* text = std::get_if<PendingText>(&posting))
      total += text->keysyms.size() - std::min(text->done, text->keysyms.size());
  return total;
}

bool PendingInput::push(InputPosting posting) {
  if (!queue_.empty()) {
    if (queue_.size() >= maxPostings_) return false;
    if (const auto* text = std::get_if<PendingText>(&posting);
        text &&
        symbols() + text->keysyms.size() - std::min(text->done, text->keysyms.size()) > maxSymbols_)
      return false;
  }
  queue_.push_back(std::move(posting));
  return true;
}

std::vector<InputPosting> PendingInput::drop() {
  std::vector<InputPosting> kept;
  // Presses dropped so far whose release has not come: those keys and
  // buttons never went down.
  std::vector<Held> neverDown;
  for (auto& posting : queue_) {
    const auto edge = edgeOf(posting);
    if (!edge) continue;
    if (edge->down) {
      if (std::find(neverDown.begin(), neverDown.end(), edge->what) == neverDown.end())
        neverDown.push_back(edge->what);
      continue;
    }
    if (auto it = std::find(neverDown.begin(), neverDown.end(), edge->what);
        it != neverDown.end()) {
      neverDown.erase(it);  // its press was dropped too: it stays up
      continue;
    }
    kept.push_back(std::move(posting));
  }
  queue_.clear();
  return kept;
}

}  // namespace kiv
