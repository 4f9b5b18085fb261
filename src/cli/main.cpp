#include <csignal>
#include <string>
#include <vector>

#include "cli/app.hpp"

int main(int argc, char** argv) {
  // A reader that went away (`quorvin ... | head -1`) is an EPIPE on that write, never our death.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  return quorvin::cli::main_entry(args);
}
