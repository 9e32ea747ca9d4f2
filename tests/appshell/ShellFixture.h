#pragma once

// A shell on the simulated session in virtual time, with an update checker
// whose fetches the test completes by hand, a window factory making plain
// windows that show the model's status, and a recorded terminate.

#include <QCoreApplication>
#include <QLabel>
#include <QMainWindow>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/CompanionApp.h"
#include "app/update/CompanionUpdateController.h"
#include "session/CompanionModel.h"
#include "tests/session/SimulatedPlatform.h"
#include "tests/support/ScriptedUpdateFetches.h"

namespace kiv::test {

inline CompanionUpdateManifest manifestWithBuild(std::int64_t build) {
  CompanionUpdateManifest m;
  m.schemaVersion = 1;
  m.bundleIdentifier = "dev.tarnwick.kiv.companion";
  m.version = "1.2";
  m.build = build;
  m.minimumSystemVersion = "12";
  m.downloadURL = "https://updates.example.test/downloads/Pivra-Companion-1.2.tar.gz";
  m.releaseNotes = "Fixes.";
  return m;
}

// Runs the session loop's due work and Qt's posted events (the binding's
// queued emission, deferred deletions) until both are quiet.
inline void settle(MainLoop& loop) {
  for (int i = 0; i < 4; ++i) {
    loop.runUntilIdle();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

struct ShellFixture {
  SimulatedPlatform sim;
  std::shared_ptr<CompanionModel> model;
  ScriptedFetches fetches;
  std::shared_ptr<CompanionUpdateController> updates;
  bool trayHost = false;
  int terminated = 0;
  std::vector<std::string> journal;  // what the tests choose to record, in order
  std::unique_ptr<CompanionApp> app;

  explicit ShellFixture(bool withTrayHost = false) : trayHost(withTrayHost) {
    model = CompanionModel::make(sim.platform());
    updates = CompanionUpdateController::make(
        {sim.loop,
         sim.settings,
         fetches.port(),
         [] {
           return std::optional<std::vector<int>>(std::vector<int>{12, 0, 0});
         },
         [](const std::string&, std::function<void(bool)> done) { done(true); },
         UpdateEndpoint{"https://updates.example.test/updates/companion.json",
                        {"updates.example.test", "old.example.test"}},
         {}},
        InstalledBuild{"0.1.0", "7"});
    app = std::make_unique<CompanionApp>(model, updates, options());
    sim.loop.runUntilIdle();
  }
  ~ShellFixture() {
    app.reset();
    settle(sim.loop);
  }

  CompanionApp::Options options() {
    CompanionApp::Options o;
    o.makeWindow = [this] {
      auto* window = new QMainWindow;
      auto* label = new QLabel(window);
      label->setObjectName("statusLabel");
      label->setTextFormat(Qt::PlainText);
      window->setCentralWidget(label);
      auto show = [label, m = model.get()] { label->setText(QString::fromStdString(m->status())); };
      show();
      return ShellWindow{window, show};
    };
    o.terminate = [this] {
      ++terminated;
      journal.push_back("terminate");
    };
    o.trayAvailable = [this] { return trayHost; };
    return o;
  }

  QString statusShownInWindow() const {
    auto* label = app->window() ? app->window()->findChild<QLabel*>("statusLabel") : nullptr;
    return label ? label->text() : QString();
  }
};

}  // namespace kiv::test
