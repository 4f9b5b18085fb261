#pragma once

// What every connection task of one proxy shares, and the small asynchronous steps that
// several paths use. Internal to the proxy.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "common/secret.hpp"
#include "common/unique_fd.hpp"
#include "proxy/audit.hpp"
#include "proxy/config.hpp"
#include "proxy/front/admission.hpp"
#include "proxy/error.hpp"
#include "proxy/front/dial.hpp"
#include "proxy/front/filter.hpp"
#include "proxy/front/local.hpp"
#include "proxy/front/resolver.hpp"
#include "proxy/front/transparent.hpp"
#include "proxy/routes/credential.hpp"
#include "proxy/routes/route.hpp"
#include "proxy/tls/tls_intercept.hpp"
#include "proxy/tls/upstream_tls.hpp"
#include "proxy/token.hpp"

namespace quorvin::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct ProxyState {
  ProxyState(ProxyConfig c, SessionToken t, asio::thread_pool& pool)
      : config(std::move(c)),
        token(std::move(t)),
        filter(config.allowed_hosts, config.denied_hosts),
        bypass(config.external_proxy ? config.external_proxy->bypass_hosts : std::vector<std::string>{}),
        resolver_pool(pool) {}

  ProxyConfig config;
  SessionToken token;
  HostFilter filter;
  HostPatterns bypass;
  std::shared_ptr<AuditLog> audit = std::make_shared<AuditLog>();
  asio::thread_pool& resolver_pool;
  std::atomic<std::uint64_t> active{0};
  // Set only when routes are configured.
  RouteTable routes;
  std::shared_ptr<TlsInterceptor> interceptor;
  TlsClientConfig default_tls;
  CredentialStore credentials;
  TransparentRegistry transparent;
  NameMemory names;  // what the agent's lookups were answered with
  ResolverClients resolver_clients;  // the agent's sockets the supervisor connected to the resolver
  DoorCounters strangers;            // what other processes sent to the run's own doors
  NameBudget name_budget{config.wildcard_name_limit};
  // "Proxy-Authorization: Basic ...\r\n" for the external proxy, or empty.
  common::Secret external_authorization;
};

// The host filter's decision and, when allowed, the addresses it was made on: the only
// addresses the proxy then connects to.
struct HostCheck {
  FilterDecision decision;
  std::vector<tcp::endpoint> endpoints;
};
asio::awaitable<HostCheck> check_host(const ProxyState& state, std::string_view host, std::uint16_t port);

// A name about to be looked up for the agent, counted under the allowed wildcard it comes
// under (if only a wildcard allows it): the refusal when that wildcard's names are used up.
std::optional<FilterDecision> spend_name(const ProxyState& state, std::string_view canonical);

// Audits a refused host check (and logs it, folded across names where the refusal holds for
// a whole wildcard).
void record_refusal(const ProxyState& state, AuditMode mode, std::string_view host, std::uint16_t port,
                    const FilterDecision& decision, std::string_view method = {}, std::string_view path = {});

// "HTTP/1.1 {code} {reason}\r\n\r\n", written completely.
asio::awaitable<std::expected<void, ProxyError>> write_status(tcp::socket& socket, unsigned code,
                                                              std::string_view reason);

// "407 Proxy Authentication Required" with its Proxy-Authenticate challenge.
asio::awaitable<std::expected<void, ProxyError>> write_proxy_auth_required(tcp::socket& socket);

// Copies both ways until both ends are done or one fails; `early` goes to `upstream` first.
struct RelayOutcome {
  std::uint64_t to_upstream = 0;
  std::uint64_t to_client = 0;
  std::string error;  // empty when both directions ended cleanly
  [[nodiscard]] std::string debug() const;  // "Ok((12, 34))" or "Err(...)"
};
// A pipe a tunnel direction moves its bytes through.
struct RelayPipe {
  common::UniqueFd read, write;
};
// The two pipes of a tunnel, taken before the tunnel is promised (its 200): a tunnel that
// could not run is refused while it still can be, never dropped after its answer. The errno
// when none can be had (out of descriptors).
std::expected<std::array<RelayPipe, 2>, int> take_tunnel_pipes();
// The relay ends too when nothing moved either way for `idle`, and when the client, having
// sent its end of stream, is gone while the upstream has not answered.
asio::awaitable<RelayOutcome> relay(tcp::socket& client, tcp::socket& upstream, std::string early,
                                    std::array<RelayPipe, 2> pipes, std::chrono::milliseconds idle);

// What both CONNECT paths do first (the token was checked before): the host filter; a
// refused host is audited and answered 403 here.
asio::awaitable<std::expected<HostCheck, ProxyError>> admit_connect(const ProxyState& state, tcp::socket& client,
                                                                   const std::string& host, std::uint16_t port);

// Plain and chained CONNECT paths.
asio::awaitable<std::expected<void, ProxyError>> handle_connect(const ProxyState& state, tcp::socket& client,
                                                                std::string_view line, std::string early);
// Whether a connection to `host` goes through the external proxy: one is configured and
// does not bypass it.
bool through_external(const ProxyState& state, std::string_view host);
// A connection to the external proxy itself.
asio::awaitable<std::expected<tcp::socket, std::string>> connect_external(const ProxyState& state);
// A tunnel to host:port through the external proxy, and what the proxy sent past its answer.
struct ExternalTunnel {
  tcp::socket socket;
  std::string leftover;
};
// `status`: the proxy's own refusal (its status code), 0 when it gave none.
struct ExternalFailure {
  ProxyError error;
  unsigned status = 0;
};
asio::awaitable<std::expected<ExternalTunnel, ExternalFailure>> open_external_tunnel(const ProxyState& state,
                                                                                    std::string_view host,
                                                                                    std::uint16_t port);
asio::awaitable<std::expected<void, ProxyError>> handle_external(const ProxyState& state, tcp::socket& client,
                                                                 std::string_view line, std::string early);

}  // namespace quorvin::proxy
