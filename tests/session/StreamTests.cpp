// The phone's stream on the simulated platform in virtual time: message
// dispatch and the input gate, starting and stopping capture, viewports, and
// the routing of frames, cursor states and credits. The capture is the real
// one over the simulated screen; its queues run as loop tasks and its JPEG
// "encoder" writes a few bytes. The phone is a server-role channel on a
// simulated connection; everything it was sent is read back in order.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>

#include "SimulatedPlatform.h"
#include "platform/input/SimulatedInputEvents.h"
#include "platform/net/SimulatedConnection.h"
#include "platform/net/TlsContext.h"
#include "protocol/KivFraming.h"
#include "session/CompanionModel.h"

namespace kiv {
namespace {

using test::SimulatedPlatform;
using Phase = KivDictationStatus::Phase;

constexpr std::string_view kStarting = "Starting the selected display\u2026";
constexpr std::string_view kUpdatingView = "Updating the focused view\u2026";
constexpr std::string_view kControlOn = "Your paired iPhone can now control this computer.";
constexpr std::string_view kNoScreen =
    "Connected. Enable Screen Recording on this computer to share its display.";

Uuid uuid(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "%08X-BBBB-4BBB-8BBB-BBBBBBBBBBBB", n);
  return *Uuid::parse(text);
}

struct PhoneOptions {
  std::string host = "192.168.1.5";
  bool separateCursor = false;
  bool cursorShapes = false;
  bool hevc = false;
};

struct StreamFixture {
  explicit StreamFixture(const std::function<void(StreamFixture&)>& before = nullptr) {
    if (before) before(*this);
    Platform p = sim.platform();
    p.input.events = input.port();
    p.input.clock = [this] { return sim.loop.uptime(); };
    p.input.displayBounds = [](std::uint32_t id) -> std::optional<InputRect> {
      if (id == 2) return InputRect{1920, 0, 2560, 1440};
      return InputRect{0, 0, 1920, 1080};
    };
    p.permissions.screenRecording = [this] { return screen; };
    p.permissions.accessibility = [this] { return control; };
    p.displayIsShown = [this](std::uint32_t id) { return unshown.count(id) == 0; };
    p.stream.releaseFreedMemory = [this] { ++memoryReleases; };
    model = CompanionModel::make(std::move(p));
    settle();
    model->setIsSharing(true);
  }

  void settle() { sim.loop.runUntilIdle(); }
  // Advances the clock in small steps; the phone answers the channel's
  // liveness probes as a live phone would.
  void advance(double seconds) {
    const double end = sim.loop.uptime() + seconds;
    while (sim.loop.uptime() < end - 1e-9) {
      sim.loop.advance(std::min(0.05, end - sim.loop.uptime()));
      settle();
      answerPings();
    }
  }
  void answerPings() {
    if (!connection) return;
    for (; answered < connection->written.size(); ++answered) {
      const auto& frame = connection->written[answered];
      const auto bytes =
          std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());
      const auto message = decodeWireBody(bytes.subspan(4));
      if (const auto* ping = std::get_if<KivMessage::Ping>(&message.value)) {
        connection->feed(encodeWireMessage(KivMessage{KivMessage::Pong{ping->value}}));
        settle();
      }
    }
  }

  // A phone past its hello, adopted as the listener would hand it over.
  void connect(const PhoneOptions& options = {}) {
    connection = SimulatedConnection::make(sim.loop);
    connection->metadata = TlsMetadata{kTlsVersion12, kTlsPskAes128GcmSha256, "kiv-v1"};
    connection->remote = SocketAddress::numeric(options.host, 50123);
    connection->autoCompleteSends = autoComplete;
    channel = SecureChannel::make(sim.loop, connection->port(), SecureChannel::Role::server());
    channel->start();
    connection->report({NetConnectionState::Kind::ready, std::nullopt});
    settle();
    KivClientInfo hello;
    hello.name = "Test iPhone";
    hello.version = 1;
    if (options.separateCursor) hello.separateCursor = true;
    if (options.cursorShapes) hello.cursorShapes = true;
    if (options.hevc) hello.videoCodecs = std::vector<std::string>{"hevc"};
    connection->feed(encodeWireMessage(KivMessage{KivMessage::Hello{hello}}));
    settle();
    model->accept(channel);
    settle();
  }

  // One picture from the display, encoded and routed.
  void picture() {
    settle();
    ASSERT_TRUE(sim.capture.stream());
    sim.capture.stream()->deliver();
    settle();
  }
  // Connected, streaming, control on; the messages so far read and dropped.
  void live(const PhoneOptions& options = {}) {
    connect(options);
    picture();
    ASSERT_TRUE(model->isStreaming());
    ASSERT_TRUE(model->controlEnabled());
    received();
    input.take();
  }

  void phoneSends(const KivMessage& message) {
    connection->feed(encodeWireMessage(message));
    settle();
  }
  void phoneInput(const KivInput& in) { phoneSends(KivMessage{KivMessage::Input{in}}); }

  // What the phone received since the last call, in order (pings left out).
  std::vector<KivMessage> received() {
    settle();
    std::vector<KivMessage> messages = test::takeReceived(*connection);
    answered = 0;
    return messages;
  }
  std::vector<std::string> receivedKinds() {
    std::vector<std::string> names;
    for (const auto& m : received()) names.emplace_back(caseName(m));
    return names;
  }
  std::size_t streamsMade() const { return sim.capture.screen.streams.size(); }

  SimulatedPlatform sim;
  SimulatedInputEvents input;
  std::shared_ptr<CompanionModel> model;
  std::shared_ptr<SimulatedConnection> connection;
  std::shared_ptr<SecureChannel> channel;
  bool screen = true;
  bool control = true;
  bool autoComplete = true;
  std::set<std::uint32_t> unshown;  // displays no screen shows
  std::size_t answered = 0;
  int memoryReleases = 0;
};

using Kinds = std::vector<std::string>;

// ---- dispatch and the gate ----

TEST(InputGate, EachClosedConditionRefusesWithOneStatus) {
  struct Condition {
    const char* name;
    std::function<void(StreamFixture&)> close;
  };
  const std::vector<Condition> conditions = {
      {"not streaming", [](StreamFixture& f) { f.model->setIsStreaming(false); }},
      {"control off", [](StreamFixture& f) { f.model->setControlEnabled(false); }},
      {"viewport restart", [](StreamFixture& f) { f.model->setViewportUpdating(true); }},
  };
  const std::vector<KivInput> inputs = {
      KivInput{KivInput::Move{0.1, 0.1}},    KivInput{KivInput::Click{}},
      KivInput{KivInput::Text{"hi", false}}, KivInput{KivInput::Key{KivKey::enter}},
      KivInput{KivInput::Scroll{0, 40}},     KivInput{KivInput::SystemKey{KivSystemKey::mute}},
      KivInput{KivInput::PointerState{true}}};
  for (const auto& condition : conditions) {
    for (const auto& in : inputs) {
      SCOPED_TRACE(std::string(condition.name) + " " + std::to_string(in.value.index()));
      StreamFixture f;
      f.live();
      condition.close(f);
      EXPECT_FALSE(f.model->handleInput(in));
      EXPECT_EQ(f.receivedKinds(), (Kinds{"status"}));
      EXPECT_TRUE(f.input.take().empty());
    }
  }
  // Without a channel nothing can be sent: refused, silent.
  StreamFixture f;
  f.live();
  f.model->setChannel(nullptr);
  EXPECT_FALSE(f.model->handleInput(KivInput{KivInput::Click{}}));
  EXPECT_TRUE(f.received().empty());
}

// A display no screen shows (the Pivra Display outside the Pivra-only mode):
// the display server would put the pointer elsewhere, so pointer input is
// refused with the reason, said once; keys still go through.
TEST(InputGate, PointerInputAimedAtAnUnshownDisplayIsRefusedWithTheReason) {
  StreamFixture f;
  f.live();
  f.unshown.insert(f.model->selectedDisplayID());
  const std::vector<KivInput> pointer = {KivInput{KivInput::Move{0.1, 0.1}},
                                         KivInput{KivInput::MoveAbsolute{{}, 1, 0.5, 0.5}},
                                         KivInput{KivInput::Click{}},
                                         KivInput{KivInput::ClickAt{0.5, 0.5}},
                                         KivInput{KivInput::Scroll{0, 40}},
                                         KivInput{KivInput::PointerState{true}},
                                         KivInput{KivInput::ClickCounted{KivMouseButton::left, 2}}};
  for (const auto& in : pointer) {
    SCOPED_TRACE(in.value.index());
    EXPECT_FALSE(f.model->handleInput(in));
    EXPECT_TRUE(f.input.take().empty());
    EXPECT_EQ(f.model->inputError(),
              std::optional<std::string>(CompanionModel::kPointerCannotReach));
  }
  EXPECT_EQ(f.receivedKinds(), (Kinds{"status"})) << "said once";

  EXPECT_TRUE(f.model->handleInput(KivInput{KivInput::Key{KivKey::enter}}));
  EXPECT_FALSE(f.input.take().empty());
  EXPECT_FALSE(f.model->inputError());

  f.unshown.clear();  // shown again (the mode is on)
  EXPECT_TRUE(f.model->handleInput(KivInput{KivInput::ClickAt{0.5, 0.5}}));
  EXPECT_FALSE(f.input.take().empty());
}

TEST(InputGate, RefusedDictationGetsAFailedStatusFirst) {
  StreamFixture f;
  f.live();
  f.model->setControlEnabled(false);
  f.phoneInput(
      KivInput{KivInput::Dictation{KivDictationCommand{KivDictationCommand::Begin{uuid(7)}}}});
  const auto messages = f.received();
  ASSERT_EQ(messages.size(), 2u);
  const auto& status = std::get<KivMessage::DictationStatus>(messages[0].value).status;
  EXPECT_EQ(status.sessionID, uuid(7));
  EXPECT_EQ(status.phase, Phase::failed);
  EXPECT_EQ(status.message, "Enable remote input on this computer to dictate.");
  EXPECT_EQ(status.revision, 0);
  EXPECT_TRUE(messages[1].is<KivMessage::Status>());
}

TEST(InputGate, ReleasesActWhileClosedAndSendNothing) {
  StreamFixture f;
  f.live();
  f.phoneInput(KivInput{KivInput::KeyboardState{{KivPhysicalKey::leftShift}}});
  f.phoneInput(KivInput{KivInput::PointerState{true}});
  ASSERT_NE(f.model->heldKeyboard().heldModifierFlags(), 0u);
  ASSERT_TRUE(f.model->heldPointer().isDown());
  f.received();
  f.model->setControlEnabled(false);
  EXPECT_TRUE(f.model->handleInput(KivInput{KivInput::ReleaseKeys{}}));
  EXPECT_EQ(f.model->heldKeyboard().heldModifierFlags(), 0u);
  EXPECT_TRUE(f.model->heldPointer().isDown());  // the button is not a key
  EXPECT_TRUE(f.model->handleInput(KivInput{KivInput::KeyboardState{{}}}));
  EXPECT_TRUE(f.model->handleInput(KivInput{KivInput::PointerState{false}}));
  EXPECT_FALSE(f.model->heldPointer().isDown());
  EXPECT_TRUE(f.received().empty());
}

TEST(Dispatch, MessagesOfAnOldConnectionOrWhileNotSharingDoNothing) {
  StreamFixture f;
  f.live();
  const Uuid current = f.model->connectionID();
  f.model->handleMessage(KivMessage{KivMessage::Input{KivInput{KivInput::Click{}}}}, uuid(1));
  EXPECT_TRUE(f.input.take().empty());
  f.model->setIsSharing(false);
  f.model->handleMessage(KivMessage{KivMessage::Input{KivInput{KivInput::Click{}}}}, current);
  EXPECT_TRUE(f.input.take().empty());
  EXPECT_TRUE(f.received().empty());
}

TEST(InputGate, StaleMovesAreDroppedNewerOnesAcknowledged) {
  StreamFixture f;
  f.live({.separateCursor = true});
  const Uuid stream = f.model->captureID();
  auto tracked = [&](Uuid id, std::uint64_t sequence) {
    return f.model->handleInput(KivInput{KivInput::MoveTracked{id, sequence, 0.01, 0.01}});
  };
  EXPECT_TRUE(tracked(stream, 3));
  EXPECT_EQ(f.model->cursorStream().acknowledgedMove(), 3u);
  EXPECT_FALSE(tracked(stream, 3));  // equal to the acknowledged one
  EXPECT_FALSE(tracked(stream, 2));
  EXPECT_FALSE(tracked(uuid(99), 9));  // an older stream
  EXPECT_EQ(f.input.take().size(), 1u);
  EXPECT_TRUE(f.model->handleInput(KivInput{KivInput::MoveAbsolute{stream, 4, 0.5, 0.5}}));
  EXPECT_EQ(f.model->cursorStream().acknowledgedMove(), 4u);
  // Tracked moves answer with cursor states at most, never a status.
  for (const auto& m : f.received()) EXPECT_TRUE(m.is<KivMessage::Cursor>()) << caseName(m);

  // A phone that draws no cursor of its own has no tracked moves.
  StreamFixture g;
  g.live();
  EXPECT_FALSE(
      g.model->handleInput(KivInput{KivInput::MoveTracked{g.model->captureID(), 1, 0.1, 0.1}}));
}

TEST(InputGate, SuccessTextsAreSentOnlyWhenTheyChange) {
  struct Case {
    KivInput input;
    std::string text;
  };
  const std::vector<Case> cases = {
      {KivInput{KivInput::Click{}}, "Pointer click forwarded to the X server."},
      {KivInput{KivInput::ClickAt{0.5, 0.5}}, "Pointer click forwarded to the X server."},
      {KivInput{KivInput::Scroll{0, 80}}, "Scroll input forwarded to the X server."},
      {KivInput{KivInput::Magnify{KivGesturePhase::changed, 0.4}},
       "Zoom gesture forwarded to the X server."},
      {KivInput{KivInput::Text{"ok", false}}, "Keyboard input forwarded to the X server."},
      {KivInput{KivInput::Key{KivKey::spaceLeft}}, "Desktop shortcut forwarded to the X server."},
      {KivInput{KivInput::Key{KivKey::missionControl}}, "Toggled the window overview."},
      {KivInput{KivInput::Key{KivKey::applicationWindows}}, "Toggled the window overview."},
      {KivInput{KivInput::Key{KivKey::escape}}, "Keyboard input forwarded to the X server."},
      {KivInput{KivInput::SystemKey{KivSystemKey::missionControl}}, "Toggled the window overview."},
      {KivInput{KivInput::SystemKey{KivSystemKey::mute}}, "System key forwarded to the X server."},
  };
  StreamFixture f;
  f.live();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string before = f.model->status();
    EXPECT_TRUE(f.model->handleInput(c.input));
    EXPECT_EQ(f.model->status(), c.text);
    EXPECT_EQ(f.receivedKinds(), before == c.text ? Kinds{} : Kinds{"status"});
  }
  // A repeated success sends nothing, but clears the last error.
  f.model->handleInput(KivInput{KivInput::Click{}});
  f.received();
  f.model->setInputError("earlier");
  EXPECT_TRUE(f.model->handleInput(KivInput{KivInput::Click{}}));
  EXPECT_TRUE(f.received().empty());
  EXPECT_FALSE(f.model->inputError());
}

TEST(InputGate, AFailureWithAccessibilityGoneSwitchesControlOff) {
  StreamFixture f;
  f.live();
  f.phoneInput(KivInput{KivInput::KeyboardState{{KivPhysicalKey::leftShift}}});
  f.received();
  // The injection stops working: the check finds Accessibility gone.
  f.input.state().available = false;
  f.control = false;
  EXPECT_FALSE(f.model->handleInput(KivInput{KivInput::Click{}}));
  EXPECT_FALSE(f.model->controlEnabled());
  EXPECT_EQ(f.model->heldKeyboard().heldModifierFlags(), 0u);
  EXPECT_EQ(f.model->status(),
            "Enable Accessibility for Pivra Companion to control this computer.");
  EXPECT_EQ(f.model->inputError(), f.model->status());
  const auto messages = f.received();
  ASSERT_FALSE(messages.empty());
  EXPECT_TRUE(messages.back().is<KivMessage::Status>());
}

// ---- throttles ----

TEST(Throttles, ActivationsAndDisplayChoicesAre035SecondsApart) {
  StreamFixture f;
  f.live();
  const auto activate = [&] {
    return f.model->handleInput(KivInput{KivInput::ActivateInstalledApp{"org.example.App"}});
  };
  EXPECT_TRUE(activate());
  f.advance(0.3);
  f.received();
  EXPECT_FALSE(activate());
  EXPECT_TRUE(f.received().empty());  // dropped without a word
  f.advance(0.05);
  EXPECT_TRUE(activate());

  // Display choices: another display restarts the stream; within 0.35 s the
  // next choice is ignored; the same display sends a status, no restart.
  f.received();
  const std::size_t streams = f.streamsMade();
  f.phoneSends(KivMessage{KivMessage::SelectDisplay{2}});
  EXPECT_EQ(f.model->selectedDisplayID(), 2u);
  EXPECT_EQ(f.streamsMade(), streams + 1);
  f.advance(0.3);
  f.received();
  f.phoneSends(KivMessage{KivMessage::SelectDisplay{1}});
  EXPECT_EQ(f.model->selectedDisplayID(), 2u);
  EXPECT_TRUE(f.received().empty());
  f.advance(0.05);
  f.phoneSends(KivMessage{KivMessage::SelectDisplay{2}});
  EXPECT_EQ(f.receivedKinds(), (Kinds{"status"}));
  EXPECT_EQ(f.streamsMade(), streams + 1);
  // A display that is not listed is ignored.
  f.advance(1);
  f.phoneSends(KivMessage{KivMessage::SelectDisplay{77}});
  EXPECT_TRUE(f.received().empty());
}

// ---- Mac actions ----

TEST(MacActions, SleepAndWindowOutcomes) {
  StreamFixture f;
  f.live();
  f.phoneSends(KivMessage{KivMessage::MacAction{KivMacAction::sleep}});
  EXPECT_EQ(f.sim.suspendRequests, 1);
  EXPECT_TRUE(f.received().empty());

  f.sim.suspendAccepted = false;
  f.phoneSends(KivMessage{KivMessage::MacAction{KivMacAction::sleep}});
  EXPECT_EQ(f.model->status(), "systemd-logind didn\u2019t let Pivra put this computer to sleep.");
  EXPECT_EQ(f.model->inputError(), f.model->status());
  EXPECT_EQ(f.receivedKinds(), (Kinds{"status"}));

  // No window in front: the arranger's sentence.
  f.phoneSends(KivMessage{KivMessage::MacAction{KivMacAction::windowLeft}});
  EXPECT_EQ(f.model->status(), "There\u2019s no window in front to arrange. Click one first.");
  EXPECT_EQ(f.receivedKinds(), (Kinds{"status"}));

  // A window: arranged on the streamed display, the error cleared, nothing sent.
  auto& windows = f.sim.frontWindow.state();
  windows.windows[5] = {GlobalRect{100, 100, 400, 300}, {}};
  windows.active = 5;
  f.phoneSends(KivMessage{KivMessage::MacAction{KivMacAction::windowLeft}});
  ASSERT_EQ(windows.applied.size(), 1u);
  EXPECT_EQ(windows.applied[0].frame, (GlobalRect{0, 0, 960, 1080}));
  EXPECT_FALSE(f.model->inputError());
  EXPECT_TRUE(f.received().empty());

  // Without control, actions are ignored.
  f.model->setControlEnabled(false);
  f.phoneSends(KivMessage{KivMessage::MacAction{KivMacAction::sleep}});
  EXPECT_EQ(f.sim.suspendRequests, 2);
}

// The system answers a sleep request late: the refusal is told when it comes,
// and only to the phone that asked.
TEST(MacActions, ARefusedSleepIsToldWhenItArrivesToThePhoneThatAsked) {
  StreamFixture f;
  f.live();
  f.sim.holdSuspendAnswers = true;
  const std::string refused = "systemd-logind didn\u2019t let Pivra put this computer to sleep.";
  f.phoneSends(KivMessage{KivMessage::MacAction{KivMacAction::sleep}});
  ASSERT_EQ(f.sim.heldSuspendAnswers.size(), 1u);
  EXPECT_TRUE(f.received().empty());
  EXPECT_NE(f.model->status(), refused);
  auto answer = std::exchange(f.sim.heldSuspendAnswers, {});
  answer[0](false);
  EXPECT_EQ(f.model->status(), refused);
  EXPECT_EQ(f.model->inputError(), refused);
  EXPECT_EQ(f.receivedKinds(), (Kinds{"status"}));

  // Asked by a phone that left before the answer: the next phone hears nothing of it.
  f.model->setInputError(std::nullopt);
  f.phoneSends(KivMessage{KivMessage::MacAction{KivMacAction::sleep}});
  ASSERT_EQ(f.sim.heldSuspendAnswers.size(), 1u);
  answer = std::exchange(f.sim.heldSuspendAnswers, {});
  f.model->disconnectClient(std::nullopt);
  f.connect();
  f.received();
  answer[0](false);
  EXPECT_FALSE(f.model->inputError());
  EXPECT_TRUE(f.received().empty());
}

// ---- starting and stopping the stream ----

TEST(Stream, RouteAndCodecChooseSizeRateAndBudget) {
  struct Case {
    const char* name;
    PhoneOptions phone;
    bool forceJpeg;
    std::int64_t pixels;
    CompanionModel::CaptureEncoding::Kind kind;
    std::int64_t bitRate;
    std::int64_t budget;
  };
  using Kind = CompanionModel::CaptureEncoding::Kind;
  const std::vector<Case> cases = {
      {"tailscale jpeg", {.host = "100.101.102.110"}, false, 1280, Kind::jpeg, 0, 187'500},
      {"tailscale hevc",
       {.host = "100.101.102.110", .hevc = true},
       false,
       1280,
       Kind::hevc,
       5'000'000,
       187'500},
      {"local hevc", {.hevc = true}, false, 1920, Kind::hevc, 16'000'000, 600'000},
      {"forced jpeg", {.hevc = true}, true, 1920, Kind::jpeg, 0, 600'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamFixture f;
    if (c.forceJpeg) f.sim.settings.set("KivForceJPEG", true);
    f.connect(c.phone);
    EXPECT_EQ(f.model->viewport().pixelWidth, c.pixels);
    EXPECT_EQ(f.model->viewport().pixelHeight, c.pixels);
    EXPECT_EQ(f.model->lastEncoding().kind, c.kind);
    if (c.kind == Kind::hevc) {
      EXPECT_EQ(f.model->lastEncoding().bitRate, c.bitRate);
    }
    EXPECT_EQ(f.model->videoDelivery().byteBudget, c.budget);
    EXPECT_EQ(f.model->status(), kStarting);
    EXPECT_TRUE(f.model->isCaptureStarting());
    EXPECT_EQ(f.streamsMade(), 1u);
  }
}

// "KivForceJPEG" written in another form than a Boolean: the status the phone
// reads and the stream it gets agree, on the lenient reading.
TEST(Stream, ForceJPEGReadsTheSameForTheStatusAndTheStream) {
  using Kind = CompanionModel::CaptureEncoding::Kind;
  const std::vector<std::pair<SettingValue, bool>> rows = {
      {true, true},
      {std::int64_t{1}, true},
      {std::string("YES"), true},
      {std::string("1"), true},
      {false, false},
      {std::int64_t{0}, false},
      {std::string("no"), false},
      {std::string("0"), false},
  };
  for (const auto& [stored, forced] : rows) {
    SCOPED_TRACE(testing::PrintToString(stored));
    StreamFixture f;
    f.sim.settings.set("KivForceJPEG", stored);
    f.connect({.hevc = true});
    EXPECT_EQ(f.model->lastEncoding().kind, forced ? Kind::jpeg : Kind::hevc);
    const auto codecs = f.model->makeHostStatus().videoCodecs;
    ASSERT_TRUE(codecs);
    EXPECT_EQ(codecs->empty(), forced);
  }
}

TEST(Stream, WithoutScreenRecordingOneStatusAndNoTask) {
  StreamFixture f([](StreamFixture& s) { s.screen = false; });
  f.connect();
  const auto messages = f.received();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(f.model->status(), kNoScreen);
  const auto& last = std::get<KivMessage::Status>(messages.back().value).status;
  EXPECT_EQ(last.message, kNoScreen);
  EXPECT_EQ(f.streamsMade(), 0u);
  EXPECT_FALSE(f.model->isCaptureStarting());
  EXPECT_FALSE(f.model->captureStartupPending());
  EXPECT_FALSE(f.model->captureNeedsExplicitRetry());
}

TEST(Stream, NoFrameIn15SecondsStopsAndWaitsForARetry) {
  StreamFixture f;
  f.connect();
  f.received();
  f.advance(14.9);
  EXPECT_TRUE(f.model->isCaptureStarting());
  f.advance(0.1);
  EXPECT_EQ(f.model->status(), CompanionModel::kNoFrameArrived);
  EXPECT_TRUE(f.model->captureNeedsExplicitRetry());
  EXPECT_FALSE(f.model->isCaptureStarting());
  EXPECT_FALSE(f.model->capture().hasStream());
  EXPECT_EQ(f.model->channel(), f.channel);
  EXPECT_EQ(f.receivedKinds(), (Kinds{"status"}));
  // Viewports are ignored now; a refresh without retry does not restart.
  f.model->handleViewportRequest({{0, 0, 0.5, 0.5}, 800, 800});
  EXPECT_EQ(f.model->viewport().pixelWidth, 1920);
  f.model->refresh(false);
  EXPECT_EQ(f.streamsMade(), 1u);
  // A new display starts a new stream.
  f.model->setSelectedDisplayID(2);
  f.settle();
  EXPECT_EQ(f.streamsMade(), 2u);
  EXPECT_FALSE(f.model->captureNeedsExplicitRetry());
  EXPECT_TRUE(f.model->isCaptureStarting());
  // And a refresh with retry after another failure.
  f.advance(15);
  ASSERT_TRUE(f.model->captureNeedsExplicitRetry());
  f.model->refresh(true);
  f.settle();
  EXPECT_EQ(f.streamsMade(), 3u);
}

TEST(Stream, FreedMemoryIsGivenBackAfterAPhoneLeavesWhileNoOtherStreams) {
  StreamFixture f;
  f.live();
  const double wait = CompanionModel::kMemoryReleaseSeconds;
  // Nothing is released while the phone streams.
  f.advance(wait + 1);
  EXPECT_EQ(f.memoryReleases, 0);

  f.channel->close(KivConnectionState::disconnected());
  f.settle();
  ASSERT_FALSE(f.model->channel());
  f.advance(wait - 0.1);
  EXPECT_EQ(f.memoryReleases, 0);  // frames in flight and the stopping stream first
  f.advance(0.2);
  EXPECT_EQ(f.memoryReleases, 1);
  f.advance(wait * 3);
  EXPECT_EQ(f.memoryReleases, 1);  // once per ended session

  // A phone that comes back before the release streams from its own buffers:
  // nothing is released under it; its own end releases once.
  f.live();
  f.channel->close(KivConnectionState::disconnected());
  f.settle();
  f.advance(wait / 2);
  f.live();
  f.advance(wait);
  EXPECT_EQ(f.memoryReleases, 1);
  f.channel->close(KivConnectionState::disconnected());
  f.settle();
  f.advance(wait + 0.1);
  EXPECT_EQ(f.memoryReleases, 2);
}

TEST(Stream, ACaptureFailureOfAnOlderStartIsIgnored) {
  StreamFixture f;
  f.live();
  auto older = f.sim.capture.stream();
  // A restart for another display, then the old stream's failure.
  f.model->setSelectedDisplayID(2);
  f.picture();
  ASSERT_TRUE(f.model->isStreaming());
  older->stopByItself(ScreenStreamStop::failed);
  f.settle();
  EXPECT_TRUE(f.model->isStreaming());
  EXPECT_FALSE(f.model->captureNeedsExplicitRetry());
  // The running stream's own failure stops it with the capture's sentence.
  f.sim.capture.stream()->stopByItself(ScreenStreamStop::failed);
  f.settle();
  EXPECT_FALSE(f.model->isStreaming());
  EXPECT_TRUE(f.model->captureNeedsExplicitRetry());
  EXPECT_EQ(f.model->status(), CaptureOutput::kStreamStoppedText);
}

// Another client's display change can end a capture that the display
// survives (a screen shrunk under it and enlarged again): the stream starts
// again once the displays changed, whichever comes first, the failure or the
// change. A failure with no display change stays stopped until the user asks.
TEST(Stream, ACaptureEndedByADisplayChangeStartsAgain) {
  enum class Order { failureThenChange, changeThenFailure, failureAlone };
  for (const Order order :
       {Order::failureThenChange, Order::changeThenFailure, Order::failureAlone}) {
    SCOPED_TRACE(static_cast<int>(order));
    StreamFixture f;
    f.live();
    const std::size_t streams = f.streamsMade();
    if (order == Order::changeThenFailure) {
      f.sim.systemEvents.fire(SystemEvent::screenParametersChanged);
      f.settle();
    }
    f.sim.capture.stream()->stopByItself(ScreenStreamStop::failed);
    f.settle();
    ASSERT_FALSE(f.model->isStreaming());
    EXPECT_EQ(f.model->status(), CaptureOutput::kStreamStoppedText);
    if (order == Order::failureThenChange) {
      f.advance(5);
      EXPECT_EQ(f.streamsMade(), streams) << "not by itself";
      f.sim.systemEvents.fire(SystemEvent::screenParametersChanged);
    }
    f.advance(1);
    if (order == Order::failureAlone) {
      EXPECT_EQ(f.streamsMade(), streams);
      EXPECT_TRUE(f.model->captureNeedsExplicitRetry());
      continue;
    }
    EXPECT_EQ(f.streamsMade(), streams + 1);
    f.picture();
    EXPECT_TRUE(f.model->isStreaming());
    EXPECT_FALSE(f.model->captureNeedsExplicitRetry());
  }
}

TEST(Stream, GeometryChangesRestartOnce04SecondsAfterTheLast) {
  StreamFixture f;
  f.live();
  const std::size_t streams = f.streamsMade();
  f.sim.capture.geometry[1] = DisplayGeometry{1920, 1080, 3840, 2160};
  f.model->refresh(false);
  f.advance(0.2);
  f.sim.capture.geometry[1] = DisplayGeometry{1920, 1200, 1920, 1200};
  f.model->refresh(false);
  f.advance(0.39);
  EXPECT_EQ(f.streamsMade(), streams);
  f.advance(0.01);
  EXPECT_EQ(f.streamsMade(), streams + 1);
  EXPECT_EQ(f.model->capturedGeometry(), (DisplayGeometry{1920, 1200, 1920, 1200}));
  f.advance(2);
  EXPECT_EQ(f.streamsMade(), streams + 1);
}

// ---- viewports ----

TEST(Viewport, ABurstIsCoalescedToTheNewestEvery01Second) {
  StreamFixture f;
  f.live();
  auto stream = f.sim.capture.stream();
  const std::size_t streams = f.streamsMade();
  // Requests every 20 ms for 0.5 s, each a little further in.
  std::vector<KivViewportRequest> sent;
  for (int i = 0; i < 25; ++i) {
    const double w = 0.9 - 0.02 * i;
    KivViewportRequest request{{0, 0, w, w}, 1000 + i, 1000 + i};
    sent.push_back(request);
    f.phoneSends(KivMessage{KivMessage::Viewport{request}});
    f.advance(0.02);
  }
  f.advance(0.5);
  // At most one in-place update per 0.1 s cycle, the last one the newest.
  EXPECT_LE(stream->updates.size(), 6u);
  EXPECT_GE(stream->updates.size(), 2u);
  EXPECT_EQ(f.model->capture().viewport(), sent.back());
  EXPECT_EQ(f.streamsMade(), streams);
  EXPECT_FALSE(f.model->viewportTaskRunning());
}

TEST(Viewport, RefusedInPlaceRestartsOnceWithTheGateClosed) {
  StreamFixture f;
  f.live();
  f.sim.capture.screen.manual = true;
  auto stream = f.sim.capture.stream();
  f.phoneSends(KivMessage{KivMessage::Viewport{{{0.5, 0.5, 0.5, 0.5}, 800, 600}}});
  f.advance(0.1);
  ASSERT_EQ(stream->pending.size(), 1u);
  f.received();
  const std::size_t before = f.streamsMade();
  f.sim.capture.screen.complete(*stream, "refused");
  f.sim.capture.screen.manual = false;
  f.settle();
  // The restart: one new stream, the gate closed, the stream still "live".
  EXPECT_EQ(f.streamsMade(), before + 1);
  EXPECT_EQ(f.model->status(), kUpdatingView);
  EXPECT_TRUE(f.model->isViewportUpdating());
  EXPECT_TRUE(f.model->isStreaming());
  EXPECT_EQ(f.model->viewport(), (KivViewportRequest{{0.5, 0.5, 0.5, 0.5}, 800, 600}));
  const std::size_t streams = f.streamsMade();
  f.received();
  EXPECT_FALSE(f.model->handleInput(KivInput{KivInput::Click{}}));
  EXPECT_EQ(f.receivedKinds(), (Kinds{"status"}));
  // Requests in between wait for the restart's first frame, the newest only.
  f.phoneSends(KivMessage{KivMessage::Viewport{{{0, 0, 1, 1}, 700, 700}}});
  f.phoneSends(KivMessage{KivMessage::Viewport{{{0, 0, 1, 1}, 640, 640}}});
  EXPECT_EQ(f.model->viewport().pixelWidth, 800);
  f.advance(0.3);
  EXPECT_EQ(f.streamsMade(), streams);
  f.picture();
  EXPECT_FALSE(f.model->isViewportUpdating());
  EXPECT_TRUE(f.model->handleInput(KivInput{KivInput::Click{}}));
  EXPECT_EQ(f.model->viewport(), (KivViewportRequest{{0, 0, 1, 1}, 640, 640}));
  f.advance(0.2);
  auto restarted = f.sim.capture.stream();
  ASSERT_EQ(restarted->updates.size(), 1u);
  EXPECT_EQ(f.model->capture().viewport(), (KivViewportRequest{{0, 0, 1, 1}, 640, 640}));
  EXPECT_EQ(f.streamsMade(), streams);
}

TEST(Viewport, InvalidEarlyAndCancelledRequests) {
  StreamFixture f;
  f.connect();
  // Before the first frame: kept for it, the newest valid one.
  f.model->handleViewportRequest({{0, 0, 0.5, 0.5}, 900, 900});
  f.model->handleViewportRequest({{0, 0, 0.5, 0.5}, 800, 800});
  f.model->handleViewportRequest({{0, 0, 0.5, 0.5}, 0, 800});
  EXPECT_EQ(f.model->viewport().pixelWidth, 1920);
  f.advance(0.3);
  EXPECT_EQ(f.model->viewport().pixelWidth, 1920);
  f.picture();
  EXPECT_EQ(f.model->viewport().pixelWidth, 800);
  f.advance(0.2);
  EXPECT_EQ(f.model->capture().viewport().pixelWidth, 800);
  for (const std::int64_t width : {0, 4097}) {
    f.model->handleViewportRequest({{0, 0, 0.5, 0.5}, width, 800});
    EXPECT_EQ(f.model->viewport().pixelWidth, 800);
  }
  f.model->handleViewportRequest({{0, 0, 0.5, 0.5}, 4096, 4096});
  EXPECT_EQ(f.model->viewport().pixelWidth, 4096);
  EXPECT_TRUE(f.model->viewportTaskRunning());
  // A new display cancels the waiting task; the stream starts at the full display.
  f.model->setSelectedDisplayID(2);
  EXPECT_FALSE(f.model->viewportTaskRunning());
  EXPECT_EQ(f.model->viewport(), (KivViewportRequest{{0, 0, 1, 1}, 1920, 1920}));
  f.advance(0.2);
  EXPECT_EQ(f.sim.capture.stream()->updates.size(), 0u);
}

// ---- routing ----

TEST(Routing, TheFirstFrameGoesOutAfterTheStatusAndTheCursor) {
  StreamFixture f;
  f.connect({.separateCursor = true});
  f.received();
  f.sim.cursor.state().location = CursorPoint{100, 100};
  f.picture();
  const auto kinds = f.receivedKinds();
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds[0], "status");
  EXPECT_EQ(kinds[1], "cursor");
  EXPECT_EQ(kinds[2], "frame");
  EXPECT_EQ(f.model->status(), kControlOn);
  EXPECT_FALSE(f.model->captureStartupPending());
  // The time-out is gone: 15 s later the stream still runs.
  f.advance(16);
  EXPECT_TRUE(f.model->isStreaming());
}

TEST(Routing, RemoteInputOffMeansViewingOnly) {
  StreamFixture f([](StreamFixture& s) { s.control = false; });
  f.connect();
  f.picture();
  EXPECT_FALSE(f.model->controlEnabled());
  EXPECT_EQ(f.model->status(), "Connected for viewing. Remote input is off.");
}

TEST(Routing, AFrameDuringAWriteWaitsForTheChannel) {
  StreamFixture f([](StreamFixture& s) { s.autoComplete = false; });
  f.connect();
  const auto isFrame = [](const std::string& wire) {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size());
    return decodeWireBody(bytes.subspan(4)).is<KivMessage::Frame>();
  };
  auto& inFlight = f.connection->inFlight;
  const auto completeUntilFrame = [&] {
    while (!inFlight.empty() && !isFrame(inFlight.front())) {
      f.connection->completeSend();
      f.settle();
    }
  };
  completeUntilFrame();
  f.picture();
  completeUntilFrame();
  ASSERT_EQ(inFlight.size(), 1u);
  // Two more frames while the first is being written: kept, the newest only.
  f.picture();
  f.picture();
  EXPECT_EQ(inFlight.size(), 1u);
  EXPECT_TRUE(f.model->frameDelivery().pending.has_value());
  f.connection->completeSend();
  f.settle();
  ASSERT_EQ(inFlight.size(), 1u);
  EXPECT_TRUE(isFrame(inFlight.front()));
  EXPECT_FALSE(f.model->frameDelivery().pending.has_value());
}

TEST(Routing, AnOldGenerationNeverReachesTheChannel) {
  StreamFixture f;
  f.live();
  KivFrame frame;
  frame.jpeg = Bytes(std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xD9});
  frame.width = 16;
  frame.height = 16;
  const Uuid video = f.model->videoDelivery().generation;
  f.model->deliverCapturedFrame(CapturedFrame{frame, 0, 0}, f.model->connectionID(),
                                f.model->captureID(), uuid(5), video);
  f.model->deliverCapturedFrame(CapturedFrame{frame, 0, 0}, f.model->connectionID(), uuid(6),
                                f.model->frameDelivery().generation, video);
  EXPECT_TRUE(f.received().empty());
  f.model->deliverCapturedFrame(CapturedFrame{frame, 0, 0}, f.model->connectionID(),
                                f.model->captureID(), f.model->frameDelivery().generation, video);
  EXPECT_EQ(f.receivedKinds(), (Kinds{"frame"}));
}

KivVideoFrame videoFrame(const Uuid& stream, std::uint64_t sequence) {
  KivVideoFrame frame;
  frame.streamID = stream;
  frame.sequence = sequence;
  frame.data = Bytes(std::vector<std::uint8_t>{0, 0, 0, 3, 0x02, 0x01, 0xD0});
  frame.width = 64;
  frame.height = 64;
  frame.canvasWidth = 1920;
  frame.canvasHeight = 1080;
  frame.region = KivRect{0, 0, 1, 1};
  return frame;
}

TEST(Routing, WithoutReceiptsNoMoreVideoFramesThanTheWindow) {
  StreamFixture f;
  f.sim.settings.set("KivStreamMetrics", true);
  f.connect({.hevc = true});
  f.received();
  const Uuid stream = uuid(40);
  int credits = 0;
  f.model->videoDelivery().grantCredit = [&] { ++credits; };
  const auto offer = [&](std::uint64_t sequence) {
    f.model->deliverCapturedFrame(CapturedFrame{videoFrame(stream, sequence), 1, 0.01},
                                  f.model->connectionID(), f.model->captureID(),
                                  f.model->frameDelivery().generation,
                                  f.model->videoDelivery().generation);
    f.settle();
  };
  // The producer holds one credit at the start and encodes only on credits.
  int sent = 0;
  std::uint64_t sequence = 0;
  const auto produce = [&] {
    while (credits > 0) {
      --credits;
      offer(++sequence);
      for (const auto& m : f.received()) sent += m.is<KivMessage::VideoFrame>();
    }
  };
  credits = 1;
  produce();
  EXPECT_EQ(sent, f.model->videoDelivery().limit());
  EXPECT_FALSE(f.model->streamMetrics().captures().empty());
  // A receipt frees one place.
  f.phoneSends(KivMessage{KivMessage::FrameReceipt{{stream, 1}}});
  produce();
  EXPECT_EQ(sent, f.model->videoDelivery().limit() + 1);
}

TEST(Routing, MetricsOffKeepNoSamples) {
  StreamFixture f;
  f.live();
  f.picture();
  f.picture();
  EXPECT_TRUE(f.model->streamMetrics().captures().empty());
  EXPECT_EQ(f.model->streamMetrics().frames(), 0);
}

TEST(Routing, CursorStatesWaitOutAViewportRestartShapesDoNot) {
  StreamFixture f;
  f.live({.separateCursor = true, .cursorShapes = true});
  f.model->setViewportUpdating(true);
  f.sim.cursor.state().location = CursorPoint{300, 300};
  f.sim.cursor.state().image = SimulatedCursorSource::solidImage(8, 8, 3);
  f.advance(0.2);
  const auto kinds = f.receivedKinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "cursor"), 0);
  EXPECT_GE(std::count(kinds.begin(), kinds.end(), "cursorShape"), 1);
  f.model->setViewportUpdating(false);
  f.advance(0.05);
  const auto after = f.receivedKinds();
  EXPECT_GE(std::count(after.begin(), after.end(), "cursor"), 1);
}

// The streamed display moves to the right of the other one without changing
// size: no restart, and the pointer at its centre is reported at its centre.
TEST(Routing, TheCursorFollowsADisplayThatMovesWithoutResizing) {
  StreamFixture f;
  f.live({.separateCursor = true});
  ASSERT_EQ(f.model->selectedDisplayID(), 1u);
  for (auto& display : f.sim.capture.screen.displays) {
    if (display.id == 1) display.x = 2560;
    if (display.id == 2) display.x = 0;
  }
  f.sim.systemEvents.fire(SystemEvent::screenParametersChanged);
  f.sim.cursor.state().location = CursorPoint{2560 + 960, 540};
  f.advance(0.1);
  std::optional<KivCursorState> last;
  for (const auto& m : f.received()) {
    if (const auto* cursor = std::get_if<KivMessage::Cursor>(&m.value)) last = cursor->state;
  }
  ASSERT_TRUE(last);
  ASSERT_TRUE(last->point) << "the pointer was reported off the display";
  EXPECT_DOUBLE_EQ(last->point->x, 0.5);
  EXPECT_DOUBLE_EQ(last->point->y, 0.5);
  EXPECT_EQ(f.streamsMade(), 1u);
}

TEST(Lifetime, AnOwnerDroppingTheModelInsideAFirstFrameChange) {
  StreamFixture f;
  f.connect();
  f.model->onChange = [&f](CompanionModel::Property property) {
    if (property == CompanionModel::Property::isStreaming) f.model.reset();
  };
  f.picture();
  EXPECT_FALSE(f.model);
  f.advance(20);
}

// The phone's switch of the Pivra-only mode: acted on at most once a second,
// each request answered by a status; ignored while the mode is not offered.
TEST(PivraOnlyRequest, ActsOnceASecondAndAnswersEveryRequest) {
  const auto pivraOnlyStatuses = [](const std::vector<KivMessage>& messages) {
    std::vector<std::optional<bool>> seen;
    for (const auto& m : messages) {
      if (const auto* status = std::get_if<KivMessage::Status>(&m.value)) {
        seen.push_back(status->status.pivraOnly);
      }
    }
    return seen;
  };
  {
    StreamFixture f(
        [](StreamFixture& f) { ASSERT_TRUE(f.sim.settings.set("pivraDisplay.enabled", true)); });
    f.live();
    ASSERT_EQ(f.model->pivraOnlyAvailability(), std::optional<bool>(false));
    auto& server = f.sim.displayServer;
    const std::uint32_t pivra = SimulatedDisplayServer::virtualDisplayID;
    server.log.clear();
    f.phoneSends(KivMessage{KivMessage::SetPivraOnly{true}});
    EXPECT_TRUE(f.model->pivraOnlyEnabled());
    EXPECT_EQ(server.log,
              (std::vector<std::string>{"begin", "mirror 1 900", "mirror 2 900", "complete"}));
    EXPECT_EQ(f.model->selectedDisplayID(), pivra);
    // The refresh and the display change send statuses of their own; the
    // request's answer comes last.
    auto statuses = pivraOnlyStatuses(f.received());
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), std::optional<bool>(true)),
              static_cast<long>(statuses.size()));

    f.advance(0.5);  // too soon: nothing changes, but the phone hears the state
    server.log.clear();
    f.phoneSends(KivMessage{KivMessage::SetPivraOnly{false}});
    EXPECT_TRUE(f.model->pivraOnlyEnabled());
    EXPECT_TRUE(server.log.empty());
    EXPECT_EQ(pivraOnlyStatuses(f.received()), std::vector<std::optional<bool>>{true});

    f.advance(0.5);
    f.phoneSends(KivMessage{KivMessage::SetPivraOnly{false}});
    EXPECT_FALSE(f.model->pivraOnlyEnabled());
    ASSERT_FALSE(server.log.empty());
    EXPECT_EQ(server.log.front(), "begin");
    EXPECT_EQ(server.find(1)->master, 0u);
    EXPECT_EQ(server.find(2)->master, 0u);
    statuses = pivraOnlyStatuses(f.received());
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), std::optional<bool>(false));
  }
  {
    StreamFixture f;  // no virtual display: the mode is not offered
    f.live();
    ASSERT_FALSE(f.model->pivraOnlyAvailability());
    f.phoneSends(KivMessage{KivMessage::SetPivraOnly{true}});
    EXPECT_FALSE(f.model->pivraOnlyEnabled());
    EXPECT_TRUE(pivraOnlyStatuses(f.received()).empty());
  }
}

}  // namespace
}  // namespace kiv
