#pragma once

// How the proxy's coroutines wait for an operation: its error comes back as a value to look
// at, never as an exception (a peer that goes away is no exceptional event here).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvin::proxy {

inline constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace quorvin::proxy
