#pragma once
// The one coroutine type of the program: an Asio awaitable, so that handlers, stores and mail
// sessions compose with co_await on the event loop without naming Asio in every header.
#include <boost/asio/awaitable.hpp>

namespace kvt {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace kvt
