// The capture output on its real threads: pictures arrive on the capture
// thread while the encode thread works and the loop delivers. Run under
// ThreadSanitizer too (scripts/sanitized-tests).

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "capture/CaptureOutput.h"
#include "platform/loop/MainLoop.h"
#include "tests/capture/CaptureTestSupport.h"
#include "tests/support/LoopTurns.h"

namespace kiv {
namespace {

TEST(CaptureOutputThreads, PicturesCrossThreadsAndOnlyNewerFramesArrive) {
  MainLoop loop;
  auto environment = CaptureOutput::Environment::threaded(
      [&loop](std::function<void()> task) { loop.post(std::move(task)); });
  std::atomic<int> encodes{0};
  auto makeJpeg = environment.makeJpegEncoder;
  environment.makeJpegEncoder = [makeJpeg, &encodes] {
    auto encode = makeJpeg();
    return CaptureOutput::JpegEncode([encode, &encodes](const PixelBuffer& p, double q) {
      ++encodes;
      return encode(p, q);
    });
  };
  TaskQueue captureQueue = environment.captureQueue;
  TaskQueue encodeQueue = environment.encodeQueue;

  CaptureViewportGeometry::Plan plan;
  plan.pixelWidth = 96;
  plan.pixelHeight = 64;
  std::vector<std::uint64_t> sequences;
  std::vector<std::string> errors;
  auto output = CaptureOutput::make(
      plan, std::nullopt,
      [&](const CapturedFrame& frame) {
        ASSERT_TRUE(frame.jpeg());
        EXPECT_EQ(frame.jpeg()->jpeg[0], 0xFF);
        sequences.push_back(*frame.jpeg()->sequence);
      },
      [&](const std::string& text) { errors.push_back(text); }, environment);
  ScreenStreamSink sink = output->sink();

  auto feed = [&](int count) {
    for (int i = 0; i < count; ++i) {
      auto buffer = PixelBuffer::make(i % 10 == 9 ? 98 : 96, 64);
      std::fill(buffer->bytes.begin(), buffer->bytes.end(), static_cast<std::uint8_t>(i));
      captureQueue.async([sink, buffer] { sink.onSample({ScreenFrameStatus::complete, buffer}); });
    }
  };
  // Waits until everything queued so far went through capture, encode and the loop.
  auto drain = [&] { ASSERT_TRUE(test::drainThreads(loop, captureQueue, encodeQueue)); };

  std::thread feeder([&] { feed(300); });
  loop.runUntil([&] { return sequences.size() >= 3; }, 30);
  feeder.join();
  drain();
  ASSERT_FALSE(sequences.empty());
  for (std::size_t i = 1; i < sequences.size(); ++i) EXPECT_GT(sequences[i], sequences[i - 1]);
  EXPECT_EQ(sequences.back(), static_cast<std::uint64_t>(encodes.load()))
      << "the newest picture is always encoded and delivered in the end";

  // Deactivated while pictures keep coming: nothing more is delivered.
  std::thread late([&] { feed(200); });
  {
    std::lock_guard lock(output->stateLock);
    output->deactivate();
  }
  output->cancelHealthTimer();
  const std::size_t delivered = sequences.size();
  late.join();
  drain();
  EXPECT_EQ(sequences.size(), delivered);
  EXPECT_TRUE(errors.empty());
  output.reset();
  drain();
}

// Spins until the calling thread has used `seconds` of processor time.
void useProcessor(double seconds) {
  const double until = test::clockSeconds(CLOCK_THREAD_CPUTIME_ID) + seconds;
  while (test::clockSeconds(CLOCK_THREAD_CPUTIME_ID) < until) {
  }
}

TEST(CaptureOutputThreads, EncodeWorkCountsTheEncodeQueueAndTheThreadsItStarted) {
  // The watchdog's measure of progress: processor time of the encode queue's
  // thread and of the threads it starts (as libx265 starts its pool), however
  // slowly a busy machine lets them run; other threads do not count.
  auto environment = CaptureOutput::Environment::threaded([](std::function<void()>) {});
  ASSERT_TRUE(environment.encodeWork);
  const std::optional<double> before = environment.encodeWork();
  ASSERT_TRUE(before);
  useProcessor(0.2);  // the test's own thread
  std::promise<void> worked, release, done;
  std::shared_future<void> released = release.get_future().share();
  environment.encodeQueue.async([&] {
    useProcessor(0.05);
    std::thread pool([&] {
      useProcessor(0.05);
      worked.set_value();
      released.wait();
    });
    pool.join();
    done.set_value();
  });
  worked.get_future().wait();
  const std::optional<double> after = environment.encodeWork();
  release.set_value();
  done.get_future().wait();
  ASSERT_TRUE(after);
  EXPECT_GE(*after - *before, 0.1);
  EXPECT_LT(*after - *before, 0.2) << "the test's thread is not an encoding thread";
}

}  // namespace
}  // namespace kiv
