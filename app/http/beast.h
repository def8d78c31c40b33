// The one place Boost.Asio and Boost.Beast are included. Boost 1.74's Asio uses
// std::exchange (boost/asio/awaitable.hpp) without including <utility>, which g++ 12
// in C++20 mode no longer brings in on the way: it must come first. It also asks
// for std::result_of, which libc++ drops in C++20, unless told that the standard
// library has std::invoke_result (it does from C++17; newer Boost detects this).
#pragma once

#include <utility>

#if !defined(BOOST_ASIO_HAS_STD_INVOKE_RESULT)
#define BOOST_ASIO_HAS_STD_INVOKE_RESULT 1
#endif

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
