#pragma once

// The C library allocator's policy for the whole process, set once by `main`
// before any thread starts.
//
// By default glibc moves its large-allocation threshold up to the size of
// every large block the program frees (up to 32 MiB), and the trim threshold
// with it. A capture session frees a picture buffer of several megabytes as it
// ends, so from then on pictures of the next sessions came from the
// allocator's arenas instead of mappings of their own, and each thread arena
// (libx265's and the capture's threads have theirs) kept up to twice that
// size of freed memory resident at its top, where `malloc_trim` does not
// reach: resident memory swung by 10-20 MB from one session to the next.
// Fixed thresholds keep every large block (pictures, encoder planes) in a
// mapping of its own, unmapped when freed, and let an arena keep at most
// `kTrimThreshold` of freed memory at its top. Blocks below 1 MiB (encoded
// frames, wire buffers) stay in the arenas, so a frame costs no fresh pages.
//
// Thread: call from `main` before other threads exist, so that the thresholds
// hold from every thread's first allocation. Idempotent. A sanitizer's
// allocator keeps its own policy and refuses.

#include <cstddef>

namespace kiv {

struct ProcessMemoryPolicy {
  // Blocks of this size or more get a mapping of their own.
  static constexpr std::size_t kMmapThreshold = 1024 * 1024;
  // Freed memory an arena may keep at its top before giving it back.
  static constexpr std::size_t kTrimThreshold = 1024 * 1024;
};

// Applies ProcessMemoryPolicy; false when the C library refused a setting.
bool configureProcessMemory();

}  // namespace kiv
