#pragma once

// A capture output environment the test drives by hand: the capture and
// encode queues hold their tasks until the test runs them, timers run on the
// loop's virtual clock (a due timer queues its task on its queue), frames come
// back through the loop's post, and the JPEG encoder is a fake whose sizes the
// test chooses.

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "capture/CaptureOutput.h"
#include "platform/loop/MainLoop.h"

namespace kiv::test {

class ManualQueue {
 public:
  explicit ManualQueue(MainLoop& loop) : loop_(loop) {}

  TaskQueue port() {
    TaskQueue port;
    port.async = [this](TaskQueue::Task task) { tasks_.push_back(std::move(task)); };
    port.schedule = [this](double delay, double interval, TaskQueue::Task task) {
      const int id = nextTimer_++;
      auto shared = std::make_shared<TaskQueue::Task>(std::move(task));
      auto fire = [this, shared] { tasks_.push_back(*shared); };
      timers_[id] = interval > 0 ? loop_.every(interval, fire) : loop_.after(delay, fire);
      return [this, id] { timers_.erase(id); };
    };
    return port;
  }

  // Runs queued tasks (and those they queue) until none is left.
  int runAll() {
    int count = 0;
    while (!tasks_.empty()) {
      runOne();
      ++count;
    }
    return count;
  }
  void runOne() {
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    task();
  }
  std::size_t size() const { return tasks_.size(); }
  std::size_t timers() const { return timers_.size(); }

 private:
  MainLoop& loop_;
  std::deque<TaskQueue::Task> tasks_;
  std::map<int, MainLoop::Handle> timers_;
  int nextTimer_ = 1;
};

// The fake encoder: records each call's picture size and quality; `sizeFor`
// gives the JPEG's length for a quality (absent: the encoder fails). `during`
// runs inside an encode, to let things happen while it works.
struct FakeJpeg {
  struct Call {
    int width;
    int height;
    double quality;
  };
  std::vector<Call> calls;
  std::function<std::optional<std::size_t>(double quality)> sizeFor = [](double) {
    return std::optional<std::size_t>(100);
  };
  std::function<void()> during;

  CaptureOutput::JpegEncode encoder() {
    return [this](const PixelBuffer& picture, double quality) -> std::optional<Bytes> {
      calls.push_back({picture.width, picture.height, quality});
      if (during) {
        auto hook = std::move(during);
        during = nullptr;
        hook();
      }
      auto size = sizeFor(quality);
      if (!size) return std::nullopt;
      std::vector<std::uint8_t> bytes(*size, 0);
      if (*size >= 2) bytes[0] = 0xFF, bytes[1] = 0xD8;
      return Bytes(std::move(bytes));
    };
  }
};

struct ManualEnvironment {
  explicit ManualEnvironment(MainLoop& loop) : loop(loop), capture(loop), encode(loop) {}

  CaptureOutput::Environment make() {
    CaptureOutput::Environment environment;
    environment.captureQueue = capture.port();
    environment.encodeQueue = encode.port();
    environment.post = [this](std::function<void()> task) {
      ++posts;
      loop.post(std::move(task));
    };
    environment.uptime = [this] { return loop.uptime(); };
    environment.makeJpegEncoder = [this] { return jpeg.encoder(); };
    environment.encodeWork = encodeWork;
    environment.releaseFreedMemory = [this] {
      if (releaseFreedMemory) releaseFreedMemory();
    };
    return environment;
  }

  // Runs capture work, then encode work, then the loop, until all are quiet.
  void settle() {
    for (;;) {
      int ran = capture.runAll() + encode.runAll();
      loop.runUntilIdle();
      if (ran == 0 && capture.size() == 0 && encode.size() == 0) return;
    }
  }

  MainLoop& loop;
  ManualQueue capture;
  ManualQueue encode;
  FakeJpeg jpeg;
  // The encoding threads' processor time, as the test sets it; empty: not measured.
  std::function<std::optional<double>()> encodeWork;
  // Called where the output gives freed memory back.
  std::function<void()> releaseFreedMemory;
  int posts = 0;
};

inline std::shared_ptr<const PixelBuffer> picture(std::int64_t width, std::int64_t height) {
  return PixelBuffer::make(static_cast<int>(width), static_cast<int>(height));
}

// On the real threads: returns once everything queued so far went through the
// capture queue, the encode queue and the loop. Each queue runs its tasks in
// order and lets go of what a task held before it starts the next, so an
// output whose last owner was a task is gone by then (its encoder closed), not
// left to a queue thread that outlives the test.
inline bool drainThreads(MainLoop& loop, const TaskQueue& captureQueue,
                         const TaskQueue& encodeQueue) {
  auto drained = std::make_shared<std::atomic<bool>>(false);
  captureQueue.async([&loop, encodeQueue, drained] {
    encodeQueue.async([&loop, drained] { loop.post([drained] { *drained = true; }); });
  });
  return loop.runUntil([drained] { return drained->load(); }, 30);
}

}  // namespace kiv::test
