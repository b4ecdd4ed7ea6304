#include "core/background.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace kvt {

Task<void> StartInBackground(Task<void> work) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, std::move(work), boost::asio::detached);
}

}  // namespace kvt
