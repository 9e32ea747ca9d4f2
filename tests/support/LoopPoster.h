#pragma once

// A thread-safe post operation onto a test's MainLoop that does nothing once the
// poster is gone: worker threads that outlive a test post into the void instead
// of into a destroyed loop. Declare it after the loop so it goes first.

#include <functional>
#include <memory>
#include <mutex>

#include "platform/loop/MainLoop.h"

namespace kiv::test {

class LoopPoster {
 public:
  explicit LoopPoster(MainLoop& loop) : shared_(std::make_shared<Shared>()) {
    shared_->loop = &loop;
  }
  ~LoopPoster() {
    std::lock_guard lock(shared_->mutex);
    shared_->loop = nullptr;
  }
  LoopPoster(const LoopPoster&) = delete;
  LoopPoster& operator=(const LoopPoster&) = delete;

  std::function<void(std::function<void()>)> post() const {
    return [shared = shared_](std::function<void()> fn) {
      std::lock_guard lock(shared->mutex);
      if (shared->loop) shared->loop->post(std::move(fn));
    };
  }

 private:
  struct Shared {
    std::mutex mutex;
    MainLoop* loop = nullptr;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace kiv::test
