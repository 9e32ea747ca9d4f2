// The main window over the real model on the simulated platform: its frame,
// the header and status line, permissions, "This session", the Pivra Display
// and Start automatically groups, the Updates group, activation, and texts
// from outside (names, release notes) that must show literally.

#include <gtest/gtest.h>

#include <functional>

#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "WindowFixture.h"
#include "app/window/ConnectionSection.h"
#include "app/window/HeaderSection.h"
#include "app/window/PairingSection.h"
#include "app/window/PermissionsSection.h"
#include "app/window/PivraDisplaySection.h"
#include "app/window/SessionSection.h"
#include "app/window/StartAutomaticallySection.h"
#include "app/window/UpdatesSection.h"
#include "app/window/WindowContext.h"
#include "app/window/WindowTexts.h"
#include "platform/input/SimulatedInputEvents.h"

namespace kiv {
namespace {

using test::WindowFixture;

// Widgets return QString while the model and controllers hand out std::string. The conversion
// reads the bytes as UTF-8, so middle dots and curly apostrophes survive and the two sides compare
// exactly.
QString text(const std::string& s) {
  return QString::fromStdString(s);
}

// ---- run-time texts ----

TEST(WindowTexts, BuildNumbersAgainstTheTarget) {
  struct Case {
    const char* build;
    BuildComparison expected;
  };
  // The rows pin what counts as a number: one optional sign, then ASCII digits up to the end of
  // the string. Leading zeros don't matter, so "0046" equals 46. Both ends of the signed 64-bit
  // range still compare, but one step past either end, such as 9223372036854775808, is not a
  // number instead of being higher or lower.
  const Case cases[] = {
      {"46", BuildComparison::equal},
      {"+46", BuildComparison::equal},
      {"0046", BuildComparison::equal},
      {"45", BuildComparison::lower},
      {"-1", BuildComparison::lower},
      {"+0", BuildComparison::lower},
      {"-9223372036854775808", BuildComparison::lower},
      {"47", BuildComparison::higher},
      {"9223372036854775807", BuildComparison::higher},
      {"", BuildComparison::notANumber},
      {"+", BuildComparison::notANumber},
      {"-", BuildComparison::notANumber},
      {"4 6", BuildComparison::notANumber},
      {" 46", BuildComparison::notANumber},
      {"46 ", BuildComparison::notANumber},
      {"46.0", BuildComparison::notANumber},
      {"46a", BuildComparison::notANumber},
      {"++46", BuildComparison::notANumber},
      {"\xd9\xa4\xd9\xa6", BuildComparison::notANumber},  // Arabic-Indic digits
      {"9223372036854775808", BuildComparison::notANumber},
      {"-9223372036854775809", BuildComparison::notANumber},
  };
  for (const auto& c : cases) {
    // All rows share one expectation, so the trace is what names the failing string.
    SCOPED_TRACE(c.build);
    EXPECT_EQ(compareBuildNumber(c.build, 46), c.expected);
  }
}

TEST(WindowTexts, SummaryAndHint) {
  const std::string host = "dl.example.test";
  // A default device has no name and counts as sharing, which is why it reads as waiting. Only
  // with sharing set to false does the summary turn empty.
  PairedDevice none;
  EXPECT_EQ(pairedDeviceSummary(none), "Waiting for a paired iPhone.");
  PairedDevice notSharing;
  notSharing.sharing = false;
  EXPECT_EQ(pairedDeviceSummary(notSharing), "") << "the status line says sharing is off";
  EXPECT_FALSE(phoneVersionHint(none, host));

  // The braces fill name, app version, build and the Tailscale flag, in that order, and leave
  // sharing at its default. Build 50 is above the target 46, so the hint takes the "newer"
  // wording.
  PairedDevice tailscale{"Ana\u2019s iPhone", "1.2", "50", true};
  EXPECT_EQ(pairedDeviceSummary(tailscale),
            "Paired device: Ana\u2019s iPhone \u00b7 Pivra 1.2 (50) \u00b7 via Tailscale");
  EXPECT_EQ(phoneVersionHint(tailscale, host),
            "This iPhone runs Pivra 1.2 (50), newer than this companion. Use Check for Updates, "
            "or get the matching companion at dl.example.test.");

  // A negative build is still a number: -1 is below 46, so the "older" hint appears, and both
  // texts print the build just as the phone sent it.
  PairedDevice older{"Phone", "1.0", "-1", false};
  EXPECT_EQ(pairedDeviceSummary(older), "Paired device: Phone \u00b7 Pivra 1.0 (-1)");
  EXPECT_EQ(phoneVersionHint(older, host),
            "This iPhone runs Pivra 1.0 (-1), older than the 1.1 (46) this companion is made for. "
            "Update Pivra from the App Store, or install the companion made for it from Other "
            "versions at dl.example.test.");

  // A version without a build: no version part and no hint.
  PairedDevice noBuild{"Phone", "1.0", std::nullopt, false};
  EXPECT_EQ(pairedDeviceSummary(noBuild), "Paired device: Phone");
  EXPECT_FALSE(phoneVersionHint(noBuild, host));
  // A hint needs a build that is clearly lower or higher. These strings either equal 46 once
  // parsed or can't be parsed at all, and both kinds must stay silent so that a garbled build
  // never tells the user to update.
  for (const char* build :
       {"46", "+46", "0046", "", "+", "4 6", " 46", "46.0", "46a", "9223372036854775808"}) {
    SCOPED_TRACE(build);
    EXPECT_FALSE(phoneVersionHint({"Phone", "1.1", build, false}, host));
  }
  // "+0" parses as 0 and "-1" as a number below 46, so odd but valid spellings still lead to the
  // "older" hint, in line with the comparison table above.
  for (const char* build : {"45", "-1", "+0"}) {
    SCOPED_TRACE(build);
    EXPECT_NE(phoneVersionHint({"Phone", "1.1", build, false}, host)->find("older than"),
              std::string::npos);
  }
  EXPECT_NE(phoneVersionHint({"Phone", "1.1", "47", false}, host)->find("newer than"),
            std::string::npos);

  // A build without a download site names none.
  EXPECT_EQ(phoneVersionHint(older, ""),
            "This iPhone runs Pivra 1.0 (-1), older than the 1.1 (46) this companion is made for. "
            "Update Pivra from the App Store.");
  // With no site to name, the newer-phone hint changes its advice altogether, whereas the
  // older-phone hint above merely drops the sentence part about other versions.
  EXPECT_EQ(phoneVersionHint(tailscale, ""),
            "This iPhone runs Pivra 1.2 (50), newer than this companion. Get a newer companion "
            "where you got this one.");
}

TEST(WindowTexts, LastCheckedInAFixedLocale) {
  // ICU formats in the default time zone of the process, so it is pinned to UTC to get 3:49 on
  // each machine. adoptDefault takes ownership of the zone, hence no delete here, and the setting
  // outlasts this test.
  icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
  const auto date = test::kWallStart;  // 2026-12-15T03:49:20Z
  const std::string us = lastCheckedText(date, "en_US");
  // The character before AM is U+202F, a narrow no-break space, which an ordinary space would not
  // match. The German form uses the 24-hour clock and has neither.
  EXPECT_EQ(us, "Last checked Dec 15, 2026, 3:49\u202fAM");
  EXPECT_EQ(lastCheckedText(date, "de_DE"), "Last checked 15.12.2026, 03:49");
}

// ---- frame ----

// An action may close the window: the section, the window and the context go
// with it, and nothing may touch them afterwards (AddressSanitizer watches).
TEST(WindowActions, RefreshOnlyWhileTheSectionLives) {
  WindowFixture f;
  int refreshes = 0;
  // Section and context sit in one object so that resetting the pointer destroys both at once, the
  // way closing a real window would.
  struct Window {
    explicit Window(WindowContext c) : context(std::move(c)) {}
    QObject section;
    WindowContext context;
  };
  auto window = std::make_unique<Window>(
      WindowContext{*f.model, *f.updates, {}, {}, [&] { ++refreshes; }, {}});
  // The wrapper runs the action first and then the context's refresh, so one call with an empty
  // action raises the count to 1.
  auto keep = window::refreshAfter(&window->section, window->context, [] {});
  keep();
  EXPECT_EQ(refreshes, 1);
  // Here the action destroys the very section and context the wrapper was given. After the action
  // returns, the wrapper has to find out that the section is gone without reading either of them,
  // and skip the refresh, so the count stays at 1. The closure itself lives outside the window and
  // survives the reset.
  auto close = window::refreshAfter(&window->section, window->context, [&] { window.reset(); });
  close();
  EXPECT_EQ(window, nullptr);
  EXPECT_EQ(refreshes, 1);
}

TEST(MainWindow, FrameSectionsAndPlainLabels) {
  WindowFixture f;
  f.launch();
  MainWindow& w = *f.window;
  EXPECT_EQ(w.objectName(), "companion");
  EXPECT_EQ(w.windowTitle(), "Pivra Companion");
  EXPECT_EQ(w.size(), QSize(680, 660));
  EXPECT_EQ(w.minimumSize(), QSize(620, 500));
  // The column may scroll vertically but never sideways, so its contents have to fit the narrowest
  // window. The last test checks that width with long names.
  EXPECT_EQ(w.scrollArea()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_NE(w.scrollArea()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

  // The titled groups, top to bottom, and the pairing group hidden while not sharing.
  QStringList titles;
  // Only direct children are listed, so a group box nested inside a section would not count.
  // findChildren follows the order of the child list, not of the layout, which is why the layout
  // is walked separately below.
  for (QGroupBox* box :
       w.scrollArea()->widget()->findChildren<QGroupBox*>(QString(), Qt::FindDirectChildrenOnly)) {
    titles << box->title();
  }
  EXPECT_EQ(titles, QStringList({"Permissions", "This session", "Pivra Display",
                                 "Start automatically", "Pair your iPhone", "Updates"}));
  auto* content = static_cast<QVBoxLayout*>(w.scrollArea()->widget()->layout());
  std::vector<QWidget*> order;
  // A layout item may be a spacer or a nested layout, for which widget() is null; those are
  // skipped. Eight widgets remain against six titles, because the header and the connection
  // section are no titled groups.
  for (int i = 0; i < content->count(); ++i) {
    if (QWidget* widget = content->itemAt(i)->widget()) order.push_back(widget);
  }
  const std::vector<QWidget*> expected = {
      w.header(),  w.permissions(), w.session(), w.pivraDisplay(), w.startAutomatically(),
      w.pairing(), w.connection(),  w.updates()};
  EXPECT_EQ(order, expected);
  // isHidden reads the widget's own hide flag, so it tells something even before the window is
  // shown, when isVisible would be false for each child. The other tests use it for the same
  // reason.
  EXPECT_TRUE(w.pairing()->isHidden());

  // Identifiers as object names.
  for (const char* name : {"sharingButton",          "hostStatus",
                           "remoteControlToggle",    "keepAwakeToggle",
                           "pivraDisplayToggle",     "pivraDisplaySizePicker",
                           "pivraOnlyToggle",        "darkenOtherDisplaysToggle",
                           "openAtLoginToggle",      "autoStartSharingToggle",
                           "pairingRoutePicker",     "manualPairingKey",
                           "copyPairingKeyButton",   "checkTailscaleButton",
                           "copyDiagnosticsButton",  "shareDiagnosticsButton",
                           "checkForUpdatesButton",  "downloadUpdateButton",
                           "automaticUpdatesToggle", "madeForIPhoneVersion",
                           "phoneVersionHint"}) {
    // The search goes through the whole tree and finds hidden widgets too, so a control may move
    // to another section as long as it keeps its object name.
    EXPECT_TRUE(w.findChild<QWidget*>(name)) << name;
  }
  // A QLabel left at its default format guesses, and renders text that looks like markup as rich
  // text. Each label therefore has to be set to plain text explicitly, including ones added later.
  for (QLabel* label : w.findChildren<QLabel*>()) {
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
  }
}

// ---- header and status ----

TEST(MainWindow, SharingButtonFollowsTheRequest) {
  struct Case {
    bool requested, sharing;
  };
  // All four combinations are tried, even sharing without a request, to show that the button
  // depends on the request alone. A trace of "10" means requested but not yet sharing.
  for (const Case c :
       {Case{false, false}, Case{true, false}, Case{true, true}, Case{false, true}}) {
    SCOPED_TRACE(std::to_string(c.requested) + std::to_string(c.sharing));
    WindowFixture f;
    f.launch();
    // The values change after launch, so the button has to follow a change of the model and not
    // just its state at construction.
    f.model->setSharingRequested(c.requested);
    f.model->setIsSharing(c.sharing);
    f.settle();
    HeaderSection& header = *f.window->header();
    EXPECT_EQ(header.sharingButton()->text(), c.requested ? "Stop sharing" : "Start sharing");
    EXPECT_EQ(header.tint(), c.requested ? "red" : "accent");
    // Both sides are booleans: the button must wear the stop tint when sharing is requested and
    // must not wear it otherwise.
    EXPECT_EQ(
        header.sharingButton()->palette().color(QPalette::Button) == HeaderSection::stopTint(),
        c.requested);
  }
}

TEST(MainWindow, StopMarksTheUsersStopAndStartDoesNot) {
  WindowFixture f;
  f.sim.interfaces.clear();  // sharing waits for the network
  f.launch();
  HeaderSection& header = *f.window->header();
  // Without a network address the click records the request but sharing cannot begin. The button
  // already offers "Stop sharing" in that state, so the user can withdraw a request that is still
  // waiting.
  QTest::mouseClick(header.sharingButton(), Qt::LeftButton);
  f.settle();
  EXPECT_TRUE(f.model->sharingRequested());
  EXPECT_FALSE(f.model->isSharing());
  EXPECT_EQ(header.sharingButton()->text(), "Stop sharing");
  EXPECT_EQ(header.statusLabel()->text(), text(f.model->status()));
  EXPECT_FALSE(f.model->sharingStoppedByUser());

  // The second click has to do two things: withdraw the request and remember that the user stopped
  // it. The flag was still false after Start, so it cannot be a mere side effect of pressing the
  // button.
  QTest::mouseClick(header.sharingButton(), Qt::LeftButton);
  f.settle();
  EXPECT_FALSE(f.model->sharingRequested());
  EXPECT_TRUE(f.model->sharingStoppedByUser());
  EXPECT_EQ(f.model->status(), "Sharing is off.");
  EXPECT_EQ(header.statusLabel()->text(), "Sharing is off.");
  EXPECT_EQ(header.sharingButton()->text(), "Start sharing");
}

// ---- permissions ----

TEST(MainWindow, PermissionRows) {
  struct Case {
    bool screen, control;
  };
  for (const Case c :
       {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(std::to_string(c.screen) + std::to_string(c.control));
    WindowFixture f;
    f.screen = c.screen;
    f.control = c.control;
    f.launch();
    // These references are read again after the refresh further down, so the rows must be updated
    // in place; rebuilding their widgets would leave the pointers dangling.
    const auto& screen = f.window->permissions()->screenRecording();
    const auto& control = f.window->permissions()->accessibility();
    EXPECT_EQ(screen.title->text(), "Screen Recording");
    EXPECT_EQ(screen.state->text(), c.screen ? "Allowed" : "Required");
    EXPECT_EQ(screen.button->text(), c.screen ? "Help\u2026" : "Enable\u2026");
    EXPECT_EQ(control.title->text(), "Accessibility");
    EXPECT_EQ(control.state->text(), c.control ? "Allowed" : "Required");
    EXPECT_EQ(control.button->text(), c.control ? "Help\u2026" : "Enable\u2026");

    // Screen Recording asks the model (which tries capture again when it is
    // missing, and opens the help page unless that brought it); Accessibility
    // only opens the help page, in both states.
    QTest::mouseClick(screen.button, Qt::LeftButton);
    QTest::mouseClick(control.button, Qt::LeftButton);
    EXPECT_EQ(f.help, (std::vector<std::string>{"Privacy_ScreenCapture", "Privacy_Accessibility"}));
    // The simulated request does not grant the permission, so the help page opens in all four
    // cases. What differs is the request itself: one when Screen Recording is missing, none when
    // it is already allowed.
    EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "requestScreen"), c.screen ? 0 : 1);

    // A permission granted later shows once the window refreshes.
    f.screen = true;
    f.control = true;
    f.model->refresh(false);
    f.settle();
    EXPECT_EQ(screen.state->text(), "Allowed");
    EXPECT_EQ(control.button->text(), "Help\u2026")
        << "granted, the button only opens the help page";
  }
}

// ---- this session ----

TEST(MainWindow, RemoteSwitchNeedsPhonePermissionAndStream) {
  // The three low bits stand for phone, permission and stream, which gives eight cases. Only 7,
  // with all bits set, enables the switch. With 5, phone and stream are there but the permission
  // is not, so the box is disabled yet still checked.
  for (int bits = 0; bits < 8; ++bits) {
    const bool client = bits & 1, permission = bits & 2, streaming = bits & 4;
    SCOPED_TRACE(bits);
    WindowFixture f;
    f.control = permission;
    f.launch();
    if (client) f.model->setClientName(std::string("Phone"));
    f.model->setIsStreaming(streaming);
    f.model->setControlEnabled(true);
    f.settle();
    QCheckBox* toggle = f.window->session()->remoteControlToggle();
    EXPECT_EQ(toggle->isEnabled(), client && permission && streaming);
    EXPECT_TRUE(toggle->isChecked());  // shows the model's value, enabled or not
  }

  // Switching it writes the request through the model, and only on a click.
  WindowFixture f;
  f.launch();
  f.model->setClientName(std::string("Phone"));
  f.model->setIsStreaming(true);
  f.settle();
  QCheckBox* toggle = f.window->session()->remoteControlToggle();
  // Qt emits clicked for a user's action or click(), not when code sets the checked state. A count
  // of 0 after the model change therefore shows that the refresh moved the box without posing as
  // the user.
  QSignalSpy clicks(toggle, &QCheckBox::clicked);
  f.model->setControlEnabled(true);
  f.settle();
  EXPECT_EQ(clicks.count(), 0);
  EXPECT_TRUE(f.model->inputRequested());
  // No settle follows, so the write to the model has to happen during the click itself and not in
  // a later refresh.
  toggle->click();
  EXPECT_EQ(clicks.count(), 1);
  EXPECT_FALSE(f.model->inputRequested());
  EXPECT_FALSE(f.model->controlEnabled());
  EXPECT_FALSE(toggle->isChecked());

  QCheckBox* keepAwake = f.window->session()->keepAwakeToggle();
  EXPECT_TRUE(keepAwake->isChecked());
  keepAwake->click();
  EXPECT_FALSE(f.model->keepsAwake());
  // The setting is stored at the moment of the click, not merely held in the model, so it would be
  // there at the next launch.
  EXPECT_EQ(f.sim.settings.boolean(CompanionModel::kKeepAwakeKey), false);
}

// The remote-input switch as an assistive tool works it: its Toggle action
// changes the box without a click, and remote input follows the box. The phone
// hears of a change, and of nothing when the window is merely activated.
TEST(MainWindow, RemoteSwitchFollowsTheBoxAndThePhoneHearsOnlyOfChanges) {
  SimulatedInputEvents input;
  WindowFixture f;
  // The callback swaps the input parts of the platform. The recorder collects the events the model
  // injects, and the clock is the simulated loop's, so key repeat moves on only when the test
  // advances the loop. Each display reports the same 1920 by 1080 bounds.
  f.launch([&](Platform& p) {
    p.input.events = input.port();
    p.input.clock = [&f] { return f.sim.loop.uptime(); };
    p.input.displayBounds = [](std::uint32_t) {
      return std::optional(InputRect{0, 0, 1920, 1080});
    };
  });
  auto phone = test::connectSimulatedPhone(f.sim.loop, *f.model, "Phone");
  f.model->setClientName(std::string("Phone"));
  f.model->setIsSharing(true);
  f.model->setIsStreaming(true);
  f.model->setControlEnabled(true);
  f.settle();
  // Setting up the phone and the stream already caused messages. They are dropped here so that the
  // counts below cover only what each later step sends.
  test::takeReceived(*phone);
  QCheckBox* toggle = f.window->session()->remoteControlToggle();
  ASSERT_TRUE(toggle->isEnabled());
  ASSERT_TRUE(toggle->isChecked());
  // Settling first lets queued sends arrive; then the phone's inbox is emptied and only status
  // messages are kept. Each call thus returns the statuses since the previous one, and calling it
  // twice in a row yields an empty list.
  const auto statuses = [&] {
    f.settle();
    std::vector<KivHostStatus> out;
    for (const auto& message : test::takeReceived(*phone)) {
      if (const auto* status = std::get_if<KivMessage::Status>(&message.value))
        out.push_back(status->status);
    }
    return out;
  };

  // The phone holds a key.
  ASSERT_TRUE(f.model->handleInput(KivInput{KivInput::KeyboardState{{KivPhysicalKey::a}}}));
  // Drops the key-down just recorded, so the next take() holds only what switching off causes.
  input.take();

  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(toggle);
  ASSERT_TRUE(accessible);
  QAccessibleActionInterface* actions = accessible->actionInterface();
  ASSERT_TRUE(actions);
  ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::toggleAction()));
  actions->doAction(QAccessibleActionInterface::toggleAction());
  EXPECT_FALSE(toggle->isChecked());
  EXPECT_FALSE(f.model->inputRequested());
  EXPECT_FALSE(f.model->controlEnabled());
  // Switching control off while a key is down must inject the key-up itself, since the phone's
  // later release would no longer be accepted and the key would stay pressed on the computer.
  bool released = false;
  for (const auto& event : input.take()) {
    if (const auto* key = std::get_if<KeyEvent>(&event)) released |= key->action == KeyAction::up;
  }
  EXPECT_TRUE(released) << "the held key was not let go";
  // One and a half simulated seconds give a key that is still held time to repeat. An empty list
  // shows that the repeat was stopped along with the release.
  f.sim.loop.advance(1.5);
  EXPECT_TRUE(input.take().empty()) << "the key went on repeating";
  // Exactly one status is expected although the switch changes both the request and the enabled
  // state; two would mean that each change reports on its own.
  auto sent = statuses();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].controlEnabled);
  EXPECT_EQ(sent[0].message, "Connected for viewing. Remote input is off.");

  // Back on with a click: one status.
  toggle->click();
  EXPECT_TRUE(f.model->controlEnabled());
  sent = statuses();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].controlEnabled);
  EXPECT_EQ(sent[0].message, "Your paired iPhone can now control this computer.");
  f.model->setRemoteInputEnabled(true);  // already on: nothing to tell
  EXPECT_TRUE(statuses().empty());

  // Activating the window again and again changes nothing the phone is told.
  for (int i = 0; i < 3; ++i) f.window->applicationBecameActive();
  EXPECT_TRUE(statuses().empty());
  // What does change reaches it.
  f.sim.displayServer.displays.pop_back();
  // One of the two simulated displays has just been removed. Activation reads the list again,
  // finds a difference and sends one status, whose display list now has a single entry.
  f.window->applicationBecameActive();
  sent = statuses();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].displays->size(), 1u);

  // The model turning control off itself: the box follows, the user's request stays.
  f.model->setControlEnabled(false);
  // The refresh sets the box to the model's value. Because the box's own changes are followed too,
  // the section must tell this programmatic change from a user's, or the user's request would be
  // cleared along with control.
  f.settle();
  EXPECT_FALSE(toggle->isChecked());
  EXPECT_TRUE(f.model->inputRequested()) << "a refresh wrote back to the model";
}

// Every switch as an assistive tool works it: the Toggle action changes the box
// without a click, and the setting follows the box both ways.
TEST(MainWindow, EverySwitchFollowsAnAssistiveToolsToggle) {
  WindowFixture f;
  // Open at login is among the switches toggled here, so the autostart folder is placed in the
  // test's temporary directory.
  f.autostartFolder = ::testing::TempDir() + "pivra-window-toggles";
  f.launch();
  f.settle();
  MainWindow& w = *f.window;
  struct Case {
    QCheckBox* box;
    std::function<bool()> setting;
  };
  // Each box is paired with a function that reads its setting afresh. The Pivra-only switch is not
  // listed because it is disabled while Pivra Display is off, and the remote-input switch has its
  // own test, as it needs a phone and a stream.
  const Case cases[] = {
      {w.session()->keepAwakeToggle(), [&] { return f.model->keepsAwake(); }},
      {w.pivraDisplay()->displayToggle(), [&] { return f.model->pivraDisplayEnabled(); }},
      {w.pivraDisplay()->darkenToggle(), [&] { return f.model->darkensOtherDisplays(); }},
      {w.startAutomatically()->openAtLoginToggle(), [&] { return f.model->opensAtLogin(); }},
      {w.startAutomatically()->autoStartToggle(),
       [&] { return f.model->startsSharingAutomatically(); }},
      {w.updates()->automaticToggle(), [&] { return f.updates->checksAutomatically(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box->objectName().toStdString());
    ASSERT_TRUE(c.box->isEnabled());
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(c.box);
    ASSERT_TRUE(accessible && accessible->actionInterface());
    // Two rounds cover both directions whatever the default is, and leave each switch as it was
    // found before the next row begins.
    for (int i = 0; i < 2; ++i) {
      const bool before = c.setting();
      ASSERT_EQ(c.box->isChecked(), before);
      accessible->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
      f.settle();
      EXPECT_EQ(c.setting(), !before);
      EXPECT_EQ(c.box->isChecked(), !before);
    }
  }
}

TEST(MainWindow, DisplayPickerWritesOnlyOnActivation) {
  WindowFixture f;
  f.sim.displayNames[2] = "Studio Display";
  f.launch();
  QComboBox* picker = f.window->session()->displayPicker();
  ASSERT_EQ(picker->count(), 2);
  // Display 1 was given no name, so the picker falls back to its number; display 2 shows the name
  // set above.
  EXPECT_EQ(picker->itemText(0), "Display 1 \u00b7 1920 \u00d7 1080");
  EXPECT_EQ(picker->itemText(1), "Studio Display \u00b7 2560 \u00d7 1440");
  EXPECT_EQ(picker->currentIndex(), 0);

  QSignalSpy activated(picker, &QComboBox::activated);
  f.model->setSelectedDisplayID(2);
  f.settle();
  EXPECT_EQ(picker->currentIndex(), 1);
  EXPECT_EQ(activated.count(), 0);

  // The user's choice.
  picker->setCurrentIndex(0);
  // setCurrentIndex does not emit activated, so the signal is sent by hand to act as the user's
  // choice. The model then holds display ID 1, not index 0: the picker has to translate between
  // the two.
  emit picker->activated(0);
  EXPECT_EQ(f.model->selectedDisplayID(), 1u);

  // A display that goes away: the list follows, the selection is the model's.
  f.sim.displayServer.displays.pop_back();
  f.model->refresh(false);
  f.settle();
  EXPECT_EQ(picker->count(), 1);
  EXPECT_EQ(picker->currentIndex(), 0);
}

TEST(MainWindow, SummaryAndHintFollowThePhone) {
  WindowFixture f;
  f.launch();
  SessionSection& session = *f.window->session();
  // Sharing off: the status line alone says so.
  EXPECT_EQ(f.model->status(), "Sharing is off.");
  // While sharing is off the summary text is empty, and the row is hidden instead of leaving a
  // blank line.
  EXPECT_TRUE(session.summary()->isHidden());
  EXPECT_TRUE(session.hintRow()->isHidden());
  f.startAndWaitReady();
  EXPECT_FALSE(session.summary()->isHidden());
  EXPECT_EQ(session.summary()->text(), "Waiting for a paired iPhone.");

  f.model->setClientName(std::string("Phone"));
  f.model->setClientViaTailscale(true);
  f.model->setClientAppVersion(std::string("1.2"));
  f.model->setClientAppBuild(std::string("50"));
  f.settle();
  EXPECT_EQ(session.summary()->text(),
            "Paired device: Phone \u00b7 Pivra 1.2 (50) \u00b7 via Tailscale");
  EXPECT_FALSE(session.hintRow()->isHidden());
  EXPECT_TRUE(session.hint()->text().startsWith("This iPhone runs Pivra 1.2 (50), newer than"));
  EXPECT_TRUE(
      session.hint()->text().endsWith(text(" at " + std::string("updates.example.test") + ".")));

  // The version is still 1.2, which differs from the target's 1.1, but build 46 equals the
  // target's. The hint disappears, so the build alone decides.
  f.model->setClientAppBuild(std::string("46"));
  f.settle();
  EXPECT_TRUE(session.hintRow()->isHidden());
}

// ---- Pivra Display and Start automatically ----

TEST(MainWindow, PivraDisplaySection) {
  {  // Unsupported: both switches disabled, the caption says so.
    WindowFixture f;
    f.sim.displayServer.virtualSupported = false;
    f.launch();
    PivraDisplaySection& s = *f.window->pivraDisplay();
    EXPECT_FALSE(s.displayToggle()->isEnabled());
    EXPECT_FALSE(s.darkenToggle()->isEnabled());
    EXPECT_EQ(s.description()->text(), PivraDisplaySection::kUnsupported);
  }
  WindowFixture f;
  f.launch();
  PivraDisplaySection& s = *f.window->pivraDisplay();
  // Display off: the size picker and the Pivra-only switch are disabled; darkening is usable.
  EXPECT_TRUE(s.displayToggle()->isEnabled());
  EXPECT_FALSE(s.displayToggle()->isChecked());
  EXPECT_FALSE(s.sizePicker()->isEnabled());
  EXPECT_FALSE(s.pivraOnlyToggle()->isEnabled());
  EXPECT_TRUE(s.darkenToggle()->isEnabled());
  EXPECT_TRUE(s.darkenToggle()->isChecked());
  EXPECT_TRUE(s.description()->text().startsWith("A second desktop just for Pivra"));
  EXPECT_TRUE(s.messageRow()->isHidden());
  ASSERT_EQ(s.sizePicker()->count(), 3);
  EXPECT_EQ(s.sizePicker()->itemText(0), "Larger text \u00b7 960 \u00d7 600");
  EXPECT_EQ(s.sizePicker()->itemText(2), "More space \u00b7 1440 \u00d7 900");

  // Switching it on creates the display; the picker writes the size on activation.
  s.displayToggle()->click();
  f.settle();
  EXPECT_TRUE(f.model->pivraDisplayEnabled());
  EXPECT_TRUE(s.sizePicker()->isEnabled());
  // As with the display picker, the choice counts only through activated. It is stored as the word
  // "balanced" and not as index 1, so the stored value doesn't depend on the order of the list.
  s.sizePicker()->setCurrentIndex(1);
  emit s.sizePicker()->activated(1);
  EXPECT_EQ(f.model->pivraDisplaySize(), PivraDisplaySize::balanced);
  EXPECT_EQ(f.sim.settings.string(CompanionModel::kPivraDisplaySizeKey), "balanced");

  // With only one display listed the Pivra-only switch stays disabled.
  EXPECT_EQ(s.pivraOnlyToggle()->isEnabled(), f.model->canUsePivraOnly());

  // Creation refused: the switch flips back off and the problem shows.
  WindowFixture g;
  g.sim.displayServer.refuseVirtual = true;
  g.launch();
  PivraDisplaySection& t = *g.window->pivraDisplay();
  t.displayToggle()->click();
  g.settle();
  // The click itself leaves the box checked. Only the refresh after the refused creation puts it
  // back to the model's value.
  EXPECT_FALSE(t.displayToggle()->isChecked());
  EXPECT_FALSE(t.messageRow()->isHidden());
  EXPECT_EQ(t.message()->text(), text(*g.model->pivraDisplayMessage()));
}

TEST(MainWindow, PivraOnlyWithOneDisplay) {
  WindowFixture f;
  f.sim.displayServer.displays.pop_back();
  f.launch();
  f.model->setPivraDisplayEnabled(true);
  f.settle();
  QCheckBox* toggle = f.window->pivraDisplay()->pivraOnlyToggle();
  EXPECT_EQ(toggle->isEnabled(), f.model->canUsePivraOnly());
  // Only one display listed (the virtual display not yet among them).
  f.model->setDisplays({f.model->displays().front()});
  // Setting the list directly fixes the number of displays, whatever the simulated platform would
  // report. One entry disables the switch; two entries, IDs 1 and 7 below, enable it.
  f.settle();
  EXPECT_FALSE(f.model->canUsePivraOnly());
  EXPECT_FALSE(toggle->isEnabled());
  f.model->setDisplays({{1, "A", 800, 600}, {7, "Pivra Display", 960, 600}});
  f.settle();
  EXPECT_TRUE(toggle->isEnabled());
}

TEST(MainWindow, StartAutomaticallySection) {
  WindowFixture f;
  f.autostartFolder = ::testing::TempDir() + "pivra-window-autostart";
  f.launch();
  StartAutomaticallySection& s = *f.window->startAutomatically();
  EXPECT_FALSE(s.openAtLoginToggle()->isChecked());
  EXPECT_TRUE(s.approvalRow()->isHidden());  // an autostart entry needs no approval
  EXPECT_TRUE(s.message()->isHidden());

  s.openAtLoginToggle()->click();
  f.settle();
  EXPECT_TRUE(f.sim.loginItemRegistered);
  EXPECT_TRUE(s.openAtLoginToggle()->isChecked());

  // A failure: the switch shows the state read back, and the message appears.
  f.sim.loginItemFailure = "the folder is read-only";
  // Qt unchecks the box as part of the click, then the removal fails. The box must return to
  // checked because the login item is still registered, not stay where the click put it.
  s.openAtLoginToggle()->click();
  f.settle();
  EXPECT_TRUE(s.openAtLoginToggle()->isChecked());
  EXPECT_FALSE(s.message()->isHidden());
  EXPECT_EQ(
      s.message()->text(),
      "Couldn\u2019t remove Pivra Companion from the autostart folder: the folder is read-only");

  // The automatic start: switching it on starts sharing at once.
  s.autoStartToggle()->click();
  f.settle();
  EXPECT_TRUE(f.model->startsSharingAutomatically());
  EXPECT_TRUE(f.model->sharingRequested());

  // "Open Autostart Folder" opens the autostart folder, made when missing.
  s.openLoginItems();
  ASSERT_EQ(f.opened.size(), 1u);
  EXPECT_EQ(f.opened[0], "file://" + f.autostartFolder);
  EXPECT_TRUE(QDir(text(f.autostartFolder)).exists());
  // The temporary directory may outlive the run, so the folder is removed; otherwise the next run
  // could not show that it is created when missing.
  QDir(text(f.autostartFolder)).removeRecursively();
}

// ---- showing and activation ----

TEST(MainWindow, ShowingChecksActivationRefreshesFirst) {
  WindowFixture f;
  f.launch();
  f.window->show();
  // The exact list shows that showing the window does not refresh the addresses; that belongs to
  // activation below.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"check", "loginItem"}));
  f.calls.clear();

  // The check is due no more (it ran): activation refreshes, then considers it.
  f.fetches.complete(f.sim.loop, 0, test::manifest(1));
  f.sim.settings.remove(CompanionUpdateController::kLastAttemptKey);
  f.window->applicationBecameActive();
  // This guard has to be fatal, because size() - 2 is unsigned and would wrap around on a shorter
  // list. Only the first and the last two calls are pinned; what the refresh does in between is
  // left open.
  ASSERT_GE(f.calls.size(), 3u);
  EXPECT_EQ(f.calls.front(), "addresses");
  EXPECT_EQ(f.calls[f.calls.size() - 2], "check");
  EXPECT_EQ(f.calls.back(), "loginItem");
  f.window->hide();
}

// ---- updates ----

TEST(MainWindow, WithoutAnUpdateHostTheGroupSaysSoAndNothingIsAsked) {
  WindowFixture f;
  f.endpoint = UpdateEndpoint{"", {"", ""}};
  f.launch();
  f.window->show();
  f.window->applicationBecameActive();
  f.settle();
  UpdatesSection& u = *f.window->updates();
  EXPECT_EQ(u.hostCaption()->text(), "Update checks are off: this build names no update host.");
  EXPECT_EQ(u.madeFor()->text(), "Made for Pivra 1.1 (46) on iPhone and iPad.");
  EXPECT_FALSE(u.checkButton()->isEnabled());
  EXPECT_FALSE(u.automaticToggle()->isEnabled());
  // The tray's command still reaches the controller: it says why, and asks nobody.
  f.updates->checkForUpdates(true);
  // An explicit check without a host must still give the user an answer in the status line, while
  // the list of started fetches stays empty.
  f.settle();
  EXPECT_EQ(u.status()->text(), text(std::string(CompanionUpdateController::kNoUpdateHostMessage)));
  EXPECT_TRUE(f.fetches.started.empty());
  for (const QLabel* label : u.findChildren<QLabel*>()) {
    EXPECT_FALSE(label->text().contains(QStringLiteral("invalid"))) << label->text().toStdString();
  }
  f.model->setClientName(std::string("Phone"));
  f.model->setClientAppVersion(std::string("1.2"));
  f.model->setClientAppBuild(std::string("50"));
  f.settle();
  EXPECT_TRUE(f.window->session()->hint()->text().endsWith("where you got this one."));
  f.window->hide();
}

TEST(MainWindow, UpdatesGroup) {
  // The window formats its dates with ICU's process-wide defaults, so both locale and time zone
  // are set before launch; the expected date text below depends on them.
  UErrorCode localeStatus = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("en_US"), localeStatus);
  icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
  WindowFixture f;
  // The companion's own version comes without a build number here, which the label shows as (0).
  f.launch({}, {"0.1.0", std::nullopt});
  UpdatesSection& u = *f.window->updates();
  EXPECT_EQ(u.versionLabel()->text(), "Pivra Companion 0.1.0 (0)");
  EXPECT_TRUE(u.status()->isHidden());
  EXPECT_TRUE(u.updateDetails()->isHidden());
  EXPECT_TRUE(u.automaticToggle()->isChecked());
  EXPECT_EQ(u.madeFor()->text(),
            text("Made for Pivra 1.1 (46) on iPhone and iPad. Earlier companions are under Other "
                 "versions at " +
                 std::string("updates.example.test") + "."));

  // Checking: busy and Cancel in place of the button, the status line says so.
  QTest::mouseClick(u.checkButton(), Qt::LeftButton);
  // Nothing is settled between the click and these checks, so the section has to switch to its
  // busy state as part of the click.
  EXPECT_TRUE(u.checkButton()->isHidden());
  EXPECT_FALSE(u.cancelButton()->isHidden());
  EXPECT_FALSE(u.busy()->isHidden());
  EXPECT_EQ(u.status()->text(), "Checking for updates\u2026");

  // An update that this system can run.
  f.fetches.complete(f.sim.loop, 0, test::manifest(9));
  f.settle();
  EXPECT_FALSE(u.checkButton()->isHidden());
  EXPECT_TRUE(u.cancelButton()->isHidden());
  EXPECT_FALSE(u.updateDetails()->isHidden());
  EXPECT_EQ(u.updateTitle()->text(), "Version 1.2 is available");
  // The notes contain a tag, an ampersand and a line break, and each must reach the label
  // unchanged.
  EXPECT_EQ(u.releaseNotes()->text(), "Faster pairing.\nFixes a <b>crash</b> & more.");
  EXPECT_FALSE(u.downloadButton()->isHidden());
  EXPECT_TRUE(u.requirement()->isHidden());
  EXPECT_EQ(u.status()->text(), "Last checked Dec 15, 2026, 3:49\u202fAM");
  QTest::mouseClick(u.downloadButton(), Qt::LeftButton);
  ASSERT_EQ(f.opened.size(), 1u);
  EXPECT_EQ(f.opened[0], test::manifest(9).downloadURL);

  // One it cannot: the system it needs instead of the button.
  f.systemVersion = std::vector<int>{11, 9, 0};
  // No new fetch takes place: the offer already received is weighed again against the system
  // version at refresh. 11.9.0 is below the required 12, so the download button gives way to the
  // requirement.
  f.settle();
  EXPECT_TRUE(u.downloadButton()->isHidden());
  EXPECT_FALSE(u.requirement()->isHidden());
  EXPECT_EQ(u.requirement()->text(), "Requires Debian GNU/Linux 12 or later.");

  // A failed check by the user: the message wins over the date.
  QTest::mouseClick(u.checkButton(), Qt::LeftButton);
  // Fetches are numbered in the order they started, so the second check is index 1. Its failure
  // must not discard the offer from the first, whose details stay visible.
  f.fetches.complete(f.sim.loop, 1, UpdateFetchFailure{"offline"});
  f.settle();
  EXPECT_EQ(u.status()->text(), text(std::string(CompanionUpdateController::kCheckFailedMessage)));
  EXPECT_FALSE(u.updateDetails()->isHidden());

  // Cancel clears the message: the date shows again.
  QTest::mouseClick(u.checkButton(), Qt::LeftButton);
  QTest::mouseClick(u.cancelButton(), Qt::LeftButton);
  EXPECT_EQ(u.status()->text(), "Last checked Dec 15, 2026, 3:49\u202fAM");

  // The switch writes the setting on a click, and a refresh never writes back.
  QSignalSpy clicks(u.automaticToggle(), &QCheckBox::clicked);
  u.automaticToggle()->click();
  EXPECT_FALSE(f.updates->checksAutomatically());
  EXPECT_EQ(f.sim.settings.boolean(CompanionUpdateController::kAutomaticKey), false);
  f.updates->setChecksAutomatically(true);
  f.settle();
  EXPECT_TRUE(u.automaticToggle()->isChecked());
  // Still one click: setting the value through the controller moved the box back without emitting
  // another.
  EXPECT_EQ(clicks.count(), 1);
}

// ---- texts from outside ----

TEST(MainWindow, NamesAndNotesShowLiterally) {
  // The text combines what widgets might interpret: tags and an image that rich text would render,
  // and an ampersand that some controls turn into a keyboard mnemonic.
  const std::string hostile = "<b>x</b><img src=/etc/passwd>&Quit";
  WindowFixture f;
  f.sim.computerName = hostile;
  f.sim.displayNames[1] = hostile;
  // Sixty wide letters make a picker entry far wider than the window. Unless the picker limits its
  // size hint, it would stretch the whole column and fail the width check below.
  f.sim.displayNames[2] = std::string(60, 'W');
  f.launch();
  f.model->setClientName(hostile);
  f.model->setClientAppVersion(hostile);
  // Build 40 is below 46, so the "older" hint appears and carries the phone's version text into
  // one more label.
  f.model->setClientAppBuild(std::string("40"));
  f.model->setStatus(hostile);
  f.settle();
  MainWindow& w = *f.window;
  EXPECT_EQ(w.header()->hostNameLabel()->text(), text(hostile));
  EXPECT_EQ(w.header()->statusLabel()->text(), text(hostile));
  EXPECT_EQ(w.session()->summary()->text(),
            text("Paired device: " + hostile + " \u00b7 Pivra " + hostile + " (40)"));
  EXPECT_TRUE(w.session()->hint()->text().contains(text(hostile)));
  EXPECT_EQ(w.session()->displayPicker()->itemText(0), text(hostile + " \u00b7 1920 \u00d7 1080"));
  // Long names never make the column wider than the smallest window.
  EXPECT_LE(w.scrollArea()->widget()->minimumSizeHint().width(), MainWindow::kMinimumWidth);
  for (QLabel* label : w.findChildren<QLabel*>()) {
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    EXPECT_TRUE(label->toolTip().isEmpty());
  }
  // Qt decides by itself whether a tooltip is rich text, and QWidget has no plain-text setting for
  // it. Outside text that contains a tag must therefore not be put into a tooltip as it is.
  for (QWidget* widget : w.findChildren<QWidget*>()) {
    EXPECT_FALSE(widget->toolTip().contains("<b>"));
  }
}

}  // namespace
}  // namespace kiv
