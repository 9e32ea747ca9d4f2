#pragma once

// Avahi's event-loop abstraction (AvahiPoll) on the main loop: Avahi's watches
// become loop watches (several Avahi watches on one descriptor share one loop
// watch, as D-Bus keeps separate read and write watches) and its timeouts become
// loop timers. Watches and timeouts freed inside their own callbacks are released
// once dispatching has returned.
//
// Thread: the loop thread. Lifetime: must outlive every Avahi object that uses it
// and must not outlive the loop.

#include <avahi-common/watch.h>

#include <map>
#include <memory>
#include <vector>

#include "platform/loop/MainLoop.h"

struct AvahiWatch;
struct AvahiTimeout;

namespace kiv {

class MainLoopAvahiPoll {
 public:
  explicit MainLoopAvahiPoll(MainLoop& loop);
  ~MainLoopAvahiPoll();
  MainLoopAvahiPoll(const MainLoopAvahiPoll&) = delete;
  MainLoopAvahiPoll& operator=(const MainLoopAvahiPoll&) = delete;

  const AvahiPoll* api() const { return &api_; }

 private:
  struct Descriptor {
    MainLoop::Handle handle;
    std::vector<AvahiWatch*> watches;
  };

  static AvahiWatch* watchNew(const AvahiPoll* api, int fd, AvahiWatchEvent events,
                              AvahiWatchCallback callback, void* userdata);
  static void watchUpdate(AvahiWatch* watch, AvahiWatchEvent events);
  static AvahiWatchEvent watchGetEvents(AvahiWatch* watch);
  static void watchFree(AvahiWatch* watch);
  static AvahiTimeout* timeoutNew(const AvahiPoll* api, const struct timeval* tv,
                                  AvahiTimeoutCallback callback, void* userdata);
  static void timeoutUpdate(AvahiTimeout* timeout, const struct timeval* tv);
  static void timeoutFree(AvahiTimeout* timeout);

  void rearm(int fd);
  void dispatch(int fd, std::uint32_t ready);
  void arm(AvahiTimeout* timeout, const struct timeval* tv);
  void release();

  MainLoop& loop_;
  AvahiPoll api_{};
  std::map<int, Descriptor> descriptors_;
  std::vector<std::unique_ptr<AvahiWatch>> watches_;
  std::vector<std::unique_ptr<AvahiTimeout>> timeouts_;
  int dispatching_ = 0;
};

}  // namespace kiv
