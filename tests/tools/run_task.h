#pragma once
// Runs coroutines to completion on a private event loop run by two threads, as the server
// runs its loop, and returns the first one's value.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/task.h"

// make() starts one call; it is called `copies` times and all the calls run at once.
template <class Make>
auto runTasks(Make make, int copies) {
  using T = typename decltype(make())::value_type;
  boost::asio::io_context io;
  std::vector<std::optional<T>> out(static_cast<std::size_t>(copies < 1 ? 1 : copies));
  for (auto& slot : out) {
    boost::asio::co_spawn(
        io, [&slot, task = make()]() mutable -> kvt::Task<void> { slot.emplace(co_await std::move(task)); },
        boost::asio::detached);
  }
  std::thread second([&io] { io.run(); });
  io.run();
  second.join();
  return std::move(*out.front());
}
