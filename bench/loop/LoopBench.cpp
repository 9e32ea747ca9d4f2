// Main-loop overheads measured beside a bare epoll loop doing the same work:
//   post_latency      one post from another thread, run on the loop, answered
//                     through an eventfd; baseline: an eventfd ping to a thread
//                     blocked in epoll_wait, answered the same way.
//   timer_throughput  a chain of timers due at once, each one scheduling the
//                     next; baseline: an in-process timer heap (std::function
//                     tasks in a priority queue on CLOCK_BOOTTIME) whose loop
//                     polls its epoll set once per round without waiting while
//                     a timer is due, as ours does so that timers never starve
//                     the descriptors. A bare timerfd re-armed per timer is
//                     printed beside (`timer_throughput_against_timerfd`).
// Ends with `ratio <name> <value>` lines: our time over the baseline's.

#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <queue>
#include <string>
#include <thread>

#include "platform/loop/MainLoop.h"

namespace {

void writeOne(int fd) {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

void readOne(int fd) {
  std::uint64_t value = 0;
  [[maybe_unused]] auto n = ::read(fd, &value, sizeof value);
}

void BM_PostLatency_Ours(benchmark::State& state) {
  kiv::MainLoop loop;
  int answer = ::eventfd(0, EFD_CLOEXEC);  // blocking: the poster waits on it
  std::thread loopThread([&] { loop.run(); });
  for (auto _ : state) {
    loop.post([answer] { writeOne(answer); });
    readOne(answer);
  }
  loop.quit();
  loopThread.join();
  ::close(answer);
}

void BM_PostLatency_Baseline(benchmark::State& state) {
  int ping = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  int answer = ::eventfd(0, EFD_CLOEXEC);
  int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, ping, &ev);
  std::atomic<bool> stop{false};
  std::thread loopThread([&] {
    epoll_event out[8];
    while (!stop.load(std::memory_order_relaxed)) {
      if (::epoll_wait(epoll, out, 8, -1) > 0) {
        readOne(ping);
        writeOne(answer);
      }
    }
  });
  for (auto _ : state) {
    writeOne(ping);
    readOne(answer);
  }
  stop = true;
  writeOne(ping);
  loopThread.join();
  ::close(epoll);
  ::close(ping);
  ::close(answer);
}

constexpr int kChain = 10000;

void BM_TimerThroughput_Ours(benchmark::State& state) {
  kiv::MainLoop loop;
  for (auto _ : state) {
    int left = kChain;
    kiv::MainLoop::Handle timer;
    std::function<void()> next = [&] {
      if (--left == 0) {
        loop.quit();
        return;
      }
      timer = loop.after(0, next);
    };
    timer = loop.after(0, next);
    loop.run();
  }
  state.SetItemsProcessed(state.iterations() * kChain);
}

void BM_TimerThroughput_Baseline(benchmark::State& state) {
  int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  int timer = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, timer, &ev);
  auto armNow = [&] {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    itimerspec spec{};
    spec.it_value = now;
    ::timerfd_settime(timer, TFD_TIMER_ABSTIME, &spec, nullptr);
  };
  for (auto _ : state) {
    int left = kChain;
    armNow();
    epoll_event out[8];
    while (left > 0) {
      if (::epoll_wait(epoll, out, 8, -1) > 0) {
        readOne(timer);
        if (--left > 0) armNow();
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kChain);
  ::close(timer);
  ::close(epoll);
}

// A minimal loop with an in-process timer heap: each round polls the epoll set
// (not waiting while a timer is due), then runs the timers due at the round's
// start, earliest first.
class HeapLoop {
 public:
  HeapLoop() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}
  ~HeapLoop() { ::close(epoll_); }
  void after(double seconds, std::function<void()> fn) {
    timers_.push({now() + seconds, order_++, std::move(fn)});
  }
  void run() {
    running_ = true;
    epoll_event out[8];
    while (running_ && !timers_.empty()) {
      const double start = now();
      const double wait = timers_.top().due - start;
      ::epoll_wait(epoll_, out, 8, wait <= 0 ? 0 : static_cast<int>(wait * 1000) + 1);
      while (running_ && !timers_.empty() && timers_.top().due <= start) {
        auto fn = std::move(const_cast<Timer&>(timers_.top()).fn);
        timers_.pop();
        fn();
      }
    }
  }
  void quit() { running_ = false; }

 private:
  static double now() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
  struct Timer {
    double due;
    std::uint64_t order;
    std::function<void()> fn;
    bool operator>(const Timer& other) const {
      return due != other.due ? due > other.due : order > other.order;
    }
  };
  int epoll_;
  bool running_ = false;
  std::uint64_t order_ = 0;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
};

void BM_TimerThroughput_Heap(benchmark::State& state) {
  HeapLoop loop;
  for (auto _ : state) {
    int left = kChain;
    std::function<void()> next = [&] {
      if (--left == 0) {
        loop.quit();
        return;
      }
      loop.after(0, next);
    };
    loop.after(0, next);
    loop.run();
  }
  state.SetItemsProcessed(state.iterations() * kChain);
}

BENCHMARK(BM_PostLatency_Ours)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PostLatency_Baseline)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_TimerThroughput_Ours)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_TimerThroughput_Baseline)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_TimerThroughput_Heap)->UseRealTime()->MinTime(1.0);

// Keeps each run's real time per iteration so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // No colours: their escape codes would stand before the ratio lines.
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.iterations > 0) {
        perIteration[run.benchmark_name()] = run.real_accumulated_time / run.iterations;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> perIteration;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* name, const std::string& ours, const std::string& baseline) {
    auto o = reporter.perIteration.find(ours);
    auto b = reporter.perIteration.find(baseline);
    if (o == reporter.perIteration.end() || b == reporter.perIteration.end() || b->second <= 0) {
      return;
    }
    std::printf("ratio %s %.3f\n", name, o->second / b->second);
  };
  ratio("post_latency", "BM_PostLatency_Ours/min_time:1.000/real_time",
        "BM_PostLatency_Baseline/min_time:1.000/real_time");
  // Throughput of the baseline over ours is the same number as our time over its time.
  ratio("timer_throughput", "BM_TimerThroughput_Ours/min_time:1.000/real_time",
        "BM_TimerThroughput_Heap/min_time:1.000/real_time");
  ratio("timer_throughput_against_timerfd", "BM_TimerThroughput_Ours/min_time:1.000/real_time",
        "BM_TimerThroughput_Baseline/min_time:1.000/real_time");
  benchmark::Shutdown();
  return 0;
}
