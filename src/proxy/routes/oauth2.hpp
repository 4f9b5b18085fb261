#pragma once

// OAuth2 client-credentials tokens for routes: obtained at start, cached, renewed 30 s
// before they expire; a failed renewal hands out the last token again.

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/secret.hpp"
#include "proxy/error.hpp"
#include "proxy/tls/upstream_tls.hpp"

namespace quorvin::proxy {

struct OAuth2Config {
  std::string token_url;
  common::Secret client_id;
  common::Secret client_secret;
  std::string scope;  // empty: no scope is sent
};

class OAuth2Client {
 public:
  virtual ~OAuth2Client() = default;
  // Performs the first exchange on `executor` and blocks the calling thread (which must not
  // be one of the executor's own threads) until it has finished. Names are looked up on
  // `pool`, which must outlive the client.
  static std::expected<std::shared_ptr<OAuth2Client>, ProxyError> create(boost::asio::any_io_executor executor,
                                                                         boost::asio::thread_pool& pool,
                                                                         OAuth2Config config, TlsClientConfig tls);
  // The same with another time limit for each exchange (30 s above); tests shorten it.
  static std::expected<std::shared_ptr<OAuth2Client>, ProxyError> create(boost::asio::any_io_executor executor,
                                                                         boost::asio::thread_pool& pool,
                                                                         OAuth2Config config, TlsClientConfig tls,
                                                                         std::chrono::milliseconds exchange_deadline);
  // The cached token, renewed first when it expires within 30 seconds. Never fails.
  virtual boost::asio::awaitable<std::string> get_token() = 0;
};

}  // namespace quorvin::proxy
