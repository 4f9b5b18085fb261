#pragma once

// The network gate of the kernel pin: each trapped socket call is judged by the egress rules
// on a copy of its address, and where the kernel could be steered past that check the
// supervisor makes the call itself, with the copy, on the agent's own socket.

#include <linux/seccomp.h>

#include <span>

#include "sandbox/call_table.hpp"

namespace quorvin::sandbox {

struct Supervision;

// The socket calls the kernel pin traps.
std::span<const int> network_calls();

// Judges and answers one of them, then writes its audit records.
Handled answer_network_call(Supervision& shared, const seccomp_notif& notif);

}  // namespace quorvin::sandbox
