#pragma once
// Runs a route's handler, a coroutine, to its end on an event loop of its own, as the server's
// loop would; a handler that throws fails the property.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "fuzz_check.h"
#include "http/router.h"

inline kvt::http::Response RunHandler(const kvt::http::Route& route,
                                      const kvt::http::Request& req) {
  boost::asio::io_context loop;
  std::optional<kvt::http::Response> answer;
  boost::asio::co_spawn(loop, route.handler(req),
                        [&](std::exception_ptr failure, kvt::http::Response res) {
                          KVT_CHECK(!failure);
                          answer = std::move(res);
                        });
  loop.run();
  KVT_CHECK(answer.has_value());
  return std::move(*answer);
}
