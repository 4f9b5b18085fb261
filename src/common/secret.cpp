#include "common/secret.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/crypto.h>

namespace quorvin::common {

void wipe_string(std::string& bytes) noexcept {
  OPENSSL_cleanse(bytes.data(), bytes.size());
  // Bytes past the current length may still hold an earlier, longer value; growing the string
  // within its capacity never reallocates, so the whole buffer can be cleansed the same way.
  bytes.resize(bytes.capacity());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

void Secret::wipe() noexcept { wipe_string(value_); }

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  // The length is not secret (tokens have a fixed size); only the bytes are compared without
  // an early exit.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

std::expected<void, SysError> read_urandom(std::span<unsigned char> out) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SysError::from_errno("open /dev/urandom"));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int code = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(SysError::of("read /dev/urandom", code));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

}  // namespace

std::expected<void, SysError> fill_random(std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kernels older than 3.17 (or filters that hide the call) leave the device file.
      if (errno == ENOSYS) return read_urandom(out.subspan(done));
      return std::unexpected(SysError::from_errno("getrandom"));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace quorvin::common
