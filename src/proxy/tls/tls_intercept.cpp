/*
 * Issues the certificates for intercepted TLS connections. create makes a P-256 certificate
 * authority, self-signs it, keeps its PEM text and builds one shared server context whose
 * certificate callback picks a leaf for each handshake. The callback takes the client's SNI name,
 * or else the CONNECT host stored on the SSL object by set_connect_host, and asks leaf_for, which
 * returns a cached leaf or has make_leaf sign a new one with the CA key. write_ca_bundle writes
 * the CA's PEM, followed by the system trust bundle when one is found, into a randomly named file.
 */
#include "proxy/tls/tls_intercept.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "common/secret.hpp"
#include "common/sys_error.hpp"
#include "common/unique_fd.hpp"

namespace quorvin::proxy {
namespace {

constexpr std::string_view kTarget = "quorvin_proxy::tls_intercept";
constexpr const char* kCaName = "brox-proxy-ca";
// Fixed validity bounds shared by the CA and every leaf, in the GeneralizedTime text form that
// ASN1_TIME_set_string_X509 accepts.
constexpr const char* kNotBefore = "19750101000000Z";
constexpr const char* kNotAfter = "40960101000000Z";
// Tried in this order after SSL_CERT_FILE; the first file that holds a PEM certificate is used.
constexpr std::array kSystemBundles = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                       "/etc/ssl/ca-bundle.pem", "/etc/pki/tls/cacert.pem", "/etc/ssl/cert.pem"};

// Only the earliest queued error is reported; ERR_clear_error drops the rest so that later
// messages don't pick up leftovers from this failure.
std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The context names both issuer and subject because the key identifier extensions read them:
// "hash" hashes the subject's public key, and "keyid:always" takes the issuer's subject key
// identifier.
bool add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  const X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A positive random serial of 16 bytes.
bool set_random_serial(X509* cert) {
  std::array<unsigned char, 16> bytes{};
  if (!common::fill_random(bytes)) return false;
  // Clearing the top bit keeps the DER integer positive, and setting the low bit makes that byte
  // nonzero, so the serial keeps all 16 bytes and is never zero. Example: a first byte of 0xFF
  // becomes 0x7F, and 0x80 becomes 0x01.
  bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7F) | 0x01);
  const BignumPtr bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

// Everything but the extensions and the signature: version, serial, names, validity, key.
bool fill_certificate(X509* cert, const std::string& common_name, X509* issuer, EVP_PKEY* key) {
  X509_NAME* name = X509_get_subject_name(cert);
  // Version value 2 means X.509 v3, which the extensions added afterwards require. With no issuer,
  // the certificate names itself as issuer, which is how the CA becomes self-issued. The && chain
  // stops at the first step that fails.
  return X509_set_version(cert, 2) == 1 && set_random_serial(cert) &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1 &&
         X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name) == 1 &&
         ASN1_TIME_set_string_X509(X509_getm_notBefore(cert), kNotBefore) == 1 &&
         ASN1_TIME_set_string_X509(X509_getm_notAfter(cert), kNotAfter) == 1 && X509_set_pubkey(cert, key) == 1;
}

bool is_ip_literal(const std::string& name) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// Names a certificate can carry as a DNS entry: printable ASCII host name characters.
bool is_dns_text(const std::string& name) {
  // 253 is the longest textual DNS name. Any other character, a non-ASCII byte or an empty name
  // sends make_leaf to its error.
  if (name.empty() || name.size() > 253) return false;
  return std::ranges::all_of(name, [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*';
  });
}

// One ex_data slot for every SSL object, created once on first use. Its free callback deletes the
// stored host string when the SSL object is freed, so the SSL object owns that string.
struct HostSlot {
  static int index() {
    static const int idx = SSL_get_ex_new_index(
        0, nullptr, nullptr, nullptr,
        [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); });
    return idx;
  }
};

std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  // A read error partway through rejects the file instead of returning part of it.
  if (in.bad()) return std::nullopt;
  return out.str();
}

// The trusted certificates of the system, found as TLS clients usually find them.
std::optional<std::string> system_bundle() {
  // A set, non-empty SSL_CERT_FILE is used only if it holds at least one PEM certificate;
  // otherwise the fixed list is tried.
  if (const char* configured = std::getenv("SSL_CERT_FILE"); configured && *configured) {
    if (auto text = read_text_file(configured); text && text->find("BEGIN CERTIFICATE") != std::string::npos) {
      return text;
    }
  }
  for (const char* path : kSystemBundles) {
    if (auto text = read_text_file(path); text && text->find("BEGIN CERTIFICATE") != std::string::npos) return text;
  }
  return std::nullopt;
}

}  // namespace

// An empty TMPDIR counts as unset.
std::string temporary_directory() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? std::string(dir) : std::string("/tmp");
}

std::expected<std::shared_ptr<TlsInterceptor>, ProxyError> TlsInterceptor::create() {
  const auto config_error = [](std::string message) {
    return std::unexpected(ProxyError::of(ProxyError::Kind::Configuration, std::move(message)));
  };
  // The constructor is private, so make_shared can't reach it.
  std::shared_ptr<TlsInterceptor> self(new TlsInterceptor());
  self->ca_key_.reset(EVP_EC_gen("P-256"));
  if (!self->ca_key_) return config_error(fmt::format("failed to generate TLS intercept CA key: {}", openssl_error()));
  self->ca_cert_.reset(X509_new());
  X509* ca = self->ca_cert_.get();
  // The CA's subject key identifier is what each leaf's authority key identifier (keyid:always) is
  // taken from. All extensions go in before X509_sign, because the signature covers them.
  const bool params = ca && fill_certificate(ca, kCaName, nullptr, self->ca_key_.get()) &&
                      add_extension(ca, ca, NID_basic_constraints, "critical,CA:TRUE") &&
                      add_extension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                      add_extension(ca, ca, NID_subject_alt_name, std::string("DNS:") + kCaName) &&
                      add_extension(ca, ca, NID_subject_key_identifier, "hash");
  if (!params) return config_error(fmt::format("invalid CA cert params: {}", openssl_error()));
  if (X509_sign(ca, self->ca_key_.get(), EVP_sha256()) <= 0) {
    return config_error(fmt::format("failed to self-sign CA: {}", openssl_error()));
  }
  // The PEM text is copied out of the memory BIO into ca_pem_ before the BIO is freed on return.
  const BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), ca) != 1) {
    return config_error(fmt::format("failed to self-sign CA: {}", openssl_error()));
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  self->ca_pem_.assign(data, static_cast<std::size_t>(len));

  try {
    self->server_ = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  } catch (const std::exception& e) {
    return config_error(fmt::format("TLS server config error: {}", e.what()));
  }
  // The callback gets self.get() without holding a reference; the pointer stays valid because the
  // context lives in server_ and is destroyed with the interceptor.
  SSL_CTX* ctx = self->server_->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // The certificate is chosen per handshake, from the name the client asks for.
  SSL_CTX_set_cert_cb(ctx, &TlsInterceptor::select_certificate, self.get());
  return self;
}

void TlsInterceptor::set_connect_host(SSL* ssl, std::string host) {
  // A bracketed IPv6 host such as "[::1]" is stored as "::1", so that is_ip_literal recognises it
  // and the leaf gets an IP entry.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // A host stored by an earlier call is deleted before it is replaced, because the slot's free
  // callback only ever sees the current pointer.
  delete static_cast<std::string*>(SSL_get_ex_data(ssl, HostSlot::index()));
  SSL_set_ex_data(ssl, HostSlot::index(), new std::string(std::move(host)));
}

int TlsInterceptor::select_certificate(SSL* ssl, void* arg) {
  auto* self = static_cast<TlsInterceptor*>(arg);
  std::string name;
  // SNI takes precedence over the CONNECT host. With neither, the name stays empty and make_leaf
  // refuses it, so the handshake fails.
  if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name); sni && *sni) {
    name = sni;
  } else if (const auto* host = static_cast<const std::string*>(SSL_get_ex_data(ssl, HostSlot::index()))) {
    name = *host;
  }
  auto leaf = self->leaf_for(name);
  // Without a certificate the handshake ends with an alert.
  if (!leaf) return 0;
  return SSL_use_certificate(ssl, leaf->certificate.get()) == 1 && SSL_use_PrivateKey(ssl, leaf->key.get()) == 1 ? 1
                                                                                                                : 0;
}

std::expected<CertifiedKey, std::string> TlsInterceptor::leaf_for(const std::string& name) {
  {
    // The mutex is held only for lookups and updates. Key generation and signing run unlocked, so
    // handshakes for different names don't wait on each other.
    std::lock_guard lock(cache_mutex_);
    if (auto it = cache_.find(name); it != cache_.end()) return it->second.first;
  }
  common::log::debug(kTarget, "Generating TLS intercept leaf certificate for {}", name);
  auto leaf = make_leaf(name);
  if (!leaf) return leaf;
  std::lock_guard lock(cache_mutex_);
  // The name is checked again because another handshake may have inserted it during generation; in
  // that case the entry keeps its place in order_.
  if (auto it = cache_.find(name); it != cache_.end()) {
    it->second.first = *leaf;  // a concurrent handshake made one too: the later one stays
    return *leaf;
  }
  // Bounded: an agent sending endless new names must not grow it without limit.
  if (cache_.size() >= kLeafCacheCapacity) {
    // A cache hit never moves a name within order_, so the name evicted is the one inserted first,
    // not the least recently used. Example: with 1024 names cached, a 1025th new name drops
    // order_.front() and then appends itself.
    cache_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(name);
  // The map entry keeps its list iterator; std::list iterators stay valid while other elements are
  // erased.
  cache_.emplace(name, std::make_pair(*leaf, std::prev(order_.end())));
  return *leaf;
}

std::size_t TlsInterceptor::cached_leaves() const {
  std::lock_guard lock(cache_mutex_);
  return cache_.size();
}

std::expected<CertifiedKey, std::string> TlsInterceptor::make_leaf(const std::string& name) const {
  // IP literals get an IP subjectAltName and other names a DNS one. A name that is neither is
  // refused before any key is generated.
  const bool ip = is_ip_literal(name);
  if (!ip && !is_dns_text(name)) {
    return std::unexpected(fmt::format("invalid leaf cert params for {}: not an IP address or ASCII DNS name", name));
  }
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(fmt::format("failed to generate TLS intercept leaf key for {}: {}", name, openssl_error()));
  X509Ptr cert(X509_new());
  X509* leaf = cert.get();
  X509* ca = ca_cert_.get();
  // The issuer name and key identifier come from the CA certificate, and the leaf is signed with
  // the CA key, so a client that trusts the CA from write_ca_bundle's file can build the chain.
  const bool params = leaf && fill_certificate(leaf, name, ca, key.get()) &&
                      add_extension(leaf, ca, NID_subject_alt_name, (ip ? "IP:" : "DNS:") + name) &&
                      add_extension(leaf, ca, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
                      add_extension(leaf, ca, NID_ext_key_usage, "serverAuth") &&
                      add_extension(leaf, ca, NID_subject_key_identifier, "hash") &&
                      add_extension(leaf, ca, NID_authority_key_identifier, "keyid:always");
  if (!params) return std::unexpected(fmt::format("invalid leaf cert params for {}: {}", name, openssl_error()));
  if (X509_sign(leaf, ca_key_.get(), EVP_sha256()) <= 0) {
    return std::unexpected(fmt::format("failed to sign TLS intercept leaf cert for {}: {}", name, openssl_error()));
  }
  // The unique_ptr owners convert into the shared_ptr fields and keep their deleters, so every
  // cached copy shares one certificate and one key.
  return CertifiedKey{std::move(cert), std::move(key)};
}

std::expected<std::string, ProxyError> TlsInterceptor::write_ca_bundle(const std::string& directory) const {
  const auto config_error = [](std::string message) {
    return std::unexpected(ProxyError::of(ProxyError::Kind::Configuration, std::move(message)));
  };
  // 32 random bytes give the 64 hex characters of the file name. The raw bytes are cleansed once
  // encoded, which leaves only the Secret copy.
  std::array<unsigned char, 32> random{};
  if (auto r = common::fill_random(random); !r) {
    return config_error(fmt::format("RNG failure: {}", r.error().description()));
  }
  common::Secret suffix(common::hex_encode(random));
  OPENSSL_cleanse(random.data(), random.size());
  const std::string path = fmt::format("{}/brox-ca-{}.crt", directory, suffix.view());

  std::string content = ca_pem_;
  // The added newline keeps the system bundle's first BEGIN line on a line of its own. Without a
  // system bundle, the file holds only the CA.
  if (!content.ends_with('\n')) content.push_back('\n');
  if (auto bundle = system_bundle()) content += *bundle;

  // O_TRUNC overwrites any existing file at the same path; the 0666 mode is narrowed by the
  // process umask.
  const common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return config_error(fmt::format("failed to create TLS intercept CA file '{}': {}", path, common::SysError::of("", errno).description()));
  std::string_view rest = content;
  // Partial writes are continued and EINTR is retried. A zero-byte write is reported as EIO,
  // because errno is not set in that case.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return config_error(fmt::format("failed to write TLS intercept CA file '{}': {}", path,
                                      common::SysError::of("", n < 0 ? errno : EIO).description()));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return path;
}

}  // namespace quorvin::proxy
