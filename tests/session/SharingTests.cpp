// Sharing on the simulated platform in virtual time: starting and stopping,
// the listener's callbacks, waiting for the network and its retries,
// adopting and dropping phones, permissions and the display list. The
// listener is real (loopback TLS); the phones of the end-to-end tests are
// client-role channels keyed from the simulated credential store.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "SimulatedPlatform.h"
#include "platform/net/SimulatedConnection.h"
#include "platform/net/TcpListener.h"
#include "platform/net/TlsContext.h"
#include "protocol/KivFraming.h"
#include "session/CompanionModel.h"
#include "session/ScreenDisplays.h"

namespace kiv {
namespace {

using test::SimulatedPlatform;

// The tests compare status texts whole, so a change of wording in the model has to be made here
// too.
constexpr std::string_view kReady = "Ready to pair. Scan the code in Pivra on your iPhone.";
constexpr std::string_view kResumed = "Sharing resumed. Reconnect from Pivra on your iPhone.";
constexpr std::string_view kWaiting =
    "Waiting for your network. Sharing will resume automatically; your devices stay paired.";
constexpr std::string_view kPaused =
    "Waiting for your network. Pivra will retry when the connection changes, or choose Check "
    "connection.";
// Sent to the phone in its first status; the model's own status has moved on to kStarting by the
// time accept returns.
constexpr std::string_view kAdopted = "Paired iPhone connected. Starting desktop control\u2026";
// Adopting a phone starts capture of the selected display.
constexpr std::string_view kStarting = "Starting the selected display\u2026";
constexpr std::string_view kLeft = "iPhone disconnected. Capture and remote input stopped.";
constexpr std::string_view kPermissionChanged =
    "Sharing stopped because a permission changed. Review permissions and choose Start "
    "sharing when ready.";

// Holds one simulated computer and the model under test. A test arranges sim first, then calls
// launch, then starts sharing; the model does not exist before launch. The callbacks installed by
// launch capture this, so a Sharing must stay where it was built and not be copied or moved.
struct Sharing {
  // Needs at least two interfaces in the simulated default list, with Tailscale second. Tests that
  // save sim.interfaces to put back later save the list after this removal.
  Sharing() { sim.interfaces.erase(sim.interfaces.begin() + 1); }  // no Tailscale by default

  // Builds the model on a Platform value. adjust runs after the fixture's own overrides, so a test
  // can replace them or set values such as the server port that must be fixed before the model is
  // made.
  void launch(std::function<void(Platform&)> adjust = {}) {
    Platform p = sim.platform();
    // These read the fields when called, so a test can revoke a permission or leave the console
    // after launch by flipping a bool.
    p.permissions.screenRecording = [this] { return screen; };
    p.permissions.accessibility = [this] { return control; };
    p.permissions.openHelp = [this](std::string_view anchor) { opened.emplace_back(anchor); };
    p.session.onConsole = [this] { return onConsole; };
    if (adjust) adjust(p);
    model = CompanionModel::make(std::move(p));
    settle();
  }
  // Runs what is due now without moving the clock, so a retry or timer set for later stays
  // pending.
  void settle() { sim.loop.runUntilIdle(); }
  // Lets real sockets (the loopback listener and phones) make progress.
  void settleUntil(const std::function<bool()>& done) {
    // The wait has a limit and may end with done still false, so a caller that depends on it has
    // to check again. The second run clears work queued by whatever ended the wait.
    sim.loop.runUntil(done, 10);
    sim.loop.runUntilIdle();
  }
  void advance(double seconds) {
    sim.loop.advance(seconds);
    sim.loop.runUntilIdle();
  }
  bool recorded(ConnectionEvent event) const {
    const auto& log = model->diagnosticEvents();
    return std::any_of(log.begin(), log.end(), [&](const auto& e) { return e.event == event; });
  }
  void startAndWaitReady() {
    model->startSharing();
    settleUntil([&] { return model->port().has_value(); });
    // A fatal assertion returns from this helper only; the calling test goes on, with the failure
    // recorded.
    ASSERT_TRUE(model->port());
  }

  // Declared before model so that it is destroyed after it: the model is built on the simulation's
  // platform and must go first.
  SimulatedPlatform sim;
  std::shared_ptr<CompanionModel> model;
  bool screen = true, control = true, onConsole = true;
  std::vector<std::string> opened;
};

// A phone over a simulated connection, past its hello, to hand to `accept`.
std::shared_ptr<SecureChannel> simulatedPhone(MainLoop& loop, const std::string& host,
                                              std::shared_ptr<SimulatedConnection>* keep) {
  // The caller gets the connection back through keep, which must not be null, and uses it to hold
  // back sends or to read what the model sent. The channel takes the server role, as the
  // computer's end of the link.
  auto connection = SimulatedConnection::make(loop);
  connection->metadata = TlsMetadata{kTlsVersion12, kTlsPskAes128GcmSha256, "kiv-v1"};
  // The host matters to the model: the viewport test passes a 100.x address to get 1280 pixels and
  // a 192.168.x one to get 1920.
  connection->remote = SocketAddress::numeric(host, 50123);
  connection->autoCompleteSends = true;
  auto channel = SecureChannel::make(loop, connection->port(), SecureChannel::Role::server());
  channel->start();
  connection->report({NetConnectionState::Kind::ready, std::nullopt});
  loop.runUntilIdle();
  KivClientInfo hello;
  hello.name = "Test iPhone";
  hello.version = 1;
  // The hello goes through the wire encoding, so the channel decodes it as it would a real one.
  // The loop has run first so that the ready state is handled before the hello arrives.
  connection->feed(encodeWireMessage(KivMessage{KivMessage::Hello{hello}}));
  loop.runUntilIdle();
  *keep = connection;
  return channel;
}

// ---- start, stop ----

TEST(Sharing, StartOutcomes) {
  // server doubles as the expectation for the token and isSharing, as all three come and go
  // together in these rows. requested differs: waiting for a network keeps the request while no
  // server exists.
  struct Case {
    const char* name;
    std::function<void(Sharing&)> arrange;
    std::string status;
    ConnectionEvent event;
    bool requested;
    bool server;
  };
  // This listener has its own loop and lives to the end of the test, so its port stays taken while
  // the last row tries to bind it. Port 0 lets the system choose a free one.
  MainLoop otherLoop(MainLoop::Mode::virtualTime);
  TcpListener taken(otherLoop, {0, TcpListener::Scope::loopback});
  ASSERT_FALSE(taken.start());
  const std::uint16_t takenPort = *taken.port();
  const std::vector<Case> cases = {
      {"ready", [](Sharing&) {}, std::string(kReady), ConnectionEvent::listenerReady, true, true},
      {"off the console", [](Sharing& s) { s.onConsole = false; },
       "Sign in to this computer, then choose Start sharing.", ConnectionEvent::sharingStopped,
       false, false},
      {"no address", [](Sharing& s) { s.sim.interfaces.clear(); }, std::string(kWaiting),
       ConnectionEvent::waitingForNetwork, true, false},
      {"keychain failure",
       [](Sharing& s) {
         // The 5 and the message given here have to reappear in the expected status, which proves
         // that the store's own error reaches the user.
         s.sim.secrets.state().failFind = SecretStatus::failure(5, "The keyring is locked.");
       },
       "Pivra couldn\u2019t read its pairing credential in the keyring (error 5): The keyring is "
       "locked. Your existing pairing credential has not been reset.",
       ConnectionEvent::listenerFailed, false, false},
      // Names the port, and the likely cause: a second copy, perhaps in another session.
      {"port in use", [](Sharing&) {},
       "Port " + std::to_string(takenPort) +
           " is already in use, so sharing can\u2019t start. Another copy of Pivra Companion may "
           "be running, in this session or another; quit it, or free the port, then choose "
           "Start sharing.",
       ConnectionEvent::listenerFailed, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sharing s;
    c.arrange(s);
    s.launch([&](Platform& p) {
      // The row is found by its name, so renaming it means changing this string too. The port must
      // be set here because the model takes the Platform when it is made.
      if (std::string_view(c.name) == "port in use") p.server.port = takenPort;
    });
    s.model->startSharing();
    s.settle();
    // Ends on either outcome: a port for a listener that came up, or no server for a start that
    // was refused, failed or is waiting.
    s.settleUntil([&] { return s.model->port() || !s.model->server(); });
    EXPECT_EQ(s.model->status(), c.status);
    EXPECT_TRUE(s.recorded(c.event));
    EXPECT_EQ(s.model->sharingRequested(), c.requested);
    EXPECT_EQ(s.model->server() != nullptr, c.server);
    EXPECT_EQ(s.model->token().has_value(), c.server);
    EXPECT_EQ(s.model->isSharing(), c.server);
    // A start that fails is logged with the same sentence.
    const auto& entries = s.sim.log.journalEntries();
    // Compares two booleans, so it also proves that the ready, off-console and no-address rows
    // write no such error.
    EXPECT_EQ(std::any_of(entries.begin(), entries.end(),
                          [&](const LogEntry& e) {
                            return e.level == LogLevel::error &&
                                   e.message == "Sharing could not start: " + c.status;
                          }),
              c.event == ConnectionEvent::listenerFailed);
  }
}

// The LAN on a bridge over a card is used; with addresses only on interfaces that are
// left out, the status and the report say which and why, and say it again when the
// retries pause.
TEST(Sharing, InterfacesByWhatTheyAre) {
  {
    Sharing s;
    s.sim.interfaces = {{"br0", true, false, InterfaceAddress::Family::ipv4, "192.168.1.5"}};
    s.sim.interfaceKinds = {{"br0", {.bridge = true, .ports = {"enp3s0"}}},
                            {"enp3s0", {.device = true}}};
    s.launch();
    s.startAndWaitReady();
    EXPECT_EQ(s.model->status(), kReady);
    EXPECT_NE(s.model->connectionReport().find("Local routes: 2\n"), std::string::npos);
  }
  Sharing s;
  // lo is left out too, but the text below names just docker0 and wg0: loopback is not reported as
  // an interface left out.
  s.sim.interfaces = {{"docker0", true, false, InterfaceAddress::Family::ipv4, "172.17.0.1"},
                      {"wg0", true, false, InterfaceAddress::Family::ipv4, "10.6.0.2"},
                      {"lo", true, true, InterfaceAddress::Family::ipv4, "127.0.0.1"}};
  s.sim.interfaceKinds = {{"wg0", {.type = 65534}}};
  s.launch();
  s.model->startSharing();
  s.settle();
  const std::string why =
      " The only addresses are on interfaces phones are not offered: docker0 (the host side of a "
      "container or virtual-machine link), wg0 (a tunnel, VPN or point-to-point link).";
  EXPECT_EQ(s.model->status(), std::string(kWaiting) + why);
  EXPECT_NE(s.model->connectionReport().find(
                "Local routes: 0\nInterfaces left out: docker0 (the host side of a container or "
                "virtual-machine link), wg0 (a tunnel, VPN or point-to-point link)\n"),
            std::string::npos)
      << s.model->connectionReport();
  // The six delays add up to 61 s. The last try finds nothing and ends the schedule, which changes
  // the status from waiting to paused.
  for (double delay : {1, 2, 4, 8, 16, 30}) s.advance(delay);
  EXPECT_EQ(s.model->status(), std::string(kPaused) + why);

  // The LAN comes up: the listener starts, and the report drops the line.
  s.sim.interfaces.push_back({"eth0", true, false, InterfaceAddress::Family::ipv4, "192.168.1.9"});
  // After the pause no retry is pending, so adding the interface is not enough; the path report
  // starts a new schedule whose first try comes after 1 s.
  s.sim.pathMonitor.report(true);
  s.advance(1);
  s.settleUntil([&] { return s.model->port().has_value(); });
  EXPECT_EQ(s.model->status(), kResumed);
  EXPECT_EQ(s.model->connectionReport().find("Interfaces left out"), std::string::npos);
}

TEST(Sharing, StopWhileIdleAndStaleReady) {
  Sharing s;
  s.launch();
  s.model->setPivraOnlyEnabled(true);
  s.model->stopSharingByUser();
  EXPECT_TRUE(s.recorded(ConnectionEvent::sharingStopped));
  EXPECT_FALSE(s.model->pivraOnlyEnabled());
  EXPECT_EQ(s.model->status(), "Sharing is off.");
  EXPECT_TRUE(s.model->sharingStoppedByUser());

  s.startAndWaitReady();
  EXPECT_FALSE(s.model->sharingStoppedByUser());
  // Copied because the server is gone after the stop, while the test still has to call it as a
  // late event.
  const auto ready = s.model->server()->onListening;
  s.model->stopSharing("Sharing is off.");
  EXPECT_FALSE(s.model->server());
  EXPECT_FALSE(s.model->port());
  EXPECT_FALSE(s.model->token());
  ready(4242);  // a late ready of the old listener
  EXPECT_FALSE(s.model->port());
  EXPECT_EQ(s.model->status(), "Sharing is off.");
}

// The two endings differ in what survives. Losing the network keeps the request and schedules a
// retry; an error drops the request, so the user has to start again. Each callback is copied out
// first because the model lets go of the server while it runs.
TEST(Sharing, RunningListenerFailsOrLosesItsNetwork) {
  Sharing s;
  s.launch();
  s.startAndWaitReady();
  // The server has stopped itself by the time it reports either.
  auto lost = s.model->server()->onNetworkUnavailable;
  s.model->server()->stop();
  lost();
  EXPECT_EQ(s.model->status(), kWaiting);
  EXPECT_TRUE(s.model->sharingRequested());
  EXPECT_TRUE(s.model->isPausedForNetwork());
  EXPECT_FALSE(s.model->server());
  EXPECT_TRUE(s.model->networkRecoveryPending());

  s.advance(1);
  s.settleUntil([&] { return s.model->port().has_value(); });
  ASSERT_TRUE(s.model->server());
  auto failed = s.model->server()->onError;
  s.model->server()->stop();
  failed("Companion listener failed: Too many open files");
  EXPECT_EQ(s.model->status(),
            "The secure listener stopped. Check Local Network access and that port 51535 is free, "
            "then try again.");
  EXPECT_FALSE(s.model->sharingRequested());
  EXPECT_TRUE(s.recorded(ConnectionEvent::listenerFailed));
  EXPECT_FALSE(s.model->networkRecoveryPending());
}

TEST(Sharing, ListenerUpTwentySecondsResetsTheRetryCount) {
  Sharing s;
  const auto interfaces = s.sim.interfaces;
  s.sim.interfaces.clear();
  s.launch();
  s.model->startSharing();
  s.settle();
  // 1 means that the first retry is scheduled, not that one has run.
  EXPECT_EQ(s.model->networkRetryCount(), 1);
  s.sim.interfaces = interfaces;
  s.advance(1);
  s.settleUntil([&] { return s.model->port().has_value(); });
  EXPECT_EQ(s.model->status(), kResumed);
  s.advance(19);
  EXPECT_EQ(s.model->networkRetryCount(), 1) << "19 s is not stable yet";
  s.advance(1);
  EXPECT_EQ(s.model->networkRetryCount(), 0);
}

// ---- recovery ----

TEST(Recovery, BackOffThenPauseThenAPathChangeStartsAgain) {
  Sharing s;
  s.sim.interfaces.clear();
  s.launch();
  s.model->startSharing();
  s.settle();
  EXPECT_EQ(s.model->status(), kWaiting);
  EXPECT_TRUE(s.model->isPausedForNetwork());
  std::vector<double> tries;
  int count = s.model->networkRetryCount();
  for (int half = 1; half <= 140; ++half) {
    s.advance(0.5);
    // Each try that finds nothing schedules the next one at once.
    if (s.model->networkRetryCount() != count ||
        (count == 6 && !s.model->networkRecoveryPending() && tries.size() == 5)) {
      // The sixth try, at 61 s, finds the schedule used up and leaves the count at 6. It is told
      // by the pending flag going false instead, and the size check keeps it from being added
      // again on later steps.
      count = s.model->networkRetryCount();
      tries.push_back(half / 2.0);
    }
  }
  // The gaps are 1, 2, 4, 8, 16 and 30 s: doubling, with the last held to 30 instead of 32.
  EXPECT_EQ(tries, (std::vector<double>{1, 3, 7, 15, 31, 61}));
  EXPECT_EQ(s.model->status(), kPaused);
  EXPECT_TRUE(s.recorded(ConnectionEvent::retryPaused));
  EXPECT_FALSE(s.model->networkRecoveryPending());

  // The interfaces are still empty, so the report alone restarts the schedule, and the try after 1
  // s fails again and takes the count to 2.
  s.sim.pathMonitor.report(true);
  s.settle();
  EXPECT_TRUE(s.model->networkRecoveryPending());
  EXPECT_EQ(s.model->networkRetryCount(), 1) << "the schedule starts again at 1 s";
  s.advance(0.9);
  EXPECT_EQ(s.model->networkRetryCount(), 1);
  s.advance(0.1);
  EXPECT_EQ(s.model->networkRetryCount(), 2);
}

TEST(Recovery, AddressBackAtTheThirdTry) {
  Sharing s;
  const auto interfaces = s.sim.interfaces;
  s.sim.interfaces.clear();
  s.launch();
  s.model->startSharing();
  s.settle();
  s.advance(3);  // tries at 1 and 3 s find nothing
  EXPECT_FALSE(s.model->server());
  s.sim.interfaces = interfaces;
  // 3 s plus 4 s reaches the third try at 7 s. It succeeds, so the count stays at 3 and is not
  // cleared until the listener has been up for 20 s.
  s.advance(4);
  s.settleUntil([&] { return s.model->port().has_value(); });
  EXPECT_EQ(s.model->status(), kResumed);
  EXPECT_FALSE(s.model->isPausedForNetwork());
  EXPECT_EQ(s.model->networkRetryCount(), 3);
}

TEST(Recovery, AStopDuringTheRetrysRefreshEndsIt) {
  // The retry's refresh finds Screen Recording revoked: sharing stops there,
  // the renewed recovery id ends the retry, and no listener starts.
  Sharing s;
  const auto interfaces = s.sim.interfaces;
  s.sim.interfaces.clear();
  s.launch();
  s.model->startSharing();
  s.settle();
  // Flipped while the model waits, with no refresh in between: the retry at 1 s is the first to
  // notice.
  s.screen = false;
  s.advance(1);
  EXPECT_FALSE(s.model->sharingRequested());
  EXPECT_EQ(s.model->status(), kPermissionChanged);
  EXPECT_FALSE(s.model->server());
  EXPECT_FALSE(s.model->networkRecoveryPending());

  // A retry of an earlier schedule that runs after the id was renewed does
  // nothing, even with the network back; one of the current schedule starts
  // the listener.
  s.screen = true;
  s.model->startSharing();
  s.settle();
  // Kept to play a retry whose schedule has been cancelled. Cancelling renews the id but leaves
  // the model paused for the network.
  const Uuid scheduled = s.model->networkRecoveryID();
  s.sim.interfaces = interfaces;
  s.model->cancelNetworkRecovery();
  s.model->runNetworkRecovery(scheduled);
  s.settle();
  EXPECT_TRUE(s.model->addresses().empty()) << "the stale retry refreshed";
  EXPECT_FALSE(s.model->server());
  EXPECT_TRUE(s.model->isPausedForNetwork());
  s.model->runNetworkRecovery(s.model->networkRecoveryID());
  s.settleUntil([&] { return s.model->port().has_value(); });
  EXPECT_FALSE(s.model->isPausedForNetwork());
}

// ---- phones ----

TEST(Phones, RefusalsCloseAndChangeNothing) {
  Sharing s;
  s.launch();
  std::shared_ptr<SimulatedConnection> c1, c2, c3;
  auto notSharing = simulatedPhone(s.sim.loop, "192.168.1.5", &c1);
  s.model->accept(notSharing);
  EXPECT_TRUE(notSharing->closed());
  EXPECT_FALSE(s.model->clientName());

  s.startAndWaitReady();
  s.onConsole = false;
  auto offConsole = simulatedPhone(s.sim.loop, "192.168.1.6", &c2);
  s.model->accept(offConsole);
  EXPECT_TRUE(offConsole->closed());
  EXPECT_FALSE(s.model->channel());
  s.onConsole = true;

  auto first = simulatedPhone(s.sim.loop, "192.168.1.7", &c3);
  s.model->accept(first);
  ASSERT_EQ(s.model->channel(), first);
  // Kept to show that refusing a second phone leaves the running connection's identity alone, not
  // just its channel.
  const Uuid connection = s.model->connectionID();
  std::shared_ptr<SimulatedConnection> c4;
  auto second = simulatedPhone(s.sim.loop, "192.168.1.8", &c4);
  s.model->accept(second);
  EXPECT_EQ(second->state().kind, KivConnectionState::Kind::disconnected);
  EXPECT_EQ(s.model->channel(), first);
  EXPECT_EQ(s.model->connectionID(), connection);
  EXPECT_FALSE(first->closed());
}

TEST(Phones, ViewportByRouteAndReceiptWindow) {
  struct Case {
    const char* host;
    std::optional<std::int64_t> receiptWindow;
    std::int64_t pixels;
    std::optional<std::int64_t> fixedWindow;
  };
  // A window of 20 is cut to 8 and 3 is taken as it is; 0, -1 and an unset value leave the window
  // unfixed. The Tailscale address gets the 1280-pixel square, the LAN ones 1920.
  for (const auto& c : std::vector<Case>{{"100.101.102.110", std::nullopt, 1280, std::nullopt},
                                         {"192.168.1.5", 20, 1920, 8},
                                         {"192.168.1.5", 3, 1920, 3},
                                         {"192.168.1.5", 0, 1920, std::nullopt},
                                         {"192.168.1.5", -1, 1920, std::nullopt}}) {
    SCOPED_TRACE(std::string(c.host) + " " + std::to_string(c.receiptWindow.value_or(99)));
    Sharing s;
    if (c.receiptWindow) s.sim.settings.set("KivReceiptWindow", *c.receiptWindow);
    s.launch();
    s.startAndWaitReady();
    // A leftover value that adoption has to replace: the window goes back to 3 in each row, with
    // or without a fixed one.
    s.model->videoDelivery().window = 5.5;
    std::shared_ptr<SimulatedConnection> keep;
    auto phone = simulatedPhone(s.sim.loop, c.host, &keep);
    s.model->accept(phone);
    ASSERT_EQ(s.model->channel(), phone);
    EXPECT_EQ(s.model->viewport().pixelWidth, c.pixels);
    EXPECT_EQ(s.model->viewport().pixelHeight, c.pixels);
    EXPECT_EQ(s.model->videoDelivery().fixedWindow, c.fixedWindow);
    EXPECT_EQ(s.model->videoDelivery().window, 3);
    EXPECT_EQ(s.model->status(), kStarting);
  }
}

// The name the user gave the computer, learnt after launch (the system told
// it late): the listener advertises under it, the phone is sent it, and the
// views hear of it. The same name again changes nothing.
TEST(Phones, TheComputersNameLearntLaterIsAdvertisedAndSent) {
  Sharing s;
  s.sim.computerName = "desk-01";
  s.launch();
  s.startAndWaitReady();
  ASSERT_TRUE(s.sim.bonjour.current());
  EXPECT_EQ(s.sim.bonjour.current()->name, "desk-01");
  std::shared_ptr<SimulatedConnection> keep;
  auto phone = simulatedPhone(s.sim.loop, "192.168.1.5", &keep);
  s.model->accept(phone);
  s.settle();
  // Throws away what adoption sent, so that the list read later holds just the messages caused by
  // the new name.
  test::takeReceived(*keep);
  std::vector<CompanionModel::Property> changes;
  s.model->onChange = [&](CompanionModel::Property property) { changes.push_back(property); };

  ASSERT_TRUE(s.sim.computerNameChanged) << "the model does not watch the name";
  // The callback carries no name: the model asks the platform again, so the value has to change
  // before the call.
  s.sim.computerName = "Ada's Laptop";
  s.sim.computerNameChanged();
  s.settle();
  EXPECT_EQ(s.model->hostName(), "Ada's Laptop");
  ASSERT_TRUE(s.sim.bonjour.current());
  EXPECT_EQ(s.sim.bonjour.current()->name, "Ada's Laptop");
  EXPECT_EQ(s.model->server()->hostName(), "Ada's Laptop");
  std::vector<std::string> sentNames;
  for (const auto& message : test::takeReceived(*keep)) {
    if (const auto* status = std::get_if<KivMessage::Status>(&message.value)) {
      sentNames.push_back(status->status.hostName);
    }
  }
  EXPECT_EQ(sentNames, std::vector<std::string>{"Ada's Laptop"});
  EXPECT_FALSE(changes.empty()) << "the views were not told";

  // The same signal with an unchanged name must publish nothing, send nothing and tell the views
  // nothing; the counts are taken just before it.
  const auto published = s.sim.bonjour.history().size();
  changes.clear();
  s.sim.computerNameChanged();
  s.settle();
  EXPECT_EQ(s.sim.bonjour.history().size(), published);
  EXPECT_TRUE(test::takeReceived(*keep).empty());
  EXPECT_TRUE(changes.empty());
}

TEST(Phones, EndingsOldStatesAndTheFinalStatusTimer) {
  Sharing s;
  s.launch();
  s.startAndWaitReady();
  std::shared_ptr<SimulatedConnection> c1, c2;
  auto phone = simulatedPhone(s.sim.loop, "192.168.1.5", &c1);
  s.model->accept(phone);
  const auto oldState = phone->onState;  // as a late callback of this connection would

  // `failed` ends the connection like `disconnected`; its text is not shown.
  phone->close(KivConnectionState::failed("The paired device stopped responding."));
  s.settle();
  EXPECT_FALSE(s.model->channel());
  EXPECT_EQ(s.model->status(), kLeft);
  EXPECT_TRUE(s.recorded(ConnectionEvent::disconnected));

  // A second phone, then a late state of the first connection: nothing changes.
  auto next = simulatedPhone(s.sim.loop, "192.168.1.6", &c2);
  s.model->accept(next);
  ASSERT_EQ(s.model->channel(), next);
  // The call reaches the model after the second phone was adopted, so the model has to tell that
  // the state belongs to a connection it no longer holds.
  oldState(KivConnectionState::disconnected());
  EXPECT_EQ(s.model->channel(), next);
  EXPECT_EQ(s.model->status(), kStarting);

  // A final status the phone never reads: the channel closes after 1 s.
  c2->autoCompleteSends = false;
  // disconnectClient lets go of the phone at once, so channel() is empty while next is still open.
  // With sends never completing, the 1 s timer is what closes it.
  s.model->disconnectClient(s.model->makeHostStatus());
  s.settle();
  EXPECT_FALSE(s.model->channel());
  EXPECT_FALSE(next->closed());
  EXPECT_EQ(s.model->pendingFinalStatusCloses(), 1u);
  s.advance(0.9);
  EXPECT_FALSE(next->closed());
  s.advance(0.1);
  EXPECT_TRUE(next->closed());
  EXPECT_EQ(s.model->pendingFinalStatusCloses(), 0u);

  // A model that goes before the second is up closes the channel on its way out.
  std::shared_ptr<SimulatedConnection> c3;
  auto last = simulatedPhone(s.sim.loop, "192.168.1.7", &c3);
  s.model->accept(last);
  c3->autoCompleteSends = false;
  s.model->disconnectClient(s.model->makeHostStatus());
  s.settle();
  EXPECT_FALSE(last->closed());
  // No time has passed since the disconnect, so the timer has not fired and the close can only
  // come from the model's destruction.
  s.model.reset();
  EXPECT_TRUE(last->closed());
}

TEST(Phones, OwnerDropsTheModelInsideItsCallbacks) {
  // A view that lets the model go when the status changes: the teardown that
  // is running finishes on a model that is still alive, and later callbacks of
  // the channel and the listener find nothing.
  for (const std::string_view trigger : {kLeft, std::string_view("Sharing is off.")}) {
    SCOPED_TRACE(std::string(trigger));
    Sharing s;
    s.launch();
    s.startAndWaitReady();
    std::shared_ptr<SimulatedConnection> keep;
    auto phone = simulatedPhone(s.sim.loop, "192.168.1.5", &keep);
    s.model->accept(phone);
    ASSERT_EQ(s.model->channel(), phone);
    s.model->onChange = [&](CompanionModel::Property property) {
      // Waits for the exact text, because other status changes may come first. The reset drops the
      // test's reference in the middle of the model's own callback.
      if (property == CompanionModel::Property::status && s.model->status() == trigger) {
        s.model.reset();
      }
    };
    if (trigger == kLeft) {
      phone->close(KivConnectionState::disconnected());
    } else {
      s.model->stopSharing("Sharing is off.");
    }
    EXPECT_FALSE(s.model);
    EXPECT_TRUE(phone->closed());
    // Gives leftover timers time to fire, such as the 1 s final close or the 20 s stability check;
    // none of them may touch the model that is gone.
    s.advance(30);
  }
}

// ---- end to end over loopback TLS ----

// A phone: the client-role channel, keyed from the credential store.
struct LoopbackPhone {
  // messages and states grow for as long as the phone lives and are not cleared, so front() is the
  // first of its kind to arrive and back() the latest.
  std::shared_ptr<SecureChannel> channel;
  std::vector<KivMessage> messages;
  std::vector<KivConnectionState> states;

  std::vector<KivHostStatus> statuses() const {
    std::vector<KivHostStatus> result;
    for (const auto& m : messages) {
      if (auto* s = m.get<KivMessage::Status>()) result.push_back(s->status);
    }
    return result;
  }
  std::vector<KivSessionState> sessionStates() const {
    std::vector<KivSessionState> result;
    for (const auto& m : messages) {
      if (auto* s = m.get<KivMessage::SessionState>()) result.push_back(s->state);
    }
    return result;
  }
  bool ended() const { return !states.empty() && states.back().isFinal(); }
};

std::shared_ptr<LoopbackPhone> connectLoopback(Sharing& s, const std::string& name) {
  // Sharing must already be ready: the port is dereferenced below, and the key is read from the
  // simulated store.
  const auto key = s.sim.secrets.item(PairingSecretStore::itemKey());
  EXPECT_TRUE(key);
  KivClientInfo hello;
  hello.name = name;
  hello.version = 1;
  hello.sessionHandoff = true;
  auto phone = std::make_shared<LoopbackPhone>();
  phone->channel =
      SecureChannel::connectTo(s.sim.loop, *SocketAddress::numeric("127.0.0.1", *s.model->port()),
                               SecureChannel::makeClientParameters(*key), hello);
  // A raw pointer, because the phone owns the channel and the channel owns these callbacks: a
  // shared_ptr here would make a cycle and neither would be freed. The callbacks are set before
  // start so that no early message is missed.
  LoopbackPhone* raw = phone.get();
  phone->channel->onMessage = [raw](const KivMessage& m) { raw->messages.push_back(m); };
  phone->channel->onState = [raw](const KivConnectionState& state) {
    raw->states.push_back(state);
  };
  phone->channel->start();
  return phone;
}

TEST(EndToEnd, PhoneConnectsLeavesAndHandsOver) {
  Sharing s;
  s.launch();
  s.startAndWaitReady();
  const std::uint16_t port = *s.model->port();

  auto a = connectLoopback(s, "Phone A");
  // Waits on what the phone received, not on the model: the data crosses real sockets, so the
  // model can be ahead of the phone.
  s.settleUntil([&] { return !a->statuses().empty(); });
  ASSERT_EQ(s.model->clientName(), "Phone A");
  const auto first = a->statuses().front();
  EXPECT_EQ(first.hostName, "Studio");
  EXPECT_EQ(first.message, kAdopted);
  ASSERT_TRUE(first.connectionRoutes);
  ASSERT_FALSE(first.connectionRoutes->empty());
  for (const auto& route : *first.connectionRoutes) EXPECT_EQ(route.port, port);

  // B finds the computer busy and takes the session over with the id it was offered.
  auto b = connectLoopback(s, "Phone B");
  s.settleUntil([&] { return !b->sessionStates().empty(); });
  ASSERT_EQ(b->sessionStates().front().kind, KivSessionState::Kind::busy);
  ASSERT_TRUE(b->sessionStates().front().sessionID);
  EXPECT_EQ(s.model->clientName(), "Phone A");
  ASSERT_TRUE(b->channel->send(
      KivMessage{KivMessage::TakeOverSession{*b->sessionStates().front().sessionID}}));
  // Both conditions are needed, since A's end and B's adoption are separate events and their order
  // over the sockets is not fixed.
  s.settleUntil([&] { return a->ended() && s.model->clientName() == "Phone B"; });
  EXPECT_EQ(s.model->clientName(), "Phone B");
  const auto aStates = a->sessionStates();
  ASSERT_FALSE(aStates.empty());
  EXPECT_EQ(aStates.back().kind, KivSessionState::Kind::moved);
  s.settleUntil([&] { return !b->statuses().empty(); });
  EXPECT_EQ(b->statuses().front().message, kAdopted);

  // B leaves: the model shows it and keeps listening.
  b->channel->close(KivConnectionState::disconnected());
  s.settleUntil([&] { return !s.model->clientName(); });
  EXPECT_FALSE(s.model->clientName());
  EXPECT_EQ(s.model->status(), kLeft);
  EXPECT_TRUE(s.model->isSharing());
  EXPECT_EQ(s.model->port(), port);
  // The journal tells of sharing and of each phone that came and left.
  std::vector<std::string> said;
  // Filters by prefix, then compares the whole list in order. The handover shows as A
  // disconnecting and B connecting, and B's earlier wait on the busy reply adds no line of these
  // kinds.
  for (const auto& entry : s.sim.log.journalEntries())
    if (entry.message.starts_with("Sharing") || entry.message.starts_with("A phone") ||
        entry.message.starts_with("The phone"))
      said.push_back(entry.message);
  EXPECT_EQ(said, (std::vector<std::string>{
                      "Sharing started.", "A phone connected over the local network.",
                      "The phone disconnected.", "A phone connected over the local network.",
                      "The phone disconnected."}));
}

// The last address on offer goes while a phone is connected, with only a
// container link and loopback left (the path stays "satisfied"): the phone is
// let go, the port closes, the advertisement is withdrawn, and the status, the
// report and the journal say so as a start without an address does, and so
// does Check connection. An address back: listening, advertised and reachable.
TEST(EndToEnd, TheLastAddressGoesAndComesBack) {
  Sharing s;
  const InterfaceAddress bridge{"br0", true, false, InterfaceAddress::Family::ipv4, "192.168.1.5"};
  s.sim.interfaces = {bridge,
                      {"docker0", true, false, InterfaceAddress::Family::ipv4, "172.17.0.1"},
                      {"lo", true, true, InterfaceAddress::Family::ipv4, "127.0.0.1"}};
  s.sim.interfaceKinds = {{"br0", {.bridge = true, .ports = {"enp3s0"}}},
                          {"enp3s0", {.device = true}}};
  s.launch();
  s.startAndWaitReady();
  const std::uint16_t port = *s.model->port();
  auto a = connectLoopback(s, "Phone A");
  s.settleUntil([&] { return s.model->clientName().has_value(); });
  ASSERT_EQ(s.model->clientName(), "Phone A");

  // Removes br0, which was put first in the list. The path is then reported as up, so the model
  // has to judge by the addresses and not by that flag.
  s.sim.interfaces.erase(s.sim.interfaces.begin());
  s.sim.pathMonitor.report(true);
  s.settleUntil([&] { return a->ended() && s.model->isPausedForNetwork(); });
  const std::string waiting =
      std::string(kWaiting) +
      " The only addresses are on interfaces phones are not offered: docker0 (the host side of a "
      "container or virtual-machine link).";
  // Run three times: after the loss, after Check connection and after two more retries. The state
  // must be the same each time.
  const auto saysWaiting = [&] {
    EXPECT_EQ(s.model->status(), waiting);
    EXPECT_TRUE(s.model->sharingRequested());
    EXPECT_FALSE(s.model->isSharing());
    EXPECT_FALSE(s.model->server());
    EXPECT_FALSE(s.model->port());
    const std::string report = s.model->connectionReport();
    EXPECT_NE(report.find("Listening: false\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Waiting for network: true\n"), std::string::npos) << report;
  };
  saysWaiting();
  EXPECT_TRUE(a->ended());
  EXPECT_FALSE(s.model->clientName());
  EXPECT_FALSE(s.sim.bonjour.current()) << "still advertised";
  EXPECT_TRUE(test::refusedOnLoopback(port)) << "the port still takes connections";

  // Check connection, as the window does it, and the retries that follow.
  s.model->recordEvent(ConnectionEvent::checked);
  s.model->refresh(true);
  // refresh comes first and may itself change the state, so the retry is asked for only if the
  // model is still waiting afterwards.
  if (s.model->isPausedForNetwork()) s.model->retryAfterNetworkChange();
  s.settle();
  saysWaiting();
  s.advance(1);
  s.advance(2);
  saysWaiting();

  s.sim.interfaces.push_back(bridge);
  s.sim.pathMonitor.report(true);
  s.settle();
  s.advance(1);
  s.settleUntil([&] { return s.model->port().has_value(); });
  EXPECT_EQ(s.model->status(), kResumed);
  EXPECT_FALSE(s.model->isPausedForNetwork());
  ASSERT_TRUE(s.sim.bonjour.current());
  EXPECT_EQ(s.sim.bonjour.current()->port, *s.model->port());
  EXPECT_NE(s.model->connectionReport().find("Listening: true\nNetwork available: true\n"
                                             "Waiting for network: false\n"),
            std::string::npos)
      << s.model->connectionReport();
  auto b = connectLoopback(s, "Phone B");
  s.settleUntil([&] { return !b->statuses().empty(); });
  EXPECT_EQ(s.model->clientName(), "Phone B");

  // Said once in the journal, however often it was checked and retried.
  const auto& entries = s.sim.log.journalEntries();
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const LogEntry& e) {
                            return e.message ==
                                   "Sharing waits for a network: no address is on offer.";
                          }),
            1);
  // The interface left out was said once, when it first was.
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const LogEntry& e) {
                            return e.message ==
                                   "Interfaces left out: docker0 (the host side of a container or "
                                   "virtual-machine link).";
                          }),
            1);
}

// ---- permissions and displays ----

TEST(Displays, ListRules) {
  std::vector<ListedDisplay> screens;
  for (std::uint32_t id = 1; id <= 17; ++id) screens.push_back({id, "Screen", 800, 600});
  EXPECT_EQ(CompanionModel::listedDisplays(screens).size(), 16u);
  // Zero width, a width above 32768 and id 0 drop an entry; 32768 itself is kept. A bad name does
  // not: one of a tab and a zero-width space becomes Display, and 70 characters are cut to 60.
  // That leaves ids 3, 4 and 5.
  const auto listed = CompanionModel::listedDisplays({{1, "a", 0, 600},
                                                      {2, "b", 32'769, 600},
                                                      {3, "c", 32'768, 600},
                                                      {0, "d", 800, 600},
                                                      {4, "\t\u200B", 800, 600},
                                                      {5, std::string(70, 'x'), 800, 600}});
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id, 3u);
  EXPECT_EQ(listed[1].name, "Display");
  EXPECT_EQ(listed[2].name, std::string(60, 'x'));
}

TEST(Displays, MirrorsAndOddBoundsFromTheServerList) {
  // Bounds arrive as doubles, so a width may be fractional or not a number. 1920.7 is cut to 1920,
  // and the NaN display is dropped, since converting NaN to an integer has no defined result.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<ScreenDisplay> screens = {
      {.id = 1, .name = "A", .x = 0, .y = 0, .width = 1920.7, .height = 1080},
      {.id = 2, .name = "B", .x = 0, .y = 0, .width = 1920.7, .height = 1080},  // mirrors A
      {.id = 3, .name = "C", .x = 1920, .y = 0, .width = nan, .height = 1080},
      {.id = 4, .name = "D", .x = 1920, .y = 0, .width = 1280, .height = 1024, .isMain = true},
  };
  const auto displays = listedDisplaysOf(screens);
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_EQ(displays[0], (ListedDisplay{1, "A", 1920, 1080}));
  EXPECT_EQ(displays[1].id, 4u);
  EXPECT_EQ(mainDisplayID(screens), 4u);
  EXPECT_EQ(mainDisplayID({}), 0u);

  // In the Pivra-only mode the outputs show the Pivra Display's area and are
  // listed first: the Pivra Display is the one kept.
  const std::vector<ScreenDisplay> mirroring = {
      {.id = 1, .name = "DUMMY0", .x = 1920, .y = 0, .width = 1280, .height = 800},
      {.id = 7, .name = "DUMMY1", .x = 1920, .y = 0, .width = 1280, .height = 800},
      {.id = 9, .name = "Pivra Display", .x = 1920, .y = 0, .width = 1280, .height = 800},
  };
  // All three have equal bounds; keeping the first, as with A and B, would give id 1.
  const auto shown = listedDisplaysOf(mirroring);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].id, 9u);
}

TEST(Displays, LostSelectionFallsBackSilently) {
  Sharing s;
  s.launch();
  s.model->setSelectedDisplayID(2);
  // Removes the selected display, which is last in the simulated list; refresh then has to choose
  // a listed one.
  s.sim.displayServer.displays.pop_back();
  s.model->refresh(false);
  EXPECT_EQ(s.model->selectedDisplayID(), 1u);
  EXPECT_FALSE(s.recorded(ConnectionEvent::displayChanged));
  s.sim.displayServer.displays.clear();
  s.model->refresh(false);
  EXPECT_EQ(s.model->selectedDisplayID(), 1u) << "nothing listed: the selection stays";
}

TEST(Permissions, RevokedStopsSharingNeverGrantedDoesNot) {
  Sharing s;
  // Off before launch, so the model never sees Accessibility granted and has no change from
  // granted to denied to act on. Screen Recording starts granted, which makes its loss below a
  // revocation.
  s.control = false;
  s.launch();
  s.startAndWaitReady();
  s.model->refresh(false);
  EXPECT_TRUE(s.model->isSharing()) << "never granted stops nothing";
  s.screen = false;
  s.model->refresh(false);
  EXPECT_FALSE(s.model->sharingRequested());
  EXPECT_EQ(s.model->status(), kPermissionChanged);

  s.model->requestScreenRecording();
  EXPECT_EQ(s.opened, std::vector<std::string>{"Privacy_ScreenCapture"});
}

}  // namespace
}  // namespace kiv
