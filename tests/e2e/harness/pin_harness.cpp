// Runs a command under the supervisor with egress pinning, without the proxy: the pinning
// rules only need a port number. Every network decision is appended to an audit file as
// one line "syscall action dst_addr dst_port rule_id"; every launch is allowed.
//
// usage: quorvin_pin_harness PROXY_PORT AUDIT_FILE [--allow-port N]... [--listen-port N]... -- COMMAND [ARGS...]

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sandbox/supervisor.hpp"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s PROXY_PORT AUDIT_FILE [--allow-port N]... -- COMMAND...\n", argv[0]);
    return 2;
  }
  quorvin::sandbox::SupervisorConfig config;
  // Its output is the decision lines alone; what a refused process is told is tested through `run`.
  config.tell_refusals = false;
  quorvin::sandbox::KernelPinConfig pin;
  pin.proxy_port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  std::FILE* audit_file = std::fopen(argv[2], "a");
  if (!audit_file) return 2;
  int i = 3;
  for (; i < argc && std::string(argv[i]) != "--"; ++i) {
    if (std::string(argv[i]) == "--allow-port" && i + 1 < argc) {
      pin.allowed_local_ports.push_back(static_cast<std::uint16_t>(std::atoi(argv[++i])));
    } else if (std::string(argv[i]) == "--listen-port" && i + 1 < argc) {
      pin.listen_ports.push_back(static_cast<std::uint16_t>(std::atoi(argv[++i])));
    }
  }
  for (++i; i < argc; ++i) config.argv.emplace_back(argv[i]);
  config.kernel_pin = pin;

  const quorvin::sandbox::NetworkAuditFn audit = [&](const std::string& syscall, const std::string& action,
                                                     const std::string& dst, std::uint16_t port,
                                                     const std::string& rule) {
    std::fprintf(audit_file, "%s %s %s %u %s\n", syscall.c_str(), action.c_str(), dst.c_str(), port, rule.c_str());
    std::fflush(audit_file);
  };
  const quorvin::sandbox::ExecEvaluator allow_all = [](const quorvin::policy::ExecInfo&) {
    return quorvin::policy::Verdict{true, "harness", "allowed"};
  };
  auto code = quorvin::sandbox::supervise(config, &audit, allow_all);
  if (!code) {
    std::fprintf(stderr, "Error: supervisor: %s\n", code.error().message().c_str());
    return 1;
  }
  return *code;
}
