// The companion session's frame on the simulated platform, in virtual time:
// its launch and teardown, the timer idiom, the setters, the settings, the
// report, the host status and the pairing presentation.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "QrDecode.h"
#include "SimulatedPlatform.h"
#include "platform/json/Base64.h"
#include "platform/net/SimulatedConnection.h"
#include "platform/net/TlsContext.h"
#include "protocol/KivFraming.h"
#include "protocol/KivMessageValidation.h"
#include "protocol/KivPairingLink.h"
#include "session/CompanionModel.h"

namespace kiv {
namespace {

using test::SimulatedPlatform;
using Property = CompanionModel::Property;

// Construction and launch are separate steps, so a test can change the simulated platform or give
// stored settings as JSON text before the model reads them. The platform is declared first and so
// outlives the fixture's hold on the model.
struct ModelFixture {
  explicit ModelFixture(std::optional<std::string> stored = std::nullopt)
      : sim(std::move(stored)) {}
  // The callback is attached after the model is made, so changes during its making are not
  // recorded, whereas those from the queued work that follows are. Tests that count notifications
  // therefore clear the list first.
  void launch() {
    model = CompanionModel::make(sim.platform());
    model->onChange = [this](Property property) { changes.push_back(property); };
    sim.loop.runUntilIdle();
  }
  SimulatedPlatform sim;
  std::shared_ptr<CompanionModel> model;
  std::vector<Property> changes;
};

// A phone's channel over a simulated connection, connected and past its hello.
struct Phone {
  // The raw end, kept beside the channel so that a test can feed bytes in and read what was sent.
  std::shared_ptr<SimulatedConnection> connection;
  std::shared_ptr<SecureChannel> channel;
};

// Brings the channel up in the order a real connection would: TLS details and peer address first,
// then start, ready and finally the phone's hello. The loop is drained after each stage, so the
// hello meets a channel that is ready and has been processed when this returns. The caller closes
// the channel.
Phone connectPhone(MainLoop& loop, KivClientInfo hello) {
  auto connection = SimulatedConnection::make(loop);
  connection->metadata = TlsMetadata{kTlsVersion12, kTlsPskAes128GcmSha256, "kiv-v1"};
  connection->remote = SocketAddress::numeric("192.168.1.5", 50123);
  // Sends finish by themselves, so no test has to complete them one by one.
  connection->autoCompleteSends = true;
  auto channel = SecureChannel::make(loop, connection->port(), SecureChannel::Role::server());
  channel->start();
  connection->report({NetConnectionState::Kind::ready, std::nullopt});
  loop.runUntilIdle();
  connection->feed(encodeWireMessage(KivMessage{KivMessage::Hello{std::move(hello)}}));
  loop.runUntilIdle();
  return {connection, channel};
}

// An empty value stands for a phone that does not mention the separate cursor, which differs from
// one that says false.
KivClientInfo hello(std::optional<bool> separateCursor) {
  KivClientInfo info;
  info.name = "Test iPhone";
  info.version = 1;
  info.separateCursor = separateCursor;
  return info;
}

// A fixed pattern keeps failures repeatable. The factor 37 is odd, so the bytes do not repeat
// within a secret, and the cast keeps the low eight bits: index 1 gives 0xD5, and index 7 gives
// 0x1F3, stored as 0xF3.
PairingSecretStore::Secret secretBytes() {
  PairingSecretStore::Secret secret;
  for (std::size_t i = 0; i < secret.size(); ++i)
    secret[i] = static_cast<std::uint8_t>(0xF0 ^ (i * 37));
  return secret;
}

// ---- life ----

TEST(CompanionModelLife, LaunchesIdleAndTearsDownCompletely) {
  // The computer's name is removed before the launch, which is when the fallback name is chosen.
  ModelFixture f;
  f.sim.computerName = std::nullopt;
  f.launch();
  auto& model = *f.model;
  EXPECT_EQ(model.hostName(), "This computer");
  EXPECT_FALSE(model.isSharing());
  EXPECT_FALSE(model.sharingRequested());
  EXPECT_EQ(model.status(), "Sharing is off.");
  EXPECT_TRUE(model.inputRequested());
  // One observer for each of the nine system subscriptions; the two counts have to move together
  // when an event is added.
  EXPECT_EQ(model.observers().size(), 9u);
  EXPECT_EQ(f.sim.systemEvents.active.size(), 9u);
  EXPECT_TRUE(f.sim.pathMonitor.running);
  EXPECT_TRUE(model.addressRefreshPending());
  EXPECT_EQ(model.selectedDisplayID(), 1u);
  EXPECT_EQ(model.displays().size(), 2u);
  ASSERT_EQ(model.addresses().size(), 3u);  // IPv4, Tailscale, the .local name
  EXPECT_EQ(model.selectedAddressID(), "eth0:192.168.1.20");
  ASSERT_GE(model.diagnosticEvents().size(), 1u);
  // The first and last entries are compared instead of the whole log, so events in between do not
  // break the test.
  EXPECT_EQ(model.diagnosticEvents().front().event, ConnectionEvent::opened);
  EXPECT_EQ(model.diagnosticEvents().back().event, ConnectionEvent::networkChanged);
  EXPECT_FALSE(f.model->pivraDisplay().displayID());

  // A timer or handler that captured the model strongly would keep it alive after the reset, and
  // the weak pointer shows that.
  std::weak_ptr<CompanionModel> weak = f.model;
  f.model.reset();
  EXPECT_TRUE(weak.expired()) << "something still holds the model";
  EXPECT_TRUE(f.sim.systemEvents.active.empty());
  EXPECT_FALSE(f.sim.pathMonitor.running);
  // A backend that already copied a handler delivers late: nothing happens.
  for (const auto& [event, handler] : f.sim.systemEvents.everSubscribed) handler();
  // Goes well past the launch, so that timers left behind, such as the pending address refresh,
  // would fire now and touch the destroyed model.
  f.sim.loop.advance(60);
  f.sim.loop.runUntilIdle();
}

// The name is cleaned before it is judged: blanks alone count as no name, and an invisible
// zero-width space is stripped from the end of a real one.
TEST(CompanionModelLife, EmptyHostNameIsThisComputer) {
  for (const auto& name : {std::optional<std::string>(""), std::optional<std::string>(" \t"),
                           std::optional<std::string>("Studio\u200B")}) {
    ModelFixture f;
    f.sim.computerName = name;
    f.launch();
    EXPECT_EQ(f.model->hostName(), name == "Studio\u200B" ? "Studio" : "This computer");
  }
}

TEST(CompanionModelLife, VirtualDisplayIsMadeAfterTheSubscriptionsAndNotSelected) {
  ModelFixture f(R"({"pivraDisplay.enabled": true, "pivraDisplay.size": "balanced"})");
  f.launch();
  // Nine subscriptions exist at the moment the display is created, so the notices its creation
  // causes find their handlers in place.
  EXPECT_EQ(f.sim.subscriptionsAtVirtualDisplay, 9);
  ASSERT_TRUE(f.model->pivraDisplay().displayID());
  EXPECT_EQ(f.model->displays().size(), 3u);
  EXPECT_EQ(f.model->selectedDisplayID(), 1u) << "a display re-created at launch is not selected";
  // Compared with an optional that holds false, because an empty one means something else and must
  // not pass.
  EXPECT_EQ(f.model->pivraOnlyAvailability(), std::optional<bool>(false));
  // The stored size is already applied at creation: balanced is 1280 by 800.
  EXPECT_NE(
      std::find(f.sim.displayServer.log.begin(), f.sim.displayServer.log.end(), "create 1280x800"),
      f.sim.displayServer.log.end());
}

// The refusal is written back to the settings. Otherwise the next launch would read the stored
// true and try again.
TEST(CompanionModelLife, RefusedVirtualDisplayIsSwitchedOffAndStoredOff) {
  ModelFixture f(R"({"pivraDisplay.enabled": true})");
  f.sim.displayServer.refuseVirtual = true;
  f.launch();
  EXPECT_FALSE(f.model->pivraDisplayEnabled());
  EXPECT_EQ(f.sim.settings.boolean("pivraDisplay.enabled"), false);
  EXPECT_EQ(f.model->pivraDisplayMessage(),
            "The X server couldn\u2019t create the Pivra Display: it needs RandR 1.5 and a screen "
            "that can be enlarged.");
}

TEST(CompanionModelLife, DisplaysLeftDarkGetTheirBrightnessBack) {
  ModelFixture f;
  // Writes what an earlier run would have left: one usable brightness and one above the allowed
  // range, which has to be dropped on loading.
  OtherDisplaysDarkener::storeSavedBrightness(f.sim.settings, {{"eDP-1", 0.6f}, {"HDMI-1", 1.5f}});
  f.sim.displayServer.displays[0].black = true;
  f.sim.displayServer.displays[0].brightness = 0;
  f.launch();
  // The darkener only knows what it darkened itself; a display left dark by an
  // earlier run is lit by its colour tables being restored at launch.
  EXPECT_FALSE(f.model->darknessWatchRunning());
  // Nothing counts as darkened by this run, yet the saved brightness is still given back.
  EXPECT_TRUE(f.model->darkener().darkened().empty());
  EXPECT_EQ(f.model->darkener().saved().count("HDMI-1"), 0u) << "1.5 is out of range";
  EXPECT_TRUE(f.model->darkener().saved().empty()) << "given back, so forgotten";
  EXPECT_EQ(f.sim.displayServer.find(1)->brightness, 0.6f);
  // The key itself is gone, so a later launch will not overwrite a brightness the user has chosen
  // since.
  EXPECT_FALSE(f.sim.settings.value("pivraOnly.savedBrightness"));
}

// ---- setters ----

TEST(CompanionModelSetters, EqualStoresRunTheObserverOnlyChangesNotify) {
  // Each row stores the value the model holds after launch, then a different one. The equal store
  // relies on the defaults: control off, no app version and no port.
  struct Row {
    const char* what;
    Property property;
    std::function<void(CompanionModel&)> setEqual;
    std::function<void(CompanionModel&)> setChanged;
  };
  const LocalAddress extra{"wlan0", "10.0.0.9", false};
  // The changed values are as close to the old ones as possible: an empty text against none, port
  // 0 against none, one more address, and one space added to a display's name. A comparison that
  // treats empty as absent would miss some of them.
  const std::vector<Row> rows = {
      {"Boolean", Property::controlEnabled, [](auto& m) { m.setControlEnabled(false); },
       [](auto& m) { m.setControlEnabled(true); }},
      {"optional text", Property::clientAppVersion,
       [](auto& m) { m.setClientAppVersion(std::nullopt); },
       [](auto& m) { m.setClientAppVersion(std::string()); }},
      {"port", Property::port, [](auto& m) { m.setPort(std::nullopt); },
       [](auto& m) { m.setPort(0); }},
      {"address list", Property::addresses, [](auto& m) { m.setAddresses(m.addresses()); },
       [extra](auto& m) {
         auto list = m.addresses();
         list.push_back(extra);
         m.setAddresses(list);
       }},
      {"display list", Property::displays, [](auto& m) { m.setDisplays(m.displays()); },
       [](auto& m) {
         auto list = m.displays();
         list[0].name += " ";
         m.setDisplays(list);
       }},
  };
  for (const auto& row : rows) {
    // A fresh model for each row, so that a change in one row cannot alter what counts as equal in
    // the next.
    ModelFixture f;
    f.launch();
    f.changes.clear();
    row.setEqual(*f.model);
    EXPECT_TRUE(f.changes.empty()) << row.what;
    row.setChanged(*f.model);
    // Exactly one notification: changing a list must not report other properties along with it.
    EXPECT_EQ(f.changes, std::vector<Property>{row.property}) << row.what;
  }
}

TEST(CompanionModelSetters, ObserverRunsOnEqualStoresAndBeforeTheNotification) {
  ModelFixture f;
  f.launch();
  auto& model = *f.model;
  // The key has to be absent at first, or finding it later would prove nothing about the equal
  // store.
  ASSERT_FALSE(f.sim.settings.value("keepMacAwakeWhileSharing"));
  f.changes.clear();
  model.setKeepsAwake(true);  // equal: no notification, but written
  EXPECT_TRUE(f.changes.empty());
  EXPECT_EQ(f.sim.settings.boolean("keepMacAwakeWhileSharing"), true);

  std::optional<bool> storedWhenNotified;
  // Replaces the fixture's callback, so the list of changes is no longer filled from here on.
  model.onChange = [&](Property property) {
    if (property == Property::keepsAwake) {
      storedWhenNotified = f.sim.settings.boolean("keepMacAwakeWhileSharing");
    }
  };
  model.setKeepsAwake(false);
  // Fails both when the notification never came, which leaves the value empty, and when it came
  // before the write, which leaves the old true.
  EXPECT_EQ(storedWhenNotified, false);
}

TEST(CompanionModelSetters, OwnerMayDropTheModelInsideOnChange) {
  ModelFixture f(R"({"pivraDisplay.enabled": true})");
  f.launch();
  // Switching the virtual display off runs an observer that changes more
  // properties; the owner lets go at the first notification.
  f.model->onChange = [&](Property) { f.model.reset(); };
  // Called through a plain pointer because the callback empties the fixture's own. The setter must
  // keep the model alive until it has finished, including the changes that follow the first
  // notification.
  CompanionModel* raw = f.model.get();
  raw->setPivraDisplayEnabled(false);
  EXPECT_FALSE(f.model);
  // Lets timers started by the interrupted switch run out with the model gone.
  f.sim.loop.advance(30);
}

// ---- settings ----

TEST(CompanionModelSettings, StoredContentsToLoadedValues) {
  // Pairs the stored JSON with what the model must hold after launch; no text at all stands for a
  // first start.
  struct Row {
    const char* what;
    std::optional<std::string> stored;
    bool keepsAwake, startsAutomatically, pivraDisplay;
    PivraDisplaySize size;
    bool darkens;
  };
  // The two settings that are on by default accept real Booleans only, so the text "false" and the
  // number 0 leave them on. The two that are off by default also understand text and numbers:
  // "YES" and 1 switch them on. Sizes must match exactly, so "Balanced" falls back to the larger
  // text.
  const std::vector<Row> rows = {
      {"empty store", std::nullopt, true, false, false, PivraDisplaySize::largerText, true},
      {"text and numbers under Boolean keys",
       R"({"keepMacAwakeWhileSharing": "false", "pivraOnly.darkensOtherDisplays": 0,
           "sharing.startAutomatically": "YES", "pivraDisplay.enabled": 1,
           "pivraDisplay.size": "Balanced"})",
       true, true, true, PivraDisplaySize::largerText, true},
      {"stored Booleans",
       R"({"keepMacAwakeWhileSharing": false, "pivraOnly.darkensOtherDisplays": false,
           "sharing.startAutomatically": "no", "pivraDisplay.size": "moreSpace"})",
       false, false, false, PivraDisplaySize::moreSpace, false},
      {"unknown size", R"({"pivraDisplay.size": "huge"})", true, false, false,
       PivraDisplaySize::largerText, true},
      {"size of another type", R"({"pivraDisplay.size": 2})", true, false, false,
       PivraDisplaySize::largerText, true},
  };
  for (const auto& row : rows) {
    ModelFixture f(row.stored);
    f.launch();
    EXPECT_EQ(f.model->keepsAwake(), row.keepsAwake) << row.what;
    EXPECT_EQ(f.model->startsSharingAutomatically(), row.startsAutomatically) << row.what;
    EXPECT_EQ(f.model->pivraDisplayEnabled(), row.pivraDisplay) << row.what;
    EXPECT_EQ(f.model->pivraDisplaySize(), row.size) << row.what;
    EXPECT_EQ(f.model->darkensOtherDisplays(), row.darkens) << row.what;
    // Not part of the table because it stays off whatever the store contains.
    EXPECT_FALSE(f.model->pivraOnlyEnabled()) << row.what;
  }
}

// First stores the defaults, then real changes, then sizes while the display is live. Keeping
// awake is left out since it is written even when equal.
TEST(CompanionModelSettings, KeysAreWrittenOnChangeOnlyExceptKeepAwake) {
  ModelFixture f;
  f.launch();
  auto& model = *f.model;
  model.setStartsSharingAutomatically(false);
  model.setPivraDisplaySize(PivraDisplaySize::largerText);
  model.setDarkensOtherDisplays(true);
  model.setPivraDisplayEnabled(false);
  // Compared with the text of an untouched store, so that a stray key of whatever name is noticed.
  EXPECT_EQ(f.sim.settings.serialized(), SettingsStore::simulated().serialized())
      << "equal stores wrote " << f.sim.settings.serialized();

  model.setStartsSharingAutomatically(true);
  model.setPivraDisplaySize(PivraDisplaySize::moreSpace);
  model.setDarkensOtherDisplays(false);
  EXPECT_EQ(f.sim.settings.boolean("sharing.startAutomatically"), true);
  EXPECT_EQ(f.sim.settings.string("pivraDisplay.size"), "moreSpace");
  EXPECT_EQ(f.sim.settings.boolean("pivraOnly.darkensOtherDisplays"), false);
  // The size alone does not make a display while it is switched off.
  EXPECT_FALSE(model.pivraDisplay().displayID());

  model.setPivraDisplayEnabled(true);
  EXPECT_EQ(f.sim.settings.boolean("pivraDisplay.enabled"), true);
  ASSERT_TRUE(model.pivraDisplay().displayID());
  // The size chosen while the display was off is used as soon as it is switched on.
  EXPECT_EQ(f.sim.displayServer.log.back(), "resize 1440x900");
  // Emptied so that the next check sees just what the equal size causes, which has to be nothing.
  f.sim.displayServer.log.clear();
  model.setPivraDisplaySize(PivraDisplaySize::moreSpace);
  EXPECT_TRUE(f.sim.displayServer.log.empty()) << "an equal size leaves the display alone";
  model.setPivraDisplaySize(PivraDisplaySize::balanced);
  EXPECT_EQ(f.sim.displayServer.log, std::vector<std::string>{"resize 1280x800"});
}

// Carries the serialized settings of one model over to a second platform, which is what a restart
// amounts to.
TEST(CompanionModelSettings, RelaunchLeavesPivraOnlyOff) {
  ModelFixture first(R"({"pivraDisplay.enabled": true})");
  first.launch();
  first.model->setPivraOnlyEnabled(true);
  EXPECT_TRUE(first.model->pivraOnlyEnabled());
  // The mode really took effect: display 1 mirrors the virtual one. Without this the checks after
  // the relaunch would pass for the wrong reason.
  EXPECT_EQ(first.sim.displayServer.find(1)->master, SimulatedDisplayServer::virtualDisplayID);
  const std::string stored = first.sim.settings.serialized();
  EXPECT_EQ(stored.find("pivraOnly.enabled"), std::string::npos) << stored;

  ModelFixture second(stored);
  second.launch();
  EXPECT_FALSE(second.model->pivraOnlyEnabled());
  for (const auto& entry : second.sim.displayServer.log) {
    // Searching backwards from position 0 matches at the start of the entry alone, which makes
    // this a prefix test.
    EXPECT_EQ(entry.rfind("mirror", 0), std::string::npos) << "nothing mirrored at launch";
  }
  EXPECT_EQ(second.sim.displayServer.find(1)->master, 0u);
}

TEST(CompanionModelSettings, FailedSaveIsLoggedOnce) {
  SettingsStore failing(
      SettingsMedium{[] { return std::optional<std::string>(); },
                     [](const std::string&) { throw SettingsMediumFailure{"disk full"}; },
                     [] { return std::string(); }});
  // Supplies the simulated platform only; the model is made by hand because it needs the store
  // whose writes throw.
  ModelFixture f;
  auto model = CompanionModel::make(f.sim.platform(&failing));
  // Three writes that all fail. They must neither throw out of the setters nor undo the values in
  // memory.
  model->setKeepsAwake(false);
  model->setKeepsAwake(true);
  model->setDarkensOtherDisplays(false);
  EXPECT_TRUE(model->keepsAwake());
  EXPECT_FALSE(model->darkensOtherDisplays());  // kept in memory
  std::size_t errors = 0;
  for (const auto& entry : f.sim.log.journalEntries()) {
    if (entry.level == LogLevel::error) ++errors;
  }
  // One error for the three failures, so a full disk does not flood the journal.
  EXPECT_EQ(errors, 1u);
}

// ---- report ----

TEST(CompanionModelReport, GoldenTextThroughTheModel) {
  // Compares the complete text, so a new, renamed or reordered line has to be entered here as
  // well.
  ModelFixture f;
  f.launch();
  auto& model = *f.model;
  model.setSharingRequested(true);
  model.setIsSharing(true);
  // Moves the clock from 03:49:20 to 03:49:25, which tells the launch events apart from the one
  // recorded below.
  f.sim.loop.advance(5);
  model.recordEvent(ConnectionEvent::sharingStarted);
  // Being marked as sharing is not enough for the report: listening also needs a port.
  EXPECT_NE(model.connectionReport().find("\nListening: false\n"), std::string::npos)
      << "no port yet";
  model.setPort(51535);
  // The launch finds three addresses. The Tailscale one has its own line, which leaves two local
  // routes.
  EXPECT_EQ(model.connectionReport(),
            "Pivra Companion connection report\n"
            "Generated: 2026-12-15T03:49:25Z\n"
            "App: 0.1.0 (7)\n"
            "System: Debian GNU/Linux 12 (bookworm), Linux 6.1.0\n"
            "Sharing requested: true\n"
            "Listening: true\n"
            "Network available: true\n"
            "Waiting for network: false\n"
            "Local routes: 2\n"
            "Tailscale route available: true\n"
            "Authenticated client: false\n"
            "Connection route: none\n"
            "Screen Recording allowed: false\n"
            "Accessibility allowed: false\n"
            "Streaming: false\n"
            "Starting stream: false\n"
            "Available displays: 2\n"
            "Keep awake: true\n"
            "Start sharing automatically: false\n"
            "Open at login: false\n"
            "Pivra Display: off\n"
            "Use only the Pivra Display: off\n"
            "Darken other displays: on, dark now: 0\n"
            "Recent events (this launch only):\n"
            "2026-12-15T03:49:20Z opened\n"
            "2026-12-15T03:49:20Z networkChanged\n"
            "2026-12-15T03:49:25Z sharingStarted");

  model.setPivraDisplayEnabled(true);
  // The size appears only with a live display; the default one is 960 by 600.
  EXPECT_NE(model.connectionReport().find("\nPivra Display: on, 960 \u00D7 600\n"),
            std::string::npos);
}

// The setting is stored as on but the display is refused, so the report has to say off. The
// version texts carry an escape, a tab and a line break, which could otherwise forge or break
// report lines.
TEST(CompanionModelReport, PivraDisplayOffWhileNotLiveAndControlCharactersDropped) {
  ModelFixture f(R"({"pivraDisplay.enabled": true})");
  f.sim.displayServer.refuseVirtual = true;
  f.sim.systemVersion = "Debian\x1b[31m 12\n";
  f.sim.appVersion = "1.0\t";
  f.launch();
  const std::string report = f.model->connectionReport();
  EXPECT_NE(report.find("\nPivra Display: off\n"), std::string::npos);
  // Just the escape byte is dropped; the printable rest of the sequence, "[31m", stays in the
  // text.
  EXPECT_NE(report.find("\nSystem: Debian[31m 12\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\nApp: 1.0 (7)\n"), std::string::npos) << report;
}

// Plants recognisable values in the places private data can enter the model, then searches the
// report for each. A new field that takes such data should get its own planted value.
TEST(CompanionModelReport, HoldsNoNamesAddressesTextOrSecret) {
  ModelFixture f;
  f.sim.computerName = "Studio-Private-Host";
  f.sim.localHostName = "secret-desk";
  f.sim.interfaces = {
      {"eth0", true, false, InterfaceAddress::Family::ipv4, "192.168.77.31"},
      {"tailscale0", true, false, InterfaceAddress::Family::ipv4, "100.77.1.2"},
  };
  f.sim.displayNames[2] = "Secret Display";
  f.launch();
  auto& model = *f.model;
  const auto secret = secretBytes();
  model.setToken(secret);
  model.setIsSharing(true);
  model.setPort(47123);
  model.setClientName("Ada's iPhone");
  model.setStatus("Typed: hunter2");
  model.setInputError("Could not type: correct horse");
  const std::string report = model.connectionReport();

  // The secret is searched for as raw bytes, hexadecimal and both forms of Base64, since a leak
  // could take each of these shapes.
  std::string hex;
  for (auto byte : secret) {
    static const char* digits = "0123456789abcdef";
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  const std::string raw(secret.begin(), secret.end());
  std::string base64(json::base64EncodedLength(secret.size()), '\0');
  json::base64EncodeTo(secret, base64.data());
  const std::string base64url = encodeBase64URL(secret);
  // For the Base64 forms the first 20 characters are enough, so a shortened secret is found too
  // and the padding plays no part.
  for (const auto& planted :
       {std::string("Studio-Private-Host"), std::string("secret-desk"), std::string("192.168.77"),
        std::string("100.77.1.2"), std::string("47123"), std::string("Secret Display"),
        std::string("Ada"), std::string("hunter2"), std::string("correct horse"), raw, hex,
        base64.substr(0, 20), base64url.substr(0, 20)}) {
    EXPECT_EQ(report.find(planted), std::string::npos) << planted;
  }
}

// ---- host status ----

TEST(CompanionModelHostStatus, ForceJPEGIsReadAtEveryBuild) {
  ModelFixture f;
  f.launch();
  using Codecs = std::optional<std::vector<std::string>>;
  EXPECT_EQ(f.model->makeHostStatus().videoCodecs, Codecs(std::vector<std::string>{"hevc"}));
  // Written straight to the store behind the model's back, so a value cached at launch would show
  // up as a failure.
  f.sim.settings.set("KivForceJPEG", true);
  // An empty list, not a missing one: the phone is told that no video codec is on offer.
  EXPECT_EQ(f.model->makeHostStatus().videoCodecs, Codecs(std::vector<std::string>{}));
  // Text is understood as well, and "NO" counts as false, which brings the codec back.
  f.sim.settings.set("KivForceJPEG", std::string("NO"));
  EXPECT_EQ(f.model->makeHostStatus().videoCodecs, Codecs(std::vector<std::string>{"hevc"}));
}

TEST(CompanionModelHostStatus, DoubleClickIntervalIsLimited) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Without a system value 0.4 is sent; others are held between 0.05 and 2.0, so 0.01 becomes 0.05
  // and 5.0 becomes 2.0. NaN compares false with every number and could slip through a careless
  // range check, so it has a row of its own and must give the lower limit.
  const std::vector<std::pair<std::optional<double>, double>> rows = {
      {std::nullopt, 0.4}, {0.01, 0.05}, {5.0, 2.0},
      {nan, 0.05},         {0.3, 0.3},   {-std::numeric_limits<double>::infinity(), 0.05}};
  ModelFixture f;
  f.launch();
  for (const auto& [system, sent] : rows) {
    // Changed between builds on the same model, which also shows that the interval is read anew
    // each time.
    f.sim.doubleClickInterval = system;
    EXPECT_EQ(f.model->makeHostStatus().doubleClickInterval, sent)
        << (system ? std::to_string(*system) : "none");
  }
}

// Checks fields that are computed from several parts of the model instead of being copied from
// one.
TEST(CompanionModelHostStatus, DerivedFields) {
  ModelFixture f;
  f.launch();
  auto& model = *f.model;
  model.setControlEnabled(true);
  model.setViewportUpdating(true);
  auto status = model.makeHostStatus();
  // The switch was set to on above, yet the status says off: it tells the phone whether control
  // works now, not what was chosen.
  EXPECT_FALSE(status.controlEnabled);
  EXPECT_EQ(status.updatingViewport, true);
  EXPECT_EQ(status.hostName, "Studio");
  EXPECT_EQ(status.selectedDisplayID, 1u);
  EXPECT_FALSE(status.asleep);
  // The list is present but empty, which is not the same as leaving the field out.
  EXPECT_TRUE(status.connectionRoutes && status.connectionRoutes->empty()) << "no port yet";
  EXPECT_FALSE(status.pivraOnly);
  ASSERT_TRUE(status.macActions);
  EXPECT_EQ(*status.macActions, (std::vector<std::string>{"sleep", "windowLeft", "windowRight",
                                                          "windowFill", "windowCenter"}));

  // An identifier that matches no listed display is left out, so the phone never gets a selection
  // it cannot find.
  model.setSelectedDisplayID(77);  // not listed
  EXPECT_FALSE(model.makeHostStatus().selectedDisplayID);

  // The cursor stream's identifier goes only to a phone that draws its own cursor.
  for (const std::optional<bool> separate :
       {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)}) {
    auto phone = connectPhone(f.sim.loop, hello(separate));
    ASSERT_TRUE(phone.channel->clientInfo());
    model.setChannel(phone.channel);
    // Read after the channel is set, so that the comparison uses the identifier in force for this
    // phone.
    const auto before = model.captureID();
    EXPECT_EQ(model.makeHostStatus().cursorStreamID,
              separate == true ? std::optional<Uuid>(before) : std::nullopt);
    model.renewCaptureID();
    if (separate == true) {
      // The field follows the renewed identifier and does not keep the one from when the phone
      // connected.
      EXPECT_EQ(model.makeHostStatus().cursorStreamID, model.captureID());
    }
    // Taken from the model before closing, so that the close is not handled as the model's phone
    // leaving.
    model.setChannel(nullptr);
    phone.channel->close(KivConnectionState::disconnected());
  }
}

// A refresh tells the phone the status only when it differs from the last one
// that phone was sent; another phone, even with the same status, is told.
TEST(CompanionModelHostStatus, ARefreshSendsOnlyWhatChanged) {
  ModelFixture f;
  f.launch();
  auto& model = *f.model;
  // Drains the loop, then takes the messages out of the connection, so each call counts just the
  // statuses sent since the previous one.
  const auto statusesSent = [&](Phone& phone) {
    f.sim.loop.runUntilIdle();
    int count = 0;
    for (const auto& message : test::takeReceived(*phone.connection))
      count += message.is<KivMessage::Status>();
    return count;
  };
  auto first = connectPhone(f.sim.loop, hello(std::nullopt));
  model.setChannel(first.channel);
  model.refresh(false);
  EXPECT_EQ(statusesSent(first), 1);
  model.refresh(false);
  EXPECT_EQ(statusesSent(first), 0);
  model.setStatus("Something new");
  model.refresh(false);
  EXPECT_EQ(statusesSent(first), 1);

  auto second = connectPhone(f.sim.loop, hello(std::nullopt));
  model.setChannel(second.channel);
  // The status has not changed since the first phone was told. What was last sent therefore has to
  // be remembered for each phone, or the second would be left without one.
  model.refresh(false);
  EXPECT_EQ(statusesSent(second), 1);
  model.setChannel(nullptr);
  first.channel->close(KivConnectionState::disconnected());
  second.channel->close(KivConnectionState::disconnected());
}

// Overfills or spoils the inputs of the status and then runs the protocol's own check on the
// result, since a status that fails it could not be sent.
TEST(CompanionModelHostStatus, EveryStatusPassesSendValidation) {
  ModelFixture f;
  for (int i = 0; i < 12; ++i) {
    f.sim.interfaces.push_back({"eth" + std::to_string(i + 1), true, false,
                                InterfaceAddress::Family::ipv4, "10.0.0." + std::to_string(i + 1)});
  }
  f.sim.interfaces.push_back({"eth99", true, false, InterfaceAddress::Family::ipv4, "8.8.8.8"});
  f.sim.doubleClickInterval = 9;
  f.sim.computerName = std::string(300, 'M');
  // Identifier 0 and the next display's zero width are both unusable, so neither may reach the
  // list.
  f.sim.displayServer.displays.push_back({.id = 0, .bounds = {0, 0, 800, 600}});
  f.sim.displayServer.displays.push_back({.id = 30, .bounds = {0, 0, 0, 600}});
  f.sim.displayServer.displays.push_back({.id = 31, .bounds = {0, 0, 800, 600}});
  f.sim.displayServer.displays.push_back({.id = 32, .bounds = {0, 0, 800, 600}});
  f.sim.displayNames[31] = "\t\u200D";
  f.sim.displayNames[32] = std::string(300, 'D');
  // Added after the displays with odd names, so that the limit on the list cuts these off and not
  // the ones checked below.
  for (std::uint32_t id = 3; id <= 20; ++id) {
    f.sim.displayServer.displays.push_back({.id = id, .bounds = {0, 0, 800, 600}});
  }
  f.launch();
  auto& model = *f.model;
  // Of 22 usable displays, the two standard ones, 31, 32 and 3 to 20, the first 16 are kept.
  // Displays 31 and 32 therefore sit at positions 2 and 3.
  ASSERT_EQ(model.displays().size(), 16u);
  EXPECT_EQ(model.displays()[2].name, "Display") << "no printable name left";
  EXPECT_EQ(model.displays()[3].name.size(), 60u);
  EXPECT_EQ(model.hostName().size(), 255u);
  // Builds a new status on each call and expects validation not to throw; the label tells which
  // stage failed.
  const auto check = [&](const char* what) {
    const auto status = model.makeHostStatus();
    EXPECT_NO_THROW(validate(KivMessage{KivMessage::Status{status}})) << what;
  };
  check("launch");
  model.setPort(51535);
  // Far more addresses are available, but the list of routes ends at eight.
  EXPECT_EQ(model.makeHostStatus().connectionRoutes->size(), 8u);
  check("routes");
  model.setInputError(std::string(5000, 'x'));
  model.setStatus("Mac\u2019s status");
  // Comes when the list of displays is already full, so the extra one must not push the status
  // over its limit.
  model.setPivraDisplayEnabled(true);
  check("long input error, virtual display");
  EXPECT_EQ(model.makeHostStatus().inputError->size(), 4096u);
}

// ---- pairing ----

TEST(CompanionModelPairing, GivenOnlyWhileSharingWithoutAPhone) {
  // Adds one condition at a time, sharing, then a port, then the secret, and expects pairing to be
  // refused until the last is there. Then a connected phone and a forgotten secret each take it
  // away again.
  ModelFixture f;
  f.launch();
  auto& model = *f.model;
  const auto secret = secretBytes();
  EXPECT_FALSE(model.pairingInfo()) << "not sharing";
  model.setIsSharing(true);
  EXPECT_FALSE(model.pairingInfo()) << "no port";
  model.setPort(51535);
  EXPECT_FALSE(model.pairingInfo()) << "no secret";
  model.setToken(secret);

  auto info = model.pairingInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->host, "192.168.1.20");
  EXPECT_EQ(info->port, 51535);
  // 32 bytes are 256 bits, which at six bits a character need 43 characters without padding.
  EXPECT_EQ(info->token.size(), 43u);
  EXPECT_EQ(info->token.find_first_of("+/="), std::string::npos);
  // Decoding has to give back the same bytes, since the phone derives its side from this text.
  EXPECT_EQ(decodePairingToken(info->token), secret);

  auto image = model.pairingQRImage();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->displayWidth, 280);
  EXPECT_EQ(image->displayHeight, 280);
  EXPECT_EQ(image->bitmap.size % 8, 0);
  // Reads the drawn code back, which proves that the picture holds the same link and can be
  // decoded.
  EXPECT_EQ(test::decodeQr(image->bitmap), info->pairingURL());

  model.setPairingRoute(PairingRoute::tailscale);
  ASSERT_TRUE(model.pairingInfo());
  EXPECT_EQ(model.pairingInfo()->host, "100.101.102.103");

  // The code must vanish as soon as a phone is there, even though sharing, port and secret are
  // unchanged.
  model.setClientName("Test iPhone");
  EXPECT_FALSE(model.pairingInfo()) << "a phone is connected";
  EXPECT_FALSE(model.pairingQRImage());
  model.setClientName(std::nullopt);

  model.setToken(std::nullopt);
  EXPECT_FALSE(model.token());
  EXPECT_FALSE(model.pairingInfo()) << "secret forgotten";
}

TEST(CompanionModelPairing, AddressCases) {
  ModelFixture f;
  // Leaves a single wired address, so the Tailscale route has nothing to offer.
  f.sim.interfaces = {{"eth0", true, false, InterfaceAddress::Family::ipv4, "192.168.1.20"}};
  f.launch();
  auto& model = *f.model;
  model.setIsSharing(true);
  model.setPort(51535);
  model.setToken(secretBytes());

  model.setPairingRoute(PairingRoute::tailscale);
  EXPECT_FALSE(model.tailscaleAddress());
  EXPECT_FALSE(model.pairingAddress()) << "no Tailscale address";
  EXPECT_FALSE(model.pairingQRImage());

  model.setPairingRoute(PairingRoute::localNetwork);
  // An address's identifier is its interface and address joined by a colon; one that is empty or
  // not in the list gives no address instead of falling back silently.
  model.setSelectedAddressID("");
  EXPECT_FALSE(model.pairingAddress()) << "nothing chosen";
  model.setSelectedAddressID("eth9:192.168.1.99");
  EXPECT_FALSE(model.pairingAddress()) << "a gone address";
  // Choosing a replacement is the refresh's work, which is why the lookup before it found nothing.
  model.refreshAddresses();
  EXPECT_EQ(model.selectedAddressID(), "eth0:192.168.1.20") << "the refresh picks the first";
  ASSERT_TRUE(model.pairingAddress());

  // The address can be looked up, but the pairing information still refuses it, so the two checks
  // are separate.
  model.setAddresses({{"eth0", "203.0.113.9", false}});
  model.setSelectedAddressID("eth0:203.0.113.9");
  ASSERT_TRUE(model.pairingAddress());
  EXPECT_FALSE(model.pairingInfo()) << "a public address is no peer address";

  model.setAddresses({{"eth0", " 192.168.1.20\n", false}});
  // The identifier keeps the blank and the line break of the listed text, as it has to match
  // exactly; they are trimmed only when the host is put into the pairing information.
  model.setSelectedAddressID("eth0: 192.168.1.20\n");
  ASSERT_TRUE(model.pairingInfo());
  EXPECT_EQ(model.pairingInfo()->host, "192.168.1.20");
  // Port 0 is a value and not an absence, so it needs its own refusal.
  model.setPort(0);
  EXPECT_FALSE(model.pairingInfo()) << "port 0";
}

}  // namespace
}  // namespace kiv
