#pragma once

#include <expected>
#include <string>

#include "policy/python.hpp"
#include "records/records.hpp"

namespace quorvin::policy {

// Turns the value that `init` returned into a LoadedPolicy. Call with the interpreter lock
// held. The error is the whole message, ready to print.
std::expected<LoadedPolicy, std::string> convert_init_result(PyObject* result);

}  // namespace quorvin::policy
