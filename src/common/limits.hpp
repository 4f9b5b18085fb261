#pragma once

namespace quorvin::common {

// The proxy holds two descriptors per tunnel: the common soft limit of 1024 would cut it off
// at a few hundred. Raises the soft limit to the hard one, once; what it was is remembered.
void raise_open_files_limit() noexcept;

// Gives the soft limit back as it was before the raise (for the agent: programs that use
// select() expect descriptors below 1024). Only a system call: safe in a forked child.
void restore_open_files_limit() noexcept;

}  // namespace quorvin::common
