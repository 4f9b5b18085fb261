#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "records/records.hpp"

namespace quorvin::policy {

// Turns the value that `init` returned, as the JSON text wire.py made of it, into a
// LoadedPolicy. The error is the whole message, ready to print; it names what the module
// returned by its Python type, as the module's author knows it.
std::expected<LoadedPolicy, std::string> convert_init_result(std::string_view wire);

}  // namespace quorvin::policy
