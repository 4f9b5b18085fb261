/*
 * Obtains OAuth2 client-credentials access tokens and serves them from a cache. create runs the
 * first exchange by spawning fetch_token on the executor and waiting on a future, then builds a
 * Client around that token and its expiry. fetch_token turns the token URL into an Endpoint,
 * builds a form-encoded POST in buffers sized up front, and races exchange against a steady timer.
 * exchange resolves on the pool, connects, optionally performs a verified TLS handshake, and
 * send_and_read collects the whole reply up to a size cap before parse_token_response reads it.
 * Client::get_token hands out the cached token until the renewal margin, renews one caller at a
 * time through a one-slot channel, and falls back to the stale token on any failure.
 */
#include "proxy/routes/oauth2.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "common/log.hpp"
#include "common/secret.hpp"
#include "proxy/front/await.hpp"
#include "proxy/front/dial.hpp"
#include "proxy/http/url.hpp"
#include "proxy/routes/oauth2_response.hpp"

namespace quorvin::proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "quorvin_proxy::oauth2";
// Tokens count as expired this long before their real end: a token with a lifetime of 3600 s
// fetched at t is renewed by the first call after t + 3570 s.
constexpr auto kRenewalMargin = 30s;
// One limit for the whole exchange: resolving, connecting, handshaking, writing and reading
// together.
constexpr std::chrono::milliseconds kExchangeDeadline = 30s;
// Cap on the entire HTTP reply, head included; fetch_token reserves the response buffer to exactly
// this, so appends never reallocate it.
constexpr std::size_t kMaxResponse = 65536;
constexpr std::size_t kReadChunk = 4096;

// application/x-www-form-urlencoded: unreserved characters as they are, a blank as "+",
// every other byte as %XX. Appends without growing `out` past the reserve its caller made.
void form_encode(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : value) {
    // Working on the unsigned value keeps bytes of 0x80 and above non-negative for the shift and
    // mask that index kHex.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      // Example: "&" (0x26) becomes "%26" and the byte 0xC3 becomes "%C3"; the output is at most
      // three bytes per input byte, which is what the caller's reserve counts on.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

// The parts of the token URL that the exchange needs, in the forms each consumer expects.
struct Endpoint {
  bool tls = false;
  std::string host;     // as the URL serialises it: a name, dotted IPv4 or [IPv6]
  std::string name;     // what the resolver and the certificate check get: IPv6 without brackets
  std::uint16_t port = 0;
  std::string address;  // host ":" port, the name used in messages
  std::string target;   // path and query
};

std::expected<Endpoint, std::string> endpoint_of(const std::string& token_url) {
  auto url = url::parse(token_url);
  if (!url) return std::unexpected(fmt::format("invalid token_url '{}': {}", token_url, url.error().message));
  Endpoint e;
  if (url->scheme == "https") e.tls = true;
  else if (url->scheme != "http")
    return std::unexpected(fmt::format("unsupported scheme '{}' in token_url", url->scheme));
  if (!url->host || url->host->empty())
    return std::unexpected(fmt::format("missing host in token_url '{}'", token_url));
  e.host = *url->host;
  // A leading "[" marks an IPv6 literal; the first and last characters are dropped for the
  // resolver and certificate check, while host keeps the brackets for the Host header and
  // messages.
  e.name = e.host.front() == '[' ? e.host.substr(1, e.host.size() - 2) : e.host;
  e.port = url->port.value_or(e.tls ? 443 : 80);
  e.address = fmt::format("{}:{}", e.host, e.port);
  // A URL without a path still needs a request target, so it becomes "/".
  e.target = url->path.empty() ? "/" : url->path;
  if (url->query) {
    e.target += '?';
    e.target += *url->query;
  }
  return e;
}

// True for anything asio can parse as an IPv4 or IPv6 address; the parsed value itself is
// discarded.
bool is_ip_literal(const std::string& name) {
  error_code ec;
  (void)asio::ip::make_address(name, ec);
  return !ec;
}

// A name a certificate can be checked against: an IP address, or a DNS name of letters,
// digits, "-" and "_" in labels of 1 to 63 characters that neither start nor end with "-".
bool valid_server_name(const std::string& name) {
  if (is_ip_literal(name)) return true;
  std::string_view n(name);
  // One trailing dot of a fully qualified name is ignored; a second one leaves an empty last label
  // and is refused.
  if (!n.empty() && n.back() == '.') n.remove_suffix(1);
  if (n.empty() || n.size() > 253) return false;
  std::size_t start = 0;
  // Using <= lets an empty final label be examined and refused. Example: "a.b" checks "a" (end 1),
  // then "b" (end 3), and start becomes 4, ending the loop.
  while (start <= n.size()) {
    std::size_t end = n.find('.', start);
    if (end == std::string_view::npos) end = n.size();
    const std::string_view label = n.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

// Writes the whole request, then appends reads to `response` until the peer closes, since the
// request asks for "Connection: close" and the end of the reply is the end of the stream.
template <typename Stream>
asio::awaitable<std::expected<void, std::string>> send_and_read(Stream& stream, std::string_view request,
                                                                const std::string& address, std::string& response) {
  auto [wec, written] = co_await asio::async_write(stream, asio::buffer(request.data(), request.size()), kAwait);
  (void)written;
  if (wec) co_return std::unexpected(fmt::format("write to {}: {}", address, wec.message()));
  std::array<char, kReadChunk> chunk{};
  std::expected<void, std::string> result;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), kAwait);
    // The limit is checked before appending, so a chunk that would cross the cap is never added,
    // even when it arrives with end of stream.
    if (response.size() + n > kMaxResponse) {
      result = std::unexpected(fmt::format("token response exceeds {} bytes", kMaxResponse));
      break;
    }
    response.append(chunk.data(), n);
    // Bytes delivered together with end of stream were already appended above, so nothing is lost
    // when the loop ends here.
    if (ec == asio::error::eof) break;
    if (ec) {
      result = std::unexpected(fmt::format("read response: {}", ec.message()));
      break;
    }
  }
  // The chunk may still hold token bytes, so it is wiped before the coroutine returns on any of
  // its paths.
  OPENSSL_cleanse(chunk.data(), chunk.size());
  co_return result;
}

// Steps from connecting to the end of the response; the caller bounds them in time.
asio::awaitable<std::expected<void, std::string>> exchange(asio::thread_pool& pool, const Endpoint& e,
                                                           const TlsClientConfig& tls, std::string_view request,
                                                           std::string& response) {
  // Name lookup runs on the pool; an empty result is the only failure signal checked here.
  const auto resolved = co_await resolve(pool, e.name, e.port);
  if (resolved.empty())
    co_return std::unexpected(fmt::format("TCP connect to {}: could not resolve to any address", e.address));
  auto connected = co_await connect_upstream(resolved, e.address);
  if (!connected) co_return std::unexpected(fmt::format("TCP connect to {}: {}", e.address, connected.error().cause));
  tcp::socket socket = std::move(*connected);
  // Plain http sends on the bare socket; everything after this point is for https only.
  if (!e.tls) co_return co_await send_and_read(socket, request, e.address, response);

  if (!valid_server_name(e.name)) co_return std::unexpected(fmt::format("invalid TLS server name: {}", e.host));
  // An https URL without a usable TLS client configuration fails here, before any handshake.
  if (!tls) co_return std::unexpected(fmt::format("TLS handshake with {}: no TLS client configuration", e.host));
  asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
  // Server Name Indication carries names only, never an address literal.
  if (!is_ip_literal(e.name) && SSL_set_tlsext_host_name(stream.native_handle(), e.name.c_str()) != 1)
    co_return std::unexpected(fmt::format("TLS handshake with {}: cannot set the server name", e.host));
  // The peer certificate must chain to a trusted root and match e.name, which is either the host
  // name or the bare IP literal.
  stream.set_verify_mode(asio::ssl::verify_peer);
  stream.set_verify_callback(asio::ssl::host_name_verification(e.name));
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kAwait);
  // End of stream and truncation during the handshake are reported with the same text.
  if (hec == asio::error::eof || hec == asio::ssl::error::stream_truncated)
    co_return std::unexpected(fmt::format("TLS handshake with {}: tls handshake eof", e.host));
  if (hec) co_return std::unexpected(fmt::format("TLS handshake with {}: {}", e.host, hec.message()));
  co_return co_await send_and_read(stream, request, e.address, response);
}

using Fetched = TokenResponse;

// One client-credentials exchange.
asio::awaitable<std::expected<Fetched, std::string>> fetch_token(asio::thread_pool& pool, const OAuth2Config& config,
                                                                 const TlsClientConfig& tls,
                                                                 std::chrono::milliseconds deadline) {
  // A bad URL fails before any buffer holding a secret is built.
  auto e = endpoint_of(config.token_url);
  if (!e) co_return std::unexpected(std::move(e.error()));

  std::string body;
  std::string request;
  std::string response;
  // The guards are bound to all three buffers, so request and response are covered on every
  // return, including timeout and errors.
  const common::WipeOnExit wipe_body(body), wipe_request(request), wipe_response(response);
  // Reserved to the largest possible size up front: a buffer that grew would leave a copy of
  // the secret behind in the allocation it gave up.
  body.reserve(96 + 3 * (config.client_id.size() + config.client_secret.size() + config.scope.size()));
  // The fixed text appended here and below is 62 bytes, within the 96 reserved, and each encoded
  // byte needs at most 3; with a 10-byte id, a 20-byte secret and no scope the reserve is 96 + 90
  // = 186.
  body += "grant_type=client_credentials&client_id=";
  form_encode(body, config.client_id.view());
  body += "&client_secret=";
  form_encode(body, config.client_secret.view());
  if (!config.scope.empty()) {
    body += "&scope=";
    form_encode(body, config.scope);
  }
  // Content-Length is the encoded body's byte count; "Connection: close" is what lets
  // send_and_read treat end of stream as the end of the reply.
  const std::string head = fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\n"
      "Accept: application/json\r\nConnection: close\r\n\r\n",
      e->target, e->host, body.size());
  // Exact size, so appending head and body never reallocates the buffer that ends up holding the
  // secret.
  request.reserve(head.size() + body.size());
  request += head;
  request += body;
  response.reserve(kMaxResponse);

  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  // The awaitable || operator finishes with whichever side completes first and cancels the other;
  // index 1 means the timer fired before the exchange was done.
  auto outcome = co_await (exchange(pool, *e, tls, request, response) || timer.async_wait(kAwait));
  if (outcome.index() == 1) co_return std::unexpected(fmt::format("token exchange with {} timed out", e->address));
  if (auto& done = std::get<0>(outcome); !done) co_return std::unexpected(std::move(done.error()));
  co_return parse_token_response(response);
}

// Example: a lifetime of 3600 s gives now + 3600 s; a lifetime at or above the seconds left before
// the clock's maximum saturates to that maximum instead of overflowing.
Clock::time_point expiry(Clock::time_point now, std::uint64_t lifetime) {
  // A lifetime past what the clock can hold means "never" for any practical purpose.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  if (lifetime >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return now + std::chrono::seconds(static_cast<std::int64_t>(lifetime));
}

class Client final : public OAuth2Client, public std::enable_shared_from_this<Client> {
 public:
  // The channel's capacity of one is what makes it serve as the renewal lock; expires_at_ is
  // measured from the moment of construction, not from when the first token was fetched.
  Client(asio::any_io_executor executor, asio::thread_pool& pool, OAuth2Config config, TlsClientConfig tls,
         std::chrono::milliseconds deadline, Fetched first)
      : pool_(pool),
        config_(std::move(config)),
        tls_(std::move(tls)),
        deadline_(deadline),
        renewal_(executor, 1),
        token_(std::move(first.token)),
        expires_at_(expiry(Clock::now(), first.lifetime)) {}

  asio::awaitable<std::string> get_token() override {
    // Holding a shared pointer keeps the client alive across every suspension below.
    const auto self = shared_from_this();
    if (auto fresh = fresh_token()) co_return std::move(*fresh);
    // Only one renewal at a time: a capacity-one channel as an asynchronous mutex. The
    // cache's own lock is never held across a suspension.
    auto [ec] = co_await renewal_.async_send(error_code{}, kAwait);
    // If the slot cannot be taken, the caller gets the current token rather than an error, keeping
    // the never-fails promise.
    if (ec) co_return current_token();
    // From here on the guard's destructor frees the slot on every exit, including the early
    // returns and a failed fetch.
    const RenewalHeld held(renewal_);
    // Another caller may have renewed while this one waited.
    if (auto fresh = fresh_token()) co_return std::move(*fresh);
    std::expected<Fetched, std::string> fetched = std::unexpected(std::string("token exchange did not finish"));
    try {
      // Exceptions from the exchange become an ordinary failure, so they take the stale-token path
      // below.
      fetched = co_await fetch_token(pool_, config_, tls_, deadline_);
    } catch (const std::exception& ex) {
      fetched = std::unexpected(std::string(ex.what()));
    }
    if (!fetched) {
      common::log::warn(kTarget, "OAuth2 token refresh failed, returning stale token: {}", fetched.error());
      // The slot is released on return, so the next caller that finds the token stale tries again.
      co_return current_token();
    }
    common::log::debug(kTarget, "OAuth2 token refreshed, expires in {}s", fetched->lifetime);
    // Exclusive lock only for the swap; readers in fresh_token and current_token take shared locks
    // and never wait on network work.
    const std::unique_lock lock(mutex_);
    token_ = std::move(fetched->token);  // the old text is wiped by the assignment
    expires_at_ = expiry(Clock::now(), fetched->lifetime);
    co_return std::string(token_.view());
  }

 private:
  // Scoped release of the renewal slot taken by async_send.
  class RenewalHeld {
   public:
    explicit RenewalHeld(asio::experimental::concurrent_channel<void(error_code)>& channel) : channel_(channel) {}
    RenewalHeld(const RenewalHeld&) = delete;
    RenewalHeld& operator=(const RenewalHeld&) = delete;
    // Receiving the one queued message empties the channel, so the next waiting async_send can
    // complete.
    ~RenewalHeld() { (void)channel_.try_receive([](error_code) {}); }

   private:
    asio::experimental::concurrent_channel<void(error_code)>& channel_;
  };

  std::optional<std::string> fresh_token() const {
    const std::shared_lock lock(mutex_);
    // Example: with expires_at_ 20 s away, now + 30 s is not earlier, so nullopt is returned and
    // the caller renews.
    if (Clock::now() + kRenewalMargin < expires_at_) return std::string(token_.view());
    return std::nullopt;
  }
  std::string current_token() const {
    const std::shared_lock lock(mutex_);
    return std::string(token_.view());
  }

  asio::thread_pool& pool_;
  const OAuth2Config config_;
  const TlsClientConfig tls_;
  const std::chrono::milliseconds deadline_;
  asio::experimental::concurrent_channel<void(error_code)> renewal_;
  // Mutable so that the const readers can take shared locks; it guards token_ and expires_at_
  // together.
  mutable std::shared_mutex mutex_;
  common::Secret token_;
  Clock::time_point expires_at_;
};

}  // namespace

std::expected<std::shared_ptr<OAuth2Client>, ProxyError> OAuth2Client::create(asio::any_io_executor executor,
                                                                             asio::thread_pool& pool,
                                                                             OAuth2Config config, TlsClientConfig tls) {
  // Uses the 30 s default per exchange.
  return create(std::move(executor), pool, std::move(config), std::move(tls), kExchangeDeadline);
}

std::expected<std::shared_ptr<OAuth2Client>, ProxyError> OAuth2Client::create(
    asio::any_io_executor executor, asio::thread_pool& pool, OAuth2Config config, TlsClientConfig tls,
    std::chrono::milliseconds exchange_deadline) {
  // The client is not shared yet, so the first exchange needs no lock; it runs on the
  // executor while this thread waits for it.
  std::expected<Fetched, std::string> first = std::unexpected(std::string("token exchange did not finish"));
  try {
    // get() blocks until the coroutine completes and rethrows anything it threw; if this thread
    // were one of the executor's own, the coroutine could never run.
    first = asio::co_spawn(executor, fetch_token(pool, config, tls, exchange_deadline), asio::use_future).get();
  } catch (const std::exception& ex) {
    first = std::unexpected(std::string(ex.what()));
  }
  // A failed first exchange means no client is created at all; later failures only fall back to
  // the stale token.
  if (!first) return std::unexpected(ProxyError::of(ProxyError::Kind::OAuth2, std::move(first.error())));
  common::log::debug(kTarget, "OAuth2 initial token acquired, expires in {}s", first->lifetime);
  return std::make_shared<Client>(std::move(executor), pool, std::move(config), std::move(tls), exchange_deadline,
                                  std::move(*first));
}

}  // namespace quorvin::proxy
