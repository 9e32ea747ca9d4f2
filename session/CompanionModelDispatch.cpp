// Every message of the adopted phone, and the one gate its input passes: the
// stale-move filter, the releases that act whatever the gate says, the gate
// itself, and the routing to the input components with the status each
// success or failure leaves. Also the phone's display choice and its sleep and
// window actions.
//
// Each refused input is answered by one status; dropped input (stale moves,
// choices and launches within 0.35 s) by nothing.

#include <cmath>
#include <type_traits>

#include "session/CompanionModel.h"

namespace kiv {

namespace {

// Sent as a failed dictation status when a begin or an update meets the closed gate.
constexpr std::string_view kDictationNeedsInput =
    "Enable remote input on this computer to dictate.";
// The reason given to a running dictation when a failed input shows that the control permission is
// gone.
constexpr std::string_view kDictationNeedsAccessibility =
    "Accessibility permission is required to dictate.";

// Joins several lambdas into one visitor. For a given alternative, an overload naming its exact
// type is preferred over a generic const auto& one, so the generic lambda acts as the fallback.
template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The status a successful input leaves.
std::string statusAfter(const KivInput& input) {
  // Any kind without its own overload gets the keyboard sentence from the last lambda, so a new
  // kind of input needs an overload here if that text would be wrong for it.
  return std::visit(
      Overloaded{
          [](const KivInput::Click&) -> std::string {
            return "Pointer click forwarded to the X server.";
          },
          [](const KivInput::ClickCounted&) -> std::string {
            return "Pointer click forwarded to the X server.";
          },
          [](const KivInput::ClickAt&) -> std::string {
            return "Pointer click forwarded to the X server.";
          },
          [](const KivInput::Scroll&) -> std::string {
            return "Scroll input forwarded to the X server.";
          },
          [](const KivInput::Magnify&) -> std::string {
            return "Zoom gesture forwarded to the X server.";
          },
          [](const KivInput::Key& key) -> std::string {
            switch (key.key) {
              case KivKey::spaceLeft:
              case KivKey::spaceRight:
                return "Desktop shortcut forwarded to the X server.";
              case KivKey::missionControl:
              case KivKey::applicationWindows:
                return "Toggled the window overview.";
              default:
                return "Keyboard input forwarded to the X server.";
            }
          },
          [](const KivInput::Activate& activate) -> std::string {
            switch (activate.target) {
              case KivAppTarget::codex:
                return "Requested Codex activation.";
              case KivAppTarget::claude:
                return "Requested Claude desktop activation.";
              case KivAppTarget::safari:
                return "Requested Safari activation.";
            }
            // Reached only if the value matches none of the cases above; it gives the lambda a
            // result on every path.
            return "Requested Safari activation.";
          },
          [](const KivInput::SystemKey& key) -> std::string {
            return key.key == KivSystemKey::missionControl
                       ? "Toggled the window overview."
                       : "System key forwarded to the X server.";
          },
          [](const auto&) -> std::string { return "Keyboard input forwarded to the X server."; },
      },
      input.value);
}

// The dictation a command names.
Uuid dictationSessionID(const KivDictationCommand& command) {
  return std::visit(
      [](const auto& c) -> Uuid {
        // An update carries its id inside a nested payload, while the other commands hold it
        // directly. The choice is made at compile time because neither expression would compile
        // for the other types.
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, KivDictationCommand::Update>) {
          return c.update.sessionID;
        } else {
          return c.sessionID;
        }
      },
      command.value);
}

}  // namespace

void CompanionModel::handleMessage(const KivMessage& message, const Uuid& connectionID) {
  // A message can still arrive from a connection that has since been replaced. It is dropped here,
  // before any handler sees it.
  if (!isSharing_ || connectionID_ != connectionID) return;
  // Handlers may send, and sending may run callbacks that release the model; this reference keeps
  // it alive until the visit returns.
  const auto self = shared_from_this();
  std::visit(Overloaded{
                 [this](const KivMessage::Input& m) { handleInput(m.input); },
                 [this](const KivMessage::Viewport& m) { handleViewportRequest(m.request); },
                 [this](const KivMessage::SelectDisplay& m) { selectDisplay(m.displayID); },
                 [this](const KivMessage::TextRequest& m) { handleTextRequest(m.request); },
                 [this](const KivMessage::KeyRequest& m) { handleKeyRequest(m.request); },
                 [this](const KivMessage::RequestAppCatalog& m) { handleAppCatalogRequest(m.id); },
                 [this](const KivMessage::RequestAppIcon& m) { handleAppIconRequest(m.bundleID); },
                 [this](const KivMessage::FrameReceipt& m) {
                   streamMetrics_->noteReceipt(m.receipt);
                   videoDelivery_.acknowledge(m.receipt);
                   // Read after the acknowledgement above, so the metrics record the window as it
                   // stands once this receipt has been counted.
                   streamMetrics_->noteWindow(videoDelivery_.limit(), videoDelivery_.baseDelay);
                 },
                 [this](const KivMessage::RequestKeyFrame& m) {
                   const std::shared_ptr<CaptureOutput> output = capture_->output();
                   if (!output) return;
                   // The request is decided under the output's state lock, but encoding is
                   // scheduled after the lock is released. The result is carried out of the locked
                   // block in this variable.
                   bool accepted = false;
                   {
                     std::lock_guard lock(output->stateLock);
                     accepted = output->requestKeyFrame(m.streamID);
                   }
                   if (accepted) output->scheduleEncoding();
                 },
                 [this](const KivMessage::SetPivraOnly& m) { handlePivraOnlyRequest(m.enabled); },
                 [this](const KivMessage::MacAction& m) { performMacAction(m.action); },
                 [](const auto&) {},
             },
             message.value);
}

// Leaves neither a pointer button nor a key held by the phone. It runs before app launches, sleep,
// window layouts, new dictations and reviewed text, so that nothing held carries over into them.
void CompanionModel::releaseRemoteInput() {
  const auto self = shared_from_this();
  // What the phone sent and has not gone out yet is dropped first, so the
  // releases below go out at once.
  input_->dropPendingInput();
  input_->forgetLastClick();
  cancelTask(Activity::appActivation);
  heldPointer_->release();
  heldKeyboard_->releaseAll();
}

// Milder than releaseRemoteInput: pending input is dropped and keys come up, but the held pointer
// and the last click are left alone, since the pointer may operate this program's window.
void CompanionModel::ownWindowTookFocus() {
  const auto self = shared_from_this();
  const bool textDropped = input_->dropPendingInput();
  heldKeyboard_->releaseAll();
  // Reported only when text was really discarded; dropping other pending input stays silent.
  if (textDropped) textDidStop(TextStop::ownWindowFocused);
}

// The gate for ordinary input. It covers neither keyboard focus nor whether the chosen display is
// shown; handleInput tests those separately after it.
bool CompanionModel::inputIsUsable() const {
  return isSharing_ && isStreaming_ && controlEnabled_ && !isViewportUpdating_ && channel_;
}

bool CompanionModel::ownWindowHasKeyboardFocus() const {
  const auto& focused = platform_.accessibility.ownWindowFocused;
  // If the platform supplies no focus callback, the answer is false and keys are let through.
  return focused && focused();
}

// Returns true when the input was acted on and false when it was dropped, refused or failed. The
// numbered steps run in order, except that step 6 is defined as a lambda ahead of step 5, which
// calls it.
bool CompanionModel::handleInput(const KivInput& input) {
  const auto self = shared_from_this();

  // 1. A pointer move aimed at the phone's cursor stream must be newer than
  // the last one applied, and of this stream.
  const auto staleMove = [this](const Uuid& streamID, std::uint64_t sequence) {
    // Equal numbers count as stale. With move 41 acknowledged, 40 and 41 are dropped and 42
    // passes. Moves for another capture are dropped too, since their numbers belong to a different
    // stream.
    return !phoneDrawsCursor() || streamID != captureID_ ||
           sequence <= cursorStream_->acknowledgedMove();
  };
  // Stays empty for everything but the two sequenced moves; it is handed to the cursor stream with
  // the posted position.
  std::optional<std::uint64_t> moveSequence;
  if (const auto* move = std::get_if<KivInput::MoveTracked>(&input.value)) {
    if (staleMove(move->streamID, move->sequence)) return false;
    moveSequence = move->sequence;
  } else if (const auto* absolute = std::get_if<KivInput::MoveAbsolute>(&input.value)) {
    if (staleMove(absolute->streamID, absolute->sequence)) return false;
    moveSequence = absolute->sequence;
  }

  // 2. Releases act whatever the gate says.
  if (std::holds_alternative<KivInput::ReleaseKeys>(input.value)) {
    // Handled before the gate so that a key still held when control is switched off or streaming
    // stops can come up.
    heldKeyboard_->releaseAll();
    return true;
  }
  // An empty set of keys means the same as a release. A set with keys in it goes on to the gate.
  if (const auto* keys = std::get_if<KivInput::KeyboardState>(&input.value);
      keys && keys->keys.empty()) {
    heldKeyboard_->releaseAll();
    return true;
  }
  // Only the button coming up is handled here; a press must pass the gate like other input.
  if (const auto* pointer = std::get_if<KivInput::PointerState>(&input.value);
      pointer && !pointer->down) {
    heldPointer_->release();
    return true;
  }
  const auto* dictation = std::get_if<KivInput::Dictation>(&input.value);
  if (dictation) {
    // An end is honoured even with the gate closed. Begins and updates go on to the gate.
    if (const auto* end = std::get_if<KivDictationCommand::End>(&dictation->command.value)) {
      endDictation(end->sessionID);
      return true;
    }
  }

  // 3. The gate.
  if (!inputIsUsable()) {
    // The gate may be closed because there is no channel, so that is tested before answering. A
    // dictation command gets its own failed status as well as the general one.
    if (dictation && channel_) {
      sendDictationStatus(dictationSessionID(dictation->command), KivDictationStatus::Phase::failed,
                          std::nullopt, std::string(kDictationNeedsInput), 0);
    }
    sendStatus();
    return false;
  }

  // Keys and text never operate this program's own window (pointer input
  // does: a click is how the user moves the focus away).
  const bool typesKeys = std::holds_alternative<KivInput::Key>(input.value) ||
                         std::holds_alternative<KivInput::Text>(input.value) ||
                         std::holds_alternative<KivInput::KeyboardState>(input.value);
  if (typesKeys && ownWindowHasKeyboardFocus()) {
    // Keys pressed before the focus moved here would otherwise stay down in this program's window.
    heldKeyboard_->releaseAll();
    const std::string text(description(InputController::InputError::Kind::ownWindow));
    setStatus(text);
    setInputError(text);
    sendStatus();
    return false;
  }

  // 4.
  lastPhoneInputAt_ = platform_.loop.uptime();

  // The error path of a failed input.
  const auto failed = [this](const std::string& text) {
    // An input may fail because a permission was withdrawn, so permissions are checked before the
    // failure is reported. If the check itself returns false, this path adds no status.
    if (!checkPermissions()) return false;
    // Without the control permission later input would fail as well, so control is switched off,
    // held input is let go and dictation is stopped before the error text is set.
    if (!controlPermission_) {
      setControlEnabled(false);
      releaseRemoteInput();
      stopDictation(std::string(kDictationNeedsAccessibility));
    }
    setStatus(text);
    setInputError(text);
    sendStatus();
    return false;
  };

  // The display server keeps the pointer inside what the screens show: a
  // pointer event aimed at a display no screen shows would land elsewhere.
  const auto pointerIsLost = [this, &input] {
    // Without the callback, displays are taken as shown. Only the kinds listed below count as
    // lost; keys, text and dictation need no pointer position and go on.
    if (!platform_.displayIsShown || platform_.displayIsShown(selectedDisplayID_)) return false;
    return std::visit(Overloaded{
                          [](const KivInput::Move&) { return true; },
                          [](const KivInput::MoveTracked&) { return true; },
                          [](const KivInput::MoveAbsolute&) { return true; },
                          [](const KivInput::Scroll&) { return true; },
                          [](const KivInput::Magnify&) { return true; },
                          [](const KivInput::Click&) { return true; },
                          [](const KivInput::ClickCounted&) { return true; },
                          [](const KivInput::ClickAt&) { return true; },
                          [](const KivInput::PointerState&) { return true; },
                          [](const auto&) { return false; },
                      },
                      input.value);
  };
  if (pointerIsLost()) {
    // A drag that was under way must not keep its button down on a display the pointer can no
    // longer reach.
    heldPointer_->release();
    const std::string text(kPointerCannotReach);
    // Said once, not once per move of a stream of them.
    if (inputError_ == text && status_ == text) return false;
    setStatus(text);
    setInputError(text);
    sendStatus();
    return false;
  }

  // 6. Posting the input itself.
  const auto perform = [this, &input, &failed, moveSequence] {
    // Kept for comparison at the end: a second scroll in a row gives the same sentence, so no
    // further status is sent for it.
    const std::string before = status_;
    setInputError(std::nullopt);
    // The starting point comes from the cursor stream only while the phone draws the cursor.
    // Otherwise it stays empty and is passed on empty.
    std::optional<InputPoint> location;
    if (phoneDrawsCursor()) {
      if (const auto point = cursorStream_->currentCursorLocation()) {
        location = InputPoint{point->x, point->y};
      }
    }
    std::optional<InputPoint> posted;
    try {
      posted = input_->perform(input, selectedDisplayID_, remoteModifierFlags(),
                               heldPointer_->isDown(), location);
    } catch (const std::exception& error) {
      return failed(error.what());
    }
    // Only a position that was really posted is recorded. During a drag the held pointer takes it
    // too, so its latest location follows the moves.
    if (posted) {
      cursorStream_->notePostedMove(CursorPoint{posted->x, posted->y}, moveSequence);
      if (heldPointer_->isDown()) heldPointer_->latestLocation = *posted;
    }
    // Moves arrive in streams, so they neither replace the status text nor send one.
    if (std::holds_alternative<KivInput::Move>(input.value) ||
        std::holds_alternative<KivInput::MoveTracked>(input.value) ||
        std::holds_alternative<KivInput::MoveAbsolute>(input.value)) {
      return true;
    }
    setStatus(statusAfter(input));
    if (status_ != before) sendStatus();
    return true;
  };

  // 5. Routing by kind.
  return std::visit(
      Overloaded{
          [&](const KivInput::Move&) { return perform(); },
          [&](const KivInput::MoveTracked&) { return perform(); },
          [&](const KivInput::MoveAbsolute&) { return perform(); },
          [&](const KivInput::Scroll&) {
            // Scrolling and zooming end a drag first, but unlike clicks and keys they leave
            // dictation running.
            heldPointer_->release();
            return perform();
          },
          [&](const KivInput::Magnify&) {
            heldPointer_->release();
            return perform();
          },
          [&](const KivInput::ActivateInstalledApp& app) {
            const double now = platform_.loop.uptime();
            // A non-finite time could not be compared with later ones, so the launch is dropped
            // before anything is stored.
            if (!std::isfinite(now)) return false;
            const std::optional<double> last = appRequestBudget_.lastActivationTime;
            // Dropped launches do not extend the wait, because the time is stored only below. With
            // a spacing of 0.35 s, after a launch at 10.0 one at 10.3 is dropped and one at 10.4
            // passes.
            if (last && now - *last < kActivationSpacing) return false;
            appRequestBudget_.lastActivationTime = now;
            // Must come before activateInstalledApp: it cancels the appActivation task, which
            // would otherwise hit the launch about to start.
            releaseRemoteInput();
            stopDictation("Dictation stopped when you switched apps.");
            activateInstalledApp(app.bundleID);
            return true;
          },
          [&](const KivInput::KeyboardState& keys) {
            // Dictation ends before the new keys go down, so that the two do not type into the
            // same field together.
            stopDictation("Dictation stopped when keyboard input changed.");
            try {
              heldKeyboard_->applySnapshot(keys.keys);
            } catch (const std::exception& error) {
              return failed(error.what());
            }
            return true;
          },
          [&](const KivInput::PointerState&) {
            // A pointer state reaches this point only with the button down, since step 2 handles
            // the release. That is why true is passed below.
            input_->forgetLastClick();
            stopDictation("Dictation stopped when you started dragging.");
            std::optional<InputPoint> location;
            // Unlike perform, this asks for the cursor position whether or not the phone draws the
            // cursor; it may still be empty.
            if (const auto point = cursorStream_->currentCursorLocation()) {
              location = InputPoint{point->x, point->y};
            }
            try {
              heldPointer_->applyPointerState(true, remoteModifierFlags(), location);
            } catch (const std::exception& error) {
              return failed(error.what());
            }
            return true;
          },
          [&](const KivInput::Dictation& d) {
            // Only begins and updates arrive here; step 2 has already taken the ends.
            handleDictationCommand(d.command);
            return true;
          },
          [&](const KivInput::ReleaseKeys&) { return true; },
          // Clicks, text, keys, activations and system keys.
          [&](const auto&) {
            // These kinds end both a drag and a dictation before they are posted, so a click or
            // key cannot land in the middle of either.
            heldPointer_->release();
            stopDictation("Dictation stopped when you changed this computer\u2019s input.");
            return perform();
          },
      },
      input.value);
}

void CompanionModel::selectDisplay(std::uint32_t displayID) {
  if (!hasAuthenticatedClient() || !screenPermission_ || isSystemSleeping_) return;
  // A display missing from the current list is ignored without an answer and does not count
  // towards the spacing.
  if (!isDisplayListed(displayID)) return;
  const double now = platform_.loop.uptime();
  if (now - lastDisplayRequestAt_ < kDisplayRequestSpacing) return;
  const auto self = shared_from_this();
  lastDisplayRequestAt_ = now;
  // An explicit choice clears both remembered displays, even when it names the one already
  // selected, so neither can override it later.
  displayToSelectWhenReady_.reset();
  displayBeforeLock_.reset();
  // Choosing the current display again records no event and changes nothing; the phone still gets
  // its status.
  if (displayID != selectedDisplayID_) {
    recordEvent(ConnectionEvent::displayChanged);
    setSelectedDisplayID(displayID);
  }
  sendStatus();
}

// Runs the phone's sleep and window actions. Sleep returns early with its answer still to come,
// while the window layouts finish within the call.
void CompanionModel::performMacAction(KivMacAction action) {
  if (!hasAuthenticatedClient() || !controlEnabled_ || isSystemSleeping_) return;
  const auto self = shared_from_this();
  lastPhoneInputAt_ = platform_.loop.uptime();
  // Failures are set both as status and as input error. The text is copied into the first and
  // moved into the second, so the order matters.
  const auto report = [this](std::string text) {
    setStatus(text);
    setInputError(std::move(text));
    sendStatus();
  };
  if (action == KivMacAction::sleep) {
    recordEvent(ConnectionEvent::sleepRequested);
    // Held input and dictation are ended before the request goes out, so nothing is left pressed
    // or typing while the computer sleeps.
    releaseRemoteInput();
    stopDictation("Dictation stopped because this computer is going to sleep.");
    auto suspend = platform_.stream.suspend;
    // A platform that cannot suspend gives the same answer as a refusal, only at once.
    if (!suspend) {
      report(std::string(kSleepRefused));
      return;
    }
    // The answer comes later; a refusal is told to the phone that asked.
    suspend([weak = weak_from_this(), connection = connectionID_](bool accepted) {
      // An accepted request needs no message. After a reconnect the refusal is dropped too,
      // because the phone now connected may not be the one that asked.
      auto model = weak.lock();
      if (!model || accepted || model->connectionID_ != connection) return;
      model->setStatus(std::string(kSleepRefused));
      model->setInputError(std::string(kSleepRefused));
      model->sendStatus();
    });
    return;
  }
  // Center is also the fallback: any action the switch does not name, apart from sleep, centers
  // the window.
  WindowArranger::Layout layout = WindowArranger::Layout::center;
  switch (action) {
    case KivMacAction::windowLeft:
      layout = WindowArranger::Layout::left;
      break;
    case KivMacAction::windowRight:
      layout = WindowArranger::Layout::right;
      break;
    case KivMacAction::windowFill:
      layout = WindowArranger::Layout::fill;
      break;
    default:
      break;
  }
  // A button still held could drag the window while it is being placed, so input is released
  // first.
  releaseRemoteInput();
  const FrontWindowPort& port = platform_.stream.frontWindow;
  if (!port.isTrusted) {
    report(std::string(WindowArranger::description(WindowArranger::Failure::permission)));
    return;
  }
  // The displays are listed anew for each action, so the layout is worked out from the current
  // arrangement.
  std::vector<DisplayFrame> frames;
  for (const auto& display : platform_.stream.screen.listDisplays().displays) {
    frames.push_back({display.id, {display.x, display.y, display.width, display.height}});
  }
  try {
    WindowArranger::arrange(port, frames, layout, selectedDisplayID_);
  } catch (const std::exception& error) {
    // The exception's text is shown to the phone as it stands.
    report(error.what());
    return;
  }
  // Success clears an earlier error but sets no status text and sends none from here.
  setInputError(std::nullopt);
}

}  // namespace kiv
