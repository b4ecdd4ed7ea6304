#pragma once
// Runs a coroutine to its end on an event loop of its own, for tests of handlers, stores and
// chains without a server.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <utility>

#include "core/task.h"

namespace kvt::testing {

template <class T>
T RunTask(Task<T> task) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  if constexpr (std::is_void_v<T>) {
    result.get();
  } else {
    return result.get();
  }
}

}  // namespace kvt::testing
