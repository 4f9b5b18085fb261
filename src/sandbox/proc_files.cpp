#include "sandbox/proc_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "common/unique_fd.hpp"

namespace quorvin::sandbox {

// These files hand over all they hold up to the size asked for, so a short read is the end:
// no second read to find it (one system call less per file, on a path taken for every launch).
std::optional<std::string> read_bounded(const std::string& path, std::size_t limit) {
  const common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string data;
  char buf[4096];
  while (data.size() < limit) {
    const std::size_t want = std::min(sizeof buf, limit - data.size());
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < want) break;
  }
  return data;
}

std::optional<std::uint32_t> status_number(std::string_view text, std::string_view label) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.starts_with(label)) {
      line.remove_prefix(label.size());
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      std::uint32_t value = 0;
      const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
      if (ec != std::errc() || ptr == line.data()) return std::nullopt;
      return value;
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

Status read_status(pid_t pid) {
  const auto text = read_bounded(fmt::format("/proc/{}/status", pid), 16 * 1024);
  if (!text) return {};
  const auto tgid = status_number(*text, "Tgid:");
  const auto ppid = status_number(*text, "PPid:");
  const auto uid = status_number(*text, "Uid:");
  const auto gid = status_number(*text, "Gid:");
  if (!tgid || !ppid || !uid || !gid) return {};
  return {static_cast<pid_t>(*tgid), *ppid, *uid, *gid};
}

std::optional<pid_t> thread_group(pid_t tid) {
  // "Tgid:" comes early in the status file, after the name (at most 64 bytes, escaped).
  const common::UniqueFd fd(::open(fmt::format("/proc/{}/status", tid).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[1024];
  ssize_t n = 0;
  do {
    n = ::read(fd.get(), buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  const char* at = std::strstr(buf, "\nTgid:");
  if (at == nullptr) return std::nullopt;
  pid_t tgid = 0;
  const char* digits = at + 6;
  while (*digits == ' ' || *digits == '\t') ++digits;
  if (std::from_chars(digits, buf + n, tgid).ec != std::errc() || tgid <= 0) return std::nullopt;
  return tgid;
}

std::vector<std::string> split_cmdline(std::string_view raw) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < raw.size()) {
    auto end = raw.find('\0', at);
    if (end == std::string_view::npos) end = raw.size();
    if (end > at) out.emplace_back(raw.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Kernels without /proc/PID/task/TID/children give no shorter way than looking at every
// process.
std::vector<pid_t> own_children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (const dirent* entry = ::readdir(proc)) {
    pid_t pid = 0;
    const std::string_view name(entry->d_name);
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc() || pid == self) continue;
    const auto stat = read_bounded(fmt::format("/proc/{}/stat", pid), 4096);
    // "PID (COMM) STATE PPID ...": the name may hold anything, up to the last ')'.
    const auto close = stat ? stat->rfind(')') : std::string::npos;
    if (close == std::string::npos || close + 4 >= stat->size()) continue;
    std::string_view rest = std::string_view(*stat).substr(close + 4);
    pid_t parent = 0;
    if (std::from_chars(rest.data(), rest.data() + rest.size(), parent).ec == std::errc() && parent == self) {
      out.push_back(pid);
    }
  }
  ::closedir(proc);
  return out;
}

}  // namespace quorvin::sandbox
