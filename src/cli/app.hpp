#pragma once

#include <span>
#include <string>

namespace quorvin::cli {

// The whole program: parse, set up logging, run one command; returns the exit status.
int main_entry(std::span<const std::string> args);

}  // namespace quorvin::cli
