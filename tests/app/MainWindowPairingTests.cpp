// The pairing group, the connection buttons, the reset and the diagnostics of
// the main window, over the real model with a loopback listener, and the
// screenshots a person looks at (the pairing one is read back with zbarimg).

#include <gtest/gtest.h>

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include "WindowFixture.h"
#include "app/window/ConnectionSection.h"
#include "app/window/HeaderSection.h"
#include "app/window/PairingSection.h"
#include "app/window/SessionSection.h"
#include "app/window/UpdatesSection.h"
#include "tests/session/QrDecode.h"
#include "tests/support/X11TestServer.h"

namespace kiv {
namespace {

using test::WindowFixture;

// Converts as UTF-8, so expected strings with an escaped character such as a typographic
// apostrophe compare exactly with what a widget holds.
QString text(const std::string& s) {
  return QString::fromStdString(s);
}

// Dereferences the record without asking whether there is one, so call it only while the model has
// a pairing record, as after startAndWaitReady(). Once the chosen address is gone the record is
// empty and the tests check that state directly instead.
std::string link(const CompanionModel& model) {
  return model.pairingInfo()->pairingURL();
}

// The QR code the window draws, read back.
std::optional<std::string> shownCode(const PairingSection& pairing) {
  // Grayscale8 is one byte a pixel, the layout QrBitmap takes, so a row can be copied value by
  // value without any colour arithmetic.
  const QImage image =
      pairing.qrCode()->pixmap().toImage().convertToFormat(QImage::Format_Grayscale8);
  // A label without a pixmap gives a null image. Returning nothing turns that into a failed
  // comparison with the link rather than a failure inside the decoder.
  if (image.isNull() || image.width() != image.height()) return std::nullopt;
  // A quiet zone around it, as on the white card.
  const int margin = 12;
  QrBitmap bitmap;
  // The margin counts on both sides: a 200 pixel image becomes a 224 pixel bitmap, filled with
  // white (255) first, and the image then lands at offset 12 in both directions.
  bitmap.size = image.width() + 2 * margin;
  bitmap.pixels.assign(std::size_t(bitmap.size) * bitmap.size, 255);
  for (int y = 0; y < image.height(); ++y) {
    // Rows are fetched one by one because QImage pads each scan line to a multiple of four bytes.
    // Copying the whole image as one block would skew it whenever the width is not such a
    // multiple.
    const uchar* line = image.constScanLine(y);
    for (int x = 0; x < image.width(); ++x) {
      bitmap.pixels[std::size_t(y + margin) * bitmap.size + std::size_t(x + margin)] = line[x];
    }
  }
  return test::decodeQr(bitmap);
}

void clickRoute(QPushButton* segment) {
  QTest::mouseClick(segment, Qt::LeftButton);
}

// ---- pairing ----

TEST(PairingSection, CodeDetailsAndTheCopiedKey) {
  // The steps build on one another: each click on the disclosure flips the state the previous step
  // left, so a step that is added or moved has to leave the details as open or closed as it found
  // them.
  WindowFixture f;
  f.launch();
  f.startAndWaitReady();
  PairingSection& p = *f.window->pairing();
  ASSERT_FALSE(p.isHidden());
  EXPECT_TRUE(p.localRouteButton()->isChecked());
  EXPECT_FALSE(p.codeArea()->isHidden());
  EXPECT_TRUE(p.tailscaleSetup()->isHidden());
  EXPECT_FALSE(p.qrCode()->parentWidget()->isHidden());
  EXPECT_TRUE(p.progress()->isHidden());

  // The code: the link, at the most whole pixels a module that fit 220.
  EXPECT_EQ(shownCode(p), link(*f.model));
  const auto image = f.model->pairingQRImage();
  ASSERT_TRUE(image);
  // Dividing the bitmap's side by its pixels per module gives back the number of modules. The
  // three checks then pin the scale from both sides. With 49 modules the side must be 196: it
  // divides evenly (4 pixels each), it is within 220, and one more pixel a module would make 245,
  // which is too large.
  const int modules = image->bitmap.size / kQrPixelsPerModule;
  const int side = p.qrCode()->pixmap().width();
  EXPECT_EQ(side % modules, 0);
  EXPECT_LE(side, 220);
  EXPECT_GT(side + modules, 220);
  EXPECT_EQ(*p.shownLink(), link(*f.model));

  EXPECT_EQ(p.routeText()->text(),
            "Open Pivra on your iPhone and scan this code while both devices use the same "
            "network.");
  EXPECT_TRUE(p.tailscaleAddressRow()->isHidden());
  // One row per address that is not a Tailscale address, in the model's order.
  const auto addresses = f.model->pairingAddresses();
  // This has to be an ASSERT: the loop below uses the picker's row number as an index into the
  // model's addresses, so a longer picker would read past the end.
  ASSERT_EQ(p.networkAddressPicker()->count(), int(addresses.size()));
  EXPECT_EQ(p.networkAddressPicker()->itemText(0), "192.168.1.20 \u00b7 eth0");
  for (int i = 0; i < p.networkAddressPicker()->count(); ++i) {
    EXPECT_FALSE(p.networkAddressPicker()->itemText(i).contains("100.101.102.103"));
    // The item data carries the address's id, not its shown text. The id is what a choice in the
    // picker hands to the model, and what findData() looks for in a later test.
    EXPECT_EQ(p.networkAddressPicker()->itemData(i).toString(), text(addresses[i].id()));
  }
  EXPECT_EQ(p.portLine()->text(), QString("Port %1").arg(*f.model->port()));

  // Manual details: collapsed, then the record and a key that copies exactly.
  EXPECT_FALSE(p.manualDetails()->expanded());
  EXPECT_TRUE(p.manualDetails()->content()->isHidden());
  QTest::mouseClick(p.manualDetails()->toggle(), Qt::LeftButton);
  EXPECT_TRUE(f.window->flags().showingManualDetails);
  EXPECT_EQ(p.manualHost()->text(), "192.168.1.20");
  EXPECT_EQ(p.manualPort()->text(), QString::number(*f.model->port()));
  const std::string token = f.model->pairingInfo()->token;
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(p.manualKey()->toPlainText(), text(token));
  EXPECT_EQ(p.copyKeyButton()->text(), "Copy pairing key");
  QTest::mouseClick(p.copyKeyButton(), Qt::LeftButton);
  ASSERT_EQ(f.copied.size(), 1u);
  EXPECT_EQ(f.copied[0], text(token));
  EXPECT_EQ(p.copyKeyButton()->text(), "Pairing key copied");
  // A second copy leaves the label as it is; the button does not switch back and forth.
  QTest::mouseClick(p.copyKeyButton(), Qt::LeftButton);
  EXPECT_EQ(p.copyKeyButton()->text(), "Pairing key copied");

  // Collapsing forgets the copy.
  QTest::mouseClick(p.manualDetails()->toggle(), Qt::LeftButton);
  EXPECT_EQ(p.copyKeyButton()->text(), "Copy pairing key");

  // A clipboard that refuses: the button keeps its label.
  f.copySucceeds = false;
  // The step above collapsed the details, so they are opened again before the button inside them
  // is clicked.
  QTest::mouseClick(p.manualDetails()->toggle(), Qt::LeftButton);
  QTest::mouseClick(p.copyKeyButton(), Qt::LeftButton);
  EXPECT_EQ(p.copyKeyButton()->text(), "Copy pairing key");
  EXPECT_FALSE(f.window->flags().pairingKeyCopied);

  // The key wraps in a narrow column rather than being cut.
  WrappingText narrow;
  narrow.setTextIfDiffers(text(token));
  // Shown before it is resized because Qt holds back the resize event of a hidden widget until it
  // is shown, and the heights read below depend on that event having been handled.
  narrow.show();
  narrow.resize(400, 10);
  // Read back after the resize, since the widget is expected to work out its own height from its
  // width. At 400 pixels the key should take one line; at 60 it has to take more than twice that
  // height, although the resize asked for one line again.
  const int oneLine = narrow.height();
  narrow.resize(60, oneLine);
  EXPECT_GT(narrow.height(), 2 * oneLine);
  narrow.hide();

  // Without a port there is no port line; the credential caption stays.
  f.model->setPort(std::nullopt);
  f.settle();
  EXPECT_TRUE(p.portLine()->isHidden());
  f.model->setPort(std::uint16_t(51535));
  f.settle();
  EXPECT_EQ(p.portLine()->text(), "Port 51535");

  // Refreshes with nothing new never redraw the code.
  const int builds = p.codeBuilds();
  for (int i = 0; i < 3; ++i) f.settle();
  EXPECT_EQ(p.codeBuilds(), builds);
}

TEST(PairingSection, RoutesAndTailscaleSetup) {
  WindowFixture f;
  f.launch();
  f.startAndWaitReady();
  PairingSection& p = *f.window->pairing();
  // Opens the details and copies the key first, so the route change below has an open disclosure
  // to keep and a copy to forget.
  QTest::mouseClick(p.manualDetails()->toggle(), Qt::LeftButton);
  QTest::mouseClick(p.copyKeyButton(), Qt::LeftButton);
  ASSERT_TRUE(f.window->flags().pairingKeyCopied);
  const int builds = p.codeBuilds();

  // Tailscale, with an address: a new code for it; the route change refreshed
  // the model and forgot the copy. The details stay open: they are the user's to close.
  f.calls.clear();
  clickRoute(p.tailscaleRouteButton());
  f.settle();
  EXPECT_EQ(f.model->pairingRoute(), PairingRoute::tailscale);
  // The call log was emptied just before the click, so an "addresses" entry can come only from the
  // route change and not from the launch.
  EXPECT_NE(std::find(f.calls.begin(), f.calls.end(), "addresses"), f.calls.end());
  EXPECT_TRUE(f.window->flags().showingManualDetails);
  EXPECT_FALSE(f.window->flags().pairingKeyCopied);
  EXPECT_TRUE(p.manualDetails()->expanded());
  EXPECT_EQ(p.manualHost()->text(), "100.101.102.103");
  EXPECT_EQ(p.routeText()->text(),
            "Scan this code in Pivra once. Your iPhone can then connect from anywhere while "
            "Tailscale is on for both devices.");
  EXPECT_FALSE(p.tailscaleAddressRow()->isHidden());
  EXPECT_TRUE(p.networkAddressRow()->isHidden());
  EXPECT_EQ(p.tailscaleAddress()->text(), "100.101.102.103");
  // Exactly one more: the click and the settle after it may refresh the window several times, yet
  // the new link is drawn once.
  EXPECT_EQ(p.codeBuilds(), builds + 1);
  EXPECT_EQ(shownCode(p), link(*f.model));
  EXPECT_EQ(f.model->pairingInfo()->host, "100.101.102.103");

  // Tailscale goes: the set-up replaces the code.
  auto tailscale = f.sim.interfaces.back();
  // Relies on the Tailscale interface being the last in the fixture's list. A test that appends
  // another interface first would remove that one instead. The copy taken above is what brings the
  // same interface back later.
  f.sim.interfaces.pop_back();
  f.model->refresh(false);
  f.settle();
  EXPECT_FALSE(p.tailscaleSetup()->isHidden());
  EXPECT_TRUE(p.codeArea()->isHidden());
  QTest::mouseClick(p.getTailscaleButton(), Qt::LeftButton);
  // Comparing the whole list checks two things at once: the address, and that one click opened one
  // page.
  EXPECT_EQ(f.opened, std::vector<std::string>{"https://tailscale.com/download/linux"});

  // It comes back; "Check again" finds it.
  f.sim.interfaces.push_back(tailscale);
  // Nothing refreshes the model between the interface coming back and this click, so it is the
  // button's own refresh that has to find it.
  QTest::mouseClick(p.checkAgainButton(), Qt::LeftButton);
  f.settle();
  EXPECT_TRUE(p.tailscaleSetup()->isHidden());
  EXPECT_FALSE(p.codeArea()->isHidden());
  EXPECT_EQ(shownCode(p), link(*f.model));

  // Back to the same network, then an address the picker offers no more: no
  // record, the progress indicator, empty details.
  clickRoute(p.localRouteButton());
  f.settle();
  EXPECT_EQ(shownCode(p), link(*f.model));
  EXPECT_TRUE(p.manualDetails()->expanded());
  // The id has the usual shape, interface name then address, but matches no interface in the
  // simulation. The model keeps the choice and has no record for it, rather than falling back to
  // another address.
  f.model->setSelectedAddressID("eth9:192.168.9.9");
  f.settle();
  EXPECT_FALSE(f.model->pairingInfo());
  EXPECT_TRUE(p.qrCode()->parentWidget()->isHidden());
  EXPECT_FALSE(p.progress()->isHidden());
  // The disclosure's open state and its content are separate: the details were still expanded
  // above, but without a record there is nothing to show in them.
  EXPECT_TRUE(p.manualContent()->isHidden());
  EXPECT_FALSE(p.shownLink());
}

// "Wi-Fi" only for an address the phone reaches over Wi-Fi; "network" for a
// wired one, or where it cannot be told.
TEST(PairingSection, RouteWordsFollowTheInterfaceOfTheAddress) {
  const LocalAddress eth0{"eth0", "192.168.1.20"}, wlan0{"wlan0", "10.0.0.7"},
      wifi{"wifi0", "10.0.0.8"}, br0{"br0", "192.168.1.30"}, bond0{"bond0", "192.168.1.40"},
      local{"local", "desk.local"}, tailnet{"tailscale0", "100.101.102.103", true};
  // Flags that are not named here stay false. The pair separates a plain network card from one the
  // system reports as wireless.
  const InterfaceKind card{.device = true}, radio{.device = true, .wireless = true};
  // One row of the table: the address to judge, the whole list it belongs to, and what the system
  // says about each interface. The list decides the ".local" rows, and an empty map of kinds
  // leaves the interface's name to go by.
  struct Case {
    const char* what;
    LocalAddress address;
    std::vector<LocalAddress> addresses;
    InterfaceKinds kinds;
    bool overWiFi;
  };
  // Bridges and bonds are judged by their ports: br0 over wlan0 counts as Wi-Fi, while bond0 over
  // wlan0 and eth0 does not, because one port is wired. The bridge that lists itself must end with
  // false instead of looping. A ".local" name belongs to no single interface, so its neighbours
  // decide: beside wlan0 and the Tailscale address it is Wi-Fi, with eth0 added it is not, and
  // alone there is nothing to tell from.
  const Case cases[] = {
      {"a wired name, no facts", eth0, {eth0}, {}, false},
      {"a wireless name, no facts", wlan0, {wlan0}, {}, true},
      {"a renamed card the system calls wireless", wifi, {wifi}, {{"wifi0", radio}}, true},
      {"the system's facts win over the name", wlan0, {wlan0}, {{"wlan0", card}}, false},
      {"a bridge over a wired card",
       br0,
       {br0},
       {{"br0", {.bridge = true, .ports = {"eth0"}}}, {"eth0", card}},
       false},
      {"a bridge over Wi-Fi",
       br0,
       {br0},
       {{"br0", {.bridge = true, .ports = {"wlan0"}}}, {"wlan0", radio}},
       true},
      {"a bond of Wi-Fi and a wire",
       bond0,
       {bond0},
       {{"bond0", {.bond = true, .ports = {"wlan0", "eth0"}}}, {"wlan0", radio}, {"eth0", card}},
       false},
      {"a bridge that contains itself",
       br0,
       {br0},
       {{"br0", {.bridge = true, .ports = {"br0"}}}},
       false},
      {".local beside Wi-Fi only", local, {wlan0, tailnet, local}, {}, true},
      {".local beside a wired address too", local, {wlan0, eth0, local}, {}, false},
      {".local alone", local, {local}, {}, false},
      {"a Tailscale address", tailnet, {tailnet}, {}, false},
  };
  for (const Case& c : cases) {
    // The row's name is printed on failure, and EXPECT lets the remaining rows run.
    EXPECT_EQ(reachedOverWiFi(c.address, c.addresses, c.kinds), c.overWiFi) << c.what;
  }

  // In the window: the segment and the sentence follow the address chosen.
  WindowFixture f;
  f.sim.interfaces.push_back({"wlan0", true, false, InterfaceAddress::Family::ipv4, "10.0.0.7"});
  // Both cards are described by the system here, so the words in the window follow these facts as
  // well as the interface names.
  f.sim.interfaceKinds = {{"eth0", card}, {"wlan0", radio}, {"tailscale0", {.tunDevice = true}}};
  f.launch();
  // Chosen before sharing starts, so the first record is for the wired address whichever of the
  // two the model would have picked by itself.
  f.model->setSelectedAddressID(eth0.id());
  f.startAndWaitReady();
  PairingSection& p = *f.window->pairing();
  ASSERT_EQ(f.model->pairingInfo()->host, "192.168.1.20");
  EXPECT_EQ(p.localRouteButton()->text(), "Same network");
  EXPECT_EQ(p.routeText()->text(),
            "Open Pivra on your iPhone and scan this code while both devices use the same "
            "network.");
  // findData() returns -1 for an unknown id, hence the check before the row is used.
  const int wireless = p.networkAddressPicker()->findData(text(wlan0.id()));
  ASSERT_GE(wireless, 0);
  p.networkAddressPicker()->setCurrentIndex(wireless);
  // setCurrentIndex() does not send activated(), which Qt keeps for a choice made by the user. The
  // test sends it itself, otherwise the window would never hear of the new row. The record is read
  // on the next line without settling, so the handler has to update the model at once.
  emit p.networkAddressPicker()->activated(wireless);
  ASSERT_EQ(f.model->pairingInfo()->host, "10.0.0.7");
  EXPECT_EQ(p.localRouteButton()->text(), "Same Wi-Fi");
  EXPECT_EQ(p.routeText()->text(),
            "Open Pivra on your iPhone and scan this code while both devices use the same "
            "Wi-Fi.");
}

TEST(PairingSection, DetailsStayOpenAndTheCopyIsForgottenWhenSharingOrThePhoneChanges) {
  WindowFixture f;
  f.sim.interfaces.push_back({"wlan0", true, false, InterfaceAddress::Family::ipv4, "10.0.0.7"});
  f.launch();
  f.startAndWaitReady();
  PairingSection& p = *f.window->pairing();
  // With a single row there would be no other address to switch to below.
  ASSERT_GE(p.networkAddressPicker()->count(), 2);

  // Another address: a copy is forgotten and the code follows.
  QTest::mouseClick(p.manualDetails()->toggle(), Qt::LeftButton);
  QTest::mouseClick(p.copyKeyButton(), Qt::LeftButton);
  // Takes whichever of the first two rows is not current, so the choice is a real change: from row
  // 0 it goes to 1, from any other row to 0.
  const int other = p.networkAddressPicker()->currentIndex() == 0 ? 1 : 0;
  p.networkAddressPicker()->setCurrentIndex(other);
  emit p.networkAddressPicker()->activated(other);
  EXPECT_EQ(f.model->selectedAddressID(),
            p.networkAddressPicker()->itemData(other).toString().toStdString());
  EXPECT_FALSE(f.window->flags().pairingKeyCopied);
  EXPECT_TRUE(f.window->flags().showingManualDetails);
  EXPECT_EQ(shownCode(p), link(*f.model));

  // A phone connects: the group goes and the copy is forgotten; when the phone
  // leaves, the details the user opened are open again, with the key to copy.
  QTest::mouseClick(p.copyKeyButton(), Qt::LeftButton);
  // A client name in the model is enough for the window to treat a phone as connected; no
  // connection is made here.
  f.model->setClientName(std::string("Phone"));
  f.settle();
  EXPECT_TRUE(p.isHidden());
  EXPECT_FALSE(f.window->flags().pairingKeyCopied);
  f.model->setClientName(std::nullopt);
  f.settle();
  EXPECT_FALSE(p.isHidden());
  EXPECT_TRUE(p.manualDetails()->expanded());
  EXPECT_FALSE(p.manualDetails()->content()->isHidden());
  // The group was hidden and shown again in between, so the key field has to hold the model's
  // present token and not an empty or earlier text.
  EXPECT_EQ(p.manualKey()->toPlainText(), text(f.model->pairingInfo()->token));
  EXPECT_EQ(p.copyKeyButton()->text(), "Copy pairing key");

  // Sharing stops and starts again: still open, until the user closes them.
  QTest::mouseClick(p.copyKeyButton(), Qt::LeftButton);
  f.model->stopSharing("Sharing is off.");
  f.settle();
  EXPECT_TRUE(p.isHidden());
  EXPECT_FALSE(f.window->flags().pairingKeyCopied);
  f.startAndWaitReady();
  EXPECT_FALSE(p.isHidden());
  EXPECT_TRUE(p.manualDetails()->expanded());
  QTest::mouseClick(p.manualDetails()->toggle(), Qt::LeftButton);
  EXPECT_FALSE(f.window->flags().showingManualDetails);
  EXPECT_FALSE(p.manualDetails()->expanded());
  // The same round of a phone coming and going as above, now with the details closed: the window
  // must remember the user's last choice, not simply open them again.
  f.model->setClientName(std::string("Phone"));
  f.settle();
  f.model->setClientName(std::nullopt);
  f.settle();
  EXPECT_FALSE(p.manualDetails()->expanded()) << "closed by the user, it stays closed";
}

// ---- connection buttons ----

TEST(ConnectionSection, CheckConnection) {
  {  // Sharing off: a refresh and the event, nothing started.
    // Each block makes its own fixture, so events, retries and flags from one case cannot satisfy
    // the checks of the next.
    WindowFixture f;
    f.launch();
    QTest::mouseClick(f.window->connection()->checkConnectionButton(), Qt::LeftButton);
    EXPECT_TRUE(f.recorded(ConnectionEvent::checked));
    EXPECT_NE(std::find(f.calls.begin(), f.calls.end(), "addresses"), f.calls.end());
    EXPECT_FALSE(f.model->sharingRequested());
    EXPECT_FALSE(f.model->networkRecoveryPending());
  }
  {  // Waiting for the network with no retry left: the schedule starts again.
    WindowFixture f;
    // Cleared before the launch, so sharing finds no network from the first attempt on.
    f.sim.interfaces.clear();
    f.launch();
    f.model->startSharing();
    // Moves the simulated clock by one delay and then runs the loop, so the retry due at that
    // moment is handled before the next delay is counted. After the last delay the schedule is
    // used up.
    for (double delay : CompanionModel::kNetworkRetryDelays) {
      f.sim.loop.advance(delay);
      f.sim.loop.runUntilIdle();
    }
    // These two conditions are the starting point of the case. If a retry were still pending, the
    // check after the click would pass without the button doing anything.
    ASSERT_TRUE(f.model->isPausedForNetwork());
    ASSERT_FALSE(f.model->networkRecoveryPending());
    QTest::mouseClick(f.window->connection()->checkConnectionButton(), Qt::LeftButton);
    EXPECT_TRUE(f.model->networkRecoveryPending());
    // A count of 1 shows that the schedule began again at its first delay rather than carrying on
    // from where it ran out.
    EXPECT_EQ(f.model->networkRetryCount(), 1);
  }
  {  // A stream stopped after a failure may start again.
    WindowFixture f;
    f.launch();
    // Set directly, which gives the state after a failed stream without staging the failure.
    f.model->setCaptureNeedsExplicitRetry(true);
    QTest::mouseClick(f.window->connection()->checkConnectionButton(), Qt::LeftButton);
    EXPECT_FALSE(f.model->captureNeedsExplicitRetry());
  }
}

// Clicks the reset button and hands back the box it opened. The click returns while the box is
// still up, which is why the caller can inspect and answer it; a box run with exec() would hold
// the test here. The flag is checked with EXPECT because googletest's ASSERT macros cannot be used
// in a function that returns a value.
QMessageBox* confirmation(WindowFixture& f) {
  QTest::mouseClick(f.window->connection()->resetButton(), Qt::LeftButton);
  EXPECT_TRUE(f.window->flags().showingResetConfirmation);
  return f.window->connection()->resetConfirmation();
}

// Finds a button by its role because the order of buttons in a message box follows the platform's
// style. The first match is returned, or null when the box has none with that role.
QAbstractButton* button(QMessageBox* box, QMessageBox::ButtonRole role) {
  for (QAbstractButton* b : box->buttons()) {
    if (box->buttonRole(b) == role) return b;
  }
  return nullptr;
}

TEST(ConnectionSection, ResetPairing) {
  const SecretItemKey key = PairingSecretStore::itemKey();
  {  // Confirmed: sharing stops (not as the user's stop) and the secret goes.
    WindowFixture f;
    f.launch();
    f.startAndWaitReady();
    // The credential must be there first; otherwise finding none after the reset would prove
    // nothing.
    ASSERT_EQ(f.sim.secrets.count(key), 1u);
    QMessageBox* box = confirmation(f);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), "Reset pairing?");
    EXPECT_EQ(box->informativeText(),
              "This stops sharing and makes previously saved pairing codes unusable.");
    QAbstractButton* reset = button(box, QMessageBox::DestructiveRole);
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->text(), "Reset pairing");
    QTest::mouseClick(reset, Qt::LeftButton);
    // The credential store answers through the event loop, so the outcome can be read only after
    // settling.
    f.settle();
    EXPECT_FALSE(f.window->flags().showingResetConfirmation);
    EXPECT_FALSE(f.model->sharingRequested());
    EXPECT_FALSE(f.model->sharingStoppedByUser());
    EXPECT_EQ(f.sim.secrets.count(key), 0u);
    EXPECT_EQ(f.model->status(), ConnectionSection::kResetDone);
    // The sentence is checked in the model and in the header, so it also has to have reached the
    // window.
    EXPECT_EQ(f.window->header()->statusLabel()->text(), ConnectionSection::kResetDone);
  }
  {  // Cancelled: nothing changes.
    WindowFixture f;
    f.launch();
    f.startAndWaitReady();
    QMessageBox* box = confirmation(f);
    ASSERT_TRUE(box);
    QTest::mouseClick(button(box, QMessageBox::RejectRole), Qt::LeftButton);
    f.settle();
    EXPECT_FALSE(f.window->flags().showingResetConfirmation);
    EXPECT_TRUE(f.model->isSharing());
    EXPECT_EQ(f.sim.secrets.count(key), 1u);
  }
  {  // The store refuses: its sentence, and the old secret stays.
    WindowFixture f;
    f.launch();
    f.startAndWaitReady();
    // Makes the removal fail with a chosen code and message. Both must turn up in the status
    // sentence below, which shows that they are passed on from the store.
    f.sim.secrets.state().failRemove = SecretStatus::failure(-25293, "Access denied.");
    QTest::mouseClick(button(confirmation(f), QMessageBox::DestructiveRole), Qt::LeftButton);
    f.settle();
    EXPECT_EQ(f.model->status(),
              "Pivra couldn\u2019t remove its pairing credential in the keyring (error -25293): "
              "Access denied. Your existing pairing credential has not been reset.");
    EXPECT_EQ(f.sim.secrets.count(key), 1u);
  }
}

// ---- diagnostics ----

TEST(ConnectionSection, CopiedStaysUntilTheWindowIsMadeAgain) {
  WindowFixture f;
  f.launch();
  ConnectionSection& c = *f.window->connection();
  EXPECT_FALSE(c.diagnostics()->expanded());
  QTest::mouseClick(c.diagnostics()->toggle(), Qt::LeftButton);
  EXPECT_EQ(c.report()->toPlainText(), text(f.model->connectionReport()));
  EXPECT_LE(c.report()->maximumHeight(), 180);
  EXPECT_EQ(c.copyButton()->text(), "Copy report");

  // Kept for two uses: it is what the clipboard must have received, and the later comparison with
  // it proves that the report really changed.
  const std::string report = f.model->connectionReport();
  QTest::mouseClick(c.copyButton(), Qt::LeftButton);
  ASSERT_EQ(f.copied.size(), 1u);
  EXPECT_EQ(f.copied[0], text(report));
  EXPECT_EQ(c.copyButton()->text(), "Copied");

  // The report changes; the button keeps its word, the view follows.
  f.model->recordEvent(ConnectionEvent::checked);
  f.settle();
  // Without this check the two that follow could pass on a report that never changed.
  EXPECT_NE(f.model->connectionReport(), report);
  EXPECT_EQ(c.report()->toPlainText(), text(f.model->connectionReport()));
  EXPECT_EQ(c.copyButton()->text(), "Copied");

  // A new window starts over; a refused write reads "Copy report".
  f.window = f.makeWindow();
  // The new window is over the same model, so the "Copied" word belongs to the window and is not
  // carried by the model.
  EXPECT_EQ(f.window->connection()->copyButton()->text(), "Copy report");
  f.copySucceeds = false;
  f.window->connection()->copyDiagnostics();
  f.window->refresh();
  EXPECT_EQ(f.window->connection()->copyButton()->text(), "Copy report");
}

TEST(ConnectionSection, SharedReportIsSavedAsShown) {
  WindowFixture f;
  f.launch();
  ConnectionSection& c = *f.window->connection();
  // Taken before the dialog opens. It is the text the saved file is compared with at the end,
  // after the model's own report has moved on.
  const std::string report = f.model->connectionReport();
  QTest::mouseClick(c.shareButton(), Qt::LeftButton);
  QFileDialog* dialog = c.saveDialog();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
  EXPECT_EQ(dialog->windowTitle(), "Share report");
  // The report changes while the dialog is open: the file holds what was shared.
  f.model->recordEvent(ConnectionEvent::checked);
  ASSERT_NE(f.model->connectionReport(), report);
  const QString path =
      QDir(QString::fromStdString(::testing::TempDir())).filePath("pivra-report-test.txt");
  // A file left by an earlier run could bring up the dialog's question about overwriting, and
  // could be taken for the one written here.
  QFile::remove(path);
  QSignalSpy selected(dialog, &QFileDialog::fileSelected);
  dialog->selectFile(path);
  // accept() is protected in QFileDialog, so it is called by name through the meta-object. The
  // direct connection runs it within this call, so the signal has been sent when the next line
  // counts it.
  QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
  ASSERT_EQ(selected.count(), 1);
  QFile saved(path);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(saved.readAll().toStdString(), report);
  saved.close();
  QFile::remove(path);
}

TEST(ConnectionSection, SystemClipboardOnX11) {
  SKIP_WITHOUT_X_SERVER();
  WindowFixture f;
  // An X server can be running while the application uses another Qt platform, such as offscreen.
  // The clipboard read below would then not be the one of X11.
  if (!test::onX11())
    GTEST_SKIP() << "the application runs on " << QGuiApplication::platformName().toStdString();
  f.launch();
  MainWindowServices services;  // the defaults: the system clipboard
  // Replaced so that nothing in this window can open a real browser. It never calls its callback,
  // which is of no matter here because no link is clicked.
  services.openURL = [](const std::string&, std::function<void(bool)>) {};
  // A second window over the fixture's model, needed because the fixture's own window records
  // copies in a list. Declared after the fixture, it is destroyed first, while the model it refers
  // to still exists.
  MainWindow window(*f.model, *f.updates, nullptr, services);
  window.connection()->copyDiagnostics();
  window.refresh();
  EXPECT_EQ(window.connection()->copyButton()->text(), "Copied");
  // Read straight from the clipboard, so the label's word is checked against what was really
  // written.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), text(f.model->connectionReport()));
}

// ---- screenshots ----

QString screenshot(MainWindow& window, const QString& name) {
  // PIVRA_BUILD_DIR has to be defined as a string literal: it is joined to the rest at compile
  // time. mkpath() also succeeds when the folder is already there.
  const QString folder = QStringLiteral(PIVRA_BUILD_DIR "/screenshots");
  QDir().mkpath(folder);
  window.show();
  QWidget* content = window.scrollArea()->widget();
  // Makes the window as tall as its content wants, plus 4 pixels, so the picture holds the whole
  // content instead of the part in view: a hint of 900 gives a height of 904. The events are
  // processed before the picture is taken so that the new size has been laid out.
  window.resize(MainWindow::kWidth, content->sizeHint().height() + 4);
  QApplication::processEvents();
  const QString path = folder + "/" + name + ".png";
  EXPECT_TRUE(window.grab().save(path));
  window.hide();
  return path;
}

TEST(Screenshots, WindowStates) {
  // Records an update check as made at the present simulated time, so the launch does not start
  // one and the pictures stay the same. It has to run before launch(), as in each block below.
  auto noAutomaticCheck = [](WindowFixture& f) {
    f.sim.settings.set(CompanionUpdateController::kLastAttemptKey, f.sim.loop.wallNow());
  };
  {
    WindowFixture f;
    noAutomaticCheck(f);
    f.launch();
    screenshot(*f.window, "sharing-off");
  }
  {
    WindowFixture f;
    noAutomaticCheck(f);
    f.launch();
    f.startAndWaitReady();
    const QString path = screenshot(*f.window, "pairing");
    QProcess zbar;
    // Reads the saved picture of the whole window, not the label's pixmap, so the code must be
    // readable among everything around it. With --raw the program prints just the decoded text and
    // a line end, hence the "\n" in the comparison.
    zbar.start("zbarimg", {"--raw", "-q", path});
    // Also false when zbarimg could not be started, so the test fails on a machine without it.
    ASSERT_TRUE(zbar.waitForFinished(30000));
    EXPECT_EQ(zbar.exitCode(), 0);
    EXPECT_EQ(zbar.readAllStandardOutput().toStdString(), link(*f.model) + "\n");

    // Again removes the last interface, the Tailscale one. The model has to see it gone before the
    // route is switched for the set-up to appear instead of a code.
    f.sim.interfaces.pop_back();
    f.model->refresh(false);
    f.model->setPairingRoute(PairingRoute::tailscale);
    f.settle();
    screenshot(*f.window, "tailscale-setup");
  }
  {
    WindowFixture f;
    noAutomaticCheck(f);
    f.launch();
    f.startAndWaitReady();
    // The connected state is put together through the model's setters; no phone takes part.
    f.model->setClientName(std::string("Ana\u2019s iPhone"));
    f.model->setClientAppVersion(std::string("1.0"));
    f.model->setClientAppBuild(std::string("40"));
    f.model->setIsStreaming(true);
    f.model->setStatus("Your paired iPhone can now control this computer.");
    f.settle();
    screenshot(*f.window, "connected-hint");
  }
  {
    WindowFixture f;
    noAutomaticCheck(f);
    f.launch();
    f.updates->checkForUpdates(true);
    // Answers fetch 0, the first one made. That is the check asked for on the line above because
    // the automatic one was held back.
    f.fetches.complete(f.sim.loop, 0, test::manifest(9));
    f.settle();
    f.window->scrollArea()->ensureWidgetVisible(f.window->updates());
    screenshot(*f.window, "update");
  }
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// ---- lifetime ----

TEST(WindowLifetime, OwnerClosesTheWindowInsideAnAction) {
  // An owner that deletes the window when the model changes, during the click
  // that changed it: the action ends without touching the window again.
  using Property = CompanionModel::Property;
  // One action and the model property it changes. The owner closes the window at the moment that
  // property is reported, which is inside the action.
  struct Case {
    const char* name;
    Property trigger;
    std::function<void(test::WindowFixture&)> act;
  };
  const std::vector<Case> cases = {
      {"stop sharing", Property::sharingRequested,
       [](test::WindowFixture& f) { f.window->header()->sharingButton()->click(); }},
      {"route", Property::pairingRoute,
       [](test::WindowFixture& f) { f.window->pairing()->tailscaleRouteButton()->click(); }},
      {"check again", Property::addresses,
       [](test::WindowFixture& f) {
         // Takes the Tailscale interface away so that the refresh behind the button meets a
         // changed address list.
         f.sim.interfaces.pop_back();
         f.window->pairing()->checkAgainButton()->click();
       }},
      {"check connection", Property::diagnosticEvents,
       [](test::WindowFixture& f) { f.window->connection()->checkConnectionButton()->click(); }},
      {"reset", Property::sharingRequested,
       [](test::WindowFixture& f) {
         f.window->connection()->resetButton()->click();
         QMessageBox* box = f.window->connection()->resetConfirmation();
         for (QAbstractButton* b : box->buttons()) {
           if (box->buttonRole(b) == QMessageBox::DestructiveRole) b->click();
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::WindowFixture f;
    f.launch();
    f.startAndWaitReady();
    // Installed after sharing is up, so the changes made while starting cannot close the window
    // early. Resetting the pointer here destroys the window while its own click handler is still
    // on the stack.
    f.model->onChange = [&f, trigger = c.trigger](Property property) {
      if (property == trigger) f.window.reset();
    };
    c.act(f);
    // Shows that the property was reported during the action. If the window were still there, the
    // case would not have tested anything.
    EXPECT_FALSE(f.window);
    f.model->onChange = nullptr;
    // Runs what the action left in the loop, now with the window gone, so late answers must not
    // reach for it either.
    f.sim.loop.runUntilIdle();
  }
}

TEST(WindowLifetime, ClosedWithDialogsOpenAndAnswersStillToCome) {
  test::WindowFixture f;
  f.launch();
  f.startAndWaitReady();
  // The save dialog is left open on purpose: it is still unanswered when the window is destroyed.
  f.window->connection()->shareReport();
  ASSERT_TRUE(f.window->connection()->saveDialog());
  QMessageBox* box = nullptr;
  f.window->connection()->resetButton()->click();
  box = f.window->connection()->resetConfirmation();
  ASSERT_TRUE(box);
  // The reset is confirmed; the window goes before the credential store answers.
  for (QAbstractButton* b : box->buttons()) {
    if (box->buttonRole(b) == QMessageBox::DestructiveRole) b->click();
  }
  // Comes before the loop runs, so the store's answer is still waiting. The status and the removed
  // credential checked next show that finishing a reset needs the model but not the window.
  f.window.reset();
  f.sim.loop.runUntilIdle();
  EXPECT_EQ(f.model->status(), ConnectionSection::kResetDone);
  EXPECT_EQ(f.sim.secrets.count(PairingSecretStore::itemKey()), 0u);

  // A reset whose answer finds sharing asked for again leaves that status alone.
  f.window = f.makeWindow();
  // Called directly, without the confirmation. Sharing is asked for again before the loop runs, so
  // the removal answers when the model has already moved on, and the finished-reset sentence must
  // not replace its newer status.
  f.window->connection()->resetPairing();
  f.model->startSharing();
  f.sim.loop.runUntilIdle();
  EXPECT_NE(f.model->status(), ConnectionSection::kResetDone);
}

}  // namespace
}  // namespace kiv
