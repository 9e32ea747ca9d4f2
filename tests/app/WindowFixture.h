/*
 * Builds the objects a window test needs and redirects their outward calls into the fixture's own
 * fields. A test sets fields read at construction, such as endpoint, then calls launch, which
 * makes the model, the update controller and the window in that order. Afterwards it acts, calls
 * settle and reads the window or the recorded lists. Callbacks read screen, control and
 * systemVersion when called, so these can change during a run.
 */
#pragma once

// The main window over the real model on the simulated platform, in virtual
// time, with the update checker on scripted fetches. Services are filled by the
// fixture, so every opened address and every clipboard write is recorded.
//
// The window is refreshed by hand (`settle`) where the application's binding
// would refresh it after the model changed.

#include <QApplication>
#include <QLabel>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QtTestApplication.h"
#include "app/update/CompanionUpdateController.h"
#include "app/window/MainWindow.h"
#include "tests/session/SimulatedPlatform.h"
#include "tests/support/ScriptedUpdateFetches.h"

namespace kiv::test {

// Filled in directly, so the checks of CompanionUpdateManifest::decoded do not run here. The
// address repeats version and build: build 40 ends in Kiv-Companion-1.2-40.zip.
inline CompanionUpdateManifest manifest(std::int64_t build, std::string minimumSystem = "12") {
  CompanionUpdateManifest m;
  m.schemaVersion = 1;
  m.bundleIdentifier = "dev.tarnwick.kiv.companion";
  m.version = "1.2";
  m.build = build;
  m.minimumSystemVersion = std::move(minimumSystem);
  m.downloadURL =
      "https://updates.example.test/downloads/Kiv-Companion-1.2-" + std::to_string(build) + ".zip";
  m.releaseNotes = "Faster pairing.\nFixes a <b>crash</b> & more.";
  return m;
}

// The update host of the window tests: configured, so the checks and captions show.
inline const UpdateEndpoint kTestEndpoint{"https://updates.example.test/updates/companion.json",
                                          {"updates.example.test", "old.example.test"}};

struct WindowFixture {
  WindowFixture() { qtApplication(); }
  ~WindowFixture() {
    // The window was built on *model and *updates, so it has to go first. sim and the recorded
    // lists outlive all three, as the callbacks point into this fixture.
    window.reset();
    updates.reset();
    model.reset();
  }

  void launch(std::function<void(Platform&)> adjust = {},
              InstalledBuild installed = {"0.1.0", "7"}) {
    Platform p = sim.platform();
    p.permissions.screenRecording = [this] { return screen; };
    p.permissions.accessibility = [this] { return control; };
    p.permissions.requestScreenRecording = [this] { calls.push_back("requestScreen"); };
    p.permissions.openHelp = [this](std::string_view anchor) { help.emplace_back(anchor); };
    p.session.onConsole = [] { return true; };
    // The old function is copied before its slot is overwritten; a wrapper that looked it up in
    // the slot would call itself.
    auto addresses = p.interfaces.addresses;
    p.interfaces.addresses = [this, addresses] {
      calls.push_back("addresses");
      return addresses();
    };
    p.loginItem.isRegistered = [this] {
      calls.push_back("loginItem");
      return sim.loginItemRegistered;
    };
    // Runs after the fixture's own hooks are in place, so a test can replace them, and before the
    // platform is moved into the model.
    if (adjust) adjust(p);
    model = CompanionModel::make(std::move(p));
    fetches.onStart = [this] { calls.push_back("check"); };
    updates = CompanionUpdateController::make(
        {sim.loop, sim.settings, fetches.port(), [this] { return systemVersion; },
         [this](const std::string& url, std::function<void(bool)> done) {
           opened.push_back(url);
           // Posted, so done runs from the loop and not inside the caller's own call.
           sim.loop.post([done] { done(true); });
         },
         endpoint, [this] { return systemName; }},
        std::move(installed));
    sim.loop.runUntilIdle();
    window = makeWindow();
    // Drops what start-up recorded, so a test sees just the calls made after launch.
    calls.clear();
  }

  std::unique_ptr<MainWindow> makeWindow() {
    MainWindowServices services;
    services.openURL = [this](const std::string& url, std::function<void(bool)> done) {
      opened.push_back(url);
      // openSucceeds is copied at the time of the request; changing it later does not alter an
      // answer already queued.
      sim.loop.post([done, ok = openSucceeds] { done(ok); });
    };
    services.copyText = [this](const QString& text) {
      copied.push_back(text);
      return copySucceeds;
    };
    services.autostartFolder = autostartFolder;
    services.interfaceKinds = [this] { return sim.interfaceKinds; };
    return std::make_unique<MainWindow>(*model, *updates, nullptr, std::move(services));
  }

  void settle() {
    // Pending work runs first, so the refresh shows the model after its changes. The window must
    // exist, so launch comes before.
    sim.loop.runUntilIdle();
    window->refresh();
  }
  void settleUntil(const std::function<bool()>& done) {
    sim.loop.runUntil(done, 10);
    settle();
  }
  void startAndWaitReady() {
    model->startSharing();
    settleUntil([&] { return model->port().has_value(); });
  }
  bool recorded(ConnectionEvent event) const {
    for (const auto& entry : model->diagnosticEvents()) {
      if (entry.event == event) return true;
    }
    return false;
  }

  SimulatedPlatform sim;
  bool screen = true, control = true;
  std::optional<std::vector<int>> systemVersion = std::vector<int>{12, 0, 0};
  std::string systemName = "Debian GNU/Linux";
  UpdateEndpoint endpoint = kTestEndpoint;
  std::vector<std::string> calls;
  std::vector<std::string> help;
  std::vector<std::string> opened;
  std::vector<QString> copied;
  bool copySucceeds = true;
  bool openSucceeds = true;
  std::string autostartFolder;
  ScriptedFetches fetches;
  std::shared_ptr<CompanionModel> model;
  std::shared_ptr<CompanionUpdateController> updates;
  std::unique_ptr<MainWindow> window;
};

}  // namespace kiv::test
