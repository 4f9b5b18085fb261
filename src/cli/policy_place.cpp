#include "cli/policy_place.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"
#include "sandbox/metadata.hpp"
#include "sandbox/supervisor.hpp"

namespace quorvin::cli {
namespace {

// As many symbolic links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

void push_components(std::deque<std::string>& pending, std::string_view path) {
  std::deque<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start) parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

std::string parent_of(const std::string& dir) {
  const std::size_t slash = dir.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : dir.substr(0, slash);
}

// What the kernel reads to find `path`: the real names of the directories whose entries it
// looks up on the way (each link followed, as the kernel follows it), and the file's own
// real name. Nullopt when the walk cannot be made (a loop of links, an unreadable link):
// then nothing is known, and the realpath of the whole name is all that is judged.
struct Lookup {
  std::vector<std::string> directories;
  std::string real;
};

std::optional<Lookup> look_up(const std::string& path) {
  Lookup out;
  std::string current = "/";
  if (!path.starts_with('/')) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
    current = cwd;
  }
  std::deque<std::string> pending;
  push_components(pending, path);
  int links = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      current = parent_of(current);
      continue;
    }
    out.directories.push_back(current);
    std::string candidate = current == "/" ? "/" + part : current + "/" + part;
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return std::nullopt;
      char target[PATH_MAX];
      const ssize_t n = ::readlink(candidate.c_str(), target, sizeof target);
      if (n <= 0 || static_cast<std::size_t>(n) == sizeof target) return std::nullopt;
      const std::string_view text(target, static_cast<std::size_t>(n));
      if (text.starts_with('/')) current = "/";
      push_components(pending, text);
    } else {
      current = std::move(candidate);
    }
  }
  out.real = current;
  return out;
}

}  // namespace

std::optional<std::string> writable_policy(const std::string& policy_path,
                                           const std::vector<policy::LandlockGrant>& grants) {
  std::vector<std::pair<const std::string*, std::string>> roots;  // (as granted, real name)
  for (const auto& grant : grants) {
    if (grant.mode != policy::GrantMode::Read) roots.emplace_back(&grant.path, sandbox::real_name(grant.path));
  }
  if (roots.empty()) return std::nullopt;
  auto found = look_up(policy_path);
  if (!found) found = Lookup{{}, sandbox::real_name(policy_path)};
  const auto grant_of = [&](const std::string& name) -> const std::string* {
    for (const auto& [given, real] : roots) {
      if (sandbox::within_roots(name, {real})) return given;
    }
    return nullptr;
  };
  constexpr std::string_view kAdvice =
      "keep it outside every write grant, or pass --allow-writable-policy to run with a policy the agent may change";
  const std::string file = common::escape_bytes(policy_path);
  if (const std::string* grant = grant_of(found->real)) {
    return fmt::format("{}: the policy file lies inside the write grant '{}', where the agent could rewrite it for the "
                       "next run; {}",
                       file, common::escape_bytes(*grant), kAdvice);
  }
  for (const auto& dir : found->directories) {
    if (const std::string* grant = grant_of(dir)) {
      return fmt::format("{}: the policy file is looked up in '{}', inside the write grant '{}', where the agent could put "
                         "another file in its place for the next run; {}",
                         file, common::escape_bytes(dir), common::escape_bytes(*grant), kAdvice);
    }
  }
  return std::nullopt;
}

}  // namespace quorvin::cli
