#pragma once
// Whether the database answers, asked from the event loop without blocking it: the check runs
// on the worker thread, and a caller waits for it at most a given time. Callers that arrive
// while a check is still queued share it; one that arrives after a check began gets a new one,
// so an answer never predates its question.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "core/task.h"

namespace kvt::store {

class Worker;

class Probe {
 public:
  // write_wait: how long the check waits for another program's lock.
  Probe(Worker& worker, std::chrono::milliseconds write_wait);
  ~Probe();

  // True when the file is still the one opened and a write could begin; false when not, or when
  // the worker could not tell within limit (it is busy waiting on a lock itself).
  Task<bool> DatabaseAnswers(std::chrono::milliseconds limit);

 private:
  struct Round;
  void join(std::function<void(bool)> waiter);

  Worker& worker_;
  const std::chrono::milliseconds write_wait_;
  std::mutex mu_;
  std::shared_ptr<Round> queued_;  // a check posted to the worker and not begun yet
};

}  // namespace kvt::store
