#include "cli/run.hpp"

#include <openssl/crypto.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <csignal>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/policy_place.hpp"
#include "common/log.hpp"
#include "common/sys_error.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "policy/bridge.hpp"
#include "sandbox/landlock.hpp"
#include "sandbox/observe.hpp"
#include "sandbox/supervisor.hpp"
#include "cli/agent_env.hpp"
#include "proxy/front/filter.hpp"
#include "proxy/front/server.hpp"
#include "proxy/http/url.hpp"

namespace quorvin::cli {
namespace {

constexpr std::string_view kTarget = "quorvin";

// The proxy's decisions on their way to the audit trail: its threads only queue them; this
// thread writes them, through the policy module that owns the trail.
class ProxyTrail {
 public:
  ProxyTrail() : thread_([this] { run(); }) {}
  ProxyTrail(const ProxyTrail&) = delete;
  ProxyTrail& operator=(const ProxyTrail&) = delete;
  // Every record queued is written before this returns.
  ~ProxyTrail() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }

  // An agent that makes requests faster than the trail takes them does not grow this without
  // bound: past the bound, records are counted as lost and the next one written says so.
  void push(proxy::AuditRecord record) {
    {
      const std::lock_guard lock(mutex_);
      if (queue_.size() >= kMaxQueued) {
        ++lost_;
        return;
      }
      queue_.push_back(std::move(record));
    }
    ready_.notify_one();
  }

 private:
  static policy::AuditFields fields_of(const proxy::AuditRecord& r) {
    policy::AuditFields f = {{"mode", std::string(proxy::mode_name(r.mode))},
                             {"action", std::string(r.allow ? "allow" : r.challenge ? "challenge" : "deny")},
                             {"host", r.host}};
    if (r.port) f.emplace_back("port", std::uint64_t{*r.port});
    if (r.method) f.emplace_back("method", *r.method);
    if (r.path) f.emplace_back("path", *r.path);
    if (r.status) f.emplace_back("status", std::uint64_t{*r.status});
    if (r.reason) f.emplace_back("reason", *r.reason);
    if (r.credential_replaced != 0) f.emplace_back("credential_replaced", r.credential_replaced);
    if (r.wildcard) {
      f.emplace_back("wildcard", *r.wildcard);
      f.emplace_back("names", r.wildcard_names);
    }
    return f;
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      ready_.wait(lock, [this] { return done_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::vector<proxy::AuditRecord> batch;
      batch.swap(queue_);
      const std::uint64_t lost = std::exchange(lost_, 0);
      lock.unlock();
      if (lost != 0) common::log::warn(kTarget, "audit: {} proxy record(s) lost: the trail fell behind", lost);
      for (std::size_t i = 0; i < batch.size(); ++i) {
        auto fields = fields_of(batch[i]);
        if (i == 0 && lost != 0) fields.emplace_back("records_lost", lost);
        policy::audit_proxy_event(fields);
      }
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  static constexpr std::size_t kMaxQueued = 65536;
  std::vector<proxy::AuditRecord> queue_;
  std::uint64_t lost_ = 0;
  bool done_ = false;
  std::thread thread_;
};

// A file of our own in the temporary directory, removed with this object.
class TemporaryFile {
 public:
  static std::expected<TemporaryFile, std::string> make(std::string_view stem, std::string_view contents) {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = fmt::format("{}/{}-XXXXXX", tmp && *tmp ? tmp : "/tmp", stem);
    const common::UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
    if (!fd) return std::unexpected(fmt::format("cannot make a temporary file {}: {}", path, common::errno_text(errno)));
    TemporaryFile made(path);
    for (std::string_view rest = contents; !rest.empty();) {
      const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n <= 0) return std::unexpected(fmt::format("cannot write {}: {}", path, common::errno_text(errno)));
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return made;
  }
  TemporaryFile(TemporaryFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  TemporaryFile(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The files a learning run reached go to its trail, and the trail becomes the policy.
std::expected<void, std::string> write_learned(const sandbox::ObservedFiles& observed, const std::string& trail,
                                               const std::string& output, const std::string& base, bool force) {
  for (const auto& [path, access] : observed.names()) {
    std::vector<std::string> kinds;
    if ((access & sandbox::kRead) != 0) kinds.emplace_back("read");
    if ((access & sandbox::kWrite) != 0) kinds.emplace_back("write");
    if ((access & sandbox::kExecute) != 0) kinds.emplace_back("exec");
    policy::audit_file_event({{"path", path}, {"access", std::move(kinds)}});
  }
  if (observed.dropped() != 0) {
    common::log::warn(kTarget, "learn: {} more file name(s) than the {} kept were reached; the policy may miss them",
                      observed.dropped(), sandbox::ObservedFiles::kMaxNames);
  }
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return std::unexpected(fmt::format("learn: getcwd: {}", common::errno_text(errno)));
  auto summary = policy::learn_policy(trail, output, base.empty() ? std::nullopt : std::optional<std::string>(base), cwd,
                                      force);
  if (!summary) return std::unexpected(fmt::format("learn: {}", summary.error()));
  fmt::print(stderr, "quorvin: learned {}\n", *summary);
  return {};
}

// What the run puts in force, for the trail: worked out from this kernel's Landlock ABI
// exactly as the agent's side builds its rulesets.
policy::AuditFields sandbox_config(const sandbox::SupervisorConfig& config) {
  const auto& pin = config.kernel_pin;
  const sandbox::LandlockInForce landlock = sandbox::landlock_in_force(!config.landlock_grants.empty(), pin.has_value());
  policy::AuditFields f = {
      {"landlock_abi", std::uint64_t(landlock.abi)},
      {"filesystem_grants", std::uint64_t{config.landlock_grants.size()}},
      {"filesystem_rights", landlock.filesystem_rights},
      {"filesystem_require_enforced", config.require_enforced},
      {"scoped", landlock.scoped},
      {"seccomp_exec_gate", true},
      {"syscall_list", std::string(config.record_calls ? "recording" : "enforced")},
      {"kernel_pin", pin.has_value()},
  };
  if (!pin) return f;
  std::vector<std::uint64_t> connect_ports{pin->proxy_port};
  connect_ports.insert(connect_ports.end(), pin->allowed_local_ports.begin(), pin->allowed_local_ports.end());
  const std::vector<std::uint64_t> bind_ports(pin->listen_ports.begin(), pin->listen_ports.end());
  const bool transparent = pin->transparent_port != 0;
  f.insert(f.end(), {
      {"handoff_method", std::string("pidfd_getfd")},
      {"proxy_port", std::uint64_t{pin->proxy_port}},
      {"allowed_local_ports", std::vector<std::uint64_t>(pin->allowed_local_ports.begin(), pin->allowed_local_ports.end())},
      {"listen_ports", bind_ports},
      {"network_rights", landlock.network_rights},
      {"network_connect_ports", landlock.network_rights.empty() ? std::vector<std::uint64_t>{} : connect_ports},
      {"network_bind_ports", landlock.network_rights.empty() ? std::vector<std::uint64_t>{} : bind_ports},
      {"transparent", transparent},
      {"resolver", transparent && pin->resolver_port != 0},
      {"dns_exception", transparent ? std::vector<std::string>{} : std::vector<std::string>{"1.1.1.1:53", "1.1.1.2:53"}},
  });
  return f;
}

// Where a redirected connect was meant to go, as the proxy's endpoint (a mapped IPv4 address
// as the IPv4 one it is).
boost::asio::ip::tcp::endpoint endpoint_of(const sockaddr_storage& destination) {
  namespace ip = boost::asio::ip;
  if (destination.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(destination);
    ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &sin6.sin6_addr, bytes.size());
    const ip::address_v6 v6(bytes);
    const ip::address address = v6.is_v4_mapped() ? ip::address(ip::make_address_v4(ip::v4_mapped, v6)) : ip::address(v6);
    return {address, ntohs(sin6.sin6_port)};
  }
  const auto& sin = reinterpret_cast<const sockaddr_in&>(destination);
  return {ip::address_v4(ntohl(sin.sin_addr.s_addr)), ntohs(sin.sin_port)};
}

bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Appends each SERVICE:METHOD:PATH entry to the route whose prefix is SERVICE.
std::expected<void, std::string> attach_endpoints(policy::NetworkPolicy& net) {
  for (const std::string& entry : net.allowed_endpoints) {
    const auto first = entry.find(':');
    const auto second = first == std::string::npos ? std::string::npos : entry.find(':', first + 1);
    if (second == std::string::npos || first == 0 || second == first + 1 || second + 1 == entry.size()) {
      return std::unexpected(fmt::format("invalid --allow-endpoint '{}' (expected SERVICE:METHOD:PATH)", entry));
    }
    const std::string service = entry.substr(0, first);
    auto route = std::ranges::find_if(net.routes, [&](const policy::RouteConfig& r) { return r.prefix == service; });
    if (route == net.routes.end()) {
      return std::unexpected(fmt::format(
          "--allow-endpoint references undefined service '{}' \u2014 add a [network.routes.{}] section", service,
          service));
    }
    route->endpoint_rules.push_back({entry.substr(first + 1, second - first - 1), entry.substr(second + 1)});
  }
  return {};
}

// The settings files the run gives the agent's clients, in a directory of its own that only
// the run's user may enter, removed with this object. Each is written from nothing: a copy of
// the user's own would hand the agent (and, were it readable, every local user) whatever the
// user keeps there, passwords included.
class ClientConfigDirectory {
 public:
  static std::expected<ClientConfigDirectory, std::string> make() {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = fmt::format("{}/quorvin-run-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    // mkdtemp makes it 0700, whatever the umask.
    if (::mkdtemp(path.data()) == nullptr) {
      return std::unexpected(fmt::format("cannot make a directory {}: {}", path, common::errno_text(errno)));
    }
    return ClientConfigDirectory(std::move(path));
  }
  ClientConfigDirectory(ClientConfigDirectory&& other) noexcept
      : path_(std::exchange(other.path_, {})), files_(std::move(other.files_)) {}
  ClientConfigDirectory& operator=(ClientConfigDirectory&&) = delete;
  ClientConfigDirectory(const ClientConfigDirectory&) = delete;
  ~ClientConfigDirectory() { remove(); }

  // A new file `name` holding `contents`, readable and writable by the run's user alone.
  std::expected<std::string, std::string> write(std::string_view name, std::string_view contents) {
    const std::string path = fmt::format("{}/{}", path_, name);
    const common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(fmt::format("cannot write {}: {}", path, common::errno_text(errno)));
    files_.push_back(path);
    for (std::string_view rest = contents; !rest.empty();) {
      const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(fmt::format("cannot write {}: {}", path, common::errno_text(n < 0 ? errno : EIO)));
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return path;
  }

  // The run's end: called by hand where the process ends without unwinding.
  void remove() {
    for (const std::string& file : files_) ::unlink(file.c_str());
    files_.clear();
    if (!path_.empty()) ::rmdir(path_.c_str());
    path_.clear();
  }

 private:
  explicit ClientConfigDirectory(std::string path) : path_(std::move(path)) {}
  std::string path_;
  std::vector<std::string> files_;
};

// wget reads no CA variable: it gets a settings file of the run's own, naming the run's
// authority and nothing else. Setting WGETRC replaces the user's ~/.wgetrc for the agent's
// wget (the system-wide file is still read).
std::expected<std::string, std::string> wgetrc_text(const std::string& ca_bundle) {
  // A setting is one line: a name that breaks it would let the rest be read as settings.
  if (ca_bundle.find_first_of("\r\n") != std::string::npos) {
    return std::unexpected(fmt::format("the CA bundle's name {} cannot be written into wget's settings",
                                       common::escape_bytes(ca_bundle)));
  }
  return fmt::format("# written by quorvin for this run\nca_certificate = {}\n", ca_bundle);
}

}  // namespace

std::string resolve_bootstrap_path(const std::string& word, const std::optional<std::string>& path_env) {
  if (word.find('/') != std::string::npos || !path_env || !common::is_utf8(*path_env)) return word;
  std::string_view rest = *path_env;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view piece = rest.substr(0, colon);
    std::string candidate(piece);
    if (!candidate.empty() && !candidate.ends_with('/')) candidate.push_back('/');
    candidate += word;
    if (is_regular_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return word;
}

std::expected<std::optional<policy::NetworkPolicy>, std::string> effective_network(
    const std::optional<policy::NetworkPolicy>& from_policy, const RunArgs& args) {
  // Refused here, as a policy's entries are refused when it is loaded: the filter is never
  // handed an entry it would have to leave out.
  for (const auto& [option, entries] : {std::pair{"--allow-domain", &args.allow_domain},
                                        std::pair{"--deny-domain", &args.deny_domain}}) {
    for (const auto& entry : *entries) {
      if (auto why = proxy::host_entry_problem(entry)) {
        return std::unexpected(
            fmt::format("{} '{}' can match no host: {}", option, common::escape_bytes(entry), *why));
      }
    }
  }
  std::optional<policy::NetworkPolicy> net;
  const auto append = [](std::vector<std::string>& to, const std::vector<std::string>& from) {
    to.insert(to.end(), from.begin(), from.end());
  };
  if (from_policy) {
    net = *from_policy;
    net->block_all = net->block_all || args.block_net;
  } else if (args.block_net || !args.allow_domain.empty() || !args.deny_domain.empty() ||
             !args.allow_endpoint.empty()) {
    net.emplace();
    net->block_all = args.block_net;
  } else {
    return std::optional<policy::NetworkPolicy>{};
  }
  // An --allow-domain makes a list where the policy had none: it allows what it names only.
  if (!args.allow_domain.empty()) {
    if (!net->allowed_hosts) net->allowed_hosts.emplace();
    append(*net->allowed_hosts, args.allow_domain);
  }
  append(net->denied_hosts, args.deny_domain);
  append(net->allowed_endpoints, args.allow_endpoint);

  if (net->block_all) {
    // A list of nothing: the filter's "refuse every host".
    net->allowed_hosts.emplace();
    net->denied_hosts.clear();
    net->allowed_endpoints.clear();
    net->routes.clear();
  } else if (auto r = attach_endpoints(*net); !r) {
    return std::unexpected(r.error());
  }
  return net;
}

std::optional<std::string> host_list_problem(const std::string& policy_path, const policy::LoadedPolicy& loaded) {
  if (!loaded.network) return std::nullopt;
  auto problem = proxy::HostFilter::problem(loaded.network->allowed_hosts, loaded.network->denied_hosts);
  if (!problem) return std::nullopt;
  return fmt::format("policy load failed: {}: [network]: {}", common::escape_bytes(policy_path), *problem);
}

std::optional<std::string> every_host_notice(const std::string& policy_path,
                                             const std::optional<policy::NetworkPolicy>& network) {
  if (!network || network->block_all || network->allowed_hosts) return std::nullopt;
  return fmt::format("{}: [network] has no allowed_hosts: every host not denied is reachable "
                     "(allowed_hosts = [] admits none but the routes' own upstreams)",
                     common::escape_bytes(policy_path));
}

std::expected<int, std::string> run_command(const RunArgs& args) {
  // The supervisor will hold real credentials and the interception key: an agent of the
  // same user must not read them out of our memory or /proc (environ, mem).
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // The signals that end a run are the supervisor's to read: no thread started from here on
  // may take them.
  const sigset_t handled = sandbox::run_signals();
  ::pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  // A file size limit makes a write to the audit trail fail (and be reported as such) instead
  // of ending the supervisor, and with it the agent.
  ::signal(SIGXFSZ, SIG_IGN);
  // Checked before anything of ours is opened: a number the caller never opened must not
  // come to name one of our descriptors (the proxy's listener, say) by the time the agent starts.
  for (const int fd : args.pass_fds) {
    if (::fcntl(fd, F_GETFD) < 0) return std::unexpected(fmt::format("--pass-fd {}: not an open descriptor", fd));
  }
  // Told apart from the policy's own errors: the file is ours to open, the policy's to fill.
  // Nothing is created here: a file the policy then refuses (inside a write grant) must not
  // be left behind.
  if (args.audit) {
    int err = 0;
    if (const int fd = ::open(args.audit->c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); fd >= 0) {
      // A file, or a pipe someone already reads (a pipe without a reader fails the open with
      // ENXIO instead of blocking); never a terminal or a device the agent may share.
      struct stat st{};
      if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) err = ENOTSUP;
      ::close(fd);
    } else if (errno != ENOENT) {
      err = errno;
    } else {
      const auto slash = args.audit->rfind('/');
      const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : args.audit->substr(0, slash);
      if (::access(folder.c_str(), W_OK | X_OK) != 0) err = errno;
    }
    if (err != 0) {
      return std::unexpected(fmt::format("--audit {}: cannot open the audit file: {}", common::escape_bytes(*args.audit),
                                         err == ENOTSUP ? std::string("not a regular file or a pipe")
                                         : err == ENXIO ? std::string("a pipe that nobody reads")
                                                        : common::errno_text(err)));
    }
  }
  // A learning run observes instead of confining: it keeps a trail (a file of its own where
  // none was asked for) and starts from the base policy, or from nothing.
  const bool learning = args.learn_output.has_value();
  std::optional<TemporaryFile> learning_trail;
  std::optional<TemporaryFile> empty_policy;
  std::optional<std::string> audit_path = args.audit;
  std::string policy_path = args.policy;
  if (learning) {
    // Said before the agent runs, not after.
    struct stat existing{};
    if (!args.force && ::lstat(args.learn_output->c_str(), &existing) == 0) {
      return std::unexpected(fmt::format("learn: {}: already exists; pass --force to replace it",
                                         common::escape_bytes(*args.learn_output)));
    }
    if (!audit_path) {
      auto made = TemporaryFile::make("quorvin-learn-trail", "");
      if (!made) return std::unexpected(made.error());
      learning_trail.emplace(std::move(*made));
      audit_path = learning_trail->path();
    }
    if (policy_path.empty()) {
      auto made = TemporaryFile::make("quorvin-learn-base", "[meta]\nversion = 1\ndefault_action = \"allow\"\n");
      if (!made) return std::unexpected(made.error());
      empty_policy.emplace(std::move(*made));
      policy_path = empty_policy->path();
    }
  }
  policy::InitArgs init{policy_path, audit_path, args.read, args.write, args.allow, args.audit_required};
  auto loaded = policy::load_policy(init);
  if (!loaded) return std::unexpected(loaded.error().message());
  // Whichever module answered: its lists are judged by the rule the proxy's filter uses.
  if (auto problem = host_list_problem(policy_path, *loaded)) return std::unexpected(*problem);
  // Judged on the grants the run will put in force, whichever module made them. A learning
  // run puts none of them in force: its agent may write whatever the user may.
  if (!learning && !args.allow_writable_policy) {
    if (auto problem = writable_policy(policy_path, loaded->landlock_grants)) return std::unexpected(*problem);
  }
  sandbox::ObservedFiles observed;
  if (learning) {
    // What the base policy would refuse could not be observed: none of it applies now.
    loaded->landlock_grants.clear();
    loaded->require_enforced = false;
    policy::NetworkPolicy net = loaded->network.value_or(policy::NetworkPolicy{});
    net.allowed_hosts.reset();
    net.denied_hosts.clear();
    net.allowed_endpoints.clear();
    net.block_all = false;
    net.kernel_pin = false;
    loaded->network = std::move(net);
  }

  if (!loaded->landlock_grants.empty()) {
    common::log::info(kTarget, "applying Landlock with {} grant(s), require_enforced={}",
                      loaded->landlock_grants.size(), loaded->require_enforced);
  }

  const char* path_env = std::getenv("PATH");
  // Bytes, as the supervisor will see the launch: a name that is not UTF-8 is still the agent's own.
  const std::string bootstrap = resolve_bootstrap_path(
      args.agent.front(), path_env ? std::optional<std::string>(path_env) : std::nullopt);

  auto network = effective_network(loaded->network, args);
  if (!network) return std::unexpected(network.error());
  // A learning run lets everything through on purpose: it observes, it does not enforce.
  if (auto notice = every_host_notice(policy_path, *network); notice && !learning) {
    common::log::warn(kTarget, "{}", *notice);
  }

  sandbox::SupervisorConfig config;
  config.argv = args.agent;
  config.bootstrap_paths = {bootstrap};
  config.landlock_grants = std::move(loaded->landlock_grants);
  config.require_enforced = loaded->require_enforced;
  config.tell_refusals = !args.quiet_refusals;
  // A learning run tells which calls its workload needs that the sandbox refuses.
  config.record_calls = args.record_calls || learning;
  config.pass_fds = args.pass_fds;

  std::optional<ClientConfigDirectory> client_configs;
  std::optional<std::string> wgetrc;
  // Outlives the proxy's threads (declared first, so destroyed last): whatever they record
  // reaches the trail.
  std::optional<ProxyTrail> trail;
  // Declared before the handle so that, on the error path, the proxy stops before its threads.
  std::unique_ptr<proxy::ProxyRuntime> runtime;
  std::optional<proxy::ProxyHandle> handle;
  std::optional<sandbox::NetworkAuditFn> audit;
  if (const auto& net = *network) {
    proxy::ProxyConfig proxy_config;
    proxy_config.allowed_hosts = net->allowed_hosts;
    // A route is an allowance of its own upstream (host and port): with a host list, even an
    // empty one, it needs no second entry there. (Without a list every host passes already.)
    if (proxy_config.allowed_hosts) {
      for (const auto& route : net->routes) {
        auto upstream = proxy::url::parse(route.upstream);
        if (!upstream || !upstream->host) continue;
        if (auto port = upstream->port_or_default()) {
          proxy_config.allowed_hosts->push_back(fmt::format("{}:{}", *upstream->host, *port));
        }
      }
    }
    proxy_config.denied_hosts = net->denied_hosts;
    proxy_config.routes = net->routes;
    proxy_config.listen_port = net->proxy_port;
    proxy_config.max_connections = 256;
    proxy_config.tunnel_idle_timeout = std::chrono::seconds(net->tunnel_idle_timeout);
    proxy_config.external_proxy = net->external_proxy;
    proxy_config.lenient_connect_auth = args.lenient_connect_auth;
    proxy_config.transparent = net->kernel_pin && !net->block_all && net->transparent.value_or(true);
    proxy_config.guard_local = net->kernel_pin || net->block_all;
    proxy_config.allowed_local_ports = net->allowed_local_ports;
    proxy_config.wildcard_name_limit = net->wildcard_name_limit;
    try {
      runtime = std::make_unique<proxy::ProxyRuntime>();
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("failed to create the async runtime: {}", e.what()));
    }
    auto started = proxy::start_proxy(*runtime, std::move(proxy_config));
    if (!started) return std::unexpected(fmt::format("proxy start failed: {}", started.error().message()));
    handle = std::move(*started);
    if (audit_path) {
      trail.emplace();
      handle->audit_log->set_sink([sink = &*trail](proxy::AuditRecord record) { sink->push(std::move(record)); });
    } else {
      // Without a trail nothing reads the records (the log has every decision): none is kept,
      // and a long run neither grows nor fills a buffer.
      handle->audit_log->set_sink([](const proxy::AuditRecord&) {});
    }

    ProxyFacts facts{handle->port, handle->ca_bundle_path, handle->credential_keys,
                     handle->credential_values, std::string(handle->token.view()), std::nullopt};
    if (handle->ca_bundle_path) {
      auto made = ClientConfigDirectory::make();
      if (!made) return std::unexpected(made.error());
      client_configs.emplace(std::move(*made));
      auto text = wgetrc_text(*handle->ca_bundle_path);
      if (!text) return std::unexpected(text.error());
      auto written = client_configs->write("wgetrc", *text);
      if (!written) return std::unexpected(written.error());
      wgetrc = *written;
      facts.wgetrc_path = wgetrc;
    }
    config.env = proxy_environment(facts);
    // The agent gets phantom tokens, never the secrets they stand for; our own copies in the
    // environment block (what /proc/PID/environ shows) are wiped too.
    config.env_remove = handle->consumed_variables;
    for (const std::string& name : handle->consumed_variables) {
      if (char* value = std::getenv(name.c_str())) OPENSSL_cleanse(value, std::strlen(value));
    }
    for (auto& pair : route_environment(facts, net->routes)) config.env.push_back(std::move(pair));

    if (!config.landlock_grants.empty() && handle->ca_bundle_path) {
      config.landlock_grants.push_back({*handle->ca_bundle_path, policy::GrantMode::Read});
      config.landlock_grants.push_back({*wgetrc, policy::GrantMode::Read});
    }

    // Blocking all network access is only a promise if the kernel keeps it too: the agent
    // could simply ignore the proxy variables.
    if (net->kernel_pin || net->block_all) {
      if (config.landlock_grants.empty()) {
        common::log::warn(kTarget,
                          "kernel_pin = true with no [filesystem] grants; Landlock will leave the filesystem "
                          "unrestricted (kernel-pin will still enforce egress)");
      }
      sandbox::KernelPinConfig pin;
      pin.proxy_port = handle->port;
      if (!net->block_all) {
        pin.allowed_local_ports = net->allowed_local_ports;
        pin.listen_ports = net->listen_ports;
        // A port the agent may only connect to is never one the kernel picks for its
        // listeners either.
        for (const std::uint16_t port : net->allowed_local_ports) {
          if (std::ranges::find(net->listen_ports, port) == net->listen_ports.end()) pin.reserved_ports.push_back(port);
        }
      }
      for (const auto& route : net->routes) {
        auto upstream = proxy::url::parse(route.upstream);
        if (!upstream || !upstream->host) continue;
        const std::string& host = *upstream->host;
        const bool loopback = host == "localhost" || host.starts_with("127.") || host == "[::1]";
        if (auto port = upstream->port_or_default(); loopback && port) pin.reserved_ports.push_back(*port);
      }
      if (handle->transparent_port != 0) {
        pin.transparent_port = handle->transparent_port;
        const proxy::ProxyHandle* proxy = &*handle;
        pin.expect_redirect = [proxy](std::uint16_t source_port, const sockaddr_storage& destination) {
          proxy->expect_transparent(source_port, endpoint_of(destination));
        };
        pin.forget_redirect = [proxy](std::uint16_t source_port) { proxy->forget_transparent(source_port); };
        pin.resolver_port = handle->resolver_port;
        pin.name_service_path = handle->name_service_path;
        pin.expect_resolver_client = [proxy](int socket) { proxy->expect_resolver_client(socket); };
      }
      config.kernel_pin = pin;
    }
    if (!net->block_all) config.unix_sockets = net->unix_sockets;
  }
  // Unix sockets are judged by name with or without the pin: their decisions reach the trail.
  audit = [](const std::string& syscall, const std::string& action, const std::string& dst_addr,
             std::uint16_t dst_port, const std::string& rule_id) {
    // The start is recorded as what was put in force (`sandbox_config`), not as a call.
    if (syscall != "startup") policy::audit_network(syscall, action, dst_addr, dst_port, rule_id);
  };

  if (audit_path) policy::audit_sandbox_config(sandbox_config(config));
  if (learning) config.observed_files = &observed;
  const sandbox::ExecEvaluator evaluator = [learning](const policy::ExecInfo& info) {
    if (!learning) return policy::evaluate(info);
    const policy::Verdict verdict{true, "learning", "a learning run allows every launch and records it"};
    policy::record_launch(info, verdict);
    return verdict;
  };
  const sandbox::ExecRecordFn record = [](const policy::ExecInfo& info, const policy::Verdict& verdict) {
    policy::record_launch(info, verdict);
  };
  const sandbox::CallRecordFn record_call = [](const sandbox::RefusedCall& call) {
    policy::audit_syscall_event({{"syscall", call.name},
                                 {"nr", std::uint64_t(call.nr)},
                                 {"pid", std::uint64_t(call.pid)},
                                 {"program", call.program},
                                 {"action", std::string("deny")},
                                 {"errno", call.error},
                                 {"reason", call.reason}});
  };
  const sandbox::ChangeRecordFn record_change = [](const sandbox::RefusedChange& change) {
    policy::audit_metadata_event({{"syscall", change.name},
                                  {"nr", std::uint64_t(change.nr)},
                                  {"path", change.path},
                                  {"pid", std::uint64_t(change.pid)},
                                  {"program", change.program},
                                  {"action", std::string("deny")},
                                  {"errno", change.error},
                                  {"reason", change.reason}});
  };
  auto code = sandbox::supervise(config, audit ? &*audit : nullptr, evaluator, &record,
                                 audit_path ? &record_call : nullptr, audit_path ? &record_change : nullptr);
  // The authority's bundle was the run's alone.
  if (handle && handle->ca_bundle_path) ::unlink(handle->ca_bundle_path->c_str());
  if (client_configs) client_configs->remove();
  if (!code) return std::unexpected(fmt::format("supervisor: {}", code.error().message()));
  if (learning) {
    // The proxy's last decisions reach the trail before it is read.
    handle.reset();
    runtime.reset();
    trail.reset();
    if (auto learned = write_learned(observed, *audit_path, *args.learn_output, args.policy, args.force); !learned) {
      return std::unexpected(learned.error());
    }
    learning_trail.reset();
    empty_policy.reset();
  }
  // The agent's status is ours; nothing else is torn down first.
  std::fflush(nullptr);
  ::_exit(*code);
}

}  // namespace quorvin::cli
