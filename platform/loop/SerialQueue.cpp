/*
 * Runs submitted tasks and timers one at a time on a single worker thread. Callers put work into a
 * shared state under its mutex and signal the condition variable; the worker takes one item,
 * unlocks to run it, then locks again and looks afresh. Since the lock is free while a task runs,
 * that task can itself queue, schedule or cancel. Destruction raises a stop flag that the worker
 * checks between items, so pending work is dropped rather than drained.
 */
#include "platform/loop/SerialQueue.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace kiv {

struct SerialQueue::State {
  struct Timer {
    double interval = 0;
    TaskQueue::Task task;
  };

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<TaskQueue::Task> tasks;
  // Deadline and identifier: due order, ties in creation order.
  std::map<std::pair<double, std::uint64_t>, std::shared_ptr<Timer>> timers;
  std::uint64_t nextTimerID = 1;
  bool stopping = false;
  std::thread thread;
  // Atomic because `isCurrent` reads it without taking the mutex.
  std::atomic<std::thread::id> threadID;

  void run(const std::string& name) {
    threadID.store(std::this_thread::get_id());
    // Linux limits a thread name to 15 characters plus the terminator and rejects longer ones,
    // hence the cut.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    std::unique_lock lock(mutex);
    for (;;) {
      if (stopping) break;
      // Queued tasks go before timers: a due timer starts only when this deque is empty.
      if (!tasks.empty()) {
        TaskQueue::Task task = std::move(tasks.front());
        tasks.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // release captures outside the lock
        lock.lock();
        continue;
      }
      if (!timers.empty()) {
        const double now = SerialQueue::uptime();
        auto first = timers.begin();
        if (first->first.first <= now) {
          auto timer = first->second;
          const std::uint64_t id = first->first.second;
          timers.erase(first);
          // Re-armed before the task runs and under the same id, so a cancel made from inside the
          // task still finds the entry. With interval 0.5, a run due at 10.0 but started at 10.2
          // is next due at 10.7.
          if (timer->interval > 0) {
            // Next deadline strictly after now: late runs are skipped, never queued.
            timers.emplace(std::make_pair(now + timer->interval, id), timer);
          }
          TaskQueue::Task task = timer->task;
          lock.unlock();
          task();
          task = nullptr;
          lock.lock();
          continue;
        }
        // An earlier timer or a new task signals `wake` and cuts this sleep short; the loop then
        // picks the first deadline again.
        const double wait = first->first.first - now;
        wake.wait_for(lock, std::chrono::duration<double>(wait));
        continue;
      }
      wake.wait(lock);
    }
    tasks.clear();
    timers.clear();
  }
};

std::shared_ptr<SerialQueue> SerialQueue::make(std::string name) {
  return std::shared_ptr<SerialQueue>(new SerialQueue(std::move(name)));
}

SerialQueue::SerialQueue(std::string name) : state_(std::make_shared<State>()) {
  // The thread captures the state, not `this`, so `run` can finish after the SerialQueue object is
  // gone.
  auto state = state_;
  state_->thread = std::thread([state, name] { state->run(name); });
}

SerialQueue::~SerialQueue() {
  std::thread thread;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    thread = std::move(state_->thread);
    state_->wake.notify_all();
  }
  // A thread cannot join itself. Detached, it returns from the current task, sees `stopping` and
  // ends.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else if (thread.joinable()) {
    thread.join();
  }
}

void SerialQueue::async(TaskQueue::Task task) {
  // Signalled under the lock: once the caller lets go of it, the queue may be gone.
  std::lock_guard lock(state_->mutex);
  if (state_->stopping) return;
  state_->tasks.push_back(std::move(task));
  state_->wake.notify_one();
}

TaskQueue::Cancel SerialQueue::schedule(double delay, double interval, TaskQueue::Task task) {
  std::uint64_t id;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return [] {};
    id = state_->nextTimerID++;
    auto timer = std::make_shared<State::Timer>();
    timer->interval = interval;
    timer->task = std::move(task);
    state_->timers.emplace(std::make_pair(uptime() + std::max(delay, 0.0), id), std::move(timer));
    state_->wake.notify_one();
  }
  std::weak_ptr<State> weak = state_;
  return [weak, id] {
    auto state = weak.lock();
    if (!state) return;
    std::shared_ptr<State::Timer> removed;  // destroyed outside the lock
    std::lock_guard lock(state->mutex);
    // Searched by id because a repeating timer's deadline, the first half of the key, changes with
    // each run. A one-shot timer already started is no longer here, so cancelling it does nothing.
    for (auto it = state->timers.begin(); it != state->timers.end(); ++it) {
      if (it->first.second == id) {
        removed = std::move(it->second);
        state->timers.erase(it);
        break;
      }
    }
  };
}

bool SerialQueue::isCurrent() const {
  return state_->threadID.load() == std::this_thread::get_id();
}

TaskQueue SerialQueue::port(const std::shared_ptr<SerialQueue>& queue) {
  TaskQueue port;
  port.async = [queue](TaskQueue::Task task) { queue->async(std::move(task)); };
  port.schedule = [queue](double delay, double interval, TaskQueue::Task task) {
    return queue->schedule(delay, interval, std::move(task));
  };
  return port;
}

double SerialQueue::uptime() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace kiv
