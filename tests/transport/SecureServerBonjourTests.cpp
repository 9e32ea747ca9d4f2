// The listener's Bonjour side: the Avahi poll adapter that drives Avahi from the
// main loop, and the simulated advertiser the server tests use.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <vector>

#include "platform/bonjour/MainLoopAvahiPoll.h"
#include "platform/bonjour/SimulatedBonjour.h"
#include "platform/loop/MainLoop.h"

namespace kiv {
namespace {

struct Pair {
  int fds[2] = {-1, -1};
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0); }
  ~Pair() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
};

struct Seen {
  std::vector<std::pair<AvahiWatch*, int>> calls;
  const AvahiPoll* api = nullptr;
  AvahiWatch* freeInCallback = nullptr;
  bool freeSelf = false;
};

void record(AvahiWatch* watch, int, AvahiWatchEvent event, void* userdata) {
  auto* seen = static_cast<Seen*>(userdata);
  EXPECT_EQ(seen->api->watch_get_events(watch), event);
  seen->calls.push_back({watch, event});
  if (seen->freeInCallback) seen->api->watch_free(std::exchange(seen->freeInCallback, nullptr));
  if (seen->freeSelf) {
    seen->freeSelf = false;
    seen->api->watch_free(watch);
  }
}

TEST(MainLoopAvahiPoll, SharesOneDescriptorBetweenReadAndWriteWatches) {
  MainLoop loop(MainLoop::Mode::virtualTime);
  MainLoopAvahiPoll poll(loop);
  const AvahiPoll* api = poll.api();
  Seen seen;
  seen.api = api;
  Pair pair;
  // D-Bus keeps separate read and write watches on one socket.
  AvahiWatch* reader = api->watch_new(api, pair.fds[0], AVAHI_WATCH_IN, record, &seen);
  AvahiWatch* writer = api->watch_new(api, pair.fds[0], AVAHI_WATCH_OUT, record, &seen);
  // A writable socket stays ready: dispatch one round at a time.
  loop.dispatchReady();
  ASSERT_EQ(seen.calls.size(), 1u);  // writable only
  EXPECT_EQ(seen.calls[0], std::make_pair(writer, int(AVAHI_WATCH_OUT)));

  // Disabled writer, readable data: only the reader hears it.
  seen.calls.clear();
  api->watch_update(writer, static_cast<AvahiWatchEvent>(0));
  ASSERT_EQ(write(pair.fds[1], "x", 1), 1);
  loop.dispatchReady();
  ASSERT_FALSE(seen.calls.empty());
  for (auto& call : seen.calls) EXPECT_EQ(call, std::make_pair(reader, int(AVAHI_WATCH_IN)));

  // The reader frees itself and the writer from inside its callback.
  seen.calls.clear();
  api->watch_update(writer, AVAHI_WATCH_OUT);
  seen.freeInCallback = writer;
  seen.freeSelf = true;
  loop.dispatchReady();
  // Whichever ran first, nothing runs after both are freed.
  std::size_t calls = seen.calls.size();
  EXPECT_LE(calls, 2u);
  ASSERT_EQ(write(pair.fds[1], "y", 1), 1);
  loop.runUntilIdle();
  EXPECT_EQ(seen.calls.size(), calls);
}

TEST(MainLoopAvahiPoll, WatchWithoutEventsDoesNotSpinOnAHungUpSocket) {
  MainLoop loop(MainLoop::Mode::virtualTime);
  MainLoopAvahiPoll poll(loop);
  const AvahiPoll* api = poll.api();
  Seen seen;
  seen.api = api;
  Pair pair;
  AvahiWatch* watch =
      api->watch_new(api, pair.fds[0], static_cast<AvahiWatchEvent>(0), record, &seen);
  close(pair.fds[1]);
  pair.fds[1] = -1;
  loop.runUntilIdle();  // returns: the hang-up is not reported to a watch that waits for nothing
  EXPECT_TRUE(seen.calls.empty());
  api->watch_update(watch, AVAHI_WATCH_IN);
  loop.dispatchReady();
  ASSERT_FALSE(seen.calls.empty());
  EXPECT_TRUE(seen.calls[0].second & (AVAHI_WATCH_IN | AVAHI_WATCH_HUP));
  api->watch_free(watch);
}

struct Fired {
  int count = 0;
  const AvahiPoll* api = nullptr;
  enum class Then { nothing, rearm, free } then = Then::nothing;
};

void fire(AvahiTimeout* timeout, void* userdata) {
  auto* fired = static_cast<Fired*>(userdata);
  ++fired->count;
  if (fired->then == Fired::Then::rearm) {
    fired->then = Fired::Then::nothing;
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tv.tv_sec += 2;
    fired->api->timeout_update(timeout, &tv);
  } else if (fired->then == Fired::Then::free) {
    fired->api->timeout_free(timeout);
  }
}

TEST(MainLoopAvahiPoll, TimeoutsFireOnceAndMayBeRearmedOrFreedFromTheirCallback) {
  MainLoop loop(MainLoop::Mode::virtualTime);
  MainLoopAvahiPoll poll(loop);
  const AvahiPoll* api = poll.api();
  timeval soon{};
  gettimeofday(&soon, nullptr);
  soon.tv_sec += 1;

  Fired once{0, api, Fired::Then::nothing};
  Fired rearmed{0, api, Fired::Then::rearm};
  Fired freed{0, api, Fired::Then::free};
  Fired disabled{0, api, Fired::Then::nothing};
  AvahiTimeout* a = api->timeout_new(api, &soon, fire, &once);
  AvahiTimeout* b = api->timeout_new(api, &soon, fire, &rearmed);
  api->timeout_new(api, &soon, fire, &freed);
  AvahiTimeout* d = api->timeout_new(api, nullptr, fire, &disabled);

  loop.advance(0.5);
  EXPECT_EQ(once.count, 0);
  loop.advance(1.0);
  EXPECT_EQ(once.count, 1);
  EXPECT_EQ(rearmed.count, 1);
  EXPECT_EQ(freed.count, 1);
  loop.advance(3.0);
  EXPECT_EQ(once.count, 1);
  EXPECT_EQ(rearmed.count, 2);
  EXPECT_EQ(freed.count, 1);
  EXPECT_EQ(disabled.count, 0);
  api->timeout_free(a);
  api->timeout_free(b);
  api->timeout_free(d);
}

TEST(SimulatedBonjour, RecordsPublishRenameAndWithdraw) {
  MainLoop loop(MainLoop::Mode::virtualTime);
  SimulatedBonjour bonjour(loop);
  auto port = bonjour.port();
  std::vector<BonjourEvent> events;
  port.publish({"_kiv._tcp", "Studio", 51535, std::nullopt},
               [&](BonjourEvent e) { events.push_back(e); });
  loop.runUntilIdle();
  bonjour.collide();
  bonjour.collide();
  loop.runUntilIdle();
  port.withdraw();
  bonjour.collide();  // nothing published: nothing happens
  loop.runUntilIdle();

  using K = BonjourEvent::Kind;
  std::vector<BonjourEvent> expected = {{K::registered, "Studio", {}},
                                        {K::renamed, "Studio #2", {}},
                                        {K::registered, "Studio #2", {}},
                                        {K::renamed, "Studio #3", {}},
                                        {K::registered, "Studio #3", {}}};
  EXPECT_EQ(events, expected);
  using R = SimulatedBonjour::Record::Kind;
  ASSERT_EQ(bonjour.history().size(), 4u);
  EXPECT_EQ(bonjour.history()[0].kind, R::published);
  EXPECT_EQ(bonjour.history()[2].kind, R::renamed);
  EXPECT_EQ(bonjour.history()[3].kind, R::withdrawn);
  EXPECT_EQ(bonjour.history()[3].service.name, "Studio #3");
  EXPECT_FALSE(bonjour.current());
}

}  // namespace
}  // namespace kiv
