// The model on the Linux backends: it starts, hears the first network verdict,
// builds a valid status and tears down. Needs the test X server; the settings
// and display-undo files go to a scratch folder.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "protocol/KivMessageValidation.h"
#include "session/CompanionModel.h"
#include "session/SystemPlatform.h"
#include "tests/support/X11TestServer.h"

namespace kiv {
namespace {

TEST(SystemPlatform, ModelRunsOnTheLinuxBackends) {
  SKIP_WITHOUT_X_SERVER();
  char folder[] = "/tmp/pivra-session-XXXXXX";
  ASSERT_TRUE(mkdtemp(folder));
  const char* previous = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = previous ? previous : "";
  setenv("XDG_CONFIG_HOME", folder, 1);
  {
    MainLoop loop;
    auto system = systemPlatform(loop);
    auto model = CompanionModel::make(system->platform());
    EXPECT_FALSE(model->hostName().empty());
    EXPECT_EQ(model->observers().size(), 9u);
    EXPECT_EQ(model->status(), "Sharing is off.");
    // Xvfb: one RandR monitor, MIT-SHM and XTEST.
    ASSERT_EQ(model->displays().size(), 1u);
    EXPECT_EQ(model->selectedDisplayID(), model->displays()[0].id);
    EXPECT_TRUE(model->screenPermission());
    EXPECT_TRUE(model->controlPermission());
    ASSERT_TRUE(loop.runUntil(
        [&] { return model->diagnosticEvents().back().event == ConnectionEvent::networkChanged; },
        5));
    EXPECT_NO_THROW(validate(KivMessage{KivMessage::Status{model->makeHostStatus()}}));
    const std::string report = model->connectionReport();
    EXPECT_NE(report.find("\nApp: 0.1.0 ("), std::string::npos) << report;
    EXPECT_NE(report.find("\nSystem: "), std::string::npos);
    model->setKeepsAwake(false);
    EXPECT_EQ(system->settings().boolean("keepMacAwakeWhileSharing"), false);
    std::weak_ptr<CompanionModel> weak = model;
    model.reset();
    EXPECT_TRUE(weak.expired());
    loop.runUntilIdle();
  }
  EXPECT_TRUE(
      std::filesystem::exists(std::filesystem::path(folder) / "pivra-companion" / "settings.json"));
  if (previous) {
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kiv
