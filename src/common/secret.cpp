#include "common/secret.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <cerrno>

#include <openssl/crypto.h>

#include "common/unique_fd.hpp"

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
  const UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(SysError::from_errno("open /dev/urandom"));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(SysError::of("read /dev/urandom", n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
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

std::expected<Secret, int> read_secret_file(const std::string& path, std::size_t limit) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  struct stat st {};
  std::size_t capacity = 256;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    capacity = std::min(static_cast<std::size_t>(st.st_size), limit) + 1;
  }
  // Taken by the secret at once: every way out wipes it, the spare capacity included.
  Secret content(std::string(capacity, '\0'));
  std::string& bytes = content.value_;
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (used > limit) return std::unexpected(EFBIG);
      // Growing leaves no copy behind: the old buffer is wiped before it is released.
      std::string bigger(bytes.size() * 2, '\0');
      std::memcpy(bigger.data(), bytes.data(), used);
      bytes.swap(bigger);
      wipe_string(bigger);
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) return std::unexpected(EFBIG);
  bytes.resize(used);  // shrinking never reallocates
  return content;
}

}  // namespace quorvin::common
