#pragma once

// Changes to a file's metadata (mode, owner, times, extended attributes, inode flags), which
// Landlock does not govern. The supervisor finds the file the way the kernel would for the
// caller, lets the change through only strictly inside the trees the agent may write, and
// makes it itself on that very file, so that nothing can be swapped in between the check and
// the act. What it makes never outlives the run as a privilege: no set-uid or set-gid bit, no
// security.* attribute (file capabilities, security labels), nothing on a device node or on
// a grant's own root (a directory granted, or a file granted on its own).

#include <linux/seccomp.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/agent_socket.hpp"

namespace quorvin::sandbox {

// The system calls the filter traps for this (by number: the C headers of older systems
// lack the newest of them), and the ioctl commands that set inode flags.
std::span<const int> metadata_calls();
std::span<const std::uint32_t> inode_flag_ioctls();
bool is_metadata_call(const seccomp_data& data);

struct MetadataOutcome {
  CallResult result;        // the answer to the caller
  std::string refused;      // set when refused: the file's name (or "(unnamed)")
  std::string_view reason;  // set when refused: why, for the log line
};

// Judges and makes one trapped change. `write_roots`: the real names of the trees (and
// files) the agent may write. `still_valid` is asked once everything is read and resolved,
// just before the change is made: false (the caller is gone) means no change and nullopt.
std::optional<MetadataOutcome> change_metadata(const seccomp_notif& notif, const std::vector<std::string>& write_roots,
                                               const std::function<bool()>& still_valid);

// Whether `name` (a real name) lies in one of `roots` (real names of directories or files).
bool within_roots(const std::string& name, const std::vector<std::string>& roots);
// Whether `name` lies beneath one of `roots`, not being one itself: what a metadata change
// may touch (a grant's own root keeps the mode and owner it had before the run).
bool strictly_within_roots(const std::string& name, const std::vector<std::string>& roots);

}  // namespace quorvin::sandbox
