// The phone's key and text requests, the held-input failures and live
// dictation, on the simulated platform in virtual time: a recording input
// port, a simulated focused text field, and a phone whose every received
// message is read back in order.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "SimulatedPlatform.h"
#include "platform/a11y/SimulatedAccessibility.h"
#include "platform/input/SimulatedInputEvents.h"
#include "platform/net/SimulatedConnection.h"
#include "platform/net/TlsContext.h"
#include "protocol/KivFraming.h"
#include "session/CompanionModel.h"
#include "tests/support/DesktopFixture.h"

namespace kiv {
namespace {

using test::SimulatedPlatform;
using Phase = KivDictationStatus::Phase;

const std::string kAppGoneText =
    "That app is no longer available. Refresh the computer’s app list and choose it again.";
const AccessibleElementID kField{":1.5", "/org/a11y/atspi/accessible/12"};

Uuid uuid(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "%08X-AAAA-4AAA-8AAA-AAAAAAAAAAAA", n);
  return *Uuid::parse(text);
}

struct RequestFixture {
  explicit RequestFixture(const std::function<void(Platform&)>& adjust = nullptr) {
    Platform p = sim.platform();
    p.input.events = input.port();
    p.input.clock = [this] { return sim.loop.uptime(); };
    p.input.displayBounds = [](std::uint32_t) {
      return std::optional(InputRect{0, 0, 1920, 1080});
    };
    p.accessibility = a11y.port();
    if (adjust) adjust(p);
    // On X11 capture is always allowed and control is allowed when XTest answers.
    if (!p.permissions.screenRecording) p.permissions.screenRecording = [] { return true; };
    if (!p.permissions.accessibility) {
      p.permissions.accessibility = [events = p.input.events] {
        return events.available && events.available();
      };
    }
    model = CompanionModel::make(std::move(p));
    sim.loop.runUntilIdle();
    a11y.focus(kField, "text", "");
    // The recording input types into no field, so the field's text is not given:
    // dictation cannot read it back and types on without that check.
    a11y.state().field.text.reset();
    a11y.state().field.selection.reset();
    connect();
    model->setIsSharing(true);
    model->setIsStreaming(true);
    model->setControlEnabled(true);
    sim.loop.runUntilIdle();
    received();
    input.take();
  }

  // A phone connected and past its hello becomes the model's channel.
  void connect() { connection = test::connectSimulatedPhone(sim.loop, *model, "Test iPhone"); }

  // What the phone received since the last call, in order.
  std::vector<KivMessage> received() {
    sim.loop.runUntilIdle();
    return test::takeReceived(*connection);
  }
  // The kinds of the received messages, by their wire names.
  std::vector<std::string> kinds(const std::vector<KivMessage>& messages) {
    std::vector<std::string> names;
    for (const auto& m : messages) names.emplace_back(caseName(m));
    return names;
  }
  std::vector<std::string> receivedKinds() { return kinds(received()); }

  KivKeyResult key(const Uuid& id, KivKey key) {
    model->handleKeyRequest({id, key});
    const auto messages = received();
    EXPECT_FALSE(messages.empty());
    lastKinds = kinds(messages);
    return std::get<KivMessage::KeyResult>(messages.back().value).result;
  }
  std::vector<KivDictationStatus> dictationStatuses(const std::vector<KivMessage>& messages) {
    std::vector<KivDictationStatus> out;
    for (const auto& m : messages) {
      if (const auto* s = std::get_if<KivMessage::DictationStatus>(&m.value))
        out.push_back(s->status);
    }
    return out;
  }
  void dictate(const KivDictationCommand::Value& command) {
    model->handleDictationCommand(KivDictationCommand{command});
  }
  void update(const Uuid& id, std::int64_t revision, std::string text, std::string finalized = "") {
    dictate(
        KivDictationCommand::Update{{id, revision, std::move(text), std::move(finalized), false}});
  }
  std::size_t keyEvents() {
    std::size_t count = 0;
    for (const auto& event : input.take()) count += std::holds_alternative<KeyEvent>(event);
    return count;
  }

  SimulatedPlatform sim;
  SimulatedInputEvents input;
  SimulatedAccessibility a11y{sim.loop.poster()};
  std::shared_ptr<CompanionModel> model;
  std::shared_ptr<SimulatedConnection> connection;
  std::vector<std::string> lastKinds;
};

// ---- key requests ----

TEST(KeyRequests, NewKeyIsPostedOnceAndReplayedFromTheLedger) {
  RequestFixture f;
  // New: the key goes out, the changed status first, then the result.
  EXPECT_EQ(f.key(uuid(1), KivKey::enter), (KivKeyResult{uuid(1), true}));
  EXPECT_EQ(f.lastKinds, (std::vector<std::string>{"status", "keyResult"}));
  EXPECT_EQ(f.model->status(), "Keyboard input forwarded to the X server.");
  EXPECT_GT(f.keyEvents(), 0u);
  // Replay: the stored answer at once, nothing posted, no status.
  EXPECT_EQ(f.key(uuid(1), KivKey::enter), (KivKeyResult{uuid(1), true}));
  EXPECT_EQ(f.lastKinds, (std::vector<std::string>{"keyResult"}));
  EXPECT_EQ(f.keyEvents(), 0u);
  // The same identifier with another key: refused, the entry still says enter.
  EXPECT_EQ(f.key(uuid(1), KivKey::escape), (KivKeyResult{uuid(1), false}));
  EXPECT_EQ(f.keyEvents(), 0u);
  EXPECT_EQ(f.key(uuid(1), KivKey::enter), (KivKeyResult{uuid(1), true}));
  // A second new key with the status text unchanged sends the result only.
  EXPECT_EQ(f.key(uuid(2), KivKey::tab), (KivKeyResult{uuid(2), true}));
  EXPECT_EQ(f.lastKinds, (std::vector<std::string>{"keyResult"}));
}

TEST(KeyRequests, RefusedKeyStaysRefusedAfterControlComesBack) {
  RequestFixture f;
  f.model->setControlEnabled(false);
  EXPECT_EQ(f.key(uuid(1), KivKey::enter), (KivKeyResult{uuid(1), false}));
  EXPECT_EQ(f.lastKinds, (std::vector<std::string>{"status", "keyResult"}));
  f.model->setControlEnabled(true);
  EXPECT_EQ(f.key(uuid(1), KivKey::enter), (KivKeyResult{uuid(1), false}));
  EXPECT_EQ(f.keyEvents(), 0u);
}

TEST(KeyRequests, FullLedgerRefusesNewIdentifiersUntilTheNextConnection) {
  RequestFixture f;
  for (int i = 0; i < 4096; ++i) {
    f.model->handleKeyRequest({uuid(i), KivKey::tab});
    f.sim.loop.runUntilIdle();  // the phone keeps up with the results
  }
  f.received();
  f.input.take();
  EXPECT_EQ(f.model->keyLedger().size(), 4096u);
  EXPECT_EQ(f.key(uuid(5000), KivKey::enter), (KivKeyResult{uuid(5000), false}));
  EXPECT_EQ(f.keyEvents(), 0u);
  EXPECT_EQ(f.model->keyLedger().size(), 4096u) << "a refused new identifier is not stored";
  // A stored one still replays.
  EXPECT_EQ(f.key(uuid(7), KivKey::tab), (KivKeyResult{uuid(7), true}));
  // A new accept empties it: an old identifier is a new request again.
  f.model->clearKeyLedger();
  EXPECT_EQ(f.key(uuid(7), KivKey::escape), (KivKeyResult{uuid(7), true}));
  EXPECT_GT(f.keyEvents(), 0u);
}

// ---- text requests ----

TEST(TextRequests, ResultThenStatusForEveryRequest) {
  struct Case {
    const char* name;
    std::string text;
    bool control;
    bool forwarded;
    std::string message;
  };
  const Case cases[] = {
      {"typed", "hello", true, true, "Text forwarded to the X server."},
      {"empty", "", true, false, "The peer sent an invalid Pivra message."},
      {"control off", "hello", false, false,
       "Enable Accessibility for Pivra Companion to control this computer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestFixture f;
    f.model->setControlEnabled(c.control);
    f.received();
    for (int round = 0; round < 2; ++round) {  // the second is a replay
      f.model->handleTextRequest({uuid(1), c.text, false});
      const auto messages = f.received();
      ASSERT_EQ(f.kinds(messages), (std::vector<std::string>{"textResult", "status"}));
      const auto& result = std::get<KivMessage::TextResult>(messages[0].value).result;
      EXPECT_EQ(result.forwarded, c.forwarded);
      EXPECT_EQ(result.message, c.message);
      EXPECT_EQ(f.model->status(), c.message);
      EXPECT_EQ(f.model->inputError(), c.forwarded ? std::nullopt : std::optional(c.message));
      const auto posted = f.input.take();
      EXPECT_EQ(!posted.empty(), c.forwarded && round == 0) << "typed once at most";
    }
  }
}

// A text the port took, and answered for, can still stop midway (another
// keymap under keys not yet read, an application that stopped reading): the
// user and the phone hear why, and a dictation running stops (what it typed is
// no longer known).
TEST(TextRequests, AStopAfterTheResultIsToldToTheUserAndThePhone) {
  for (const auto why : {TextStop::layoutChanged, TextStop::unanswered}) {
    SCOPED_TRACE(description(why));
    RequestFixture f;
    f.model->setControlEnabled(true);
    f.model->handleTextRequest({uuid(1), "hello", false});
    f.dictate(KivDictationCommand::Begin{uuid(9)});
    f.received();
    f.input.stopText(why);
    const auto messages = f.received();
    ASSERT_EQ(f.kinds(messages), (std::vector<std::string>{"dictationStatus", "status"}));
    EXPECT_EQ(f.dictationStatuses(messages).at(0).phase, Phase::failed);
    EXPECT_EQ(f.model->status(), description(why));
    EXPECT_EQ(f.model->inputError(), description(why));
    EXPECT_FALSE(f.model->dictationID());
    // Once the model is gone, a late stop finds nobody.
    f.model.reset();
    f.input.stopText(why);
  }
}

// One of the program's windows takes the keyboard focus while a text still
// goes out: the rest is dropped and the user and the phone hear why; with no
// text cut short, nothing is said.
TEST(OwnWindowFocused, ATextCutShortByTheFocusSaysSo) {
  for (const bool textWaiting : {true, false}) {
    SCOPED_TRACE(textWaiting ? "a text waits" : "nothing waits");
    RequestFixture f;
    f.model->setControlEnabled(true);
    f.received();
    f.input.state().textWaiting = textWaiting;
    const int drops = f.input.state().drops;
    f.model->ownWindowTookFocus();
    EXPECT_EQ(f.input.state().drops, drops + 1);
    const auto messages = f.received();
    const std::string sentence = description(TextStop::ownWindowFocused);
    if (textWaiting) {
      EXPECT_EQ(f.kinds(messages), std::vector<std::string>{"status"});
      EXPECT_EQ(f.model->status(), sentence);
      EXPECT_EQ(f.model->inputError(), sentence);
    } else {
      EXPECT_TRUE(messages.empty());
      EXPECT_NE(f.model->status(), sentence);
    }
  }
}

// While one of the program's own windows has the keyboard focus, keys and text
// from the phone are refused with a sentence that says where the focus is (a
// space there would press its focused button); clicks still go through, so
// the phone can move the focus away.
TEST(OwnWindowFocused, KeysAndTextAreRefusedAndClicksGoThrough) {
  const std::string sentence =
      "The keyboard focus is on the Pivra Companion window on this computer. Click where you "
      "want to type, then try again.";
  bool ownFocused = true;
  RequestFixture f([&ownFocused](Platform& p) {
    p.accessibility.ownWindowFocused = [&ownFocused] { return ownFocused; };
  });
  const std::vector<std::pair<const char*, KivInput>> refused{
      {"text", KivInput{KivInput::Text{"hello from the phone", false}}},
      {"key", KivInput{KivInput::Key{KivKey::space}}},
      {"held keys", KivInput{KivInput::KeyboardState{{KivPhysicalKey::leftShift}}}},
  };
  for (const auto& [name, input] : refused) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(f.model->handleInput(input));
    EXPECT_TRUE(f.input.take().empty()) << "nothing typed";
    EXPECT_EQ(f.model->status(), sentence);
    EXPECT_EQ(f.model->inputError(), std::optional(sentence));
  }
  f.received();
  f.model->handleTextRequest({uuid(1), "hello", false});
  const auto messages = f.received();
  ASSERT_FALSE(messages.empty());
  const auto& result = std::get<KivMessage::TextResult>(messages[0].value).result;
  EXPECT_FALSE(result.forwarded);
  EXPECT_EQ(result.message, sentence);
  EXPECT_TRUE(f.input.take().empty());

  EXPECT_TRUE(f.model->handleInput(KivInput{KivInput::Click{}}));
  EXPECT_FALSE(f.input.take().empty()) << "the click went through";
  // The focus elsewhere: text goes out again.
  ownFocused = false;
  EXPECT_TRUE(f.model->handleInput(KivInput{KivInput::Text{"hi", false}}));
  EXPECT_FALSE(f.input.take().empty());
  // A text still going out when the program's window takes the focus stops
  // there, and the phone's held keys come up.
  EXPECT_TRUE(f.model->handleInput(KivInput{KivInput::KeyboardState{{KivPhysicalKey::leftShift}}}));
  f.input.take();
  const int drops = f.input.state().drops;
  ownFocused = true;
  f.model->ownWindowTookFocus();
  EXPECT_EQ(f.input.state().drops, drops + 1);
  EXPECT_FALSE(f.input.take().empty()) << "Shift came up";
}

TEST(TextRequests, RefusedTextIsNotTypedLaterAndChangedSubmitIsRefused) {
  RequestFixture f;
  f.model->setControlEnabled(false);
  f.model->handleTextRequest({uuid(1), "hello", false});
  f.model->setControlEnabled(true);
  f.received();
  f.model->handleTextRequest({uuid(1), "hello", false});
  const auto messages = f.received();
  EXPECT_FALSE(std::get<KivMessage::TextResult>(messages[0].value).result.forwarded);
  EXPECT_TRUE(f.input.take().empty());

  f.model->handleTextRequest({uuid(2), "hi", false});
  f.input.take();
  f.received();
  f.model->handleTextRequest({uuid(2), "hi", true});
  const auto reused = f.received();
  const auto& result = std::get<KivMessage::TextResult>(reused.at(0).value).result;
  EXPECT_FALSE(result.forwarded);
  EXPECT_EQ(result.message, TextForwardingLedger::reusedMessage);
  EXPECT_TRUE(f.input.take().empty());
}

// ---- held-input failure ----

TEST(HeldInputFailure, FailedRepeatReleasesEverythingAndStopsDictation) {
  RequestFixture f;
  f.dictate(KivDictationCommand::Begin{uuid(9)});
  const std::vector<KivPhysicalKey> held{KivPhysicalKey::leftShift, KivPhysicalKey::a};
  f.model->heldKeyboard().applySnapshot(held);
  f.received();
  f.input.take();
  f.input.state().failNext = SimulatedInputEvents::Kind::key;
  f.sim.loop.advance(0.5);  // the first repeat of `a` cannot be posted
  const auto messages = f.received();

  EXPECT_FALSE(f.model->controlEnabled());
  EXPECT_TRUE(f.model->heldKeyboard().held().empty());
  EXPECT_FALSE(f.model->dictationID());
  EXPECT_EQ(f.model->status(),
            "The X server could not create a keyboard event. Remote keys were released.");
  EXPECT_EQ(f.model->inputError(), std::nullopt) << "the input error is left alone";
  ASSERT_EQ(f.kinds(messages), (std::vector<std::string>{"dictationStatus", "status"}));
  const auto stopped = f.dictationStatuses(messages).at(0);
  EXPECT_EQ(stopped.phase, Phase::failed);
  EXPECT_EQ(stopped.message, "Dictation stopped because control of this computer is unavailable.");
  // Both keys came up, the other key before the modifier.
  std::vector<KeyEvent> releases;
  for (const auto& e : f.input.take()) {
    if (const auto* key = std::get_if<KeyEvent>(&e)) releases.push_back(*key);
  }
  ASSERT_EQ(releases.size(), 2u);
  EXPECT_EQ(releases[0].action, KeyAction::up);
  EXPECT_EQ(releases[1].action, KeyAction::up);
  EXPECT_EQ(releases[1].flags, 0u);
}

TEST(HeldInputFailure, LostPermissionFirstLeavesControlAndStatusToThePermissionCheck) {
  RequestFixture f;
  f.model->heldKeyboard().applySnapshot(std::vector{KivPhysicalKey::a});
  f.input.state().available = false;
  f.sim.loop.advance(0.5);
  EXPECT_TRUE(f.model->heldKeyboard().held().empty());
  EXPECT_FALSE(f.model->controlPermission());
  EXPECT_FALSE(f.model->controlEnabled());
}

TEST(HeldInputFailure, ModifierCallbackWorksWithoutPhoneAndGivesNothingOnceTheModelIsGone) {
  RequestFixture f;
  f.model->setChannel(nullptr);
  // Shift and Fn count; the numeric-pad bit and a stray low bit do not.
  f.input.state().outsideModifiers = 0x20000 | 0x800000 | 0x200000 | 0x1;
  f.model->heldKeyboard().applySnapshot(std::vector{KivPhysicalKey::leftCommand});
  const ModifierFlags flags = f.model->remoteModifierFlags();
  EXPECT_EQ(flags, 0x100000u | 0x20000u | 0x800000u);
  auto callback = f.model->heldPointer().currentModifierFlags;
  EXPECT_EQ(callback(), flags);
  f.model->heldKeyboard().releaseAll();
  f.model.reset();
  EXPECT_EQ(callback(), 0u);
}

// ---- dictation ----

TEST(Dictation, BeginSameIdNewIdAndRefused) {
  RequestFixture f;
  f.dictate(KivDictationCommand::Begin{uuid(1)});
  f.update(uuid(1), 2, "hi");
  f.received();
  f.dictate(KivDictationCommand::Begin{uuid(1)});  // repeated: one more active status
  auto statuses = f.dictationStatuses(f.received());
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].phase, Phase::active);
  EXPECT_EQ(statuses[0].revision, 2);
  EXPECT_EQ(statuses[0].message, "Typing on your computer as you speak.");

  f.dictate(KivDictationCommand::Begin{uuid(2)});  // another: the old one ends first
  statuses = f.dictationStatuses(f.received());
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0],
            (KivDictationStatus{uuid(1), Phase::ended, KivDictationMode::liveReplacement,
                                "Dictation stopped.", 2}));
  EXPECT_EQ(statuses[1],
            (KivDictationStatus{uuid(2), Phase::active, KivDictationMode::liveReplacement,
                                "Typing on your computer as you speak.", 0}));

  f.a11y.focus(kField, "password text", "");
  f.dictate(KivDictationCommand::Begin{uuid(3)});
  statuses = f.dictationStatuses(f.received());
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].phase, Phase::ended);
  EXPECT_EQ(statuses[1],
            (KivDictationStatus{uuid(3), Phase::failed, std::nullopt,
                                "Dictation doesn\u2019t type into password fields.", 0}));
  EXPECT_FALSE(f.model->dictationID());
}

// The user switches remote input off while the phone holds a key and the
// button, and again while it dictates: the server sees both let go, and the
// phone is told why its dictation ended.
TEST(Dictation, SwitchingRemoteInputOffReleasesHeldInputAndStopsDictation) {
  RequestFixture f;
  EXPECT_TRUE(f.model->handleInput(KivInput{KivInput::KeyboardState{{KivPhysicalKey::leftShift}}}));
  EXPECT_TRUE(f.model->handleInput(KivInput{KivInput::PointerState{true}}));
  ASSERT_NE(f.model->heldKeyboard().heldModifierFlags(), 0u);
  ASSERT_TRUE(f.model->heldPointer().isDown());
  f.received();
  f.input.take();
  const int drops = f.input.state().drops;
  f.model->setRemoteInputEnabled(false);
  EXPECT_FALSE(f.model->controlEnabled());
  EXPECT_EQ(f.input.state().drops, drops + 1) << "what was not typed yet was kept";
  EXPECT_EQ(f.model->heldKeyboard().heldModifierFlags(), 0u);
  EXPECT_FALSE(f.model->heldPointer().isDown());
  bool keyUp = false, buttonUp = false;
  for (const auto& event : f.input.take()) {
    if (const auto* key = std::get_if<KeyEvent>(&event)) keyUp |= key->action == KeyAction::up;
    if (const auto* button = std::get_if<PointerButtonEvent>(&event)) buttonUp |= !button->down;
  }
  EXPECT_TRUE(keyUp) << "the held key was not let go";
  EXPECT_TRUE(buttonUp) << "the held button was not let go";

  f.model->setRemoteInputEnabled(true);
  f.model->setControlEnabled(true);
  f.dictate(KivDictationCommand::Begin{uuid(4)});
  ASSERT_TRUE(f.model->dictationID());
  f.received();
  f.model->setRemoteInputEnabled(false);
  const auto messages = f.received();
  const auto statuses = f.dictationStatuses(messages);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].sessionID, uuid(4));
  EXPECT_EQ(statuses[0].phase, Phase::failed);
  EXPECT_EQ(statuses[0].message, "Remote input was turned off.");
  EXPECT_FALSE(f.model->dictationID());
  ASSERT_FALSE(messages.empty());
  EXPECT_TRUE(messages.back().is<KivMessage::Status>());
}

// The focus is read off the loop: updates that come while the begin waits for
// its answer are typed after it, in order, rather than dropped.
TEST(Dictation, UpdatesWhileTheFocusIsReadWaitBehindTheBegin) {
  RequestFixture f;
  f.a11y.hold();
  f.dictate(KivDictationCommand::Begin{uuid(1)});
  f.update(uuid(1), 1, "hi");
  f.update(uuid(1), 2, "hi there");
  EXPECT_TRUE(f.dictationStatuses(f.received()).empty());
  EXPECT_TRUE(f.input.take().empty());
  f.a11y.release();
  const auto statuses = f.dictationStatuses(f.received());
  ASSERT_EQ(statuses.size(), 3u);
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_EQ(statuses[i].phase, Phase::active);
    EXPECT_EQ(statuses[i].revision, static_cast<std::int64_t>(i));
  }
  EXPECT_FALSE(f.input.take().empty());

  SCOPED_TRACE("the program's own stop while an update waits: nothing more is typed or answered");
  f.a11y.hold();
  f.update(uuid(1), 3, "hi there you");
  f.model->stopDictation("Dictation stopped when you switched apps.");
  f.a11y.release();
  const auto ended = f.dictationStatuses(f.received());
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].phase, Phase::failed);
  EXPECT_EQ(ended[0].revision, 2);
  EXPECT_TRUE(f.input.take().empty());
}

TEST(Dictation, UpdatesKeepTheHighestRevisionAndAFailureStopsIt) {
  RequestFixture f;
  f.update(uuid(1), 1, "a");  // none runs: no reply
  EXPECT_TRUE(f.received().empty());
  f.dictate(KivDictationCommand::Begin{uuid(1)});
  f.received();
  f.update(uuid(1), 3, "hello", "hello");
  f.update(uuid(1), 2, "hello");
  auto statuses = f.dictationStatuses(f.received());
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].revision, 3);
  EXPECT_EQ(statuses[1].revision, 3);
  EXPECT_EQ(statuses[1].phase, Phase::active);
  f.update(uuid(1), 4, "help", "help");  // the finalized text changed
  statuses = f.dictationStatuses(f.received());
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0],
            (KivDictationStatus{uuid(1), Phase::failed, KivDictationMode::liveReplacement,
                                "Dictation stopped. Tap the mic to continue.", 3}));
  EXPECT_FALSE(f.model->dictationID());
  EXPECT_EQ(f.model->dictationRevision(), 0);
}

// The program stops dictation while a typed revision is still being read back:
// the status names that revision, which is in the field.
TEST(Dictation, StopDuringTheReadBackNamesTheTypedRevision) {
  RequestFixture f;
  f.a11y.focus(kField, "text", "");  // readable: each correction is read back
  f.dictate(KivDictationCommand::Begin{uuid(1)});
  f.received();
  f.input.take();
  f.a11y.hold();
  f.update(uuid(1), 1, "hello");
  f.sim.loop.runUntilIdle();  // the read before typing waits
  f.a11y.release();
  f.a11y.hold();
  f.sim.loop.runUntilIdle();  // typed; the read-back waits
  EXPECT_FALSE(f.input.take().empty());
  f.model->stopDictation("Dictation stopped when you switched apps.");
  EXPECT_EQ(
      f.dictationStatuses(f.received()),
      (std::vector{KivDictationStatus{uuid(1), Phase::failed, KivDictationMode::liveReplacement,
                                      "Dictation stopped when you switched apps.", 1}}));
  f.a11y.release();
  EXPECT_TRUE(f.received().empty());
}

// The phone sends its end right after its final update, and may begin anew at
// once: the end waits behind the updates it sent before, so their text is
// typed, and `ended` names the revision typed. Each row sends its commands back
// to back while the application holds its answers to the focus reads, after
// the phone began dictation A and "see you" was typed as revision 1 (when
// `dictating`). The field cannot be read: what is typed is what reached the
// input port, one string per correction.
TEST(Dictation, ThePhonesEndComesAfterItsEarlierUpdates) {
  const Uuid a = uuid(1);
  const Uuid b = uuid(2);
  struct Row {
    const char* checks;
    bool dictating;
    std::function<void(RequestFixture&)> send;
    std::vector<std::string> statusesWhileHeld;
    std::vector<std::string> statusesAfter;
    std::vector<std::string> typed;
  };
  const auto final = [](RequestFixture& f, const Uuid& id, std::int64_t revision,
                        std::string text) {
    f.dictate(KivDictationCommand::Update{{id, revision, text, text, true}});
  };
  const auto end = [](RequestFixture& f, const Uuid& id) {
    f.dictate(KivDictationCommand::End{id});
  };
  const auto begin = [](RequestFixture& f, const Uuid& id) {
    f.dictate(KivDictationCommand::Begin{id});
  };
  const std::vector<Row> rows = {
      {"a final update and the end",
       true,
       [&](RequestFixture& f) {
         final(f, a, 2, "see you tomorrow");
         end(f, a);
       },
       {},
       {"A active 2", "A ended 2"},
       {" tomorrow"}},
      {"begin, a final update and the end",
       false,
       [&](RequestFixture& f) {
         begin(f, a);
         final(f, a, 1, "yes");
         end(f, a);
       },
       {},
       {"A active 0", "A active 1", "A ended 1"},
       {"yes"}},
      {"a final update, then a begin with another id and its update",
       true,
       [&](RequestFixture& f) {
         final(f, a, 2, "see you tomorrow");
         begin(f, b);
         f.update(b, 1, "bye");
       },
       {},
       {"A active 2", "A ended 2", "B active 0", "B active 1"},
       {" tomorrow", "bye"}},
      {"an update after the end is ignored",
       true,
       [&](RequestFixture& f) {
         f.update(a, 2, "see you tomorrow");
         end(f, a);
         f.update(a, 3, "see you tomorrow night");
         end(f, a);  // repeated: one ended
       },
       {},
       {"A active 2", "A ended 2"},
       {" tomorrow"}},
      {"nothing pending: ended at once",
       true,
       [&](RequestFixture& f) { end(f, a); },
       {"A ended 1"},
       {},
       {}},
      {"an update that fails after the end: the next dictation still begins",
       true,
       [&](RequestFixture& f) {
         f.update(a, 2, "see you tomorrow");
         end(f, a);
         begin(f, b);
         f.model->setViewportUpdating(true);  // the typing fails
       },
       {},
       {"A failed 1", "A ended 0 without a mode", "B active 0"},
       {}},
      {"the program's own stop while an end waits ends both dictations at once",
       true,
       [&](RequestFixture& f) {
         f.update(a, 2, "see you tomorrow");
         end(f, a);
         begin(f, b);
         f.model->stopDictation("Remote input was turned off.");
       },
       {"A ended 1", "B failed 0"},
       {},
       {}},
  };
  const auto named = [&](const std::vector<KivDictationStatus>& statuses) {
    std::vector<std::string> out;
    for (const auto& s : statuses) {
      const char* phases[] = {"active", "ended", "failed"};
      out.push_back(std::string(s.sessionID == a ? "A " : "B ") +
                    phases[static_cast<int>(s.phase)] + " " + std::to_string(s.revision) +
                    (s.mode ? "" : " without a mode"));
    }
    return out;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.checks);
    RequestFixture f;
    if (row.dictating) {
      f.dictate(KivDictationCommand::Begin{a});
      f.update(a, 1, "see you");
      ASSERT_EQ(named(f.dictationStatuses(f.received())),
                (std::vector<std::string>{"A active 0", "A active 1"}));
    }
    f.input.state().events.clear();
    f.a11y.hold();
    row.send(f);
    EXPECT_EQ(named(f.dictationStatuses(f.received())), row.statusesWhileHeld);
    f.a11y.release();
    EXPECT_EQ(named(f.dictationStatuses(f.received())), row.statusesAfter);
    // One string per correction: its flush closes it.
    std::vector<std::string> typed;
    std::string chunk;
    for (const auto& event : f.input.state().events) {
      if (const auto* text = std::get_if<TypedChunk>(&event)) {
        for (auto keysym : text->keysyms) chunk += static_cast<char>(keysym);  // ASCII
      } else if (std::holds_alternative<Flushed>(event) && !chunk.empty()) {
        typed.push_back(std::exchange(chunk, {}));
      }
    }
    EXPECT_EQ(typed, row.typed);
    EXPECT_FALSE(f.model->liveDictation().waiting());
  }
}

TEST(Dictation, EndForAnotherIdLeavesTheRunningOne) {
  RequestFixture f;
  f.dictate(KivDictationCommand::Begin{uuid(1)});
  f.received();
  f.dictate(KivDictationCommand::End{uuid(2)});
  EXPECT_EQ(f.dictationStatuses(f.received()),
            (std::vector{
                KivDictationStatus{uuid(2), Phase::ended, std::nullopt, "Dictation stopped.", 0}}));
  EXPECT_EQ(f.model->dictationID(), uuid(1));
  f.dictate(KivDictationCommand::End{uuid(1)});
  EXPECT_EQ(f.dictationStatuses(f.received()).at(0).phase, Phase::ended);
  f.model->stopDictation("again");  // nothing runs: nothing sent
  EXPECT_TRUE(f.received().empty());
}

TEST(Dictation, CorrectionDuringAViewportChangeFailsTheDictation) {
  RequestFixture f;
  f.dictate(KivDictationCommand::Begin{uuid(1)});
  f.received();
  f.input.take();
  f.model->setViewportUpdating(true);
  f.update(uuid(1), 1, "hello");
  const auto statuses = f.dictationStatuses(f.received());
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].phase, Phase::failed);
  EXPECT_EQ(statuses[0].message,
            "Enable Accessibility for Pivra Companion to control this computer.");
  EXPECT_TRUE(f.input.take().empty()) << "nothing typed";
}

TEST(Dictation, ReviewedTextStopsDictationBeforeTyping) {
  RequestFixture f;
  f.dictate(KivDictationCommand::Begin{uuid(1)});
  f.received();
  f.input.take();
  f.sim.loop.advance(3);
  f.model->handleTextRequest({uuid(2), "done", true});
  const auto messages = f.received();
  EXPECT_EQ(f.kinds(messages),
            (std::vector<std::string>{"dictationStatus", "textResult", "status"}));
  EXPECT_EQ(f.dictationStatuses(messages).at(0).message,
            "Dictation stopped when reviewed text was sent.");
  EXPECT_DOUBLE_EQ(f.model->lastPhoneInputAt(), f.sim.loop.uptime());
  EXPECT_FALSE(f.input.take().empty());
}

// ---- application catalog, icons and launching ----

// Two catalogued applications in a temporary data folder, and a launcher that
// holds each launch's completion until the test answers it.
struct AppsFixture {
  AppsFixture()
      : f([this](Platform& p) {
          p.desktop.environment = tree.environment(1);
          p.launchApplication = [this](const InstalledAppRecord& record,
                                       std::function<void(std::optional<bool>)> done) {
            launched.push_back(record.app.bundleID);
            pending.push_back(std::move(done));
          };
        }) {}

  // Runs the loop until `done` holds (the catalog scans on a worker thread).
  void until(const std::function<bool()>& done) {
    ASSERT_TRUE(f.sim.loop.runUntil(done, 10.0));
    f.sim.loop.runUntilIdle();
  }
  std::vector<KivAppCatalog> catalogs(const std::vector<KivMessage>& messages) {
    std::vector<KivAppCatalog> out;
    for (const auto& m : messages) {
      if (const auto* c = std::get_if<KivMessage::AppCatalog>(&m.value)) out.push_back(c->catalog);
    }
    return out;
  }
  std::vector<KivAppIcon> icons(const std::vector<KivMessage>& messages) {
    std::vector<KivAppIcon> out;
    for (const auto& m : messages) {
      if (const auto* c = std::get_if<KivMessage::AppIcon>(&m.value)) out.push_back(c->icon);
    }
    return out;
  }
  std::vector<std::string> names(const KivAppCatalog& catalog) {
    std::vector<std::string> out;
    for (const auto& app : catalog.apps) out.push_back(app.name);
    return out;
  }
  // Asks for the catalog and waits for its task to end.
  std::vector<KivAppCatalog> askCatalog(const Uuid& id) {
    f.model->handleAppCatalogRequest(id);
    until([&] { return !f.model->appCatalogTaskRunning(); });
    return catalogs(f.received());
  }
  // The statuses' texts as the phone received them.
  std::vector<std::string> statusTexts(const std::vector<KivMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) {
      if (std::holds_alternative<KivMessage::Status>(m.value)) out.push_back(f.model->status());
    }
    return out;
  }

  test::DesktopFixture tree;
  const bool written = [this] {
    tree.program("app");
    tree.entry(0, "org.example.Two.desktop", "Two");
    tree.entry(0, "org.example.One.desktop", "One");
    return true;
  }();
  std::vector<std::string> launched;
  std::vector<std::function<void(std::optional<bool>)>> pending;
  RequestFixture f;
};

TEST(AppCatalog, OneAcceptedRequestASecondAndAFreshScanAfterAccept) {
  AppsFixture a;
  auto answered = a.askCatalog(uuid(1));
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].requestID, uuid(1));
  EXPECT_EQ(a.names(answered[0]), (std::vector<std::string>{"One", "Two"}));

  a.f.sim.loop.advance(0.5);
  EXPECT_TRUE(a.askCatalog(uuid(2)).empty()) << "0.5 s after the last accepted one";
  a.tree.entry(0, "org.example.Three.desktop", "Three");
  a.f.sim.loop.advance(0.5);
  answered = a.askCatalog(uuid(3));
  ASSERT_EQ(answered.size(), 1u) << "1 s after the first";
  EXPECT_EQ(answered[0].apps.size(), 2u) << "the scan is still current";

  a.f.model->resetAppState();  // a phone was accepted
  answered = a.askCatalog(uuid(4));
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(a.names(answered[0]), (std::vector<std::string>{"One", "Three", "Two"}));
}

TEST(AppCatalog, AnswerOfAnEndedConnectionIsDroppedAndLeavesTheNewTask) {
  AppsFixture a;
  // The old connection's request is taken and not answered yet when the
  // connection ends. (Running the loop here would let a fast scan answer it
  // before the end, which is its due.)
  a.f.model->handleAppCatalogRequest(uuid(1));
  a.f.model->resetAppState();
  a.f.model->renewConnectionID();
  a.f.model->handleAppCatalogRequest(uuid(2));
  EXPECT_TRUE(a.f.model->appCatalogTaskRunning());
  a.f.model->handleAppCatalogRequest(uuid(3));  // one answer at a time
  a.until([&] { return !a.f.model->appCatalogTaskRunning(); });
  const auto answered = a.catalogs(a.f.received());
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].requestID, uuid(2));
}

TEST(AppIcons, BurstOfNineStartsEightAndAnswersTheNinthAtOnce) {
  AppsFixture a;
  for (int i = 0; i < 9; ++i)
    a.f.model->handleAppIconRequest("org.example.App" + std::to_string(i));
  a.f.model->handleAppIconRequest("org.example.App0");  // its answer is under way
  a.f.model->handleAppIconRequest("not a bundle id");
  EXPECT_EQ(a.f.model->appIconTaskCount(), 8u);
  a.until([&] { return a.f.model->appIconTaskCount() == 0; });
  const auto icons = a.icons(a.f.received());
  ASSERT_EQ(icons.size(), 9u);
  EXPECT_EQ(icons[0], (KivAppIcon{"org.example.App8", std::nullopt})) << "answered at once";
  std::set<std::string> ids;
  for (const auto& icon : icons) {
    ids.insert(icon.bundleID);
    EXPECT_FALSE(icon.png) << "none of them is catalogued";
  }
  EXPECT_EQ(ids.size(), 9u);
}

TEST(AppIcons, SixtyFourTokensThenThirtyTwoASecond) {
  AppsFixture a;
  int next = 0;
  // Asks for one new icon and tells whether a task started for it.
  const auto granted = [&] {
    a.f.model->handleAppIconRequest("org.example.App" + std::to_string(next++));
    const bool started = a.f.model->appIconTaskCount() == 1;
    a.until([&] { return a.f.model->appIconTaskCount() == 0; });
    return started;
  };
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(granted()) << i;
  EXPECT_FALSE(granted()) << "the 65th";
  a.f.sim.loop.advance(1);
  int more = 0;
  while (granted()) ++more;
  EXPECT_EQ(more, 32);
}

TEST(AppLaunch, OutcomesAsTheStatusSays) {
  struct Case {
    const char* name;
    std::optional<bool> started;
    std::string status;
    bool inputError;
  };
  const Case cases[] = {
      {"started", true, "Requested One activation.", false},
      {"spawn failed", false, "Couldn\u2019t start One. Try opening it directly on this computer.",
       true},
      {"unknown outcome", std::nullopt,
       "Couldn\u2019t start One. Try opening it directly on this computer.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppsFixture a;
    a.f.model->setInputError("earlier");
    a.f.model->activateInstalledApp("org.example.One.desktop");
    a.until([&] { return !a.pending.empty(); });
    EXPECT_EQ(a.launched, (std::vector<std::string>{"org.example.One.desktop"}));
    EXPECT_EQ(a.f.model->status(), "Opening One\u2026");
    EXPECT_EQ(a.f.model->inputError(), std::nullopt);
    EXPECT_EQ(a.f.receivedKinds(), (std::vector<std::string>{"status"}));
    a.f.sim.loop.post([&] { a.pending[0](c.started); });
    a.f.sim.loop.runUntilIdle();
    EXPECT_EQ(a.f.model->status(), c.status);
    EXPECT_EQ(a.f.model->inputError().has_value(), c.inputError);
    EXPECT_EQ(a.f.receivedKinds(), (std::vector<std::string>{"status"}));
    EXPECT_FALSE(a.f.model->appActivationTaskRunning());
  }
}

TEST(AppLaunch, GoneAppAndMissingAccessibilityLaunchNothing) {
  {
    AppsFixture a;
    a.askCatalog(uuid(1));
    std::filesystem::remove(a.tree.path("data0/applications/org.example.One.desktop"));
    a.f.model->activateInstalledApp("org.example.One.desktop");
    a.until([&] { return !a.f.model->appActivationTaskRunning(); });
    EXPECT_EQ(a.f.model->status(), kAppGoneText);
    EXPECT_EQ(a.f.model->inputError(), kAppGoneText);
    EXPECT_EQ(a.f.receivedKinds(), (std::vector<std::string>{"status"}));
    EXPECT_TRUE(a.launched.empty());
  }
  {
    AppsFixture a;
    a.f.input.state().available = false;
    a.f.model->activateInstalledApp("org.example.One.desktop");
    a.until([&] { return !a.f.model->appActivationTaskRunning(); });
    EXPECT_FALSE(a.f.model->controlEnabled());
    EXPECT_EQ(a.f.model->status(),
              "Enable Accessibility for Pivra Companion to control this computer.");
    EXPECT_EQ(a.f.model->inputError(), a.f.model->status());
    EXPECT_TRUE(a.launched.empty());
  }
}

TEST(AppLaunch, DisconnectWhileWaitingSendsNothingLater) {
  AppsFixture a;
  a.f.model->activateInstalledApp("org.example.One.desktop");
  a.until([&] { return !a.pending.empty(); });
  a.f.received();
  a.f.model->resetAppState();  // the connection ended
  a.f.model->renewConnectionID();
  EXPECT_FALSE(a.f.model->appActivationTaskRunning());
  a.pending[0](true);
  a.f.sim.loop.runUntilIdle();
  EXPECT_TRUE(a.f.received().empty());
  EXPECT_EQ(a.f.model->status(), "Opening One\u2026");
}

// ---- the owner lets go inside a callback ----

TEST(RequestLifetime, OwnerDroppingTheModelOnAStatusChangeEndsNothingEarly) {
  const std::vector<std::pair<const char*, std::function<void(AppsFixture&)>>> cases = {
      {"key request",
       [](AppsFixture& a) {
         a.f.model->handleKeyRequest({uuid(1), KivKey::tab});
       }},
      {"text request",
       [](AppsFixture& a) {
         a.f.model->handleTextRequest({uuid(1), "hi", false});
       }},
      {"held failure",
       [](AppsFixture& a) {
         a.f.model->heldKeyboard().applySnapshot(std::vector{KivPhysicalKey::a});
         a.f.input.state().failNext = SimulatedInputEvents::Kind::key;
         a.f.sim.loop.advance(0.5);
       }},
      {"launch",
       [](AppsFixture& a) {
         a.f.model->activateInstalledApp("org.example.One.desktop");
         a.f.sim.loop.runUntil([&] { return !a.f.model; }, 10.0);
       }},
  };
  for (const auto& [name, act] : cases) {
    SCOPED_TRACE(name);
    AppsFixture a;
    std::weak_ptr<CompanionModel> weak = a.f.model;
    a.f.model->onChange = [&a](CompanionModel::Property property) {
      if (property == CompanionModel::Property::status) a.f.model.reset();
    };
    act(a);
    a.f.sim.loop.runUntilIdle();
    EXPECT_TRUE(weak.expired());
    for (auto& done : a.pending) done(true);  // a late launch outcome finds nothing
    a.f.sim.loop.runUntilIdle();
  }
}

}  // namespace
}  // namespace kiv
