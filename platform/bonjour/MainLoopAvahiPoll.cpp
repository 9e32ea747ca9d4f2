/*
 * Gives Avahi its event-loop functions, carried out by the main loop. Avahi gets raw pointers to
 * watches and timeouts that stay owned here. Watches on one descriptor share one loop watch: rearm
 * recomputes its events after each change, and dispatch passes readiness back to the callbacks.
 * Freeing only marks an object dead and takes it out of use; release erases it once dispatching_
 * shows that no callback is still on the stack.
 */
#include "platform/bonjour/MainLoopAvahiPoll.h"

#include <sys/epoll.h>
#include <sys/time.h>

#include <algorithm>

struct AvahiWatch {
  kiv::MainLoopAvahiPoll* owner = nullptr;
  int fd = -1;
  // What Avahi last asked for; 0 pauses the watch without freeing it.
  AvahiWatchEvent events{};
  // Set only while the callback runs, so that watchGetEvents can answer from inside it; 0
  // otherwise.
  AvahiWatchEvent happened{};
  AvahiWatchCallback callback = nullptr;
  void* userdata = nullptr;
  bool dead = false;
};

struct AvahiTimeout {
  kiv::MainLoopAvahiPoll* owner = nullptr;
  kiv::MainLoop::Handle timer;
  AvahiTimeoutCallback callback = nullptr;
  void* userdata = nullptr;
  bool dead = false;
};

namespace kiv {
namespace {

// Error and hang-up bits are dropped because epoll reports those unasked. A watch that wants only
// them therefore maps to 0, which rearm treats as wanting nothing.
std::uint32_t toEpoll(int events) {
  std::uint32_t result = 0;
  if (events & AVAHI_WATCH_IN) result |= EPOLLIN;
  if (events & AVAHI_WATCH_OUT) result |= EPOLLOUT;
  return result;
}

int fromEpoll(std::uint32_t ready) {
  int result = 0;
  if (ready & EPOLLIN) result |= AVAHI_WATCH_IN;
  if (ready & EPOLLOUT) result |= AVAHI_WATCH_OUT;
  if (ready & EPOLLERR) result |= AVAHI_WATCH_ERR;
  if (ready & EPOLLHUP) result |= AVAHI_WATCH_HUP;
  return result;
}

}  // namespace

MainLoopAvahiPoll::MainLoopAvahiPoll(MainLoop& loop) : loop_(loop) {
  api_.userdata = this;
  api_.watch_new = &MainLoopAvahiPoll::watchNew;
  api_.watch_update = &MainLoopAvahiPoll::watchUpdate;
  api_.watch_get_events = &MainLoopAvahiPoll::watchGetEvents;
  api_.watch_free = &MainLoopAvahiPoll::watchFree;
  api_.timeout_new = &MainLoopAvahiPoll::timeoutNew;
  api_.timeout_update = &MainLoopAvahiPoll::timeoutUpdate;
  api_.timeout_free = &MainLoopAvahiPoll::timeoutFree;
}

MainLoopAvahiPoll::~MainLoopAvahiPoll() {
  descriptors_.clear();
  // The timer callbacks hold `this` and a raw timeout pointer, so they are cancelled before either
  // goes away.
  for (auto& timeout : timeouts_) timeout->timer.cancel();
}

AvahiWatch* MainLoopAvahiPoll::watchNew(const AvahiPoll* api, int fd, AvahiWatchEvent events,
                                        AvahiWatchCallback callback, void* userdata) {
  auto* self = static_cast<MainLoopAvahiPoll*>(api->userdata);
  auto watch = std::make_unique<AvahiWatch>();
  watch->owner = self;
  watch->fd = fd;
  watch->events = events;
  watch->callback = callback;
  watch->userdata = userdata;
  AvahiWatch* raw = watch.get();
  self->watches_.push_back(std::move(watch));
  // Listed before rearm, which derives the loop watch's events from this list.
  self->descriptors_[fd].watches.push_back(raw);
  self->rearm(fd);
  return raw;
}

void MainLoopAvahiPoll::watchUpdate(AvahiWatch* watch, AvahiWatchEvent events) {
  if (watch->dead) return;
  watch->events = events;
  watch->owner->rearm(watch->fd);
}

AvahiWatchEvent MainLoopAvahiPoll::watchGetEvents(AvahiWatch* watch) {
  return watch->happened;
}

void MainLoopAvahiPoll::watchFree(AvahiWatch* watch) {
  if (watch->dead) return;
  // Marked first, so a dispatch round still holding this pointer in its copy of the list skips it.
  watch->dead = true;
  MainLoopAvahiPoll* self = watch->owner;
  auto it = self->descriptors_.find(watch->fd);
  if (it != self->descriptors_.end()) {
    auto& list = it->second.watches;
    list.erase(std::remove(list.begin(), list.end(), watch), list.end());
    self->rearm(watch->fd);
  }
  self->release();
}

void MainLoopAvahiPoll::rearm(int fd) {
  auto it = descriptors_.find(fd);
  if (it == descriptors_.end()) return;
  Descriptor& descriptor = it->second;
  int wanted = 0;
  // The loop watch waits for the union: a read watch and a write watch on one descriptor give IN |
  // OUT, and freeing the write watch brings it back to IN.
  for (AvahiWatch* watch : descriptor.watches) wanted |= watch->events;
  std::uint32_t events = toEpoll(wanted);
  if (events == 0) {
    // Errors and hang-ups are always reported by a loop watch, so a descriptor
    // nobody waits on has none, or a hung-up socket would spin the loop.
    descriptor.handle.cancel();
    // A descriptor whose watches are merely paused keeps its entry, so a later watchUpdate finds
    // it here and arms it again.
    if (descriptor.watches.empty()) descriptors_.erase(it);
    return;
  }
  if (descriptor.handle) {
    descriptor.handle.setEvents(events);
  } else {
    descriptor.handle =
        loop_.watch(fd, events, [this, fd](std::uint32_t ready) { dispatch(fd, ready); });
  }
}

void MainLoopAvahiPoll::dispatch(int fd, std::uint32_t ready) {
  auto it = descriptors_.find(fd);
  if (it == descriptors_.end()) return;
  ++dispatching_;
  const int happened = fromEpoll(ready);
  // Iterates over a copy, since a callback may add or free watches, which changes the list or
  // erases the whole descriptor entry.
  const std::vector<AvahiWatch*> watches = it->second.watches;
  for (AvahiWatch* watch : watches) {
    // A watch freed by an earlier callback in this round is still allocated (it is
    // released below), so `dead` can be read safely.
    if (watch->dead || watch->events == 0) continue;
    // Each watch hears only what it asked for, plus errors and hang-ups. With IN and HUP ready, a
    // read watch gets both and a write watch gets HUP alone.
    int mine = happened & (watch->events | AVAHI_WATCH_ERR | AVAHI_WATCH_HUP);
    if (mine == 0) continue;
    watch->happened = static_cast<AvahiWatchEvent>(mine);
    watch->callback(watch, fd, watch->happened, watch->userdata);
    if (!watch->dead) watch->happened = static_cast<AvahiWatchEvent>(0);
  }
  --dispatching_;
  // Does nothing when this round is nested in another callback; the outermost one then erases the
  // dead objects.
  release();
}

AvahiTimeout* MainLoopAvahiPoll::timeoutNew(const AvahiPoll* api, const struct timeval* tv,
                                            AvahiTimeoutCallback callback, void* userdata) {
  auto* self = static_cast<MainLoopAvahiPoll*>(api->userdata);
  auto timeout = std::make_unique<AvahiTimeout>();
  timeout->owner = self;
  timeout->callback = callback;
  timeout->userdata = userdata;
  AvahiTimeout* raw = timeout.get();
  self->timeouts_.push_back(std::move(timeout));
  self->arm(raw, tv);
  return raw;
}

void MainLoopAvahiPoll::timeoutUpdate(AvahiTimeout* timeout, const struct timeval* tv) {
  if (timeout->dead) return;
  timeout->owner->arm(timeout, tv);
}

void MainLoopAvahiPoll::timeoutFree(AvahiTimeout* timeout) {
  if (timeout->dead) return;
  timeout->dead = true;
  timeout->timer.cancel();
  timeout->owner->release();
}

// Replaces any earlier deadline; a null `tv` leaves the timeout allocated but disarmed, until
// timeoutUpdate gives it a time.
void MainLoopAvahiPoll::arm(AvahiTimeout* timeout, const struct timeval* tv) {
  timeout->timer.cancel();
  if (!tv) return;
  // Avahi gives absolute times on the wall clock (gettimeofday).
  timeval now{};
  gettimeofday(&now, nullptr);
  // The microsecond part may be negative and still adds up: a deadline of 10.2 s at 9.9 s gives 1
  // + (-0.7) = 0.3 s. A deadline already past is raised to 0 below.
  double delay = static_cast<double>(tv->tv_sec - now.tv_sec) +
                 static_cast<double>(tv->tv_usec - now.tv_usec) / 1e6;
  timeout->timer = loop_.after(std::max(0.0, delay), [this, timeout] {
    // Counted like a dispatch round, so a timeout freed by its own callback stays allocated until
    // the callback has returned.
    ++dispatching_;
    if (!timeout->dead) timeout->callback(timeout, timeout->userdata);
    --dispatching_;
    release();
  });
}

void MainLoopAvahiPoll::release() {
  if (dispatching_ > 0) return;
  std::erase_if(watches_, [](const auto& watch) { return watch->dead; });
  std::erase_if(timeouts_, [](const auto& timeout) { return timeout->dead; });
}

}  // namespace kiv
