#pragma once

// When a capture stream's next picture may be grabbed, at most one per
// `interval` seconds on average.
//
// The grab after one made at `now` (which was due at `due`) is due one
// interval after `due`, so that pictures keep the interval's rate on average
// and a grab that came late (a late wake-up, a receiver that took the last
// picture late on a busy machine) is made up by the next, which never comes
// sooner than half an interval after this one. The first grab (`due` minus
// infinity), or one more than an interval late (after a pause), starts the
// pace again: one interval from `now`, never a burst making up for the pause.
//
// A pure function; seconds on the caller's clock.

namespace kiv {

double nextGrabDue(double now, double due, double interval);

}  // namespace kiv
