// Live dictation on the model's side: the phone's commands, the status
// messages that tell it whether dictation runs, and the typing callbacks.

#include <algorithm>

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
  sendDictationStatus(*dictationID_, KivDictationStatus::Phase::active,
                      KivDictationMode::liveReplacement, std::string(kDictationActive),
                      dictationRevision_);
}

// The controller answers begins and updates once it has read the focus, which
// the accessibility port does off the loop; its answers come back here, holding
// the model weakly, and act only while the same dictation still runs. A begin
// records its dictation at once, so the updates that follow it are queued behind
// it by the controller rather than dropped.
void CompanionModel::handleDictationCommand(const KivDictationCommand& command) {
  const auto self = shared_from_this();
  const std::weak_ptr<CompanionModel> weak = self;
  if (const auto* begin = std::get_if<KivDictationCommand::Begin>(&command.value)) {
    const Uuid id = begin->sessionID;
    if (dictationID_ == id) {
      sendDictationStatus();
      return;
    }
    stopDictation();
    releaseRemoteInput();
    dictationID_ = id;
    dictationRevision_ = 0;
    const auto generation = ++dictationGeneration_;
    liveDictation_->beginSession(id, [weak, id, generation](std::exception_ptr error) {
      auto model = weak.lock();
      if (!model || model->dictationGeneration_ != generation || model->dictationID_ != id) {
        return;
      }
      if (!error) {
        model->sendDictationStatus();
        return;
      }
      model->dictationID_.reset();
      model->dictationRevision_ = 0;
      ++model->dictationGeneration_;
      model->liveDictation_->endSession();
      model->sendDictationStatus(id, KivDictationStatus::Phase::failed, std::nullopt,
                                 errorSentence(error), 0);
    });
  } else if (const auto* update = std::get_if<KivDictationCommand::Update>(&command.value)) {
    const KivDictationUpdate u = update->update;
    if (dictationID_ != u.sessionID) return;
    const auto generation = dictationGeneration_;
    const Uuid id = u.sessionID;
    const std::int64_t revision = u.revision;
    liveDictation_->applyUpdate(
        u.sessionID, u.revision, u.text, static_cast<std::int64_t>(utf16Length(u.finalizedText)),
        u.isFinal,
        [weak, id, revision, generation](LiveDictationController::Outcome,
                                         std::exception_ptr error) {
          auto model = weak.lock();
          if (!model || model->dictationGeneration_ != generation || model->dictationID_ != id) {
            return;
          }
          if (error) {
            model->stopDictation(errorSentence(error));
            return;
          }
          model->dictationRevision_ = std::max(model->dictationRevision_, revision);
          model->sendDictationStatus();
        });
  } else if (const auto* end = std::get_if<KivDictationCommand::End>(&command.value)) {
    endDictation(end->sessionID);
  }
}

void CompanionModel::endDictation(const Uuid& id) {
  const Uuid copy = id;
  if (dictationID_ == copy) {
    stopDictation();
    return;
  }
  sendDictationStatus(copy, KivDictationStatus::Phase::ended, std::nullopt,
                      std::string(kDictationStopped), 0);
}

void CompanionModel::stopDictation(std::optional<std::string> reason) {
  // A revision the controller already typed counts, even while it is still
  // being read back: it is in the field.
  std::int64_t typedRevision = 0;
  if (const auto& session = liveDictation_->session();
      session && dictationID_ && session->id == *dictationID_) {
    typedRevision = session->revision;
  }
  liveDictation_->endSession();
  ++dictationGeneration_;
  if (!dictationID_) return;
  const Uuid id = *dictationID_;
  const std::int64_t revision = std::max(dictationRevision_, typedRevision);
  dictationID_.reset();
  dictationRevision_ = 0;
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
  const auto self = shared_from_this();
  const KivTextRequest copy = request;
  lastPhoneInputAt_ = platform_.loop.uptime();
  releaseRemoteInput();
  stopDictation("Dictation stopped when reviewed text was sent.");
  input_->perform(KivInput{KivInput::Text{copy.text, copy.submit}}, selectedDisplayID_, 0, false,
                  std::nullopt);
}

}  // namespace kiv
