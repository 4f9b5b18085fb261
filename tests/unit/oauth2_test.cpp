/*
 * Drives OAuth2Client against a token endpoint served on loopback from its own thread, over plain
 * TCP and over TLS. Each test builds a Runtime, whose loop thread runs the client's coroutines,
 * and a TokenEndpoint holding canned replies. OAuth2Client::create performs the first exchange
 * while blocking its caller, and get_token renews through the same endpoint. The endpoint records
 * every request it read, so tests can compare bytes on the wire and count exchanges. The TLS tests
 * mint a fresh CA and a localhost leaf with OpenSSL.
 */
#include "proxy/routes/oauth2.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "log_capture.hpp"

namespace quorvin::proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// ---- a token endpoint on loopback ------------------------------------------------------

struct Reply {
  std::string bytes;                   // written once the request has been read
  std::chrono::milliseconds delay{};   // before answering
  bool eof_at_once = false;            // end the connection before reading anything
  bool close_notify = true;            // over TLS: end with the closure alert
};

// Builds a complete response with CRLF line ends and a Content-Length equal to the body's byte
// count.
std::string http(std::string_view status_line, std::string_view body) {
  return fmt::format("{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", status_line, body.size(),
                     body);
}
std::string ok(std::string_view body) { return http("HTTP/1.1 200 OK", body); }

// Serves one connection at a time, each with the next reply (the last one repeats), and
// keeps every request it read.
class TokenEndpoint {
 public:
  explicit TokenEndpoint(std::vector<Reply> replies, std::shared_ptr<asio::ssl::context> tls = nullptr)
      : replies_(std::move(replies)), tls_(std::move(tls)) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  // serve blocks in accept, so after setting stop_ the destructor connects once itself. That makes
  // accept return, serve sees stop_ and leaves, and join can finish. A failed connect is swallowed
  // through ec.
  ~TokenEndpoint() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Returns a copy taken under the mutex, since the serving thread appends while the test reads.
  [[nodiscard]] std::vector<std::string> requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Connections are handled strictly one after another, and connection n gets replies_[n] until
  // the list runs out. After that the last reply repeats: with two replies, the third and fourth
  // connections both get the second. An accept error or stop_ ends the thread.
  void serve() {
    for (std::size_t n = 0;; ++n) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (stop_ || ec) return;
      const Reply& reply = replies_[std::min(n, replies_.size() - 1)];
      // Sends FIN before reading anything, then drains until the peer closes. The client's first
      // read therefore meets end of stream; over TLS that read is the handshake.
      if (reply.eof_at_once) {
        socket.shutdown(tcp::socket::shutdown_send, ec);
        std::array<char, 4096> sink{};
        while (!ec) socket.read_some(asio::buffer(sink), ec);
        continue;
      }
      // The TLS stream wraps the socket by reference, so the socket still closes at the end of the
      // loop body. With close_notify false the closure alert is skipped, and the client sees the
      // stream end without it.
      if (tls_) {
        asio::ssl::stream<tcp::socket&> stream(socket, *tls_);
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (!ec) answer(stream, reply);
        if (!ec && reply.close_notify) stream.shutdown(ec);
      } else {
        answer(socket, reply);
      }
    }
  }

  // Reads the head up to the blank line, then exactly the body bytes still missing. read_until may
  // already have read past the separator, so the remainder is head + length - in.size(). Without a
  // Content-Length in the head the body counts as empty. The full request, head and body, is
  // stored before the reply goes out.
  template <typename Stream>
  void answer(Stream& stream, const Reply& reply) {
    boost::system::error_code ec;
    std::string in;
    const std::size_t head = asio::read_until(stream, asio::dynamic_buffer(in), "\r\n\r\n", ec);
    if (ec) return;
    std::size_t length = 0;
    // Only a Content-Length found inside the head counts. The header name is 16 characters, and
    // stoul reads the digits after it up to the line end.
    if (const auto at = in.find("Content-Length: "); at < head) length = std::stoul(in.substr(at + 16));
    if (in.size() < head + length)
      asio::read(stream, asio::dynamic_buffer(in), asio::transfer_exactly(head + length - in.size()), ec);
    {
      const std::lock_guard lock(mutex_);
      requests_.push_back(in);
    }
    // The delay sits between reading and writing, so a client deadline runs out while it waits for
    // the response.
    std::this_thread::sleep_for(reply.delay);
    asio::write(stream, asio::buffer(reply.bytes), ec);
  }

  // Serves only the blocking acceptor and sockets; it is never run.
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::vector<Reply> replies_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::uint16_t port_ = 0;
  // Atomic because the destructor writes it on the test thread while serve reads it on its own.
  std::atomic<bool> stop_{false};
  // Mutable so that the const requests() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The runtime the client works on, with a thread of its own (create() blocks its caller): one
// loop thread, as each of the proxy's loops is, and a pool for name lookups.
struct Runtime {
  // Members initialise in declaration order. The work guard therefore exists before the thread
  // calls io.run(), so run does not return at once for lack of work.
  asio::io_context io;
  asio::thread_pool pool{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  // Drops the guard and stops the loop so that run returns even with work pending, then joins the
  // loop thread and the lookup pool.
  ~Runtime() {
    work.reset();
    io.stop();
    thread.join();
    pool.join();
  }
  // Runs get_token as a coroutine on the loop thread and blocks the test thread on its future. An
  // exception thrown inside the coroutine surfaces from get().
  std::string token(OAuth2Client& client) { return asio::co_spawn(io, client.get_token(), asio::use_future).get(); }
};

// Fixed client credentials whose secret holds a reserved character and a blank, so SendsTheRequest
// can see how the form body encodes them.
OAuth2Config config(std::string url, std::string scope = {}) {
  return {std::move(url), common::Secret("client-1"), common::Secret("s3cr&t pw"), std::move(scope)};
}

std::string local(const TokenEndpoint& e, std::string_view path = "/token") {
  return fmt::format("http://127.0.0.1:{}{}", e.port(), path);
}

// Passed to create() by the deadline tests; their slow endpoints wait 1500ms, well past it.
constexpr auto kShortDeadline = 400ms;

// ---- answers ---------------------------------------------------------------------------

struct Answer {
  std::string_view name;
  std::string reply;
  std::string token;  // empty: the exchange fails with `error`
  // The lifetime, in seconds, that the acquisition debug line is expected to report.
  std::uint64_t lifetime = 0;
  // The expected start of the refusal; it is compared whole unless it ends in ": ".
  std::string error;
};

// A missing, negative or text expires_in yields 3600; 3600.5 also yields 3600, and 0 stays 0. An
// unreadable status or one like 70000 reports HTTP 0 with the body. The two limit cases start with
// empty replies that the test fills in by size.
std::vector<Answer> answers() {
  const std::string long_error = R"({"error":"invalid_client","error_description":")" + std::string(400, 'x') + "\"}";
  return {
      {"full", ok(R"({"access_token":"tok-1","token_type":"Bearer","expires_in":7200})"), "tok-1", 7200, ""},
      {"no lifetime", ok(R"({"access_token":"tok-2"})"), "tok-2", 3600, ""},
      {"negative lifetime", ok(R"({"access_token":"t","expires_in":-5})"), "t", 3600, ""},
      {"fractional lifetime", ok(R"({"access_token":"t","expires_in":3600.5})"), "t", 3600, ""},
      {"text lifetime", ok(R"({"access_token":"t","expires_in":"7200"})"), "t", 3600, ""},
      {"zero lifetime", ok(R"({"access_token":"t","expires_in":0})"), "t", 0, ""},
      {"bare newlines", "HTTP/1.1 200 OK\nContent-Type: application/json\n\n {\"access_token\":\"t\"} \n", "t", 3600,
       ""},
      {"plus status", http("HTTP/1.1 +201 Created", R"({"access_token":"t"})"), "t", 3600, ""},
      {"401 long body", http("HTTP/1.1 401 Unauthorized", long_error), "", 0,
       "token endpoint returned HTTP 401: " + long_error.substr(0, 200)},
      {"unreadable status", http("HTTP/1.1 OK", "{}"), "", 0, "token endpoint returned HTTP 0: {}"},
      {"status out of range", http("HTTP/1.1 70000 OK", "x"), "", 0, "token endpoint returned HTTP 0: x"},
      {"no separator", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", "", 0,
       "malformed HTTP response: no header/body separator"},
      {"nothing", "", "", 0, "malformed HTTP response: no header/body separator"},
      {"not UTF-8", ok("{\"access_token\":\"\xff\"}"), "", 0, "token endpoint returned non-UTF-8 response"},
      {"missing token", ok(R"({"token":"t"})"), "", 0, "token response missing 'access_token' field"},
      {"token not text", ok(R"({"access_token":7})"), "", 0, "token response missing 'access_token' field"},
      {"array", ok(R"(["access_token"])"), "", 0, "token response missing 'access_token' field"},
      {"trailing garbage", ok(R"({"access_token":"t"} x)"), "", 0, "invalid JSON from token endpoint: "},
      {"exactly the limit", "", "t", 3600, ""},
      {"one byte over", "", "", 0, "token response exceeds 65536 bytes"},
  };
}

// A reply of exactly `total` bytes whose body is the token object padded with blanks.
std::string reply_of_size(std::size_t total) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  std::string body = R"({"access_token":"t"})";
  body.resize(total - head.size(), ' ');
  return head + body;
}

// Every answer gets a fresh endpoint on the shared runtime. Because create() performs the first
// exchange, a bad answer shows up as a failed create with Kind::OAuth2.
TEST(OAuth2, ReadsTheAnswer) {
  Runtime rt;
  for (auto a : answers()) {
    // 65536 bytes pass and 65537 fail, so the limit counts the whole response, head included.
    if (a.name == "exactly the limit") a.reply = reply_of_size(65536);
    if (a.name == "one byte over") a.reply = reply_of_size(65537);
    TokenEndpoint endpoint({{a.reply}});
    // Starts as an error so the lambda has something to assign into.
    std::expected<std::shared_ptr<OAuth2Client>, ProxyError> client = std::unexpected(ProxyError{});
    const std::string out = test::captured_log(
        [&] { client = OAuth2Client::create(rt.io.get_executor(), rt.pool, config(local(endpoint)), nullptr); });
    if (a.token.empty()) {
      ASSERT_FALSE(client) << a.name;
      EXPECT_EQ(client.error().kind, ProxyError::Kind::OAuth2) << a.name;
      EXPECT_TRUE(client.error().subject.starts_with(a.error)) << a.name << ": " << client.error().subject;
      // Messages ending in ": " are followed by parser text that the test does not fix, so only
      // their prefix is checked.
      if (!a.error.ends_with(": ")) {
        EXPECT_EQ(client.error().subject, a.error) << a.name;
      }
      continue;
    }
    ASSERT_TRUE(client) << a.name << ": " << client.error().message();
    EXPECT_NE(
        out.find(fmt::format("DEBUG quorvin_proxy::oauth2: OAuth2 initial token acquired, expires in {}s", a.lifetime)),
        std::string::npos)
        << a.name << ": " << out;
    // Tokens living 30 seconds or less are not fetched again, because get_token would renew them
    // first, as RenewsWithinTheMargin shows.
    if (a.lifetime > 30) {
      EXPECT_EQ(rt.token(**client), a.token) << a.name;
    }
  }
}

// The request on the wire, byte for byte: target with query, Host without the port, the
// form body with "+" for blanks and %XX for the rest.
TEST(OAuth2, SendsTheRequest) {
  Runtime rt;
  TokenEndpoint endpoint({{ok(R"({"access_token":"t"})")}});
  const auto cases = {std::pair<std::string, std::string>{"", "client_secret=s3cr%26t+pw"},
                      {"read write:all", "client_secret=s3cr%26t+pw&scope=read+write%3Aall"}};
  // Both clients talk to one endpoint, so its single reply repeats and the two requests are stored
  // in the order of cases.
  for (const auto& [scope, tail] : cases) {
    ASSERT_TRUE(
        OAuth2Client::create(rt.io.get_executor(), rt.pool, config(local(endpoint, "/o/token?tenant=a b"), scope), nullptr));
  }
  const auto requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::size_t i = 0;
  for (const auto& [scope, tail] : cases) {
    // The field order is fixed: grant_type, client_id and client_secret, then scope only when one
    // is set.
    const std::string body = "grant_type=client_credentials&client_id=client-1&" + tail;
    EXPECT_EQ(requests[i++], fmt::format("POST /o/token?tenant=a%20b HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\n"
                                         "Accept: application/json\r\nConnection: close\r\n\r\n{}",
                                         body.size(), body));
  }
}

TEST(OAuth2, ConfigurationAndConnectionErrors) {
  Runtime rt;
  std::uint16_t closed_port;
  {
    TokenEndpoint gone({{""}});
    closed_port = gone.port();
  }
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://127.0.0.1/token", "unsupported scheme 'ftp' in token_url"},
      {"file:///token", "unsupported scheme 'file' in token_url"},
      {"token", "invalid token_url 'token': relative URL without a base"},
      {"http://h.test:99999/", "invalid token_url 'http://h.test:99999/': port out of range"},
      {fmt::format("http://127.0.0.1:{}/", closed_port),
       fmt::format("TCP connect to 127.0.0.1:{}: Connection refused", closed_port)},
  };
  // A bad scheme, a relative URL or a port past 65535 fails before any connection is tried; only
  // the refused connect reaches the network.
  for (const auto& [url, error] : cases) {
    const auto client = OAuth2Client::create(rt.io.get_executor(), rt.pool, config(url), nullptr);
    ASSERT_FALSE(client) << url;
    EXPECT_TRUE(client.error().subject.starts_with(error)) << url << ": " << client.error().subject;
  }
}

TEST(OAuth2, DeadlineAndEarlyClose) {
  Runtime rt;
  {
    // The endpoint waits 1500ms before answering. With the 400ms deadline, create must fail within
    // 1200ms, which shows the wait was cut short rather than sat out.
    TokenEndpoint slow({{ok(R"({"access_token":"t"})"), 1500ms}});
    const auto started = std::chrono::steady_clock::now();
    const auto client = OAuth2Client::create(rt.io.get_executor(), rt.pool, config(local(slow)), nullptr, kShortDeadline);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().subject, fmt::format("token exchange with 127.0.0.1:{} timed out", slow.port()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1200ms);
  }
  {
    // The reply stops after its headers and the endpoint closes, so the client reads to end of
    // stream without ever finding a blank line.
    TokenEndpoint closes({{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"}});
    const auto client = OAuth2Client::create(rt.io.get_executor(), rt.pool, config(local(closes)), nullptr, kShortDeadline);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().subject, "malformed HTTP response: no header/body separator");
  }
}

// Two, then three callers arrive while the token is stale and the endpoint is slow: one
// exchange serves them all.
TEST(OAuth2, ConcurrentCallersShareOneRenewal) {
  Runtime rt;
  // A 20-second token already falls inside the renewal margin, so all three callers find it stale.
  // The 300ms delay keeps the renewal open while they queue behind it.
  TokenEndpoint endpoint({{ok(R"({"access_token":"old","expires_in":20})")},
                          {ok(R"({"access_token":"new","expires_in":3600})"), 300ms}});
  const auto client = OAuth2Client::create(rt.io.get_executor(), rt.pool, config(local(endpoint)), nullptr);
  ASSERT_TRUE(client);
  std::vector<std::future<std::string>> callers;
  for (int i = 0; i < 3; ++i) callers.push_back(asio::co_spawn(rt.io, (*client)->get_token(), asio::use_future));
  for (auto& c : callers) EXPECT_EQ(c.get(), "new");
  EXPECT_EQ(rt.token(**client), "new");
  // Two requests in all: the initial exchange and one shared renewal.
  EXPECT_EQ(endpoint.requests().size(), 2u);
}

// A failed renewal hands out the old token, warns, and the next call tries again.
TEST(OAuth2, StaleTokenWhenRenewalFails) {
  Runtime rt;
  std::shared_ptr<OAuth2Client> client;
  std::uint16_t port;
  {
    // expires_in 0 makes the first token stale at once, so the first get_token renews and meets
    // the 500.
    TokenEndpoint endpoint({{ok(R"({"access_token":"old","expires_in":0})")},
                            {http("HTTP/1.1 500 Internal Server Error", "down")}});
    port = endpoint.port();
    auto created = OAuth2Client::create(rt.io.get_executor(), rt.pool, config(local(endpoint)), nullptr);
    ASSERT_TRUE(created);
    client = *created;
    const std::string out = test::captured_log([&] { EXPECT_EQ(rt.token(*client), "old"); });
    EXPECT_NE(out.find("WARN quorvin_proxy::oauth2: OAuth2 token refresh failed, returning stale token: "
                       "token endpoint returned HTTP 500: down"),
              std::string::npos)
        << out;
    EXPECT_EQ(endpoint.requests().size(), 2u);
  }
  // With the endpoint gone, each call renews again and fails to connect, so the warning appears
  // twice. A failed renewal does not mark the old token fresh.
  const std::string out = test::captured_log([&] {
    EXPECT_EQ(rt.token(*client), "old");
    EXPECT_EQ(rt.token(*client), "old");
  });
  const std::string warning = fmt::format(
      "OAuth2 token refresh failed, returning stale token: TCP connect to 127.0.0.1:{}: Connection refused", port);
  const auto first = out.find(warning);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find(warning, first + 1), std::string::npos) << out;
}

TEST(OAuth2, RenewsWithinTheMargin) {
  Runtime rt;
  // The 20-second token a is inside the margin, so the first call renews and gets b with the
  // default 3600s. The second call finds b fresh and sends nothing, which leaves two requests.
  TokenEndpoint endpoint({{ok(R"({"access_token":"a","expires_in":20})")}, {ok(R"({"access_token":"b"})")}});
  const auto client = OAuth2Client::create(rt.io.get_executor(), rt.pool, config(local(endpoint)), nullptr);
  ASSERT_TRUE(client);
  const std::string out = test::captured_log([&] {
    EXPECT_EQ(rt.token(**client), "b");
    EXPECT_EQ(rt.token(**client), "b");
  });
  EXPECT_NE(out.find("DEBUG quorvin_proxy::oauth2: OAuth2 token refreshed, expires in 3600s"), std::string::npos)
      << out;
  EXPECT_EQ(endpoint.requests().size(), 2u);
}

// ---- TLS -------------------------------------------------------------------------------

struct Pem {
  std::string ca;
  std::string leaf;
  std::string key;
};

// data points into the BIO's memory, so the string must be copied before BIO_free.
std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// With a null issuer the certificate is self-signed, and both the issuer name and the extension
// context take the certificate itself. Version value 2 is X.509 v3, which carries extensions. The
// static counter gives each certificate a distinct serial across calls. Validity runs from an hour
// ago to a day ahead.
X509* certificate(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
                  std::initializer_list<std::pair<int, const char*>> extensions) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(issuer ? issuer : cert));
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, issuer_key, EVP_sha256());
  return cert;
}

// A throw-away CA and a leaf for "localhost" (no IP address in it).
Pem make_pki() {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* leaf_key = EVP_EC_gen("P-256");
  X509* ca =
      certificate(ca_key, "quorvin test CA", nullptr, ca_key,
                  {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}});
  X509* leaf = certificate(leaf_key, "localhost", ca, ca_key,
                           {{NID_subject_alt_name, "DNS:localhost"}, {NID_ext_key_usage, "serverAuth"}});
  // The PEM texts are copied out before the OpenSSL objects they came from are freed.
  Pem out{pem_of(ca), pem_of(leaf), pem_of(leaf_key)};
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(leaf_key);
  EVP_PKEY_free(ca_key);
  return out;
}

// Serves the leaf alone, so the client must hold the CA to build the chain.
std::shared_ptr<asio::ssl::context> server_tls(const Pem& pem) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain(asio::buffer(pem.leaf));
  ctx->use_private_key(asio::buffer(pem.key), asio::ssl::context::pem);
  return ctx;
}

// Peer verification is always on. With no PEM, this test's CA is not added and the handshake fails
// verification.
TlsClientConfig client_tls(const Pem* trusted) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  if (trusted) ctx->add_certificate_authority(asio::buffer(trusted->ca));
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

TEST(OAuth2, OverTls) {
  Runtime rt;
  const Pem pem = make_pki();
  // The URL names localhost, matching the leaf's DNS name, and the Host header carries that name
  // without the port.
  TokenEndpoint endpoint({{ok(R"({"access_token":"tls-token","expires_in":7200})")}}, server_tls(pem));
  const auto url = fmt::format("https://localhost:{}/token", endpoint.port());
  const auto client = OAuth2Client::create(rt.io.get_executor(), rt.pool, config(url), client_tls(&pem));
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ(rt.token(**client), "tls-token");
  ASSERT_EQ(endpoint.requests().size(), 1u);
  EXPECT_TRUE(endpoint.requests()[0].starts_with("POST /token HTTP/1.1\r\nHost: localhost\r\n"));
}

TEST(OAuth2, TlsFailures) {
  Runtime rt;
  const Pem pem = make_pki();
  // Each endpoint exists for one failure. truncated answers over TLS but ends without the closure
  // alert. plain_eof closes before any handshake. silent is plain TCP that waits 1500ms, so the
  // client's handshake stalls until the deadline.
  TokenEndpoint endpoint({{ok(R"({"access_token":"t"})")}}, server_tls(pem));
  TokenEndpoint truncated({{ok(R"({"access_token":"t"})"), {}, false, false}}, server_tls(pem));
  TokenEndpoint plain_eof({{"", {}, true}});
  TokenEndpoint silent({{"", 1500ms}});
  const struct {
    std::string url;
    const Pem* trusted;
    std::string error;
  } cases[] = {
      // The certificate names localhost only.
      {fmt::format("https://127.0.0.1:{}/", endpoint.port()), &pem,
       "TLS handshake with 127.0.0.1: certificate verify failed"},
      {fmt::format("https://localhost:{}/", endpoint.port()), nullptr,
       "TLS handshake with localhost: certificate verify failed"},
      {fmt::format("https://localhost:{}/", truncated.port()), &pem, "read response: stream truncated"},
      {fmt::format("https://localhost:{}/", plain_eof.port()), &pem, "TLS handshake with localhost: tls handshake eof"},
      {fmt::format("https://127.0.0.1:{}/", silent.port()), &pem,
       fmt::format("token exchange with 127.0.0.1:{} timed out", silent.port())},
  };
  // Only the start of each message is compared, so any text the library appends after it does not
  // matter.
  for (const auto& c : cases) {
    const auto client =
        OAuth2Client::create(rt.io.get_executor(), rt.pool, config(c.url), client_tls(c.trusted), kShortDeadline);
    ASSERT_FALSE(client) << c.url;
    EXPECT_TRUE(client.error().subject.starts_with(c.error)) << c.url << ": " << client.error().subject;
  }
}

}  // namespace
}  // namespace quorvin::proxy
