#pragma once

// TLS interception for route upstreams: a certificate authority made at start, leaf
// certificates issued per server name on demand, and the CA bundle file the agent trusts.

#include <openssl/types.h>

#include <cstddef>
#include <expected>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "proxy/error.hpp"
#include "proxy/tls/openssl_ptr.hpp"

namespace quorvin::proxy {

// A leaf certificate and its key, ready to present.
struct CertifiedKey {
  std::shared_ptr<X509> certificate;
  std::shared_ptr<EVP_PKEY> key;
};

class TlsInterceptor {
 public:
  static constexpr std::size_t kLeafCacheCapacity = 1024;

  static std::expected<std::shared_ptr<TlsInterceptor>, ProxyError> create();

  [[nodiscard]] const std::string& ca_pem() const { return ca_pem_; }
  // Writes "brox-ca-<64 hex>.crt" into `directory`: our certificate, then the system bundle.
  [[nodiscard]] std::expected<std::string, ProxyError> write_ca_bundle(const std::string& directory) const;

  // The server context shared by intercepted connections; each connection names its
  // CONNECT host with `set_connect_host` before the handshake.
  [[nodiscard]] boost::asio::ssl::context& server_context() { return *server_; }
  static void set_connect_host(SSL* ssl, std::string host);

  // The leaf for a server name: cached, or made and cached (the oldest name leaves when
  // the cache is full). An error text when the name cannot carry a certificate.
  std::expected<CertifiedKey, std::string> leaf_for(const std::string& name);
  [[nodiscard]] std::size_t cached_leaves() const;

 private:
  TlsInterceptor() = default;
  std::expected<CertifiedKey, std::string> make_leaf(const std::string& name) const;
  static int select_certificate(SSL* ssl, void* self);

  std::string ca_pem_;
  X509Ptr ca_cert_;
  PkeyPtr ca_key_;
  std::unique_ptr<boost::asio::ssl::context> server_;

  mutable std::mutex cache_mutex_;
  std::map<std::string, std::pair<CertifiedKey, std::list<std::string>::iterator>> cache_;
  std::list<std::string> order_;  // oldest first
};

// Where the CA bundle goes: TMPDIR, or /tmp.
std::string temporary_directory();

}  // namespace quorvin::proxy
