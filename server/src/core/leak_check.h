#pragma once
// A leak check of the running process, for sanitizer builds: the test suite asks each server for
// one before stopping it, since a killed process never reaches LeakSanitizer's check at exit.

namespace kvt {

enum class LeakCheckOutcome {
  NoLeaks,
  LeaksFound,   // the report went to standard error
  Unavailable,  // the build carries no LeakSanitizer (a plain or ThreadSanitizer build)
};

// Runs LeakSanitizer's recoverable check: the process goes on whatever it finds.
LeakCheckOutcome RunLeakCheck();

}  // namespace kvt
