// The phone's application switcher through the whole session: a phone over
// loopback TLS (a client-role channel keyed from the simulated credential store)
// asks for the catalog and for icons; the session reads a folder of real desktop
// entries and icon files (a hicolor theme, an SVG, a missing file) and answers
// over the channel.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/net/SocketAddress.h"
#include "protocol/KivValueRules.h"
#include "session/CompanionModel.h"
#include "tests/session/SimulatedPlatform.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/IconFixture.h"
#include "transport/PairingSecretStore.h"

namespace kiv {
namespace {

constexpr const char* kHicolorIndex =
    "[Icon Theme]\nName=Hicolor\nDirectories=128x128/apps\n"
    "[128x128/apps]\nSize=128\nType=Fixed\n";

struct LoopbackPhone {
  std::shared_ptr<SecureChannel> channel;
  std::vector<KivMessage> messages;

  template <typename T>
  std::vector<T> received() const {
    std::vector<T> result;
    for (const auto& m : messages) {
      if (auto* value = m.get<T>()) result.push_back(*value);
    }
    return result;
  }
};

class AppCatalogEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.program("app");
    tree.write("data0/icons/hicolor/index.theme", kHicolorIndex);
    std::filesystem::create_directories(tree.path("data0/icons/hicolor/128x128/apps"));
    ASSERT_TRUE(test::writePng(tree.path("data0/icons/hicolor/128x128/apps/zeta.png"), 128, 128));
    tree.entry(0, "org.example.Zeta.desktop", "Zeta", "Icon=zeta\n");
    tree.write("art/alpha.svg", test::svgRectangle(48, 32));
    tree.entry(0, "org.example.Alpha.desktop", "Alpha",
               "Icon=" + tree.path("art/alpha.svg") + "\n");
    tree.entry(0, "org.example.Plain.desktop", "Plain");
    tree.entry(0, "org.example.Lost.desktop", "Lost", "Icon=" + tree.path("art/none.png") + "\n");
    tree.entry(0, "org.example.Gone.desktop", "Gone", "Icon=zeta\n");
    tree.entry(0, "not an id.desktop", "Bad Identifier");
    tree.write("data0/applications/org.example.NoExec.desktop",
               "[Desktop Entry]\nType=Application\nName=No Exec\n");

    sim.interfaces.erase(sim.interfaces.begin() + 1);  // no Tailscale
    Platform p = sim.platform();
    p.permissions.screenRecording = [] { return true; };
    p.permissions.accessibility = [] { return true; };
    p.desktop.environment = tree.environment(1);
    model = CompanionModel::make(std::move(p));
    sim.loop.runUntilIdle();
    model->startSharing();
    settleUntil([&] { return model->port().has_value(); });
    ASSERT_TRUE(model->port());

    const auto key = sim.secrets.item(PairingSecretStore::itemKey());
    ASSERT_TRUE(key);
    KivClientInfo hello;
    hello.name = "Test iPhone";
    hello.version = 1;
    phone.channel =
        SecureChannel::connectTo(sim.loop, *SocketAddress::numeric("127.0.0.1", *model->port()),
                                 SecureChannel::makeClientParameters(*key), hello);
    phone.channel->onMessage = [this](const KivMessage& m) { phone.messages.push_back(m); };
    phone.channel->start();
    settleUntil([&] { return !phone.received<KivMessage::Status>().empty(); });
    ASSERT_EQ(model->clientName(), "Test iPhone");
  }

  // Real sockets and the catalog's worker thread make progress in real time.
  void settleUntil(const std::function<bool()>& done) {
    sim.loop.runUntil(done, 10);
    sim.loop.runUntilIdle();
  }
  std::vector<KivAppIcon> icons() const {
    std::vector<KivAppIcon> result;
    for (const auto& m : phone.received<KivMessage::AppIcon>()) result.push_back(m.icon);
    return result;
  }
  // Asks for one icon and waits for its answer.
  KivAppIcon askIcon(const std::string& bundleID) {
    const std::size_t before = icons().size();
    phone.channel->send(KivMessage{KivMessage::RequestAppIcon{bundleID}});
    settleUntil([&] { return icons().size() > before; });
    EXPECT_EQ(icons().size(), before + 1) << bundleID;
    return icons().empty() ? KivAppIcon{} : icons().back();
  }

  test::DesktopFixture tree;
  test::SimulatedPlatform sim;
  std::shared_ptr<CompanionModel> model;
  LoopbackPhone phone;
};

TEST_F(AppCatalogEndToEnd, ThePhoneGetsTheCatalogAndSixtyFourSquarePngIcons) {
  const Uuid requestID = Uuid::random();
  phone.channel->send(KivMessage{KivMessage::RequestAppCatalog{requestID}});
  settleUntil([&] { return !phone.received<KivMessage::AppCatalog>().empty(); });
  const auto catalogs = phone.received<KivMessage::AppCatalog>();
  ASSERT_EQ(catalogs.size(), 1u);
  EXPECT_EQ(catalogs[0].catalog.requestID, requestID);
  // Sorted by name; entries with an invalid identifier or no Exec line are left out.
  EXPECT_EQ(catalogs[0].catalog.apps, (std::vector<KivInstalledApp>{
                                          {"org.example.Alpha.desktop", "Alpha"},
                                          {"org.example.Gone.desktop", "Gone"},
                                          {"org.example.Lost.desktop", "Lost"},
                                          {"org.example.Plain.desktop", "Plain"},
                                          {"org.example.Zeta.desktop", "Zeta"},
                                      }));

  // From the theme (a 128 x 128 PNG) and from an SVG file (32 x 48, centred).
  for (const char* id : {"org.example.Zeta.desktop", "org.example.Alpha.desktop"}) {
    const auto icon = askIcon(id);
    EXPECT_EQ(icon.bundleID, id);
    ASSERT_TRUE(icon.png) << id;
    EXPECT_EQ(pngDimensions(icon.png->span(), 65'536), (KivPngSize{64, 64})) << id;
    const auto image = test::decodePng(
        std::vector<std::uint8_t>(icon.png->data(), icon.png->data() + icon.png->size()));
    ASSERT_TRUE(image.handle) << id;
    EXPECT_EQ(image.alpha(32, 32), 255) << id;
  }
  EXPECT_EQ(
      test::decodePng(std::vector<std::uint8_t>(icons()[1].png->data(),
                                                icons()[1].png->data() + icons()[1].png->size()))
          .alpha(32, 2),
      0)
      << "the wide SVG is centred on a transparent square";

  // No icon, an icon file that does not exist, an application removed since the
  // scan, and one never catalogued: answered, with no PNG.
  std::filesystem::remove(tree.path("data0/applications/org.example.Gone.desktop"));
  for (const char* id : {"org.example.Plain.desktop", "org.example.Lost.desktop",
                         "org.example.Gone.desktop", "org.example.Unknown.desktop"}) {
    EXPECT_EQ(askIcon(id), (KivAppIcon{id, std::nullopt}));
  }

  // A bundle identifier that is not one gets no answer (the channel refuses it
  // before the session sees it; the session's own check is asked directly).
  const std::size_t answered = icons().size();
  model->handleAppIconRequest("not an id");
  sim.loop.runUntil([] { return false; }, 0.2);
  EXPECT_EQ(icons().size(), answered);
}

}  // namespace
}  // namespace kiv
