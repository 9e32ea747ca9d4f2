#pragma once

// A serial work queue seen as a port: the capture and encode queues of a
// capture session. Filled from a SerialQueue (a worker thread) in the program,
// or by a test with a queue it drains by hand and timers on the virtual clock.
//
// Contract of every filling: tasks run one at a time, in the order they were
// queued; timers run their task on the same queue. `async` and `schedule` may
// be called from any thread, including from a task of the queue itself.

#include <functional>

namespace kiv {

struct TaskQueue {
  using Task = std::function<void()>;
  // Cancels a scheduled task; any thread, any number of times. Once it returns
  // the task is not started again (a run already under way may finish).
  using Cancel = std::function<void()>;

  // Runs `task` later on the queue.
  std::function<void(Task)> async;
  // Runs `task` on the queue `delay` seconds from now (system uptime) and then,
  // when `interval` is above 0, every `interval` seconds until cancelled.
  std::function<Cancel(double delay, double interval, Task)> schedule;
};

}  // namespace kiv
