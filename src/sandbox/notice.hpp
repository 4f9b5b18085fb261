#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace quorvin::sandbox {

// One line on the standard error of the process that thread `tid` belongs to, for an agent
// harness that sees only what its processes print. Never blocks and never changes the
// process's own descriptor: a pipe or terminal is reopened (non-blocking) for our write, a
// socket is sent to without waiting, a regular file is written where the process would
// write; anything else (a device, a file on a user-space filesystem that could stall us),
// a descriptor not open for writing (read-only, or O_PATH), and a line that would have to
// wait, is dropped. Never its standard output.
void tell_process(pid_t tid, std::string_view line);

// "quorvin: refused to run PROGRAM: REASON (rule RULE)\n", control bytes escaped.
std::string launch_refusal_line(std::string_view program, std::string_view reason, std::string_view rule);
// "quorvin: refused to connect to ADDRESS port PORT: REASON (rule RULE)\n".
std::string connect_refusal_line(std::string_view address, unsigned port, std::string_view rule);

}  // namespace quorvin::sandbox
