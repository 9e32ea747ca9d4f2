#include "app/shell/ModelBinding.h"

#include <gtest/gtest.h>
#include <QSignalSpy>
#include <string>
#include <vector>

#include "tests/appshell/ShellFixture.h"

namespace kiv {
namespace {

using test::settle;

struct BindingFixture {
  test::SimulatedPlatform sim;
  std::shared_ptr<CompanionModel> model = CompanionModel::make(sim.platform());
  test::ScriptedFetches fetches;
  std::shared_ptr<CompanionUpdateController> updates = CompanionUpdateController::make(
      {sim.loop, sim.settings, fetches.port(), [] { return std::optional<std::vector<int>>(); },
       [](const std::string&, std::function<void(bool)> done) { done(true); },
       UpdateEndpoint{"https://updates.example.test/updates/companion.json",
                      {"updates.example.test", "old.example.test"}}},
      InstalledBuild{});
};

TEST(ModelBinding, OneSignalPerTurnAfterTheTurnsChanges) {
  BindingFixture f;
  ModelBinding binding(f.model, f.updates);
  // What a slot re-reads on each signal.
  std::vector<std::string> seen;
  QObject::connect(&binding, &ModelBinding::changed, [&] {
    seen.push_back(f.model->status() + " | " + f.model->clientName().value_or("-") + " | " +
                   (f.updates->isChecking() ? "checking" : "idle"));
  });

  f.model->setStatus("a");
  f.model->setStatus("b");
  f.model->setClientName("Phone");
  f.updates->checkForUpdates(true);
  EXPECT_TRUE(seen.empty()) << "queued, not emitted inside the model's call";
  settle(f.sim.loop);
  EXPECT_EQ(seen, std::vector<std::string>{"b | Phone | checking"});

  // An unchanged value is no change.
  f.model->setStatus("b");
  settle(f.sim.loop);
  EXPECT_EQ(seen.size(), 1u);

  // A slot that writes the model gets the change in a signal of its own.
  bool wrote = false;
  QObject::connect(&binding, &ModelBinding::changed, [&] {
    if (!wrote) {
      wrote = true;
      f.model->setStatus("written by a slot");
    }
  });
  f.model->setStatus("c");
  settle(f.sim.loop);
  EXPECT_EQ(seen, (std::vector<std::string>{"b | Phone | checking", "c | Phone | checking",
                                            "written by a slot | Phone | checking"}));
}

TEST(ModelBinding, LetsGoOfTheCallbacksItOwns) {
  BindingFixture f;
  {
    ModelBinding binding(f.model, f.updates);
    EXPECT_TRUE(f.model->onChange);
    EXPECT_TRUE(f.updates->onChange);
  }
  EXPECT_FALSE(f.model->onChange);
  EXPECT_FALSE(f.updates->onChange);

  // A later binding replaces an earlier one, whose end leaves the later one working.
  auto first = std::make_unique<ModelBinding>(f.model, f.updates);
  ModelBinding second(f.model, f.updates);
  QSignalSpy firstSpy(first.get(), &ModelBinding::changed);
  QSignalSpy secondSpy(&second, &ModelBinding::changed);
  first.reset();
  f.model->setStatus("x");
  settle(f.sim.loop);
  EXPECT_EQ(secondSpy.count(), 1);

  // The model may go first.
  f.model.reset();
  f.updates.reset();
}

TEST(ModelBinding, DeletedWithAnEmissionQueued) {
  BindingFixture f;
  auto binding = std::make_unique<ModelBinding>(f.model, nullptr);
  QObject listener;
  int emitted = 0;
  QObject::connect(binding.get(), &ModelBinding::changed, &listener, [&] { ++emitted; });
  f.model->setStatus("queued");
  binding.reset();
  EXPECT_FALSE(f.model->onChange) << "the deleted binding's handler stays installed";
  settle(f.sim.loop);  // the queued call is dropped with its receiver
  EXPECT_EQ(emitted, 0);
  f.model->setStatus("later");
  settle(f.sim.loop);
  EXPECT_EQ(emitted, 0);

  // A binding made afterwards starts afresh: its first change is emitted.
  ModelBinding next(f.model, nullptr);
  QObject::connect(&next, &ModelBinding::changed, &listener, [&] { ++emitted; });
  f.model->setStatus("next");
  settle(f.sim.loop);
  EXPECT_EQ(emitted, 1);
}

}  // namespace
}  // namespace kiv
