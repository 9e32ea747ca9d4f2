// The phone's acknowledged key and text requests and the held-input failures.

#include "session/CompanionModel.h"

namespace kiv {

namespace {

// Sets up the controllers for held keys, held pointer input and dictation, answers the phone's
// text and key requests, and ends input when it fails. A request runs through its ledger, which is
// given the typing step as a callback and returns the result that is sent to the phone. Failures
// come back through callbacks to heldInputDidFail or textDidStop. constructRemoteInput must run
// first, since remoteModifierFlags uses heldKeyboard_ without a test.
constexpr ModifierFlags kPhysicalModifierMask = 0x9F0000;

}  // namespace

void CompanionModel::constructRemoteInput() {
  // A shared_ptr must own the model by now. Otherwise this pointer is empty for good and the
  // callbacks below never reach the model.
  const std::weak_ptr<CompanionModel> weak = weak_from_this();
  MainLoop& loop = platform_.loop;
  const InputEventPort events = platform_.input.events;
  // The loop is captured by reference, so it must outlive the controllers; the event port is
  // captured as a copy.
  const auto uptime = [&loop] { return loop.uptime(); };
  // A port that cannot tell whether it is available counts as not permitted.
  const auto permitted = [events] { return events.available && events.available(); };
  const auto after = [&loop](double seconds, std::function<void()> fn) {
    return loop.after(seconds, std::move(fn));
  };
  const auto onError = [weak](const std::exception& error) {
    if (auto self = weak.lock()) self->heldInputDidFail(error);
  };

  heldKeyboard_ = std::make_unique<HeldKeyboardController>(HeldKeyboardController::Ports{
      makeKeyboardEventSink(events), uptime, permitted,
      [events]() -> ModifierFlags {
        return events.outsideModifiers ? events.outsideModifiers() : 0;
      },
      after});
  heldKeyboard_->onError = onError;
  heldPointer_ = std::make_unique<HeldPointerController>(
      HeldPointerController::Ports{makePointerEventSink(events), uptime, permitted, after});
  heldPointer_->onError = onError;
  // Asks the model and not just the keyboard controller, so pointer events also carry modifiers
  // held outside the phone's input.
  heldPointer_->currentModifierFlags = [weak]() -> ModifierFlags {
    auto self = weak.lock();
    return self ? self->remoteModifierFlags() : 0;
  };

  if (events.setTextStopHandler)
    events.setTextStopHandler([weak](TextStop why) {
      if (auto self = weak.lock()) self->textDidStop(why);
    });

  liveDictation_ = std::make_unique<LiveDictationController>(
      LiveDictationController::readFocusedElement(platform_.accessibility));
  liveDictation_->typeCorrection = [weak](int deleteCount, const std::string& text) {
    auto self = weak.lock();
    // Throws where the other callbacks do nothing, so the dictation does not take the correction
    // for typed.
    if (!self) throw InputController::InputError(InputController::InputError::Kind::accessibility);
    self->typeDictationCorrection(deleteCount, text);
  };
}

void CompanionModel::send(KivMessage message) {
  if (!channel_) return;
  // The call goes through a local copy, so it does not depend on channel_ staying set while the
  // message is sent.
  const auto channel = channel_;
  channel->send(message);
}

ModifierFlags CompanionModel::remoteModifierFlags() const {
  const ModifierFlags physical =
      platform_.input.events.outsideModifiers ? platform_.input.events.outsideModifiers() : 0;
  // The mask keeps bits 16 to 20 and bit 23 of the outside modifiers. Flags held by the phone are
  // added unmasked.
  return heldKeyboard_->heldModifierFlags() | (physical & kPhysicalModifierMask);
}

void CompanionModel::handleTextRequest(const KivTextRequest& request) {
  const auto self = shared_from_this();
  // Typing can run callbacks, so the ledger and the typing step work on a copy that the caller
  // cannot change or free meanwhile.
  const KivTextRequest copy = request;
  const KivTextResult result = textLedger_.process(copy, [this, &copy] { typeReviewedText(copy); });
  // A forwarded text clears an earlier input error; otherwise the message becomes the error. The
  // status shows the message in both cases.
  setInputError(result.forwarded ? std::nullopt : std::optional<std::string>(result.message));
  setStatus(result.message);
  send(KivMessage{KivMessage::TextResult{result}});
  sendStatus();
}

void CompanionModel::handleKeyRequest(const KivKeyRequest& request) {
  const auto self = shared_from_this();
  const KivKeyRequest copy = request;
  const KivKeyResult result = keyLedger_.process(
      copy, [this, &copy] { return handleInput(KivInput{KivInput::Key{copy.key}}); });
  // Sent whatever the result, but unlike a text request this sets no status or input error here.
  send(KivMessage{KivMessage::KeyResult{result}});
}

void CompanionModel::heldInputDidFail(const std::exception& error) {
  // The releases below cannot fail back into here (the controllers clear their
  // state before they report), but a nested report would only repeat this.
  if (handlingHeldInputFailure_) return;
  const auto self = shared_from_this();
  const std::string text = error.what();
  handlingHeldInputFailure_ = true;
  // Clears the flag on every way out, including the early return below and an exception. If it
  // stayed set, later failures would be ignored.
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{handlingHeldInputFailure_};
  if (!checkPermissions()) return;
  // Control is turned off before the held input is released, and the status goes to the phone once
  // both are done.
  setControlEnabled(false);
  releaseRemoteInput();
  stopDictation("Dictation stopped because control of this computer is unavailable.");
  setStatus(text);
  sendStatus();
}

// Stops the dictation and reports the reason, but leaves control enabled and does not release held
// keys, unlike heldInputDidFail.
void CompanionModel::textDidStop(TextStop why) {
  const auto self = shared_from_this();
  const std::string text = description(why);
  setInputError(text);
  // A dictation's correction may have been the text: what it typed is no
  // longer known.
  stopDictation(text);
  setStatus(text);
  sendStatus();
}

}  // namespace kiv
