#pragma once

// `policy convert`: turns the orchestration service's policy document (JSON) into the TOML
// policy file that `run` and `check` hand to the policy module.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvin::cli {

struct ConvertError {
  enum class Kind { ReadInput, Parse, UnsetVariables, WriteOutput, Exists, Check };
  Kind kind;
  std::string path;    // ReadInput, WriteOutput
  std::string detail;  // the system's text, the reader's message, or the unset names
  [[nodiscard]] std::string message() const;
};

// Looks up one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// Documents larger than this are refused before parsing.
inline constexpr std::size_t kMaxPolicyJsonBytes = std::size_t{64} << 20;

// JSON text to TOML text. `getenv` resolves {{NAME}} placeholders in upstream URLs; a value
// that is not valid UTF-8 counts as unset. On success `*policy_count` (when given) receives
// the number of entries in `policies`.
std::expected<std::string, ConvertError> convert_policy_text(std::string_view json, const EnvLookup& getenv,
                                                             std::size_t* policy_count = nullptr);

// Checks a written policy file as `check` would; the error's text, or nothing.
using PolicyCheck = std::function<std::optional<std::string>(const std::string& path)>;

// Reads `input` (a regular file), converts it with the process environment, writes the TOML
// to a temporary file beside `output`, checks it with `check` (when given), and only then
// renames it over `output`: a failed conversion, a full disk or a policy `check` would
// reject leaves an existing output file as it was. An existing output is replaced only with
// `force`. Returns the number of policies converted.
std::expected<std::size_t, ConvertError> convert_policy_file(const std::string& input, const std::string& output,
                                                             bool force = true, const PolicyCheck& check = {});

}  // namespace quorvin::cli
