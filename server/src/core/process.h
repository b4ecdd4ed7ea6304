#pragma once
// Values fixed during start-up and only read afterwards.
#include <chrono>

#include "core/config.h"

namespace kvt {

struct ProcessValues {
  Config config;
  std::chrono::steady_clock::time_point started;
};

// Set once by start-up before serving starts.
void PublishProcessValues(ProcessValues values);
const ProcessValues& Process();


}  // namespace kvt
