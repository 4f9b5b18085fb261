#include "proxy/front/forward.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "proxy/audit.hpp"
#include "proxy/front/await.hpp"
#include "proxy/front/deadline.hpp"
#include "proxy/http/connect_line.hpp"
#include "proxy/http/head_reader.hpp"
#include "proxy/http/host.hpp"
#include "proxy/http/http.hpp"
#include "proxy/state.hpp"
#include "proxy/token.hpp"

namespace quorvin::proxy {
namespace {

constexpr std::string_view kTarget = "quorvin_proxy::forward";
// An upstream may think for minutes before it answers; only this much silence ends a request.
constexpr auto kSilence = std::chrono::seconds(300);
constexpr std::size_t kCopyBuffer = 64 * 1024;

using Step = std::expected<void, ProxyError>;

std::unexpected<ProxyError> parse_error(std::string message) {
  return std::unexpected(ProxyError::of(ProxyError::Kind::HttpParse, std::move(message)));
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), common::ascii_lower);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The fields of one message head and what they say about its framing and its connection.
struct Fields {
  std::vector<std::pair<std::string_view, std::string_view>> items;  // name, value; in order
  std::optional<std::uint64_t> length;
  bool chunked = false;
  std::vector<std::string> connection;  // the lower-case options of Connection and Proxy-Connection
  std::optional<std::string> problem;

  [[nodiscard]] bool says(std::string_view option) const { return std::ranges::find(connection, option) != connection.end(); }

  // Hop-by-hop: the proxy's own business on each side, never passed on. Framing is written
  // again by us from what we read.
  [[nodiscard]] bool hop_by_hop(std::string_view name) const {
    static constexpr std::array<std::string_view, 10> kAlways = {
        "connection", "proxy-connection", "keep-alive", "te", "trailer", "upgrade", "proxy-authorization",
        "proxy-authenticate", "content-length", "transfer-encoding"};
    const std::string l = lower(name);
    return std::ranges::find(kAlways, l) != kAlways.end() || says(l);
  }
};

// Reads a head's fields, refusing what two readers could take differently (folded lines,
// names with white space, conflicting or unparsable lengths, a transfer coding that does
// not end with chunked).
Fields read_fields(std::string_view block) {
  Fields f;
  std::optional<std::string_view> last_coding;
  while (!block.empty()) {
    const auto nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    block.remove_prefix(nl == std::string_view::npos ? block.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.front() == ' ' || line.front() == '\t') {
      f.problem = "folded header line";
      continue;
    }
    const auto colon = line.find(':');
    const std::string_view name = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
    if (name.empty() || name.find_first_of(" \t") != std::string_view::npos) {
      f.problem = "malformed header line";
      continue;
    }
    const std::string_view value = trim(line.substr(colon + 1));
    const std::string l = lower(name);
    if (l == "content-length") {
      const bool digits = !value.empty() && std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; });
      const auto n = digits && value.size() <= 18 ? std::optional(std::stoull(std::string(value))) : std::nullopt;
      if (!n) {
        f.problem = "unparsable Content-Length";
      } else if (f.length && *f.length != *n) {
        f.problem = "conflicting Content-Length values";
      } else {
        f.length = n;
      }
    } else if (l == "transfer-encoding") {
      std::string_view codings = value;
      while (!codings.empty()) {
        const auto comma = codings.find(',');
        const std::string_view item = trim(codings.substr(0, comma));
        if (!item.empty()) last_coding = item;
        if (comma == std::string_view::npos) break;
        codings.remove_prefix(comma + 1);
      }
      f.chunked = last_coding.has_value();
    } else if (l == "connection" || l == "proxy-connection") {
      std::string_view options = value;
      while (!options.empty()) {
        const auto comma = options.find(',');
        if (const std::string_view item = trim(options.substr(0, comma)); !item.empty()) f.connection.push_back(lower(item));
        if (comma == std::string_view::npos) break;
        options.remove_prefix(comma + 1);
      }
    }
    f.items.emplace_back(name, value);
  }
  if (last_coding && !common::ascii_iequals(*last_coding, "chunked")) f.problem = "Transfer-Encoding does not end with chunked";
  if (f.chunked && f.length) f.problem = "both Content-Length and Transfer-Encoding";
  return f;
}

// The framing headers we send in place of the ones we read.
void append_framing(std::string& head, const Fields& f) {
  if (f.chunked) {
    head.append("Transfer-Encoding: chunked\r\n");
  } else if (f.length) {
    head.append(fmt::format("Content-Length: {}\r\n", *f.length));
  }
}

Step io_error(const boost::system::error_code& ec, const SilenceWatch& silence) {
  return std::unexpected(ProxyError::of(ProxyError::Kind::Io, silence.expired() ? "no data for 300 seconds" : ec.message()));
}

asio::awaitable<Step> write_all(tcp::socket& to, std::string_view data) {
  if (data.empty()) co_return Step{};
  auto [ec, n] = co_await asio::async_write(to, asio::buffer(data), kAwait);
  if (ec) co_return std::unexpected(ProxyError::of(ProxyError::Kind::Io, ec.message()));
  co_return Step{};
}

// Copies exactly `count` bytes: what is already `buffered` first (it keeps what is beyond them).
asio::awaitable<Step> copy_length(tcp::socket& from, std::string& buffered, tcp::socket& to, std::uint64_t count) {
  const auto first = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffered.size()));
  if (auto w = co_await write_all(to, std::string_view(buffered).substr(0, first)); !w) co_return w;
  buffered.erase(0, first);
  count -= first;
  if (count == 0) co_return Step{};
  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(count, kCopyBuffer)));
  SilenceWatch silence(from, kSilence);
  while (count > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer.size()));
    auto [ec, n] = co_await read_some_now(from, asio::buffer(buffer.data(), want));
    if (is_end_of_stream(ec)) co_return std::unexpected(ProxyError::of(ProxyError::Kind::Io, "early eof"));
    if (ec) co_return io_error(ec, silence);
    silence.touch();
    if (auto w = co_await write_all(to, std::string_view(buffer.data(), n)); !w) co_return w;
    count -= n;
  }
  co_return Step{};
}

// Copies a chunked body as it was sent (sizes, extensions and trailers included) up to its end.
asio::awaitable<Step> copy_chunked(tcp::socket& from, std::string& buffered, tcp::socket& to) {
  http::ChunkedDecoder decoder(false);
  // Passes on what the decoder took of `bytes`; true at the body's end.
  const auto pass = [&](std::string_view bytes, std::size_t& used) -> std::expected<bool, ProxyError> {
    const auto status = decoder.feed(bytes, used);
    if (status == http::ChunkedDecoder::Status::Error) return std::unexpected(decoder.error());
    return status == http::ChunkedDecoder::Status::Done;
  };
  std::size_t used = 0;
  auto done = pass(buffered, used);
  if (!done) co_return std::unexpected(done.error());
  if (auto w = co_await write_all(to, std::string_view(buffered).substr(0, used)); !w) co_return w;
  buffered.erase(0, used);
  if (*done) co_return Step{};
  std::vector<char> buffer(kCopyBuffer);
  SilenceWatch silence(from, kSilence);
  while (true) {
    auto [ec, n] = co_await read_some_now(from, asio::buffer(buffer));
    if (is_end_of_stream(ec)) co_return std::unexpected(decoder.end_of_stream_error());
    if (ec) co_return io_error(ec, silence);
    silence.touch();
    const std::string_view got(buffer.data(), n);
    done = pass(got, used);
    if (!done) co_return std::unexpected(done.error());
    if (auto w = co_await write_all(to, got.substr(0, used)); !w) co_return w;
    if (*done) {
      buffered.assign(got.substr(used));
      co_return Step{};
    }
  }
}

// Copies everything up to the end of `from`'s stream.
asio::awaitable<Step> copy_until_close(tcp::socket& from, std::string& buffered, tcp::socket& to) {
  if (auto w = co_await write_all(to, buffered); !w) co_return w;
  buffered.clear();
  std::vector<char> buffer(kCopyBuffer);
  SilenceWatch silence(from, kSilence);
  while (true) {
    auto [ec, n] = co_await read_some_now(from, asio::buffer(buffer));
    if (is_end_of_stream(ec)) co_return Step{};
    if (ec) co_return io_error(ec, silence);
    silence.touch();
    if (auto w = co_await write_all(to, std::string_view(buffer.data(), n)); !w) co_return w;
  }
}

asio::awaitable<Step> copy_body(tcp::socket& from, std::string& buffered, tcp::socket& to, const Fields& f) {
  if (f.chunked) co_return co_await copy_chunked(from, buffered, to);
  if (f.length) co_return co_await copy_length(from, buffered, to, *f.length);
  co_return Step{};
}

// A short answer of our own, its reason also as the body (for clients that show only bodies);
// the connection closes after it.
asio::awaitable<std::expected<bool, ProxyError>> answer(tcp::socket& client, unsigned code, std::string_view reason,
                                                        std::string_view extra_headers = {}) {
  const std::string text = fmt::format(
      "HTTP/1.1 {} {}\r\n{}Content-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}\n",
      code, reason, extra_headers, reason.size() + 1, reason);
  if (auto w = co_await write_all(client, text); !w) co_return std::unexpected(w.error());
  co_return false;
}

}  // namespace

bool is_plain_http_target(std::string_view target) {
  return target.size() >= 7 && common::ascii_iequals(target.substr(0, 7), "http://");
}

std::expected<ForwardTarget, ProxyError> parse_forward_target(std::string_view target) {
  if (!is_plain_http_target(target)) return parse_error("not a plain HTTP target: " + common::escape_bytes(target));
  std::string_view rest = target.substr(7);
  const auto end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  path = path.substr(0, path.find('#'));
  // The path goes upstream as written: no byte in it may end or split the request line.
  if (std::ranges::any_of(path, [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
    return parse_error("control byte in the request target");
  }
  if (authority.find('@') != std::string_view::npos) return parse_error("user information in the request target");
  std::string_view written = authority;
  std::uint16_t port = 80;
  const auto colon = authority.rfind(':');
  const auto bracket = authority.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    written = authority.substr(0, colon);
    if (const std::string_view digits = authority.substr(colon + 1); !digits.empty()) {
      const auto parsed = parse_port(digits);
      if (!parsed || *parsed == 0) return parse_error("invalid port in the request target: " + common::escape_bytes(authority));
      port = *parsed;
    }
  }
  auto host = canonical_host(written);
  if (!host) return std::unexpected(ProxyError::of(ProxyError::Kind::InvalidHost, common::escape_bytes(written), host.error()));
  ForwardTarget out;
  out.host = std::move(*host);
  out.port = port;
  out.host_header = port == 80 ? out.host : fmt::format("{}:{}", out.host, port);
  out.path = path.empty() ? "/" : path.starts_with('?') ? "/" + std::string(path) : std::string(path);
  return out;
}

asio::awaitable<std::expected<bool, ProxyError>> handle_forward(const ProxyState& state, tcp::socket& client,
                                                                std::string_view request_line, std::string_view headers,
                                                                std::string buffered, ForwardUpstream& upstream) {
  if (!upstream.client_tuned) {
    // Answers are small and must not wait for a delayed acknowledgement.
    const int one = 1;
    (void)::setsockopt(client.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    upstream.client_tuned = true;
  }
  auto line = http::parse_request_line(request_line);
  if (!line || (line->version != "HTTP/1.1" && line->version != "HTTP/1.0")) co_return co_await answer(client, 400, "Bad Request");
  auto target = parse_forward_target(line->target);
  if (!target) {
    common::log::debug(kTarget, "Refused request target: {}", target.error().message());
    if (target.error().kind == ProxyError::Kind::InvalidHost) {
      record_denied(state.audit.get(), AuditMode::Forward, target.error().subject, 0, "invalid host");
    }
    co_return co_await answer(client, 400, "Bad Request");
  }
  const std::string& host = target->host;
  const std::uint16_t port = target->port;
  // The run's token, as for CONNECT: without it no local process may use the proxy.
  if (const Admission admission = admit(state, Door::Forward, headers); !admission.admitted()) {
    record_not_admitted(state, admission, AuditMode::Forward, host, port, line->method, target->path);
    co_return co_await answer(client, 407, "Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"quorvin\"\r\n");
  }
  if (auto problem = http::head_problem(headers)) {
    common::log::debug(kTarget, "Refused request head: {}", *problem);
    co_return co_await answer(client, 400, "Bad Request");
  }
  const Fields request = read_fields(headers);
  if (request.problem) co_return co_await answer(client, 400, "Bad Request: " + *request.problem);

  HostCheck check = co_await check_host(state, host, port);
  if (!check.decision.allowed()) {
    const std::string reason = check.decision.reason();
    record_refusal(state, AuditMode::Forward, host, port, check.decision, line->method, target->path);
    co_return co_await answer(client, 403, "Forbidden: " + reason);
  }
  // Through an external proxy the name is that proxy's to resolve.
  const bool external = through_external(state, host);
  if (check.endpoints.empty() && !external) {
    record_denied(state.audit.get(), AuditMode::Forward, host, port, "DNS resolution returned no addresses", line->method,
                  target->path);
    co_return co_await answer(client, 502, "DNS resolution failed");
  }
  record_allowed(state.audit.get(), AuditMode::Forward, host, port, line->method, target->path);
  common::log::debug(kTarget, "Forwarding {} http://{}{}", line->method, target->host_header, common::escape_bytes(target->path));

  // A client that waits for "100 Continue" before its body gets it from us: the body then
  // streams to the upstream as it comes.
  const bool has_body = request.chunked || request.length.value_or(0) > 0;
  for (const auto& [name, value] : request.items) {
    if (has_body && common::ascii_iequals(name, "expect") && common::ascii_iequals(value, "100-continue")) {
      if (auto w = co_await write_all(client, "HTTP/1.1 100 Continue\r\n\r\n"); !w) co_return std::unexpected(w.error());
    }
  }
  // Host is the authority the filter judged, whatever the client's own Host said.
  // An external proxy takes the absolute form, and its credentials: the head is wiped after.
  std::string head = external ? fmt::format("{} http://{}{} HTTP/1.1\r\nHost: {}\r\n{}", line->method, target->host_header,
                                            target->path, target->host_header, state.external_authorization.view())
                              : fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", line->method, target->path, target->host_header);
  const common::WipeOnExit wipe_head(head);
  for (const auto& [name, value] : request.items) {
    if (request.hop_by_hop(name) || common::ascii_iequals(name, "host") || common::ascii_iequals(name, "expect")) continue;
    head.append(name).append(": ").append(value).append("\r\n");
  }
  append_framing(head, request);
  head.append("\r\n");

  const std::string key = fmt::format("{}{}:{}", external ? "external " : "", host, port);
  if (upstream.key != key) upstream.socket.reset();
  RequestHead response;
  // A kept connection the upstream has closed meanwhile is found out by the first request on
  // it: one without a body is sent again on a fresh connection.
  for (int attempt = 0;; ++attempt) {
    const bool reused = upstream.socket.has_value();
    // A fresh connection takes a small head without a body in the connect's own first write.
    OneWrite one_write{head};
    const bool small = !has_body && head.size() <= 4096;
    if (!reused) {
      std::expected<tcp::socket, std::string> connected = std::unexpected(std::string());
      if (external) {
        connected = co_await connect_external(state);
      } else if (auto direct = co_await connect_upstream(check.endpoints, host, small ? &one_write : nullptr)) {
        connected = std::move(*direct);
      } else {
        connected = std::unexpected(std::move(direct.error().cause));
      }
      if (!connected) {
        const std::string reason = common::escape_bytes(connected.error());
        record_denied(state.audit.get(), AuditMode::Forward, host, port, reason, line->method, target->path);
        co_return co_await answer(client, 502, "Bad Gateway: " + reason);
      }
      upstream.socket.emplace(std::move(*connected));
      upstream.key = key;
    }
    tcp::socket& up = *upstream.socket;
    Step sent = co_await write_all(up, std::string_view(head).substr(reused ? 0 : one_write.sent));
    if (sent && has_body) sent = co_await copy_body(client, buffered, up, request);
    if (sent) {
      const Deadline deadline(up, kSilence);
      response = co_await read_request_head(up);
      if (deadline.expired()) response.error = "no answer for 300 seconds";
    }
    const bool failed = !sent || response.status == RequestHead::Status::Closed || response.status == RequestHead::Status::Error;
    if (!failed) break;
    upstream.socket.reset();
    if (reused && attempt == 0 && !has_body) continue;
    const std::string reason = !sent ? sent.error().message()
                               : response.status == RequestHead::Status::Closed ? "the upstream closed the connection"
                                                                                 : response.error;
    common::log::warn(kTarget, "Forwarding to {}:{} failed: {}", host, port, reason);
    co_return co_await answer(client, 502, "Bad Gateway");
  }
  tcp::socket& up = *upstream.socket;

  // Interim answers (100 Continue, 103 Early Hints) pass on as they are; the final one follows.
  unsigned status = 0;
  while (true) {
    if (response.status == RequestHead::Status::TooLarge) {
      upstream.socket.reset();
      co_return co_await answer(client, 502, "Bad Gateway: answer head too large");
    }
    if (response.status != RequestHead::Status::Ok) {
      upstream.socket.reset();
      co_return co_await answer(client, 502, "Bad Gateway");
    }
    status = http::response_status(response.line);
    if (!response.line.starts_with("HTTP/1.") || status < 100 || status > 999 || status == 101) {
      upstream.socket.reset();
      co_return co_await answer(client, 502, "Bad Gateway: malformed answer");
    }
    if (status >= 200) break;
    if (auto w = co_await write_all(client, response.line + "\r\n" + response.headers + "\r\n"); !w) co_return std::unexpected(w.error());
    std::string rest = std::move(response.rest);
    if (!rest.empty()) {
      // An interim answer followed at once by the next: read on from what is buffered.
      upstream.socket.reset();
      co_return co_await answer(client, 502, "Bad Gateway");
    }
    const Deadline deadline(up, kSilence);
    response = co_await read_request_head(up);
  }
  const Fields answer_fields = read_fields(response.headers);
  if (answer_fields.problem) {
    upstream.socket.reset();
    common::log::warn(kTarget, "Answer from {}:{} refused: {}", host, port, *answer_fields.problem);
    co_return co_await answer(client, 502, "Bad Gateway");
  }
  const bool bodiless = line->method == "HEAD" || status == 204 || status == 304;
  const bool until_close = !bodiless && !answer_fields.chunked && !answer_fields.length;
  const bool client_keeps = line->version == "HTTP/1.1" ? !request.says("close") : request.says("keep-alive");
  // Bytes behind the request are a pipelined next one, which this path does not read.
  const bool keep = client_keeps && !until_close && buffered.empty();
  const bool upstream_keeps = !until_close && (response.line.starts_with("HTTP/1.1") ? !answer_fields.says("close")
                                                                                     : answer_fields.says("keep-alive"));

  std::string answer_head = response.line;
  answer_head.append("\r\n");
  for (const auto& [name, value] : answer_fields.items) {
    if (answer_fields.hop_by_hop(name)) continue;
    answer_head.append(name).append(": ").append(value).append("\r\n");
  }
  if (!bodiless) append_framing(answer_head, answer_fields);
  if (bodiless && answer_fields.length) answer_head.append(fmt::format("Content-Length: {}\r\n", *answer_fields.length));
  answer_head.append(keep ? (line->version == "HTTP/1.0" ? "Connection: keep-alive\r\n" : "") : "Connection: close\r\n");
  answer_head.append("\r\n");
  // The head and the body bytes already read go out in one write: a second small write would
  // wait for the client's acknowledgement of the first.
  std::uint64_t remaining_length = answer_fields.length.value_or(0);
  if (!bodiless && !answer_fields.chunked) {
    const std::size_t take = until_close ? response.rest.size()
                                         : static_cast<std::size_t>(std::min<std::uint64_t>(*answer_fields.length, response.rest.size()));
    answer_head.append(response.rest, 0, take);
    response.rest.erase(0, take);
    if (!until_close) remaining_length -= take;
  }
  if (auto w = co_await write_all(client, answer_head); !w) co_return std::unexpected(w.error());

  // (No co_await inside a conditional expression: this compiler gets its temporaries wrong.)
  Step body;
  if (until_close) {
    body = co_await copy_until_close(up, response.rest, client);
  } else if (answer_fields.chunked) {
    body = co_await copy_chunked(up, response.rest, client);
  } else if (!bodiless) {
    body = co_await copy_length(up, response.rest, client, remaining_length);
  }
  if (!body || !upstream_keeps || !response.rest.empty()) upstream.socket.reset();
  if (!body) co_return std::unexpected(body.error());
  co_return keep;
}

}  // namespace quorvin::proxy
