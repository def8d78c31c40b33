// The one place Boost.Asio and Boost.Beast are included. Boost 1.74's Asio uses
// std::exchange (boost/asio/awaitable.hpp) without including <utility>, which g++ 12
// in C++20 mode no longer brings in on the way: it must come first.
#pragma once

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
