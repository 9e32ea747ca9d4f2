#pragma once

// A worker thread that runs tasks one at a time, in order, with timers on
// system uptime (CLOCK_MONOTONIC). The capture session's capture queue and
// encode queue are each one of these.
//
// Lifetime: shared. The thread keeps its own reference to the queue's state,
// so the last owner may let go from any thread, the queue's own included:
// destruction cancels the timers, lets the task under way finish, drops the
// tasks not yet started and ends the thread (joined, or detached when the
// owner lets go from the queue's own thread).
//
// Repeating timers never pile up: a run that falls behind is skipped, and the
// next deadline is always after the moment the task was started.

#include <functional>
#include <memory>
#include <string>

#include "platform/loop/TaskQueue.h"

namespace kiv {

class SerialQueue {
 public:
  static std::shared_ptr<SerialQueue> make(std::string name);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(TaskQueue::Task task);
  TaskQueue::Cancel schedule(double delay, double interval, TaskQueue::Task task);
  // True on the queue's own thread.
  bool isCurrent() const;

  // The port form; its operations keep the queue alive.
  static TaskQueue port(const std::shared_ptr<SerialQueue>& queue);

  // CLOCK_MONOTONIC in seconds: the clock of the timers.
  static double uptime();

 private:
  struct State;
  explicit SerialQueue(std::string name);
  std::shared_ptr<State> state_;
};

}  // namespace kiv
