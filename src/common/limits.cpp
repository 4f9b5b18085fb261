/*
 * Raises the soft open-files limit to the hard one at most once, saving the old value for the
 * restore call.
 */
#include "common/limits.hpp"

#include <sys/resource.h>

#include <atomic>

namespace quorvin::common {
namespace {

rlimit g_original{};
std::atomic<bool> g_raised{false};

}  // namespace

void raise_open_files_limit() noexcept {
  rlimit limit{};
  // Skips when already raised, when the limit cannot be read, or when the soft limit already
  // equals the hard one.
  if (g_raised.load() || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  g_original = limit;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) g_raised.store(true);
}

void restore_open_files_limit() noexcept {
  if (g_raised.load()) ::setrlimit(RLIMIT_NOFILE, &g_original);
}

}  // namespace quorvin::common
