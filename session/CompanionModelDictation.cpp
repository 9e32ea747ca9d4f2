// Live dictation on the model's side: the phone's commands, the status
// messages that tell it whether dictation runs, and the typing callbacks.

#include <algorithm>
#include <utility>

#include "protocol/TextRules.h"
#include "session/CompanionModel.h"

namespace kiv {

namespace {
constexpr std::string_view kDictationStopped = "Dictation stopped.";
constexpr std::string_view kDictationActive = "Typing on your computer as you speak.";

InputController::InputError accessibilityError() {
  return InputController::InputError(InputController::InputError::Kind::accessibility);
}

// The sentence the phone is shown for a failure of the controller or of the typing.
std::string errorSentence(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return std::string(kDictationStopped);
}
}  // namespace

void CompanionModel::sendDictationStatus(const Uuid& id, KivDictationStatus::Phase phase,
                                         std::optional<KivDictationMode> mode, std::string message,
                                         std::int64_t revision) {
  send(KivMessage{KivMessage::DictationStatus{
      KivDictationStatus{id, phase, mode, std::move(message), revision}}});
}

void CompanionModel::sendDictationStatus() {
  if (!dictationID_ || !channel_) return;
  sendDictationActive(*dictationID_, dictationRevision_);
}

void CompanionModel::sendDictationActive(const Uuid& id, std::int64_t revision) {
  sendDictationStatus(id, KivDictationStatus::Phase::active, KivDictationMode::liveReplacement,
                      std::string(kDictationActive), revision);
}

// The controller answers begins and updates once it has read the focus, which
// the accessibility port does off the loop; its answers come back here, holding
// the model weakly, and act only while the same dictation (by generation) still
// runs or is still ending. A begin records its dictation at once, so the updates
// that follow it are queued behind it by the controller rather than dropped.
// The phone sends its end right after its last update: the end, and a begin with
// another id, are queued behind that update too, so what the phone said is typed
// before the dictation ends, and `ended` names the revision typed.
void CompanionModel::handleDictationCommand(const KivDictationCommand& command) {
  const auto self = shared_from_this();
  const std::weak_ptr<CompanionModel> weak = self;
  if (const auto* begin = std::get_if<KivDictationCommand::Begin>(&command.value)) {
    const Uuid id = begin->sessionID;
    if (dictationID_ == id) {
      sendDictationStatus();
      return;
    }
    if (dictationID_) endRunningDictationInOrder();
    releaseRemoteInput();
    dictationID_ = id;
    dictationRevision_ = 0;
    const auto generation = ++dictationGeneration_;
    liveDictation_->beginSession(id, [weak, generation](std::exception_ptr error) {
      if (auto model = weak.lock()) model->dictationBeginDone(generation, std::move(error));
    });
  } else if (const auto* update = std::get_if<KivDictationCommand::Update>(&command.value)) {
    const KivDictationUpdate u = update->update;
    // None runs, another runs, or the phone already ended this one: ignored.
    if (dictationID_ != u.sessionID) return;
    const auto generation = dictationGeneration_;
    const std::int64_t revision = u.revision;
    liveDictation_->applyUpdate(
        u.sessionID, u.revision, u.text, static_cast<std::int64_t>(utf16Length(u.finalizedText)),
        u.isFinal,
        [weak, generation, revision](LiveDictationController::Outcome outcome,
                                     std::exception_ptr error) {
          if (auto model = weak.lock()) {
            model->dictationUpdateDone(generation, revision, outcome, std::move(error));
          }
        });
  } else if (const auto* end = std::get_if<KivDictationCommand::End>(&command.value)) {
    endDictation(end->sessionID);
  }
}

void CompanionModel::endRunningDictationInOrder() {
  const Uuid id = *dictationID_;
  const auto generation = dictationGeneration_;
  endingDictations_.push_back(EndingDictation{id, generation, dictationRevision_});
  dictationID_.reset();
  dictationRevision_ = 0;
  ++dictationGeneration_;
  // Answered at once when nothing waits in the controller.
  liveDictation_->endSessionInOrder(
      id, [weak = weak_from_this(), generation, id](std::int64_t typedRevision) {
        if (auto model = weak.lock()) model->dictationEndDone(generation, id, typedRevision);
      });
}

CompanionModel::EndingDictation* CompanionModel::endingDictation(std::uint64_t generation) {
  auto it = std::find_if(endingDictations_.begin(), endingDictations_.end(),
                         [generation](const auto& e) { return e.generation == generation; });
  return it == endingDictations_.end() ? nullptr : &*it;
}

void CompanionModel::forgetEndingDictation(std::uint64_t generation) {
  std::erase_if(endingDictations_,
                [generation](const auto& e) { return e.generation == generation; });
}

void CompanionModel::dictationBeginDone(std::uint64_t generation, std::exception_ptr error) {
  if (dictationID_ && dictationGeneration_ == generation) {
    if (!error) {
      sendDictationStatus();
      return;
    }
    const Uuid id = *dictationID_;
    dictationID_.reset();
    dictationRevision_ = 0;
    ++dictationGeneration_;
    // Only this dictation's updates wait behind its begin.
    liveDictation_->endSession();
    sendDictationStatus(id, KivDictationStatus::Phase::failed, std::nullopt, errorSentence(error),
                        0);
    return;
  }
  auto* ending = endingDictation(generation);
  if (!ending) return;
  const EndingDictation copy = *ending;
  if (!error) {
    sendDictationActive(copy.id, copy.revision);
    return;
  }
  // Its end, still queued, answers as an end of a dictation that does not run.
  forgetEndingDictation(generation);
  sendDictationStatus(copy.id, KivDictationStatus::Phase::failed, std::nullopt,
                      errorSentence(error), 0);
}

void CompanionModel::dictationUpdateDone(std::uint64_t generation, std::int64_t revision,
                                         LiveDictationController::Outcome outcome,
                                         std::exception_ptr error) {
  const bool typed = outcome != LiveDictationController::Outcome::ignored;
  if (dictationID_ && dictationGeneration_ == generation) {
    if (error) {
      stopDictation(errorSentence(error));
      return;
    }
    if (typed) dictationRevision_ = std::max(dictationRevision_, revision);
    sendDictationStatus();
    return;
  }
  auto* ending = endingDictation(generation);
  if (!ending) return;
  if (typed) ending->revision = std::max(ending->revision, revision);
  const EndingDictation copy = *ending;
  if (error) {
    // The controller dropped its session; the commands behind it (its end, and
    // perhaps another dictation) go on.
    forgetEndingDictation(generation);
    sendDictationStatus(copy.id, KivDictationStatus::Phase::failed,
                        KivDictationMode::liveReplacement, errorSentence(error), copy.revision);
    return;
  }
  sendDictationActive(copy.id, copy.revision);
}

void CompanionModel::dictationEndDone(std::uint64_t generation, const Uuid& id,
                                      std::int64_t typedRevision) {
  const Uuid copy = id;
  auto* ending = endingDictation(generation);
  if (!ending) {
    // It failed before its end was reached, and the phone was told so.
    sendDictationStatus(copy, KivDictationStatus::Phase::ended, std::nullopt,
                        std::string(kDictationStopped), 0);
    return;
  }
  const std::int64_t revision = std::max(ending->revision, typedRevision);
  forgetEndingDictation(generation);
  sendDictationStatus(copy, KivDictationStatus::Phase::ended, KivDictationMode::liveReplacement,
                      std::string(kDictationStopped), revision);
}

void CompanionModel::endDictation(const Uuid& id) {
  const Uuid copy = id;
  if (dictationID_ == copy) {
    endRunningDictationInOrder();
    return;
  }
  // Ending already: its `ended` comes once its updates are done.
  if (std::any_of(endingDictations_.begin(), endingDictations_.end(),
                  [&copy](const auto& e) { return e.id == copy; })) {
    return;
  }
  sendDictationStatus(copy, KivDictationStatus::Phase::ended, std::nullopt,
                      std::string(kDictationStopped), 0);
}

void CompanionModel::stopDictation(std::optional<std::string> reason) {
  // Sending may run the channel's callbacks: the model stays alive (unless it
  // is being destroyed), and its state is settled before anything is sent.
  const auto keep = weak_from_this().lock();
  // A revision the controller already typed counts, even while it is still
  // being read back: it is in the field. The controller's session belongs to
  // the oldest dictation with its id not ended in it yet.
  std::optional<Uuid> sessionID;
  std::int64_t sessionRevision = 0;
  if (const auto& session = liveDictation_->session()) {
    sessionID = session->id;
    sessionRevision = session->revision;
  }
  liveDictation_->endSession();
  ++dictationGeneration_;
  const auto typedRevision = [&](const Uuid& id, std::int64_t known) {
    if (sessionID != id) return known;
    sessionID.reset();
    return std::max(known, sessionRevision);
  };
  const auto ending = std::exchange(endingDictations_, {});
  const std::optional<Uuid> running = dictationID_;
  const std::int64_t runningRevision = dictationRevision_;
  dictationID_.reset();
  dictationRevision_ = 0;
  // The phone already ended these: they end, whatever the reason.
  for (const auto& e : ending) {
    sendDictationStatus(e.id, KivDictationStatus::Phase::ended, KivDictationMode::liveReplacement,
                        std::string(kDictationStopped), typedRevision(e.id, e.revision));
  }
  if (!running) return;
  const Uuid id = *running;
  const std::int64_t revision = typedRevision(id, runningRevision);
  if (reason) {
    sendDictationStatus(id, KivDictationStatus::Phase::failed, KivDictationMode::liveReplacement,
                        std::move(*reason), revision);
  } else {
    sendDictationStatus(id, KivDictationStatus::Phase::ended, KivDictationMode::liveReplacement,
                        std::string(kDictationStopped), revision);
  }
}

void CompanionModel::typeDictationCorrection(int deleteCount, const std::string& text) {
  if (!isSharing_ || !isStreaming_ || !controlEnabled_ || isViewportUpdating_) {
    throw accessibilityError();
  }
  input_->replaceText(deleteCount, text, remoteModifierFlags());
}

void CompanionModel::typeReviewedText(const KivTextRequest& request) {
  if (!inputIsUsable()) throw accessibilityError();
  if (ownWindowHasKeyboardFocus()) {
    throw InputController::InputError(InputController::InputError::Kind::ownWindow);
  }
  const auto self = shared_from_this();
  const KivTextRequest copy = request;
  lastPhoneInputAt_ = platform_.loop.uptime();
  releaseRemoteInput();
  stopDictation("Dictation stopped when reviewed text was sent.");
  input_->perform(KivInput{KivInput::Text{copy.text, copy.submit}}, selectedDisplayID_, 0, false,
                  std::nullopt);
}

}  // namespace kiv
