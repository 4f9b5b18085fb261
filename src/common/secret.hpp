#pragma once

// Secret bytes whose memory is wiped before it is released, on every path.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/sys_error.hpp"

namespace quorvin::common {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  // One owner: a copy would be one more place to wipe.
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& other) noexcept : value_(std::move(other.value_)) { other.wipe(); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      wipe();
      value_ = std::move(other.value_);
      other.wipe();
    }
    return *this;
  }
  ~Secret() { wipe(); }
  // The one way to a second copy, spelled out where it is needed.
  [[nodiscard]] Secret clone() const { return Secret(value_); }

  [[nodiscard]] std::string_view view() const noexcept { return value_; }
  [[nodiscard]] std::size_t size() const noexcept { return value_.size(); }
  [[nodiscard]] bool empty() const noexcept { return value_.empty(); }
  // Overwrites the used length, then the whole capacity, with zeros and empties the value.
  void wipe() noexcept;

 private:
  std::string value_;
  friend std::expected<Secret, int> read_secret_file(const std::string& path, std::size_t limit);
};

// Zeros over the string's whole allocation, then empty.
void wipe_string(std::string& bytes) noexcept;

// Overwrites a buffer's whole allocation with zeros when the scope ends, on every path.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& bytes) : bytes_(bytes) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe_string(bytes_); }

 private:
  std::string& bytes_;
};

// A whole file that may hold a secret (a credential, a private key), read so that no copy of
// it stays behind in freed memory; the errno on failure (EFBIG past `limit` bytes).
inline constexpr std::size_t kMaxSecretFile = 1 << 20;
std::expected<Secret, int> read_secret_file(const std::string& path, std::size_t limit = kMaxSecretFile);

// Equal length and equal bytes, in time that does not depend on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

// Fills the buffer from the kernel's random source (getrandom, retried when interrupted;
// /dev/urandom where the call does not exist).
std::expected<void, SysError> fill_random(std::span<unsigned char> out);

}  // namespace quorvin::common
