#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "proxy/audit.hpp"
#include "proxy/config.hpp"
#include "proxy/error.hpp"
#include "proxy/token.hpp"
#include "records/records.hpp"

namespace quorvin::proxy {

struct ProxyState;

// What a started proxy tells its owner. Dropping it stops the accept loop.
struct ProxyHandle {
  std::uint16_t port = 0;
  SessionToken token;
  std::optional<std::string> ca_bundle_path;
  std::set<std::string> credential_keys;
  std::map<std::string, std::string> credential_values;  // route key -> phantom token
  // Environment variables the credentials were read from: the agent must not inherit them.
  std::vector<std::string> consumed_variables;
  std::shared_ptr<AuditLog> audit_log;
  // The transparent listener's port (0: none), and where a redirected connection from a
  // source port was meant to go; registered before the connection is made.
  std::uint16_t transparent_port = 0;
  void expect_transparent(std::uint16_t source_port, const boost::asio::ip::tcp::endpoint& destination) const;
  void forget_transparent(std::uint16_t source_port) const;
  // With the transparent listener, the agent's resolver: DNS on this UDP port of 127.0.0.1,
  // and the name-service cache protocol on this socket file (removed at shutdown).
  std::uint16_t resolver_port = 0;
  std::string name_service_path;
  // A socket of the agent's (borrowed) now connected to the resolver: its datagrams are answered.
  void expect_resolver_client(int socket) const;

  ProxyHandle() = default;
  ProxyHandle(ProxyHandle&&) = default;
  ProxyHandle& operator=(ProxyHandle&&) = default;
  ~ProxyHandle();
  // Ends the accept loop; connections already running go on until they finish.
  void shutdown();

  std::shared_ptr<ProxyState> state;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> transparent_acceptor_;
  std::shared_ptr<void> resolver_;  // keeps the resolver's sockets open
};

// The threads the proxy runs on: event loops (one per two cores), each with its own
// context, so that a connection lives on one thread from accept to close; plus a small pool
// for name resolution.
class ProxyRuntime {
 public:
  explicit ProxyRuntime(unsigned threads = 0);
  ~ProxyRuntime();
  ProxyRuntime(const ProxyRuntime&) = delete;
  ProxyRuntime& operator=(const ProxyRuntime&) = delete;
  // The first loop: the accept loop and start-up work run here.
  boost::asio::io_context& context() { return *loops_.front().context; }
  // The loop for the next connection: the accepting loop unless another has at least two
  // connections fewer (a handover wakes another thread, and a loop's count still holds the
  // connections it is closing). A connection counts from enter(index) to leave(index).
  std::size_t pick_loop() const;
  boost::asio::io_context& loop(std::size_t index) { return *loops_[index].context; }
  void enter(std::size_t index) { loops_[index].connections.fetch_add(1, std::memory_order_relaxed); }
  void leave(std::size_t index) { loops_[index].connections.fetch_sub(1, std::memory_order_relaxed); }
  boost::asio::thread_pool& resolver_pool() { return resolver_pool_; }

 private:
  struct Loop {
    std::unique_ptr<boost::asio::io_context> context;
    std::atomic<std::uint32_t> connections{0};
  };
  std::vector<Loop> loops_;
  boost::asio::thread_pool resolver_pool_{4};
  std::vector<std::thread> threads_;
};

// Binds, builds the shared state and starts accepting; returns once the loop runs.
std::expected<ProxyHandle, ProxyError> start_proxy(ProxyRuntime& runtime, ProxyConfig config);

}  // namespace quorvin::proxy
