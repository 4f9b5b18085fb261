#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "proxy/tls/upstream_tls.hpp"

namespace quorvin::proxy {
namespace {

namespace fs = std::filesystem;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key ec_key() { return Key(EVP_EC_gen("P-256")); }

// A certificate for `cn`, signed by the issuer (self-signed without one).
Cert make_cert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  const auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (ca) add(NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!ca) add(NID_subject_alt_name, "DNS:upstream.test,IP:127.0.0.1");
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// PKCS #8 by default; the key type's own form (PKCS #1 for RSA, SEC1 for EC) when `traditional`.
std::string pem_of(EVP_PKEY* key, bool traditional = false) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (traditional) {
    PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// Two certificate authorities, a server certificate from each, a client certificate from the
// first, and the files of every useful combination, in a directory of their own.
class UpstreamTls : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string templ = (fs::temp_directory_path() / "quorvin-upstream-tls-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = new fs::path(templ);

    ca_key_ = ec_key().release();
    ca_ = make_cert("Test CA One", ca_key_, nullptr, nullptr, true, 1).release();
    ca2_key_ = ec_key().release();
    ca2_ = make_cert("Test CA Two", ca2_key_, nullptr, nullptr, true, 2).release();
    server_key_ = ec_key().release();
    server_ = make_cert("upstream.test", server_key_, ca_, ca_key_, false, 3).release();
    server2_key_ = ec_key().release();
    server2_ = make_cert("upstream.test", server2_key_, ca2_, ca2_key_, false, 4).release();
    client_key_ = ec_key().release();
    client_ = make_cert("client", client_key_, ca_, ca_key_, false, 5).release();
    Key rsa(EVP_RSA_gen(2048));
    Cert rsa_cert = make_cert("rsa client", rsa.get(), ca_, ca_key_, false, 6);
    Key other = ec_key();

    write("ca.pem", pem_of(ca_));
    write("two-cas.pem", "leading text\n" + pem_of(ca_) + "between\n" + pem_of(ca2_));
    write("empty.pem", "");
    write("key-only.pem", pem_of(client_key_));
    write("garbled.pem", "-----BEGIN CERTIFICATE-----\n!!!! not base64 !!!!\n-----END CERTIFICATE-----\n");
    write("unterminated.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n");
    write("not-der.pem", "-----BEGIN CERTIFICATE-----\nAAECAwQFBgcICQ==\n-----END CERTIFICATE-----\n");
    write("client.pem", pem_of(client_));
    write("client-chain.pem", pem_of(client_) + pem_of(ca_));
    write("client.key", pem_of(client_key_));
    write("client-sec1.key", pem_of(client_key_, true));
    write("rsa.pem", pem_of(rsa_cert.get()));
    write("rsa-pkcs1.key", pem_of(rsa.get(), true));
    write("other.key", pem_of(other.get()));
    write("cert-and-key.key", pem_of(client_) + pem_of(client_key_));
    write("garbled.key", "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n");
    write("key-then-garbled.key", pem_of(client_key_) + "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n");
  }

  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
    for (X509* c : {ca_, ca2_, server_, server2_, client_}) X509_free(c);
    for (EVP_PKEY* k : {ca_key_, ca2_key_, server_key_, server2_key_, client_key_}) EVP_PKEY_free(k);
  }

  static void write(const std::string& name, const std::string& text) {
    std::ofstream(*dir_ / name, std::ios::binary) << text;
  }
  static std::string path(const std::string& name) { return (*dir_ / name).string(); }

  static inline fs::path* dir_ = nullptr;
  static inline X509* ca_ = nullptr;
  static inline X509* ca2_ = nullptr;
  static inline X509* server_ = nullptr;
  static inline X509* server2_ = nullptr;
  static inline X509* client_ = nullptr;
  static inline EVP_PKEY* ca_key_ = nullptr;
  static inline EVP_PKEY* ca2_key_ = nullptr;
  static inline EVP_PKEY* server_key_ = nullptr;
  static inline EVP_PKEY* server2_key_ = nullptr;
  static inline EVP_PKEY* client_key_ = nullptr;
};

std::optional<std::string> opt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

TEST_F(UpstreamTls, PerRouteMessages) {
  struct Case {
    std::string ca, cert, key;
    std::string message;  // empty: success; a trailing "*" compares the beginning only
  };
  const std::string dir = dir_->string();
  const Case cases[] = {
      {path("ca.pem"), "", "", ""},
      {path("two-cas.pem"), "", "", ""},
      {path("missing.pem"), "", "", "CA certificate file not found: '" + path("missing.pem") + "'"},
      {dir, "", "", "failed to read CA certificate '" + dir + "': Is a directory (os error 21)"},
      {path("empty.pem"), "", "", "CA certificate file '" + path("empty.pem") + "' contains no valid PEM certificates"},
      {path("key-only.pem"), "", "",
       "CA certificate file '" + path("key-only.pem") + "' contains no valid PEM certificates"},
      {path("garbled.pem"), "", "", "failed to parse CA certificate '" + path("garbled.pem") + "': *"},
      {path("unterminated.pem"), "", "", "failed to parse CA certificate '" + path("unterminated.pem") + "': *"},
      {path("not-der.pem"), "", "", "invalid CA certificate in '" + path("not-der.pem") + "': *"},
      // The CA file is looked at before the client settings.
      {path("empty.pem"), path("client.pem"), "",
       "CA certificate file '" + path("empty.pem") + "' contains no valid PEM certificates"},
      {"", path("client.pem"), "", "tls_client_cert is set but tls_client_key is missing"},
      {"", path("missing.pem"), "", "tls_client_cert is set but tls_client_key is missing"},
      {"", "", path("client.key"), "tls_client_key is set but tls_client_cert is missing"},
      {"", path("client.pem"), path("client.key"), ""},
      {"", path("client-chain.pem"), path("client-sec1.key"), ""},
      {"", path("rsa.pem"), path("rsa-pkcs1.key"), ""},
      {path("ca.pem"), path("client.pem"), path("cert-and-key.key"), ""},
      {"", path("missing.pem"), path("client.key"), "client certificate file not found: '" + path("missing.pem") + "'"},
      {"", path("client.pem"), path("missing.key"), "client key file not found: '" + path("missing.key") + "'"},
      {"", path("key-only.pem"), path("client.key"),
       "client certificate file '" + path("key-only.pem") + "' contains no valid PEM certificates"},
      {"", path("garbled.pem"), path("client.key"), "failed to parse client certificate '" + path("garbled.pem") + "': *"},
      {"", path("client.pem"), path("client.pem"),
       "client key file '" + path("client.pem") + "' contains no valid PEM private key"},
      {"", path("client.pem"), path("garbled.key"), "failed to parse client key '" + path("garbled.key") + "': *"},
      // The first key decides; what follows it is not read.
      {"", path("client.pem"), path("key-then-garbled.key"), ""},
      {"", path("client.pem"), path("other.key"),
       "invalid client certificate/key pair ('" + path("client.pem") + "', '" + path("other.key") + "'): *"},
      {"", path("rsa.pem"), path("client.key"),
       "invalid client certificate/key pair ('" + path("rsa.pem") + "', '" + path("client.key") + "'): *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ca + " | " + c.cert + " | " + c.key);
    auto built = build_tls_connector(opt(c.ca), opt(c.cert), opt(c.key));
    if (c.message.empty()) {
      ASSERT_TRUE(built) << built.error().message();
      EXPECT_NE(*built, nullptr);
      continue;
    }
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind, ProxyError::Kind::Configuration);
    if (c.message.ends_with('*')) {
      const std::string head = c.message.substr(0, c.message.size() - 1);
      EXPECT_TRUE(built.error().subject.starts_with(head)) << built.error().subject;
      EXPECT_GT(built.error().subject.size(), head.size()) << "the library's message is missing";
    } else {
      EXPECT_EQ(built.error().subject, c.message);
    }
  }
}

TEST_F(UpstreamTls, ClientIdentityIsInstalledWithItsChain) {
  auto built = build_tls_connector(std::nullopt, path("client-chain.pem"), path("client.key"));
  ASSERT_TRUE(built) << built.error().message();
  SSL_CTX* ctx = (*built)->native_handle();
  ASSERT_NE(SSL_CTX_get0_certificate(ctx), nullptr);
  EXPECT_EQ(X509_cmp(SSL_CTX_get0_certificate(ctx), client_), 0);
  EXPECT_NE(SSL_CTX_get0_privatekey(ctx), nullptr);
  STACK_OF(X509)* chain = nullptr;
  ASSERT_EQ(SSL_CTX_get0_chain_certs(ctx, &chain), 1);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(sk_X509_num(chain), 1);
}

TEST_F(UpstreamTls, IdenticalSettingsGiveSeparateConfigurations) {
  auto a = build_tls_connector(path("ca.pem"), std::nullopt, std::nullopt);
  auto b = build_tls_connector(path("ca.pem"), std::nullopt, std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->get(), b->get());
}

TEST_F(UpstreamTls, DefaultVerifiesPeersWithModernProtocols) {
  auto config = default_tls_config();
  ASSERT_TRUE(config) << config.error().message();
  SSL_CTX* ctx = (*config)->native_handle();
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
}

TEST_F(UpstreamTls, ReadTlsFile) {
  auto bytes = read_tls_file(path("ca.pem"), "CA certificate");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->view(), pem_of(ca_));
  auto empty = read_tls_file(path("empty.pem"), "client key");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto missing = read_tls_file(path("nope"), "client key");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Configuration error: client key file not found: '" + path("nope") + "'");
}

TEST_F(UpstreamTls, UnreadableFileNamesThePermission) {
  const std::string file = path("locked.pem");
  write("locked.pem", pem_of(ca_));
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  const std::string expected =
      "CA certificate permission denied: '" + file + "' (check that brox can read this file)";
  // The superuser reads any file; the check then runs in a child that has given that up.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    auto built = build_tls_connector(file, std::nullopt, std::nullopt);
    const std::string text = built ? std::string("success") : built.error().subject;
    const ssize_t written = ::write(pipe_fds[1], text.data(), text.size());
    ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 3);
  }
  ::close(pipe_fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(got, expected);
}

// Runs a handshake between a client made from `client_ctx` for `server_name` and an in-memory
// server presenting `cert`; with `want_client_cert` the server asks for a certificate from the
// first test authority. Returns whether the client accepted the server and whether the server
// saw a client certificate.
struct Handshake {
  bool client_ok = false;
  bool server_saw_client_cert = false;
};

Handshake handshake(SSL_CTX* client_ctx, std::string_view server_name, X509* cert, EVP_PKEY* key, X509* client_ca,
                    bool want_client_cert) {
  SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(server_ctx, cert);
  SSL_CTX_use_PrivateKey(server_ctx, key);
  if (want_client_cert) {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(server_ctx), client_ca);
    SSL_CTX_set_verify(server_ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  SSL* server = SSL_new(server_ctx);
  SSL* client = SSL_new(client_ctx);
  prepare_client_stream(client, server_name);
  BIO* client_bio = nullptr;
  BIO* server_bio = nullptr;
  BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
  SSL_set_bio(client, client_bio, client_bio);
  SSL_set_bio(server, server_bio, server_bio);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);

  Handshake result;
  bool client_done = false;
  bool server_done = false;
  for (int round = 0; round < 50 && !(client_done && server_done); ++round) {
    if (!client_done) {
      const int r = SSL_do_handshake(client);
      if (r == 1) {
        client_done = true;
      } else if (SSL_get_error(client, r) != SSL_ERROR_WANT_READ) {
        break;
      }
    }
    if (!server_done) {
      const int r = SSL_do_handshake(server);
      if (r == 1) {
        server_done = true;
      } else if (SSL_get_error(server, r) != SSL_ERROR_WANT_READ) {
        break;
      }
    }
  }
  // TLS 1.3 servers see the client certificate only once they have read the client's last flight.
  if (client_done && !server_done) server_done = SSL_do_handshake(server) == 1;
  result.client_ok = client_done && SSL_get_verify_result(client) == X509_V_OK;
  X509* peer = SSL_get0_peer_certificate(server);
  result.server_saw_client_cert = server_done && peer != nullptr;
  ERR_clear_error();
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(server_ctx);
  return result;
}

TEST_F(UpstreamTls, HandshakeVerifiesAuthorityNameAndClientCertificate) {
  auto with_ca = build_tls_connector(path("ca.pem"), std::nullopt, std::nullopt);
  auto with_both = build_tls_connector(path("two-cas.pem"), std::nullopt, std::nullopt);
  auto with_client = build_tls_connector(path("ca.pem"), path("client.pem"), path("client.key"));
  auto plain = default_tls_config();
  ASSERT_TRUE(with_ca && with_both && with_client && plain);

  struct Case {
    const char* what;
    SSL_CTX* ctx;
    std::string_view name;
    X509* cert;
    EVP_PKEY* key;
    bool want_client_cert;
    bool client_ok;
    bool server_saw_client_cert;
  };
  const Case cases[] = {
      {"private CA, matching name", (*with_ca)->native_handle(), "upstream.test", server_, server_key_, false, true,
       false},
      {"name in other case", (*with_ca)->native_handle(), "UPSTREAM.test", server_, server_key_, false, true, false},
      {"IPv4 literal in the certificate", (*with_ca)->native_handle(), "127.0.0.1", server_, server_key_, false, true,
       false},
      {"other name", (*with_ca)->native_handle(), "other.test", server_, server_key_, false, false, false},
      {"other address", (*with_ca)->native_handle(), "127.0.0.2", server_, server_key_, false, false, false},
      {"bracketed IPv6 not in the certificate", (*with_ca)->native_handle(), "[::1]", server_, server_key_, false,
       false, false},
      {"unknown authority", (*with_ca)->native_handle(), "upstream.test", server2_, server2_key_, false, false, false},
      {"second CA of the file", (*with_both)->native_handle(), "upstream.test", server2_, server2_key_, false, true,
       false},
      {"system store only", (*plain)->native_handle(), "upstream.test", server_, server_key_, false, false, false},
      {"client certificate presented", (*with_client)->native_handle(), "upstream.test", server_, server_key_, true,
       true, true},
      {"no client certificate", (*with_ca)->native_handle(), "upstream.test", server_, server_key_, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = handshake(c.ctx, c.name, c.cert, c.key, ca_, c.want_client_cert);
    EXPECT_EQ(result.client_ok, c.client_ok);
    EXPECT_EQ(result.server_saw_client_cert, c.server_saw_client_cert);
  }
}

TEST_F(UpstreamTls, ServerNameIndicationOnlyForNames) {
  auto config = default_tls_config();
  ASSERT_TRUE(config);
  struct Case {
    std::string_view name;
    const char* sni;  // null: none sent
  };
  const Case cases[] = {
      {"api.example.test", "api.example.test"},
      {"127.0.0.1", nullptr},
      {"[2001:db8::1]", nullptr},
      {"::1", nullptr},
  };
  for (const auto& c : cases) {
    SSL* ssl = SSL_new((*config)->native_handle());
    prepare_client_stream(ssl, c.name);
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (c.sni) {
      ASSERT_NE(sni, nullptr) << c.name;
      EXPECT_STREQ(sni, c.sni);
    } else {
      EXPECT_EQ(sni, nullptr) << c.name;
    }
    SSL_free(ssl);
  }
}

}  // namespace
}  // namespace quorvin::proxy
