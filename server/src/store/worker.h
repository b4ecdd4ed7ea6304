#pragma once
// The one thread that owns the database connection. Jobs run on it one at a time, in the
// order they were handed in, so no request thread ever waits on SQLite. Jobs of a group
// (audit rows) that wait next to each other run together, as one transaction.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "db/database.h"

namespace kvt::store {

class Job;

// Runs jobs that wait next to each other in the queue as one unit of work.
class GroupRunner {
 public:
  virtual ~GroupRunner() = default;
  virtual void RunGroup(db::Database& db, std::span<const std::unique_ptr<Job>> jobs) = 0;
};

class Job {
 public:
  virtual ~Job() = default;
  virtual void Run(db::Database& db) = 0;
  // Non-null for jobs that run in groups; Run is then not called.
  virtual GroupRunner* Group() { return nullptr; }
};

class Worker {
 public:
  // db is used only by the worker's thread from now until the worker is destroyed.
  explicit Worker(db::Database& db);
  // Runs what is queued, then stops the thread.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Post(std::unique_ptr<Job> job);

 private:
  void loop();

  db::Database& db_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Job>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kvt::store
