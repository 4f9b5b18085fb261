/*
 * Builds the client TLS contexts used for upstream connections and prepares the name check of each
 * connection. new_client_context makes a context with the system trust store, a TLS 1.2 minimum
 * and peer verification. build_tls_connector adds anchors from an optional CA file and an optional
 * client certificate chain with its key; the files are read through read_tls_file and split by
 * pem_blocks, whose PemBlock keeps decoded contents in the library's secure heap. Each failure
 * becomes a Configuration error that names the file. prepare_client_stream runs on each SSL object
 * to set SNI and the host or address the certificate must match.
 */
#include "proxy/tls/upstream_tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/secret.hpp"
#include "common/sys_error.hpp"
#include "proxy/tls/openssl_ptr.hpp"

namespace quorvin::proxy {
namespace {

using Kind = ProxyError::Kind;

std::unexpected<ProxyError> config_error(std::string message) {
  return std::unexpected(ProxyError::of(Kind::Configuration, std::move(message)));
}

// The library's queued errors as one text (oldest first), and the queue emptied.
std::string openssl_errors() {
  // Drains the whole error queue. Entries are joined with "; " and each gets its library name as a
  // prefix when one is known; an empty queue gives the fixed fallback text.
  std::string out;
  while (const unsigned long code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    const char* lib = ERR_lib_error_string(code);
    std::string one = reason ? std::string(reason) : fmt::format("error {:#x}", code);
    if (lib) one = fmt::format("{}: {}", lib, one);
    if (!out.empty()) out += "; ";
    out += one;
  }
  return out.empty() ? std::string("unknown TLS library error") : out;
}

// One PEM block: its label and its decoded contents. The contents may be key material; they
// live in OpenSSL's secure allocation and are cleansed when released.
class PemBlock {
 public:
  PemBlock() = default;
  PemBlock(const PemBlock&) = delete;
  PemBlock& operator=(const PemBlock&) = delete;
  // The moved-from block is emptied so that only one destructor frees the buffers; copying is
  // deleted for the same reason.
  PemBlock(PemBlock&& o) noexcept : name_(o.name_), header_(o.header_), data_(o.data_), len_(o.len_) {
    o.name_ = o.header_ = nullptr;
    o.data_ = nullptr;
    o.len_ = 0;
  }
  ~PemBlock() {
    OPENSSL_secure_free(name_);
    OPENSSL_secure_free(header_);
    // data_ is cleared before release because it may hold key bytes; name_ and header_ come from
    // the same secure allocator.
    if (data_) OPENSSL_secure_clear_free(data_, static_cast<std::size_t>(len_));
  }

  [[nodiscard]] std::string_view name() const { return name_ ? std::string_view(name_) : std::string_view(); }
  [[nodiscard]] const unsigned char* data() const { return data_; }
  [[nodiscard]] long size() const { return len_; }

  // Out-parameters for PEM_read_bio_ex, which fills all four of them; they are always called on a
  // freshly constructed block.
  char** name_out() { return &name_; }
  char** header_out() { return &header_; }
  unsigned char** data_out() { return &data_; }
  long* len_out() { return &len_; }

 private:
  char* name_ = nullptr;
  char* header_ = nullptr;
  unsigned char* data_ = nullptr;
  long len_ = 0;
};

// The PEM blocks of the text, in order, up to and including the first one whose label
// satisfies `stop_after` (all of them without one); a malformed block gives the parser's message.
// Text between blocks is ignored.
std::expected<std::vector<PemBlock>, std::string> pem_blocks(std::string_view text,
                                                             bool (*stop_after)(std::string_view) = nullptr) {
  std::vector<PemBlock> blocks;
  // A read-only BIO over the caller's text, which must stay alive until the loop ends.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::unexpected(openssl_errors());
  // Clearing the queue first means that the last error after a failed read comes from this parse.
  ERR_clear_error();
  for (;;) {
    PemBlock block;
    // PEM_FLAG_SECURE places the name, header and data in the secure heap that PemBlock frees them
    // from.
    if (PEM_read_bio_ex(bio.get(), block.name_out(), block.header_out(), block.data_out(), block.len_out(),
                        PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE) == 1) {
      // With stop_after, reading ends right after the matching block, so later blocks are never
      // parsed. Example: a key file with a private key followed by a damaged block still yields
      // the key.
      const bool done = stop_after != nullptr && stop_after(block.name());
      blocks.push_back(std::move(block));
      if (done) return blocks;
      continue;
    }
    const unsigned long last = ERR_peek_last_error();
    // Running out of BEGIN lines marks the end of the text. Any other error, such as bad base64
    // inside a block, fails the whole call.
    if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
      ERR_clear_error();  // no further block: the end of the text
      return blocks;
    }
    return std::unexpected(openssl_errors());
  }
}

bool is_certificate(std::string_view label) { return label == "CERTIFICATE"; }

std::expected<X509Ptr, std::string> decode_certificate(const PemBlock& block) {
  const unsigned char* p = block.data();
  X509Ptr cert(d2i_X509(nullptr, &p, block.size()));
  // d2i_X509 advances p past what it decoded. If p stops short of the block's end, bytes follow
  // the certificate inside the block, and the block is refused.
  if (!cert || p != block.data() + block.size()) {
    ERR_clear_error();
    return std::unexpected(cert ? std::string("trailing data after the certificate")
                                : std::string("malformed certificate encoding"));
  }
  return cert;
}

// The key of a PKCS #8, PKCS #1 (RSA) or SEC1 (EC) block; null for any other label.
std::expected<PkeyPtr, std::string> decode_private_key(const PemBlock& block) {
  const unsigned char* p = block.data();
  EVP_PKEY* key = nullptr;
  // PKCS #8 names its own algorithm, while the other two labels fix RSA or EC. Any other label
  // leaves key null and returns the queued error text, so callers pass only blocks that
  // is_private_key accepts.
  if (block.name() == "PRIVATE KEY") {
    if (const Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, block.size())); info) key = EVP_PKCS82PKEY(info.get());
  } else if (block.name() == "RSA PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, block.size());
  } else if (block.name() == "EC PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, block.size());
  }
  if (!key) return std::unexpected(openssl_errors());
  return PkeyPtr(key);
}

bool is_private_key(std::string_view label) {
  return label == "PRIVATE KEY" || label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY";
}

// A fresh client context with the system's trust store, TLS 1.2 or later, peer verification on.
std::expected<TlsClientConfig, std::string> new_client_context() {
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) return std::unexpected(openssl_errors());
  // The asio context takes ownership of raw at once, so every early return below frees it.
  auto ctx = std::make_shared<boost::asio::ssl::context>(raw);
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1) return std::unexpected(openssl_errors());
  // SSL_CERT_FILE / SSL_CERT_DIR take the place of the built-in locations when set.
  if (SSL_CTX_set_default_verify_paths(raw) != 1) return std::unexpected(openssl_errors());
  // With no callback, the library's own verification result decides, and a chain that fails to
  // verify fails the handshake.
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

std::expected<void, ProxyError> add_ca_file(const std::string& path, std::vector<X509Ptr>& anchors) {
  // Blocks that are not certificates, such as a key, are skipped. Every certificate block must
  // decode: one bad certificate fails the file, and a file with no certificate is an error.
  auto bytes = read_tls_file(path, "CA certificate");
  if (!bytes) return std::unexpected(bytes.error());
  auto blocks = pem_blocks(bytes->view());
  if (!blocks) return config_error(fmt::format("failed to parse CA certificate '{}': {}", path, blocks.error()));
  bool any = false;
  for (const auto& block : *blocks) {
    if (!is_certificate(block.name())) continue;
    any = true;
    auto cert = decode_certificate(block);
    if (!cert) return config_error(fmt::format("invalid CA certificate in '{}': {}", path, cert.error()));
    anchors.push_back(std::move(*cert));
  }
  if (!any) return config_error(fmt::format("CA certificate file '{}' contains no valid PEM certificates", path));
  return {};
}

std::expected<void, ProxyError> add_client_identity(SSL_CTX* ctx, const std::string& cert_path,
                                                    const std::string& key_path) {
  // Both files are read before either is parsed, so a missing key file is reported before a
  // malformed certificate file.
  auto cert_bytes = read_tls_file(cert_path, "client certificate");
  if (!cert_bytes) return std::unexpected(cert_bytes.error());
  auto key_bytes = read_tls_file(key_path, "client key");
  if (!key_bytes) return std::unexpected(key_bytes.error());

  auto cert_blocks = pem_blocks(cert_bytes->view());
  if (!cert_blocks) {
    return config_error(fmt::format("failed to parse client certificate '{}': {}", cert_path, cert_blocks.error()));
  }
  // Pointers into cert_blocks, which outlives them. The first certificate is the leaf, and the
  // rest are sent as its chain in file order.
  std::vector<const PemBlock*> chain;
  for (const auto& block : *cert_blocks) {
    if (is_certificate(block.name())) chain.push_back(&block);
  }
  if (chain.empty()) {
    return config_error(fmt::format("client certificate file '{}' contains no valid PEM certificates", cert_path));
  }

  // The first private key block decides; a malformed block before it fails the whole file.
  auto key_blocks = pem_blocks(key_bytes->view(), is_private_key);
  if (!key_blocks) {
    return config_error(fmt::format("failed to parse client key '{}': {}", key_path, key_blocks.error()));
  }
  const PemBlock* key_block = nullptr;
  for (const auto& block : *key_blocks) {
    if (is_private_key(block.name())) {
      key_block = &block;
      break;
    }
  }
  if (!key_block) {
    return config_error(fmt::format("client key file '{}' contains no valid PEM private key", key_path));
  }

  const auto pair_error = [&](const std::string& why) {
    return config_error(fmt::format("invalid client certificate/key pair ('{}', '{}'): {}", cert_path, key_path, why));
  };
  ERR_clear_error();
  auto leaf = decode_certificate(*chain.front());
  if (!leaf) return pair_error(leaf.error());
  // The leaf is installed before the key so that SSL_CTX_check_private_key can then compare the
  // key against it.
  if (SSL_CTX_use_certificate(ctx, leaf->get()) != 1) return pair_error(openssl_errors());
  for (std::size_t i = 1; i < chain.size(); ++i) {
    auto link = decode_certificate(*chain[i]);
    if (!link) return pair_error(link.error());
    if (SSL_CTX_add1_chain_cert(ctx, link->get()) != 1) return pair_error(openssl_errors());
  }
  auto key = decode_private_key(*key_block);
  if (!key) return pair_error(key.error());
  if (SSL_CTX_use_PrivateKey(ctx, key->get()) != 1) return pair_error(openssl_errors());
  // Fails when the key does not belong to the leaf certificate.
  if (SSL_CTX_check_private_key(ctx) != 1) return pair_error(openssl_errors());
  return {};
}

}  // namespace

// The plain context: system trust only, no extra anchors and no client identity.
std::expected<TlsClientConfig, ProxyError> default_tls_config() {
  auto ctx = new_client_context();
  if (!ctx) return config_error(fmt::format("TLS config error: {}", ctx.error()));
  return std::move(*ctx);
}

std::expected<TlsClientConfig, ProxyError> build_tls_connector(const std::optional<std::string>& tls_ca,
                                                               const std::optional<std::string>& tls_client_cert,
                                                               const std::optional<std::string>& tls_client_key) {
  // The CA file comes first, so that its faults are reported even when the client settings
  // are wrong as well.
  std::vector<X509Ptr> anchors;
  // The anchors are decoded before the context exists. They are added to the system trust store
  // rather than replacing it.
  if (tls_ca) {
    if (auto added = add_ca_file(*tls_ca, anchors); !added) return std::unexpected(added.error());
  }

  auto ctx = new_client_context();
  if (!ctx) return config_error(fmt::format("TLS config error: {}", ctx.error()));
  SSL_CTX* raw = (*ctx)->native_handle();
  X509_STORE* store = SSL_CTX_get_cert_store(raw);
  for (const auto& anchor : anchors) {
    ERR_clear_error();
    // The store takes its own reference to each anchor, so the local owners still free their
    // copies when anchors goes out of scope.
    if (X509_STORE_add_cert(store, anchor.get()) != 1) {
      return config_error(fmt::format("invalid CA certificate in '{}': {}", *tls_ca, openssl_errors()));
    }
  }

  // The certificate and key form a pair: both set loads the identity, one alone is an error, and
  // neither leaves the context without a client identity.
  if (tls_client_cert && tls_client_key) {
    if (auto added = add_client_identity(raw, *tls_client_cert, *tls_client_key); !added) {
      return std::unexpected(added.error());
    }
  } else if (tls_client_cert) {
    return config_error("tls_client_cert is set but tls_client_key is missing");
  } else if (tls_client_key) {
    return config_error("tls_client_key is set but tls_client_cert is missing");
  }
  return std::move(*ctx);
}

std::expected<common::Secret, ProxyError> read_tls_file(const std::string& path, std::string_view label) {
  const auto failure = [&](int code) {
    // ENOENT and EACCES/EPERM get messages of their own; any other errno is described by SysError.
    if (code == ENOENT) return config_error(fmt::format("{} file not found: '{}'", label, path));
    if (code == EACCES || code == EPERM) {
      return config_error(
          fmt::format("{} permission denied: '{}' (check that brox can read this file)", label, path));
    }
    return config_error(
        fmt::format("failed to read {} '{}': {}", label, path, common::SysError::of("", code).description()));
  };

  // The bytes come back as a Secret because key files pass through here as well as certificates.
  auto bytes = common::read_secret_file(path);
  if (!bytes) return failure(bytes.error());
  return std::move(*bytes);
}

void prepare_client_stream(SSL* ssl, std::string_view server_name) {
  std::string name(server_name);
  // A bracketed IPv6 literal such as "[::1]" is checked as "::1".
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);

  unsigned char addr[16];
  const bool ip = ::inet_pton(AF_INET, name.c_str(), addr) == 1 || ::inet_pton(AF_INET6, name.c_str(), addr) == 1;
  // An empty name or one containing a NUL can't be passed whole to the C string calls below, so it
  // goes to the refusing branch.
  bool ok = name.find('\0') == std::string::npos && !name.empty();
  if (ok && ip) {
    // An address is verified against the certificate's IP entries; SNI carries no address.
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
  } else if (ok) {
    // Set before the host is named. Wildcards then match only as a whole leftmost label:
    // "*.example.com" matches, but "w*.example.com" does not.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
  }
  if (!ok) {
    // Without a name to check, a valid chain alone must not pass: refuse every certificate.
    ERR_clear_error();
    // The callback replaces the preverify result with 0, so even a chain the store accepts fails.
    // Example: a server_name of "" leaves ok false, and every handshake on this stream fails.
    SSL_set_verify(ssl, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 0; });
  }
}

}  // namespace quorvin::proxy
