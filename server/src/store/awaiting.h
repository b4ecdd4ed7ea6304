#pragma once
// Inside the stores only: hands a piece of work to the worker thread and resumes the awaiting
// coroutine on its own executor with the work's result. The pending resumption counts as
// outstanding work of that executor, so its event loop does not run dry meanwhile.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "core/task.h"
#include "store/worker.h"

namespace kvt::store::detail {

// The executor a completion handler resumes on, holding its event loop busy until then.
template <class Handler>
auto TrackedExecutor(const Handler& handler) {
  return boost::asio::prefer(boost::asio::get_associated_executor(handler),
                             boost::asio::execution::outstanding_work.tracked);
}

// Calls handler(value) on its executor.
template <class Executor, class Handler, class Value>
void Resume(const Executor& executor, Handler&& handler, Value&& value) {
  boost::asio::post(executor,
                    [h = std::forward<Handler>(handler), v = std::forward<Value>(value)]() mutable {
                      std::move(h)(std::move(v));
                    });
}

template <class R, class Handler, class Work>
class CompletionJob final : public Job {
 public:
  CompletionJob(Handler handler, Work work)
      : executor_(TrackedExecutor(handler)), handler_(std::move(handler)), work_(std::move(work)) {}
  void Run(db::Database& db) override { Resume(executor_, std::move(handler_), R(work_(db))); }

 private:
  decltype(TrackedExecutor(std::declval<const Handler&>())) executor_;
  Handler handler_;
  Work work_;
};

// work: R(db::Database&), run on the worker thread; it owns copies of everything it reads.
template <class R, class Work>
Task<R> RunOnWorker(Worker& worker, Work work) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      [&worker](auto handler, Work w) {
        worker.Post(std::make_unique<CompletionJob<R, decltype(handler), Work>>(std::move(handler),
                                                                                std::move(w)));
      },
      boost::asio::use_awaitable, std::move(work));
}

}  // namespace kvt::store::detail
