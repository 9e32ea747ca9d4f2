#include "platform/system/ProcessMemory.h"

#include <malloc.h>

namespace kiv {

bool configureProcessMemory() {
  // Setting either threshold also turns off glibc's dynamic adjustment of both.
  const bool mmap =
      mallopt(M_MMAP_THRESHOLD, static_cast<int>(ProcessMemoryPolicy::kMmapThreshold)) == 1;
  const bool trim =
      mallopt(M_TRIM_THRESHOLD, static_cast<int>(ProcessMemoryPolicy::kTrimThreshold)) == 1;
  return mmap && trim;
}

}  // namespace kiv
