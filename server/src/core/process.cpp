#include "core/process.h"

#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kvt {

namespace {
// Written once before serving starts, then only read: no lock needed.
ProcessValues& values() {
  static ProcessValues v;
  return v;
}
}  // namespace

void PublishProcessValues(ProcessValues v) { values() = std::move(v); }

const ProcessValues& Process() { return values(); }

void KeepLargeBlocksApart() {
#if defined(__GLIBC__)
  // Without a fixed threshold glibc raises it after the first large free, and 10 MiB messages
  // then come from the heap, which keeps their pages after they are gone.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace kvt
