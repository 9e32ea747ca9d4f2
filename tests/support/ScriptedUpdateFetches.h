#pragma once

// Update fetches that a test completes by hand, in any order: each started
// fetch is kept with its completion, and a cancel only marks it.

#include <functional>
#include <memory>
#include <vector>

#include "app/update/UpdateFetch.h"
#include "platform/loop/MainLoop.h"

namespace kiv::test {

struct ScriptedFetches {
  struct Pending {
    std::function<void(UpdateFetchResult)> done;
    bool cancelled = false;
  };
  std::vector<std::shared_ptr<Pending>> started;
  std::function<void()> onStart;  // runs as each fetch starts, when set

  UpdateFetchPort port() {
    return {[this](const UpdateEndpoint&, std::function<void(UpdateFetchResult)> done) {
      if (onStart) onStart();
      auto pending = std::make_shared<Pending>();
      pending->done = std::move(done);
      started.push_back(pending);
      return UpdateFetchHandle([pending] { pending->cancelled = true; });
    }};
  }
  // Delivers a result the way a backend does: posted to the loop, even after a cancel.
  void complete(MainLoop& loop, std::size_t index, UpdateFetchResult result) {
    loop.post([pending = started.at(index), result = std::move(result)] { pending->done(result); });
    loop.runUntilIdle();
  }
};

}  // namespace kiv::test
