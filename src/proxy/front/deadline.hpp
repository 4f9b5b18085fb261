#pragma once
// Time limits on a socket's operations without racing them against a timer: a timer that
// cancels whatever is pending on the socket, so a plain and a TLS stream over it both see
// their operation fail. Only for sockets whose loop is a single thread.

#include <chrono>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quorvin::proxy {

// Cancels a socket's pending operations when time runs out; a plain and a TLS stream over
// the socket both see their operation fail. Disarmed when it goes out of scope.
class Deadline {
 public:
  Deadline(boost::asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration limit)
      : timer_(socket.get_executor(), limit), state_(std::make_shared<State>()) {
    timer_.async_wait([&socket, state = state_](boost::system::error_code ec) {
      // A wait that completed just before the disarm is still queued: `live` tells.
      if (ec || !state->live) return;
      state->expired = true;
      boost::system::error_code ignored;
      socket.cancel(ignored);
    });
  }
  ~Deadline() {
    state_->live = false;
    timer_.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  [[nodiscard]] bool expired() const { return state_->expired; }

 private:
  struct State {
    bool expired = false;
    bool live = true;
  };
  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// Cancels a socket's pending operations once `limit` has passed without a touch(): one timer
// for a whole relay instead of one per read. Disarmed when it goes out of scope.
class SilenceWatch {
 public:
  SilenceWatch(boost::asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration limit)
      : socket_(socket), limit_(limit), timer_(socket.get_executor()), state_(std::make_shared<State>()) {
    state_->last = std::chrono::steady_clock::now();
    arm(state_->last + limit_);
  }
  ~SilenceWatch() {
    state_->live = false;
    timer_.cancel();
  }
  SilenceWatch(const SilenceWatch&) = delete;
  SilenceWatch& operator=(const SilenceWatch&) = delete;
  void touch() {
    state_->last = std::chrono::steady_clock::now();
    state_->expired = false;
  }
  [[nodiscard]] bool expired() const { return state_->expired; }

 private:
  struct State {
    std::chrono::steady_clock::time_point last;
    bool expired = false;
    bool live = true;
  };
  void arm(std::chrono::steady_clock::time_point at) {
    timer_.expires_at(at);
    // `this` is used only while `live`: the connection's loop is one thread, and the
    // destructor clears it before anything else can run.
    timer_.async_wait([this, state = state_](boost::system::error_code ec) {
      if (ec || !state->live) return;
      if (const auto due = state->last + limit_; std::chrono::steady_clock::now() < due) {
        arm(due);
        return;
      }
      state->expired = true;
      boost::system::error_code ignored;
      socket_.cancel(ignored);
      // Nothing may have been pending (the agent was slow to take bytes): keep watching.
      arm(std::chrono::steady_clock::now() + limit_);
    });
  }
  boost::asio::ip::tcp::socket& socket_;
  std::chrono::steady_clock::duration limit_;
  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace quorvin::proxy
