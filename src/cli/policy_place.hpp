#pragma once

// Where the policy file lies, judged against what the agent may write: a policy the agent
// can change governs its next run, so a run refuses it unless told otherwise.

#include <optional>
#include <string>
#include <vector>

#include "records/records.hpp"

namespace quorvin::cli {

// The reason the agent could change the policy file at `policy_path` under `grants` (the
// file itself inside a write grant, or a directory its name is looked up in, links
// followed, inside one: the agent could rename another file over it); nullopt when it
// cannot. The reason names the file and the grant.
std::optional<std::string> writable_policy(const std::string& policy_path,
                                           const std::vector<policy::LandlockGrant>& grants);

}  // namespace quorvin::cli
