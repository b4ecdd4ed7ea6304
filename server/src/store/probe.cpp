#include "store/probe.h"

#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <optional>
#include <vector>

#include "store/awaiting.h"

namespace kvt::store {

// One check and the callers that wait for its outcome.
struct Probe::Round {
  std::mutex mu;
  std::vector<std::function<void(bool)>> waiters;
};

namespace {

// One caller: resumed by whichever comes first, the check's outcome or its time limit.
template <class Handler>
class Waiter : public std::enable_shared_from_this<Waiter<Handler>> {
 public:
  explicit Waiter(Handler handler)
      : executor_(detail::TrackedExecutor(handler)),
        timer_(boost::asio::get_associated_executor(handler)),
        handler_(std::move(handler)) {}

  void Start(std::chrono::milliseconds limit) {
    timer_.expires_after(limit);
    timer_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->Finish(false);
    });
  }

  // From any thread; only the first call resumes the caller.
  void Finish(bool answers) {
    std::optional<Handler> handler;
    {
      std::lock_guard lock(mu_);
      if (handler_) {
        handler.emplace(std::move(*handler_));
        handler_.reset();
      }
    }
    if (!handler) return;
    boost::asio::post(
        executor_, [self = this->shared_from_this(), h = std::move(*handler), answers]() mutable {
          self->timer_.cancel();
          std::move(h)(answers);
        });
  }

 private:
  decltype(detail::TrackedExecutor(std::declval<const Handler&>())) executor_;
  boost::asio::steady_timer timer_;
  std::mutex mu_;
  std::optional<Handler> handler_;
};

class CheckJob final : public Job {
 public:
  CheckJob(std::function<std::vector<std::function<void(bool)>>()> begin,
           std::chrono::milliseconds write_wait)
      : begin_(std::move(begin)), write_wait_(write_wait) {}
  void Run(db::Database& db) override {
    auto waiters = begin_();
    const bool answers = !db.CheckWritable(write_wait_);
    for (auto& w : waiters) w(answers);
  }

 private:
  std::function<std::vector<std::function<void(bool)>>()> begin_;
  std::chrono::milliseconds write_wait_;
};

}  // namespace

Probe::Probe(Worker& worker, std::chrono::milliseconds write_wait)
    : worker_(worker), write_wait_(write_wait) {}

Probe::~Probe() = default;

void Probe::join(std::function<void(bool)> waiter) {
  std::lock_guard lock(mu_);
  if (queued_) {
    // Under the probe's lock: the round cannot begin between this check and the push.
    std::lock_guard round_lock(queued_->mu);
    queued_->waiters.push_back(std::move(waiter));
    return;
  }
  auto round = std::make_shared<Round>();
  round->waiters.push_back(std::move(waiter));
  queued_ = round;
  // When the check begins, later callers need a new one; the waiters so far get this outcome.
  worker_.Post(std::make_unique<CheckJob>(
      [this, round] {
        {
          std::lock_guard probe_lock(mu_);
          if (queued_ == round) queued_.reset();
        }
        std::lock_guard round_lock(round->mu);
        return std::move(round->waiters);
      },
      write_wait_));
}

Task<bool> Probe::DatabaseAnswers(std::chrono::milliseconds limit) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(bool)>(
      [this, limit](auto handler) {
        auto waiter = std::make_shared<Waiter<decltype(handler)>>(std::move(handler));
        waiter->Start(limit);
        join([waiter](bool answers) { waiter->Finish(answers); });
      },
      boost::asio::use_awaitable);
}

}  // namespace kvt::store
