#include "core/process.h"

#include <utility>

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

}  // namespace kvt
