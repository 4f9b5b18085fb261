#pragma once

// The TLS client configurations the proxy uses towards upstreams and token endpoints.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include "common/secret.hpp"
#include "proxy/error.hpp"

namespace quorvin::proxy {

// Immutable after it is built; shared by every connection that uses it.
using TlsClientConfig = std::shared_ptr<boost::asio::ssl::context>;

// The system's trust store (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR
// are honoured), default protocol versions, peer verification on.
// Configuration "TLS config error: {}" on failure.
std::expected<TlsClientConfig, ProxyError> default_tls_config();

// A route's own configuration: the default trust plus its CA file, and its client
// certificate and key. At least one of the three is set.
std::expected<TlsClientConfig, ProxyError> build_tls_connector(const std::optional<std::string>& tls_ca,
                                                               const std::optional<std::string>& tls_client_cert,
                                                               const std::optional<std::string>& tls_client_key);

// The whole file, or Configuration naming the label ("CA certificate", ...) and the path.
std::expected<common::Secret, ProxyError> read_tls_file(const std::string& path, std::string_view label);

// Readies one client connection before its handshake: SNI with the server name (not for an
// IP literal, which may come bracketed), and verification of the peer certificate against
// that name or address. A name that cannot be set makes every verification fail.
void prepare_client_stream(SSL* ssl, std::string_view server_name);

}  // namespace quorvin::proxy
