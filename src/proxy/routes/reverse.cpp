#include "proxy/routes/reverse.hpp"

#include <openssl/ssl.h>

#include <charconv>
#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "proxy/front/await.hpp"
#include "proxy/front/deadline.hpp"
#include "proxy/http/connect_line.hpp"
#include "proxy/http/head_reader.hpp"
#include "proxy/http/http.hpp"
#include "proxy/routes/credential.hpp"
#include "proxy/routes/endpoint_rules.hpp"
#include "proxy/routes/phantom.hpp"
#include "proxy/routes/route.hpp"
#include "proxy/routes/scrub.hpp"
#include "proxy/state.hpp"
#include "proxy/tls/tls_intercept.hpp"
#include "proxy/token.hpp"

namespace quorvin::proxy {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
namespace ssl = asio::ssl;
constexpr std::string_view kTarget = "quorvin_proxy::reverse";
constexpr std::string_view kConnectTarget = "quorvin_proxy::connect";
constexpr std::size_t kRelayBuffer = 8 * 1024;
// A request head up to this size goes out in one write: it fits any socket's send buffer.
constexpr std::size_t kOneWriteBytes = 4 * 1024;
// The agent must finish its head and body, and an upstream its TLS handshake, in this time.
constexpr auto kClientDeadline = 30s;
constexpr auto kHandshakeDeadline = 30s;
// A model API may think for minutes before its first byte: only long silence ends a relay.
constexpr auto kUpstreamSilence = 300s;
constexpr auto kResolveDeadline = 30s;

using Result = std::expected<void, ProxyError>;
Result ok() { return {}; }

// A TCP socket that first yields bytes a client sent early (a TLS hello right behind its
// CONNECT), so that the TLS server sees them in order.
class PrefixedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  PrefixedSocket(tcp::socket& socket, std::string prefix) : socket_(socket), prefix_(std::move(prefix)) {}
  executor_type get_executor() noexcept { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    if (offset_ < prefix_.size()) {
      const std::size_t n = asio::buffer_copy(buffers, asio::buffer(prefix_) + offset_);
      offset_ += n;
      return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
          [this, n](auto handler) {
            auto ex = asio::get_associated_executor(handler, socket_.get_executor());
            asio::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(boost::system::error_code{}, n); });
          },
          token);
    }
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  tcp::socket& socket_;
  std::string prefix_;
  std::size_t offset_ = 0;
};

// A request body's buffer grows by at least this much at a time.
constexpr std::size_t kBodyGrowStep = 64 * 1024;

using AgentTls = ssl::stream<PrefixedSocket>;
using UpstreamTls = ssl::stream<tcp::socket>;

template <typename Stream>
asio::awaitable<Result> write_all(Stream& stream, std::string_view data) {
  auto [ec, n] = co_await write_all_now(stream, asio::buffer(data));
  if (ec) co_return std::unexpected(ProxyError::of(ProxyError::Kind::Io, ec.message()));
  co_return ok();
}

template <typename Stream>
asio::awaitable<Result> answer(Stream& agent, unsigned status, std::string_view message) {
  co_return co_await write_all(agent, http::error_response(status, message));
}

// Reads exactly `count` more bytes onto `into`; Io "early eof" when the stream ends first.
// The buffer grows with what arrives (at most doubling it), never to what was announced: a
// declared length costs nothing until its bytes come.
template <typename Stream>
asio::awaitable<Result> read_exact(Stream& stream, std::string& into, std::size_t count) {
  const std::size_t start = into.size();
  std::size_t got = 0;
  while (got < count) {
    const std::size_t want = std::min(count - got, std::max(kBodyGrowStep, got));
    into.resize(start + got + want);
    auto [ec, n] = co_await read_some_now(stream, asio::buffer(into.data() + start + got, want));
    into.resize(start + got + n);
    if (is_end_of_stream(ec)) co_return std::unexpected(ProxyError::of(ProxyError::Kind::Io, "early eof"));
    if (ec) co_return std::unexpected(ProxyError::of(ProxyError::Kind::Io, ec.message()));
    got += n;
  }
  co_return ok();
}

template <typename Stream>
asio::awaitable<std::expected<std::string, ProxyError>> read_chunked(Stream& stream, std::string_view buffered) {
  http::ChunkedDecoder decoder;
  std::size_t used = 0;
  auto status = decoder.feed(buffered, used);
  std::array<char, kHeadReadBuffer> buffer{};
  while (status == http::ChunkedDecoder::Status::NeedMore) {
    auto [ec, n] = co_await read_some_now(stream, asio::buffer(buffer));
    if (is_end_of_stream(ec)) co_return std::unexpected(decoder.end_of_stream_error());
    if (ec) {
      co_return std::unexpected(ProxyError::of(ProxyError::Kind::HttpParse, fmt::format("failed to read chunk data: {}", ec.message())));
    }
    status = decoder.feed(std::string_view(buffer.data(), n), used);
  }
  if (status == http::ChunkedDecoder::Status::Error) co_return std::unexpected(decoder.error());
  co_return decoder.take_body();
}

// The URL as a log line may show it: the credential replaced wherever it appears.
std::string redact(std::string text, const LoadedCredential* credential) {
  if (!credential || credential->value.empty()) return text;
  const common::Secret encoded(percent_encode_component(credential->value.view()));
  for (const std::string_view secret : {credential->value.view(), encoded.view()}) {
    for (std::size_t at = text.find(secret); !secret.empty() && at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "[REDACTED]");
      at += 10;
    }
  }
  return text;
}

struct ReverseRequest {
  std::string service;
  std::string method;
  std::string path;
  std::string version;
  std::string headers;
  std::string buffered;
  const LoadedCredential* credential = nullptr;
  const Route* route = nullptr;
  // What the request was admitted by, when that was the route's stand-in (taken out before
  // the request goes on) rather than the run's token.
  const LoadedCredential* stand_in = nullptr;
};

// The upstream of one request, over plain TCP or TLS.
struct Upstream {
  std::optional<tcp::socket> plain;
  std::optional<UpstreamTls> secure;
};

// Runs `op` with a deadline; nullopt when the time ran out. Only for operations that can
// be cancelled (timers, plain socket operations).
template <typename T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (std::move(op) || timer.async_wait(kAwait));
  if (result.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(result));
}

// Resolves again (when the host check found no address) and connects, all within 30 s;
// link-local answers are refused as the host filter refuses them.
asio::awaitable<std::expected<tcp::socket, ProxyError>> resolve_and_connect(const ProxyState& state,
                                                                           const UpstreamTarget& target,
                                                                           OneWrite* one_write) {
  const std::string text = fmt::format("{}:{}", target.host, target.port);
  auto attempt = [&]() -> asio::awaitable<std::expected<tcp::socket, ProxyError>> {
    std::string host = target.host;
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    auto endpoints = co_await resolve(state.resolver_pool, host, target.port);
    for (const auto& e : endpoints) {
      if (is_link_local(e.address())) {
        co_return std::unexpected(ProxyError::of(
            ProxyError::Kind::UpstreamConnect, text,
            FilterDecision{FilterDecision::Kind::LinkLocal, e.address().to_string()}.reason()));
      }
    }
    if (endpoints.empty()) co_return std::unexpected(ProxyError::of(ProxyError::Kind::UpstreamConnect, text, "no addresses to connect to"));
    auto socket = co_await connect_upstream(endpoints, target.host, one_write);
    if (!socket) co_return std::unexpected(ProxyError::of(ProxyError::Kind::UpstreamConnect, text, socket.error().cause));
    co_return std::move(*socket);
  };
  auto result = co_await within(attempt(), kResolveDeadline);
  if (!result) co_return std::unexpected(ProxyError::of(ProxyError::Kind::UpstreamConnect, text, "connection timed out"));
  co_return std::move(*result);
}

// `one_write`: the whole request to a plain upstream, when it is one small write. TLS writes
// several records (the handshake, then the request) and never takes it.
asio::awaitable<std::expected<Upstream, ProxyError>> open_upstream(const ProxyState& state, const UpstreamTarget& target,
                                                                  const std::vector<tcp::endpoint>& endpoints,
                                                                  const Route& route, OneWrite* one_write) {
  std::expected<tcp::socket, ProxyError> socket = std::unexpected(ProxyError::of(ProxyError::Kind::Io));
  if (target.tls) one_write = nullptr;
  if (through_external(state, target.host)) {
    auto tunnel = co_await open_external_tunnel(state, target.host, target.port);
    if (!tunnel) {
      co_return std::unexpected(ProxyError::of(ProxyError::Kind::UpstreamConnect, fmt::format("{}:{}", target.host, target.port),
                                               tunnel.error().error.message()));
    }
    // Nothing may come from an upstream before it was asked; bytes here would be taken for its answer.
    if (!tunnel->leftover.empty()) {
      co_return std::unexpected(ProxyError::of(ProxyError::Kind::UpstreamConnect, fmt::format("{}:{}", target.host, target.port),
                                               "the external proxy sent bytes before the request"));
    }
    socket = std::move(tunnel->socket);
  } else if (!endpoints.empty()) {
    socket = co_await connect_upstream(endpoints, target.host, one_write);
  } else {
    socket = co_await resolve_and_connect(state, target, one_write);
  }
  if (!socket) co_return std::unexpected(socket.error());
  Upstream upstream;
  if (!target.tls) {
    upstream.plain.emplace(std::move(*socket));
    co_return upstream;
  }
  if (target.host.empty() || target.host.front() == '[') {
    co_return std::unexpected(ProxyError::of(ProxyError::Kind::UpstreamConnect, target.host, "invalid server name for TLS"));
  }
  const TlsClientConfig& tls = route.tls_connector ? route.tls_connector : state.default_tls;
  upstream.secure.emplace(std::move(*socket), *tls);
  prepare_client_stream(upstream.secure->native_handle(), target.host);
  const Deadline deadline(upstream.secure->next_layer(), kHandshakeDeadline);
  auto [ec] = co_await upstream.secure->async_handshake(ssl::stream_base::client, kAwait);
  if (ec) {
    co_return std::unexpected(ProxyError::of(ProxyError::Kind::UpstreamConnect, target.host,
                                             fmt::format("TLS handshake failed: {}",
                                                         deadline.expired() ? "timed out" : ec.message())));
  }
  co_return upstream;
}

// Copies the upstream's answer to the agent as it arrives; returns the status of its first bytes.
// With an active `scrubber`, every form of the route's credential in it is replaced on the way
// (by a stand-in as long, so the answer's framing holds).
template <typename Agent, typename Up>
asio::awaitable<std::expected<unsigned, ProxyError>> relay_response(Agent& agent, Up& upstream, tcp::socket& socket,
                                                                    AnswerScrubber& scrubber) {
  unsigned status = 502;
  bool first = true;
  std::array<char, kRelayBuffer> buffer;  // NOLINT: filled by reads before use
  SilenceWatch silence(socket, kUpstreamSilence);
  while (true) {
    auto [ec, n] = co_await read_some_now(upstream, asio::buffer(buffer), first);
    if (ec && (first || !is_end_of_stream(ec))) {
      const std::string why = silence.expired() ? "no data for 300 seconds"
                              : is_end_of_stream(ec) ? "it closed the connection"
                                                             : ec.message();
      // An upstream that gave no answer at all (a refused client certificate shows only
      // here, under TLS 1.3) still gets the agent one.
      if (first) {
        common::log::warn(kTarget, "Upstream sent no answer: {}", why);
        if (auto w = co_await answer(agent, 502, "Bad Gateway"); !w) co_return std::unexpected(w.error());
        co_return status;
      }
      common::log::debug(kTarget, "Upstream read error: {}", why);
      break;
    }
    if (ec) break;
    if (first) {
      status = http::response_status(std::string_view(buffer.data(), n));
      first = false;
    }
    if (scrubber.active()) {
      const std::string passed = scrubber.feed(std::string_view(buffer.data(), n));
      if (auto w = co_await write_all(agent, passed); !w) co_return std::unexpected(w.error());
      // Framing the scrubber cannot follow could hide the credential from it: the rest of the
      // answer is not passed on, and the agent sees the answer end.
      if (const auto& why = scrubber.withheld()) {
        common::log::write(common::log::Level::Warn, kTarget, {common::log::field("reason", *why)},
                           "Upstream answer cut short: the credential could not be searched for in it");
        co_return status;
      }
    } else if (auto w = co_await write_all(agent, std::string_view(buffer.data(), n)); !w) {
      co_return std::unexpected(w.error());
    }
    // Only the upstream's silence counts, not the time the agent took to take the bytes.
    silence.touch();
  }
  if (const std::string held = scrubber.finish(); !held.empty()) {
    if (auto w = co_await write_all(agent, held); !w) co_return std::unexpected(w.error());
  }
  co_return status;
}

template <typename Agent>
asio::awaitable<Result> forward(const ProxyState& state, Agent& agent, tcp::socket& agent_socket, ReverseRequest req,
                                const std::shared_ptr<OAuth2Client>& oauth2) {
  const Route& route = *req.route;
  AuditLog* audit = state.audit.get();
  const auto deny = [&](std::string_view reason) {
    record_denied(audit, AuditMode::Reverse, req.service, 0, reason, req.method, req.path);
  };

  // A "." or ".." segment would be resolved after the rules were checked: refuse it.
  if (has_dot_segments(req.path)) {
    deny("path contains dot segments");
    co_return co_await answer(agent, 403, "Forbidden");
  }
  // A method named in an override header or parameter is a method the upstream may act on:
  // the rules must allow it too.
  std::vector<std::string> methods{req.method};
  if (!route.endpoint_rules.empty()) {
    for (auto& named : override_methods(req.headers, req.path)) methods.push_back(std::move(named));
  }
  for (const std::string& method : methods) {
    if (!is_endpoint_allowed(route.endpoint_rules, method, req.path)) {
      const std::string text = fmt::format("endpoint denied: {} {} on service '{}'", method, req.path, req.service);
      common::log::warn(kTarget, "{}", common::escape_bytes(text));
      deny(text);
      co_return co_await answer(agent, 403, "Forbidden");
    }
  }

  std::string path = req.path;
  std::string bearer;
  if (oauth2) {
    bearer = co_await oauth2->get_token();
  }
  // Admitted before it came here (by the stand-in or the run's token).
  if (req.stand_in) path = strip_phantom(*req.stand_in, path);
  if (!oauth2 && req.credential) {
    auto injected = inject_into_url(*req.credential, path);
    if (!injected) co_return std::unexpected(injected.error());
    path = std::move(*injected);
  }

  const std::string url = upstream_url(route, path);
  if (oauth2) {
    common::log::debug(kTarget, "OAuth2 forwarding to upstream: {} {}", req.method, url);
  } else {
    // The URL modes put the real credential into the URL: the log shows it redacted (and
    // no copy of it is made unless the line is logged).
    if (common::log::enabled(common::log::Level::Debug, kTarget)) {
      common::log::debug(kTarget, "Forwarding to upstream: {} {}", req.method, redact(url, req.credential));
    }
  }
  auto target = parse_upstream_target(url);
  if (!target) co_return std::unexpected(target.error());
  // The request may not move itself to another host or port than the route's own.
  if (!route.upstream_host_port || route.upstream_host_port->first != target->host ||
      route.upstream_host_port->second != target->port) {
    const std::string text = fmt::format("request target leaves the upstream of service '{}'", req.service);
    common::log::warn(kTarget, "{}", text);
    deny(text);
    co_return co_await answer(agent, 403, "Forbidden");
  }

  HostCheck check = co_await check_host(state, target->host, target->port);
  if (!check.decision.allowed()) {
    const std::string reason = check.decision.reason();
    common::log::warn(kTarget, "Upstream host denied by filter: {}", reason);
    auto w = co_await answer(agent, 403, "Forbidden");
    deny(reason);
    co_return w;
  }
  std::vector<asio::ip::address> addresses;
  for (const auto& e : check.endpoints) addresses.push_back(e.address());
  if (auto plain = check_plain_http_upstream(*target, addresses); !plain) {
    common::log::warn(kTarget, "{}", plain.error());
    auto w = co_await answer(agent, 502, "Bad Gateway");
    deny(plain.error());
    co_return w;
  }

  const bool stand_in_header = req.stand_in && (req.stand_in->phantom_mode == policy::InjectMode::Header ||
                                                req.stand_in->phantom_mode == policy::InjectMode::BasicAuth);
  const std::string drop = oauth2           ? std::string("Authorization")
                           : req.credential ? req.credential->phantom_header
                           : stand_in_header ? req.stand_in->phantom_header
                                             : std::string();
  const http::Headers headers = http::analyze_headers(req.headers, drop);
  if (headers.chunked && headers.content_length) {
    co_return co_await answer(agent, 400, "Bad Request: conflicting Content-Length and Transfer-Encoding");
  }
  if (headers.framing_problem) co_return co_await answer(agent, 400, "Bad Request");

  std::string body;
  if (headers.chunked || headers.content_length) {
    const std::uint64_t declared = headers.content_length.value_or(0);
    if (!headers.chunked && declared > http::kMaxBodyBytes) co_return co_await answer(agent, 413, "Payload Too Large");
    const Deadline deadline(agent_socket, kClientDeadline);
    if (headers.chunked) {
      auto read = co_await read_chunked(agent, req.buffered);
      if (!read && read.error().subject == http::kChunkedTooLarge) {
        co_return co_await answer(agent, 413, "Payload Too Large");
      }
      if (!read) {
        co_return std::unexpected(deadline.expired() ? ProxyError::of(ProxyError::Kind::Io, "request body timed out")
                                                     : read.error());
      }
      body = std::move(*read);
    } else {
      body = req.buffered.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(declared, req.buffered.size())));
      if (body.size() < declared) {
        if (auto read = co_await read_exact(agent, body, static_cast<std::size_t>(declared) - body.size()); !read) {
          co_return std::unexpected(deadline.expired() ? ProxyError::of(ProxyError::Kind::Io, "request body timed out")
                                                       : read.error());
        }
      }
    }
  }

  const bool header_mode = req.credential && !oauth2 &&
                           (req.credential->inject_mode == policy::InjectMode::Header ||
                            req.credential->inject_mode == policy::InjectMode::BasicAuth);
  common::Secret credential_line;
  if (oauth2) {
    credential_line = common::Secret(fmt::format("Authorization: Bearer {}\r\n", bearer));
  } else if (header_mode) {
    if (auto line = credential_header_line(*req.credential)) credential_line = common::Secret(std::move(*line));
  }
  // Sized once (a forwarded line is at most two bytes longer than it came): growing would
  // leave copies of the credential line in freed memory.
  const std::string host = host_header_value(*target);
  std::string head;
  head.reserve(req.method.size() + target->path_and_query.size() + req.version.size() + host.size() +
               credential_line.view().size() + 2 * req.headers.size() + 96);
  head.append(req.method).append(" ").append(target->path_and_query).append(" ").append(req.version);
  head.append("\r\nHost: ").append(host).append("\r\n");
  head.append(credential_line.view());
  // The answer is searched for the credential: it must come in bytes that can be searched.
  Scrubber scrubber;
  if (oauth2) {
    scrubber = Scrubber(credential_forms(bearer, {}, "credential-removed"));
  } else if (req.credential) {
    scrubber = Scrubber(credential_forms(req.credential->value.view(), req.credential->header_value.view(),
                                         req.credential->phantom_token.view()));
  }
  for (const auto& [name, value] : headers.forwarded) {
    if (header_mode && common::ascii_iequals(name, req.credential->inject_header)) continue;
    if (scrubber.active() && common::ascii_iequals(name, "Accept-Encoding")) continue;
    head.append(name).append(": ").append(value).append("\r\n");
  }
  if (scrubber.active()) head.append("Accept-Encoding: identity\r\n");
  head.append("Connection: close\r\n");
  if (!body.empty()) head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  head.append("\r\n");
  const common::Secret wire_head(std::move(head));

  OneWrite one_write{wire_head.view()};
  const bool small = body.empty() && wire_head.view().size() <= kOneWriteBytes;
  auto upstream = co_await open_upstream(state, *target, check.endpoints, route, small ? &one_write : nullptr);
  if (!upstream) {
    const std::string text = upstream.error().message();
    common::log::warn(kTarget, "Upstream connection failed: {}", text);
    auto w = co_await answer(agent, 502, "Bad Gateway");
    deny(text);
    co_return w;
  }
  std::expected<unsigned, ProxyError> status = 502U;
  AnswerScrubber answer_scrubber(std::move(scrubber));
  // A request the upstream would not take (its TLS handshake refused, say) is the agent's 502.
  const auto not_sent = [&](const ProxyError& error) -> asio::awaitable<Result> {
    const std::string text = error.message();
    common::log::warn(kTarget, "Sending to the upstream failed: {}", text);
    deny(text);
    co_return co_await answer(agent, 502, "Bad Gateway");
  };
  if (upstream->secure) {
    if (auto w = co_await write_all(*upstream->secure, wire_head.view()); !w) co_return co_await not_sent(w.error());
    if (!body.empty()) {
      if (auto w = co_await write_all(*upstream->secure, body); !w) co_return co_await not_sent(w.error());
    }
    status = co_await relay_response(agent, *upstream->secure, upstream->secure->next_layer(), answer_scrubber);
  } else {
    const std::string_view rest = wire_head.view().substr(one_write.sent);
    if (!rest.empty()) {
      if (auto w = co_await write_all(*upstream->plain, rest); !w) co_return co_await not_sent(w.error());
    }
    if (!body.empty()) {
      if (auto w = co_await write_all(*upstream->plain, body); !w) co_return co_await not_sent(w.error());
    }
    status = co_await relay_response(agent, *upstream->plain, *upstream->plain, answer_scrubber);
  }
  if (!status) co_return std::unexpected(status.error());
  record_reverse_response(audit, req.service, req.method, req.path, static_cast<std::uint16_t>(*status),
                          answer_scrubber.replaced());
  if constexpr (std::is_same_v<Agent, tcp::socket>) {
    // The agent reads until the close: it comes right after the record (an agent that has its
    // whole answer finds it recorded), before the upstream's close.
    boost::system::error_code ignored;
    agent_socket.close(ignored);
  }
  co_return ok();
}

// Checks every entry shares before a request is routed. Returns false once it has answered.
template <typename Agent>
asio::awaitable<std::expected<bool, ProxyError>> acceptable_head(Agent& agent, const http::RequestLine& line,
                                                                 std::string_view headers) {
  // Only origin-form targets: anything else could move the request to another host. A raw
  // backslash or "#" would be rewritten by URL parsing after the rules were checked.
  // The method is a token and the version HTTP/d.d: a control byte in either is read one way
  // here and another way upstream.
  const bool token = !line.method.empty() && std::ranges::all_of(line.method, [](char c) {
    return c > 0x20 && c < 0x7F && std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
  });
  const std::string_view v = line.version;
  const bool version = v.size() == 8 && v.starts_with("HTTP/") && v[5] >= '0' && v[5] <= '9' && v[6] == '.' &&
                       v[7] >= '0' && v[7] <= '9';
  if (!token || !version || !line.target.starts_with('/') || line.target.find_first_of("\\#") != std::string::npos ||
      http::head_problem(headers)) {
    if (auto w = co_await answer(agent, 400, "Bad Request"); !w) co_return std::unexpected(w.error());
    co_return false;
  }
  co_return true;
}

asio::awaitable<Result> intercepted_request(const ProxyState& state, AgentTls& agent, tcp::socket& client,
                                            const std::string& authority) {
  std::optional<RequestHead> head;
  {
    const Deadline deadline(client, kClientDeadline);
    head = co_await read_request_head(agent);
    if (deadline.expired()) co_return std::unexpected(ProxyError::of(ProxyError::Kind::Io, "request head timed out"));
  }
  if (head->status == RequestHead::Status::Closed) co_return ok();
  if (head->status == RequestHead::Status::Error) co_return std::unexpected(ProxyError::of(ProxyError::Kind::Io, head->error));
  if (head->status == RequestHead::Status::TooLarge) {
    co_return co_await write_all(agent, std::string_view("HTTP/1.1 431 Request Header Fields Too Large\r\n\r\n"));
  }
  auto line = http::parse_request_line(head->line);
  if (!line) co_return std::unexpected(line.error());
  common::log::debug(kTarget, "Intercepted proxy: {} {}{}", line->method, authority, line->target);
  auto acceptable = co_await acceptable_head(agent, *line, head->headers);
  if (!acceptable) co_return std::unexpected(acceptable.error());
  if (!*acceptable) co_return ok();
  const auto* entry = route_for_authority(state.routes, authority);
  if (!entry) {
    if (auto w = co_await answer(agent, 404, "Not Found: unknown service"); !w) co_return w;
    co_return std::unexpected(ProxyError::of(ProxyError::Kind::UnknownService, authority));
  }
  const auto& [key, route] = *entry;
  // The connection was let in (by the run's token on its CONNECT, or as the agent's own
  // redirected connection); the request inside still needs the route's stand-in or the token.
  const std::string route_path =
      within_base_path(line->target, route) ? strip_base_path(line->target, route) : std::string(line->target);
  const Admission admission = admit(state, Door::Route, head->headers, key, route_path);
  if (!admission.admitted()) {
    record_not_admitted(state, admission, AuditMode::Reverse, key, 0, line->method, line->target);
    co_return co_await answer(agent, 401, "Unauthorized");
  }
  if (state.credentials.find_oauth2(key)) co_return co_await answer(agent, 502, "Bad Gateway: OAuth2 not supported via CONNECT");
  // Inside the tunnel the agent speaks to the upstream's own URLs: a path is the upstream's
  // path, and one outside the route's base path is no request of the route (rewriting it to
  // one inside would change what it names).
  if (!within_base_path(line->target, route)) {
    const std::string text =
        fmt::format("path {} is outside the base path {} of service '{}'", common::escape_bytes(line->target), route.base_path, key);
    common::log::warn(kTarget, "{}", text);
    record_denied(state.audit.get(), AuditMode::Reverse, key, 0, text, line->method, line->target);
    co_return co_await answer(agent, 403, "Forbidden");
  }
  ReverseRequest req{key, line->method, strip_base_path(line->target, route), line->version,
                     head->headers, std::move(head->rest), state.credentials.find_static(key), &route,
                     admission.by_stand_in ? state.credentials.find_stand_in(key) : nullptr};
  co_return co_await forward(state, agent, client, std::move(req), nullptr);
}

}  // namespace

asio::awaitable<Result> handle_reverse_request(const ProxyState& state, tcp::socket& client,
                                               std::string_view request_line, std::string headers,
                                               std::string buffered) {
  auto line = http::parse_request_line(request_line);
  if (!line) co_return std::unexpected(line.error());
  common::log::debug(kTarget, "Reverse proxy: {} {}", line->method, line->target);
  auto acceptable = co_await acceptable_head(client, *line, headers);
  if (!acceptable) co_return std::unexpected(acceptable.error());
  if (!*acceptable) co_return ok();
  const ServicePath split = split_service_path(line->target);
  // Any local process reaches this port: nothing about the routes is looked at, and nothing
  // goes upstream, for a request without the route's stand-in or the run's token.
  const Admission admission = admit(state, Door::Route, headers, split.service, split.rest_path);
  if (!admission.admitted()) {
    record_not_admitted(state, admission, AuditMode::Reverse, common::escape_bytes(split.service), 0, line->method,
                        split.rest_path);
    co_return co_await answer(client, 401, "Unauthorized");
  }
  const Route* route = route_for_key(state.routes, split.service);
  if (!route) {
    // Answered, not just closed: the agent learns the service is not one of the routes.
    const std::string service = common::escape_bytes(split.service);
    common::log::warn(kTarget, "request for an unknown service '{}'", service);
    record_denied(state.audit.get(), AuditMode::Reverse, service, 0, "unknown service", line->method, split.rest_path);
    if (auto w = co_await answer(client, 404, "Not Found: unknown service"); !w) co_return w;
    co_return std::unexpected(ProxyError::of(ProxyError::Kind::UnknownService, service));
  }
  const std::string service(split.service);
  ReverseRequest req{service, line->method, std::string(split.rest_path), line->version, std::move(headers),
                     std::move(buffered), state.credentials.find_static(service), route,
                     admission.by_stand_in ? state.credentials.find_stand_in(service) : nullptr};
  co_return co_await forward(state, client, client, std::move(req), state.credentials.find_oauth2(service));
}

asio::awaitable<Result> handle_intercepted_connect(const ProxyState& state, tcp::socket& client,
                                                   std::string_view request_line, std::string early) {
  auto target = parse_connect_line(request_line);
  if (!target) co_return std::unexpected(target.error());
  const auto& [host, port, written] = *target;
  common::log::debug(kConnectTarget, "CONNECT intercept request to {}:{}", host, port);
  auto admitted =
      co_await admit_connect(state, client, host, port);
  if (!admitted) co_return std::unexpected(admitted.error());
  if (auto w = co_await write_status(client, 200, "Connection Established"); !w) co_return w;
  co_return co_await intercept_tls(state, client, host, port, std::move(early));
}

asio::awaitable<Result> intercept_tls(const ProxyState& state, tcp::socket& client, const std::string& host,
                                      std::uint16_t port, std::string early) {
  const std::string authority = authority_key(fmt::format("{}:{}", host, port));
  AgentTls agent(PrefixedSocket(client, std::move(early)), state.interceptor->server_context());
  TlsInterceptor::set_connect_host(agent.native_handle(), host);
  {
    const Deadline deadline(client, kClientDeadline);
    auto [ec] = co_await agent.async_handshake(ssl::stream_base::server, kAwait);
    if (ec) {
      co_return std::unexpected(ProxyError::of(ProxyError::Kind::Configuration,
                                               fmt::format("TLS intercept handshake failed for {}: {}", host,
                                                           deadline.expired() ? "timed out" : ec.message())));
    }
  }
  Result result = co_await intercepted_request(state, agent, client, authority);
  // Close notification, bounded: a client that stops reading must not hold us.
  const Deadline deadline(client, 5s);
  co_await agent.async_shutdown(kAwait);
  co_return result;
}

}  // namespace quorvin::proxy
