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

// Large blocks (a message, an answer) get pages of their own, handed back to the system as soon as
// they are freed; called once at start-up.
void KeepLargeBlocksApart();
// Hands free heap pages back to the system, after a burst of large answers or connections.
void ReleaseFreeMemory();

}  // namespace kvt
