#pragma once

// An address-carrying socket call of the agent, copied out of its memory once. The egress
// rules judge the copy, and the supervisor then makes the call itself with that same copy on
// the agent's own socket: another thread of the agent cannot change what was checked.

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/proc_read.hpp"
#include "sandbox/sockaddr.hpp"

namespace quorvin::sandbox {

inline constexpr std::size_t kMaxCapturedAddress = sizeof(sockaddr_storage);
// Larger datagrams could not be sent anyway; a stream send may send less than asked.
inline constexpr std::size_t kMaxCapturedData = 256 * 1024;
inline constexpr std::size_t kMaxCapturedControl = 64 * 1024;
inline constexpr std::size_t kMaxIovecs = 1024;

struct CapturedAddress {
  std::string bytes;                 // at most kMaxCapturedAddress
  std::uint32_t declared_len = 0;    // as the agent gave it
  DecodedSockaddr decoded;           // what the rules judge: decoded from the same bytes
  [[nodiscard]] std::string describe() const {
    return sandbox::describe(std::as_bytes(std::span(bytes)), declared_len);
  }
};

struct CapturedMessage {
  std::optional<CapturedAddress> name;
  std::string data;                  // the iovecs gathered, at most kMaxCapturedData
  std::uint64_t data_len = 0;        // the length the agent asked to send
  std::string control;
};

// Same errors and decisions as read_sockaddr, plus the bytes.
std::expected<CapturedAddress, std::string> capture_address(const MemoryReader& mem, std::uint64_t address,
                                                            std::uint64_t declared_len);
// A message header with its name, data and control bytes (bounded; the name decoded as
// read_msghdr_name does).
std::expected<CapturedMessage, std::string> capture_msghdr(const MemoryReader& mem, std::uint64_t address);
// The data of a sendto.
std::expected<std::string, std::string> capture_data(const MemoryReader& mem, std::uint64_t address,
                                                     std::uint64_t length);

}  // namespace quorvin::sandbox
