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

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace kvt
