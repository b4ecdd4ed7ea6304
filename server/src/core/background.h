#pragma once
// Work that must not hold up an answer (the copy of a sent message): started on the caller's
// executor and not awaited. The work owns everything it uses and reports its own failures.
#include <atomic>
#include <memory>

#include "core/task.h"

namespace kvt {

Task<void> StartInBackground(Task<void> work);

// How much background work is under way, so that a stop can let it finish.
class WorkCount {
 public:
  // Counts as under way until the returned holder goes.
  std::shared_ptr<void> Hold() {
    running_.fetch_add(1);
    return std::shared_ptr<void>(nullptr, [this](void*) { running_.fetch_sub(1); });
  }
  bool Busy() const { return running_.load() > 0; }

 private:
  std::atomic<int> running_{0};
};

}  // namespace kvt
