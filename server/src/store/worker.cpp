#include "store/worker.h"

#include <vector>

namespace kvt::store {

Worker::Worker(db::Database& db) : db_(db), thread_([this] { loop(); }) {}

Worker::~Worker() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Worker::Post(std::unique_ptr<Job> job) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void Worker::loop() {
  std::vector<std::unique_ptr<Job>> taken;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left
      // Everything that waits is taken at once: rows that arrived during the last commit
      // go into the next one together.
      taken.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      queue_.clear();
    }
    for (std::size_t i = 0; i < taken.size();) {
      GroupRunner* group = taken[i]->Group();
      if (group == nullptr) {
        taken[i]->Run(db_);
        ++i;
        continue;
      }
      std::size_t end = i + 1;
      while (end < taken.size() && taken[end]->Group() == group) ++end;
      group->RunGroup(db_, std::span<const std::unique_ptr<Job>>(taken.data() + i, end - i));
      i = end;
    }
    taken.clear();
  }
}

}  // namespace kvt::store
