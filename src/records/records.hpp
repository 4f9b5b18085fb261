#pragma once

// The sandbox's shared vocabulary: what the policy module's `init` describes, and the
// facts and answer of one program launch. Plain values, no behaviour, no Python.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvin::policy {

// ReadWriteNoExec: read and write, never execute (a project tree the agent writes into).
enum class GrantMode : std::uint8_t { Read = 0, Write = 1, ReadWrite = 2, ReadWriteNoExec = 3 };

struct LandlockGrant {
  std::string path;
  GrantMode mode = GrantMode::Read;
  bool operator==(const LandlockGrant&) const = default;
};

enum class InjectMode : std::uint8_t { Header = 0, UrlPath = 1, QueryParam = 2, BasicAuth = 3 };

struct EndpointRule {
  std::string method;
  std::string path;
  bool operator==(const EndpointRule&) const = default;
};

// OAuth2 client-credentials settings of a route; id and secret are credential sources.
struct OAuth2Settings {
  std::string token_url;
  std::string client_id;
  std::string client_secret;
  std::string scope;
  bool operator==(const OAuth2Settings&) const = default;
};

// Where the agent presents its phantom token, when that differs from where the credential goes.
struct PhantomSettings {
  std::optional<std::string> header;
  std::optional<std::string> path_pattern;
  std::optional<std::string> query_param_name;
  std::optional<InjectMode> mode;
  bool operator==(const PhantomSettings&) const = default;
};

struct RouteConfig {
  std::string prefix;
  std::string upstream;
  std::optional<std::string> credential_key;
  InjectMode inject_mode = InjectMode::Header;
  std::string inject_header = "Authorization";
  std::string credential_format = "Bearer {}";
  std::optional<std::string> env_var;
  std::optional<std::string> preset;
  std::vector<EndpointRule> endpoint_rules;
  std::optional<std::string> path_pattern;
  std::optional<std::string> path_replacement;
  std::optional<std::string> query_param_name;
  std::optional<std::string> tls_ca;
  std::optional<std::string> tls_client_cert;
  std::optional<std::string> tls_client_key;
  std::optional<OAuth2Settings> oauth2;
  std::optional<PhantomSettings> phantom;
  bool operator==(const RouteConfig&) const = default;
};

// An HTTP proxy every upstream connection goes through, except to the bypassed hosts.
struct ExternalProxySettings {
  std::string address;                        // host:port
  std::optional<std::string> credential_key;  // a credential source holding "user:password"
  std::vector<std::string> bypass_hosts;      // names and "*.domain" patterns
  bool operator==(const ExternalProxySettings&) const = default;
};

struct NetworkPolicy {
  bool block_all = false;
  // Absent (the key left out): every host not denied passes the allow step. A list, even an
  // empty one, admits only its entries and the routes' own upstreams.
  std::optional<std::vector<std::string>> allowed_hosts;
  std::vector<std::string> denied_hosts;
  std::vector<std::string> allowed_endpoints;
  std::vector<RouteConfig> routes;
  std::uint16_t proxy_port = 0;
  bool kernel_pin = false;
  std::vector<std::uint16_t> allowed_local_ports;  // under pinning: connect only
  std::vector<std::uint16_t> listen_ports;         // under pinning: bind and listen
  std::vector<std::string> unix_sockets;  // socket files reachable under pinning besides the write grants
  std::uint32_t tunnel_idle_timeout = 900;  // seconds a tunnel may carry nothing either way
  // Distinct names the agent may have looked up under one allowed wildcard in a run: each
  // name is a message out, to whoever answers for the domain.
  std::uint32_t wildcard_name_limit = 256;
  std::optional<ExternalProxySettings> external_proxy;
  // Under kernel_pin, connects elsewhere go to the proxy instead of failing (absent: on).
  std::optional<bool> transparent;
  bool operator==(const NetworkPolicy&) const = default;
};

struct LoadedPolicy {
  std::vector<LandlockGrant> landlock_grants;
  bool require_enforced = false;
  std::optional<NetworkPolicy> network;
};

// One file a launch runs: the name it was given as (a path, a `#!` interpreter, the loader's
// program) and the name of the file found under it. Both are bytes, as the kernel has them.
struct LaunchStep {
  std::string path;
  std::string real;
};

// One trapped program launch. Every text is bytes from the target, not necessarily UTF-8.
struct ExecInfo {
  std::int32_t pid = 0;
  std::string exe;
  std::vector<LaunchStep> files;   // what the kernel (and the loader) will run, in order
  std::vector<std::string> paths;  // the absolute names the launch may be judged under
  std::vector<std::string> argv;
  std::optional<std::string> cwd;
  std::uint32_t ppid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::optional<std::string> parent_exe;
  std::optional<std::vector<std::string>> parent_argv;
};

struct Verdict {
  bool allow = false;
  std::string rule_id;
  std::string reason;
};

}  // namespace quorvin::policy
