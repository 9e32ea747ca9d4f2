#pragma once

// Reads the server's XKB keyboard map on a thread of its own, over a connection
// of its own, so that the loop thread never waits for the reply.
//
// Order: a read must see every change the loop's connection made before it
// asked (its own spare bindings). Requests of two connections are not ordered
// on the server, so the loop's connection first writes a number (the fence) in
// a property of a window of its own; the reader waits until it reads that
// number back, at which point the server has carried out everything the loop's
// connection sent before, and only then asks for the map.
//
// A read that cannot be made yet is not given up: the worker keeps waiting for
// the fence however slow the server is, opens its connection again if it could
// not (once a second), and asks the loop for a new fence window when someone
// else destroyed it (one request, no round trip). The loop makes one only
// when the socket takes it at once (a server that reads nothing more never
// holds up the loop for the reader's sake) and only for a window that surely
// existed (one whose making is still on its way is not made again and again).
// Only a lost loop connection (or a server without XKB) ends a read without a
// map.
//
// Life: made and destroyed on the loop thread. The worker starts with the
// object and is joined by its destructor, which waits at most for what the
// reader's own connection has under way (its opening, or one look at the fence
// or one map read); an answer still on its way to the loop then goes nowhere.
// The reading connection opens at the first read.
//
// Threads: `read` and the destructor on the loop thread; `done` runs there too,
// posted through the loop's poster.

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "platform/loop/MainLoop.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/keyboard/X11XkbDesc.h"

namespace kiv {

class X11KeymapReader {
 public:
  // `connection`: the loop's connection, whose earlier requests every read sees.
  X11KeymapReader(X11Connection& connection, LoopPoster poster);
  ~X11KeymapReader();
  X11KeymapReader(const X11KeymapReader&) = delete;
  X11KeymapReader& operator=(const X11KeymapReader&) = delete;

  // The map as read; null when there is none to be had: the loop's connection
  // is lost, the server has no XKB map, or the reader has no thread.
  using Done = std::function<void(std::shared_ptr<X11XkbDesc> map)>;
  // Starts a read; `done` runs on a later turn of the loop. One at a time: the
  // next read starts after `done` ran. No round trip on the loop's connection:
  // one property write, flushed.
  void read(Done done);

 private:
  struct Shared;
  void work();
  // The worker's read has waited a while (loop thread): ends it without a map
  // if the loop's connection is lost; makes a new fence window if `goneWindow`
  // is the current one and surely existed (`seen`: the worker found it
  // before), when the socket takes the request at once.
  void stalled(unsigned long goneWindow, bool seen);
  void writeFence();

  X11Connection& connection_;
  unsigned long fenceWindow_ = 0;
  unsigned long fenceWindowRequest_ = 0;  // the request number that made it
  unsigned long fenceAtom_ = 0;
  std::uint32_t fence_ = 0;
  std::shared_ptr<Shared> shared_;
  std::thread worker_;
};

}  // namespace kiv
