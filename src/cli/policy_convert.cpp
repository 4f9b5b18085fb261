/*
 * Converts a JSON document listing policies into TOML policy text. json::parse builds a value
 * tree, Decoder maps it onto the record structs, and the allowed hosts of every level are merged
 * into one sorted set. Each route's upstream gets its {{NAME}} placeholders filled from the
 * environment, and render writes the result. convert_policy_text does this on text with an
 * injected environment lookup; convert_policy_file wraps file handling around it and renames a
 * complete temporary file over the target only after any given check has passed it.
 */
#include "cli/policy_convert.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <map>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/json_decode.hpp"
#include "common/sys_error.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"

namespace quorvin::cli {
namespace {

namespace json = common::json;

// ---- Input records -------------------------------------------------------------------

struct EndpointRuleRecord {
  std::string method;
  std::string path;
};

struct RouteRecord {
  // Becomes the TOML table key of the route rather than a field, and must be unique across all
  // policies.
  std::string route_prefix;
  std::string upstream;
  std::string credential_key;
  std::string env_var;
  std::string inject_mode;
  std::string inject_header;
  std::string credential_format;
  std::vector<EndpointRuleRecord> endpoint_rules;
  // Merged into the document-wide host list, not written under the route.
  std::vector<std::string> allowed_hosts;
};

struct PolicyRecord {
  // Checked for type only: the TOML file has no place for them.
  std::string id;
  std::string provider;
  std::string name;
  std::vector<RouteRecord> routes;
  std::vector<std::string> allowed_hosts;
};

// The top-level document: only policies is required, and absent fields keep these initial values,
// so kernel_pin stays true.
struct PolicyJson {
  std::vector<PolicyRecord> policies;
  std::vector<std::string> baseline_hosts;
  bool kernel_pin = true;
  std::vector<std::uint16_t> allowed_local_ports;
};

// ---- Mapping the JSON document onto the records ---------------------------------------

// The error is the reader's message, already carrying its line and column.
using json::Status;
using json::defaulted;
using json::required;

class Decoder;
template <typename Record>
using Field = json::Field<Decoder, Record>;

// Maps json::Value trees onto the records through read overloads; each returns an empty Status on
// success or the first error, worded with the line and column of the offending value in document_,
// which must outlive the decoder.
class Decoder {
 public:
  explicit Decoder(std::string_view document) noexcept : document_(document) {}

  Status read(const json::Value& v, std::string& out) const {
    const auto* s = v.get<std::string>();
    if (!s) return invalid_type(v, "a string");
    out = *s;
    return {};
  }

  Status read(const json::Value& v, bool& out) const {
    const auto* b = v.get<bool>();
    if (!b) return invalid_type(v, "a boolean");
    out = *b;
    return {};
  }

  // Only an unsigned number up to 65535 fits: 70000 or a signed integer is an invalid value, while
  // anything else, such as the string "80", is an invalid type.
  Status read(const json::Value& v, std::uint16_t& out) const {
    static constexpr std::string_view kExpected = "a port number 0 to 65535";
    if (const auto* u = v.get<json::Uint>(); u && u->value <= 0xFFFF) {
      out = static_cast<std::uint16_t>(u->value);
      return {};
    }
    if (v.is<json::Uint>() || v.is<json::Int>()) {
      return fail(v.offset, fmt::format("invalid value: {}, expected {}", json::describe(v), kExpected));
    }
    return invalid_type(v, kExpected);
  }

  template <typename T>
  Status read(const json::Value& v, std::vector<T>& out) const {
    const auto* items = v.get<json::Array>();
    if (!items) return invalid_type(v, "an array");
    // The vector is cleared first, so a key given twice keeps only the later array.
    out.clear();
    out.reserve(items->size());
    for (const json::Value& item : *items) {
      // Each element is default-constructed in place and then filled; the first bad element stops
      // the whole read.
      if (auto ok = read(item, out.emplace_back()); !ok) return ok;
    }
    return {};
  }

  Status read(const json::Value& v, EndpointRuleRecord& out) const {
    static const Field<EndpointRuleRecord> kFields[] = {
        required("method", &EndpointRuleRecord::method),
        required("path", &EndpointRuleRecord::path),
    };
    return read_record<EndpointRuleRecord>(v, "EndpointRuleRecord", kFields, out);
  }

  Status read(const json::Value& v, RouteRecord& out) const {
    static const Field<RouteRecord> kFields[] = {
        required("route_prefix", &RouteRecord::route_prefix),
        required("upstream", &RouteRecord::upstream),
        required("credential_key", &RouteRecord::credential_key),
        required("env_var", &RouteRecord::env_var),
        required("inject_mode", &RouteRecord::inject_mode),
        required("inject_header", &RouteRecord::inject_header),
        required("credential_format", &RouteRecord::credential_format),
        required("endpoint_rules", &RouteRecord::endpoint_rules),
        required("allowed_hosts", &RouteRecord::allowed_hosts),
    };
    return read_record<RouteRecord>(v, "RouteRecord", kFields, out);
  }

  Status read(const json::Value& v, PolicyRecord& out) const {
    // Field order here is also the order of positions when a policy is given as an array;
    // allowed_hosts, last and defaulted, is the only one that may be left out.
    static const Field<PolicyRecord> kFields[] = {
        required("id", &PolicyRecord::id),
        required("provider", &PolicyRecord::provider),
        required("name", &PolicyRecord::name),
        required("routes", &PolicyRecord::routes),
        defaulted("allowed_hosts", &PolicyRecord::allowed_hosts),
    };
    return read_record<PolicyRecord>(v, "PolicyRecord", kFields, out);
  }

  Status read(const json::Value& v, PolicyJson& out) const {
    static const Field<PolicyJson> kFields[] = {
        required("policies", &PolicyJson::policies),
        defaulted("baseline_hosts", &PolicyJson::baseline_hosts),
        defaulted("kernel_pin", &PolicyJson::kernel_pin),
        defaulted("allowed_local_ports", &PolicyJson::allowed_local_ports),
    };
    return read_record<PolicyJson>(v, "PolicyJson", kFields, out);
  }

 private:
  std::unexpected<std::string> fail(std::size_t offset, std::string_view what) const {
    // Converts the byte offset of a value into its line and column within the whole document.
    const json::Position p = json::position_of(document_, offset);
    return std::unexpected(fmt::format("{} at line {} column {}", what, p.line, p.column));
  }

  std::unexpected<std::string> invalid_type(const json::Value& v, std::string_view expected) const {
    return fail(v.offset, fmt::format("invalid type: {}, expected {}", json::describe(v), expected));
  }

  // A record is an object keyed by field name (unknown keys ignored) or an array holding
  // the fields by position in declaration order; trailing optional positions may be left out.
  template <typename Record>
  Status read_record(const json::Value& v, std::string_view name, std::span<const Field<Record>> fields,
                     Record& out) const {
    if (const auto* object = v.get<json::Object>()) {
      // Records which fields appeared, so missing required ones can be reported after all members
      // are read.
      std::vector<bool> seen(fields.size(), false);
      for (const json::Member& member : *object) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
          // A key that names no field is skipped, and a key repeated in the object is read again
          // over the earlier value.
          if (fields[i].name != member.key) continue;
          seen[i] = true;
          if (auto ok = fields[i].read(*this, member.value, out); !ok) return ok;
          break;
        }
      }
      for (std::size_t i = 0; i < fields.size(); ++i) {
        // The error points at the object itself, since a missing field has no position of its own.
        if (fields[i].required && !seen[i]) return fail(v.offset, fmt::format("missing field `{}`", fields[i].name));
      }
      return {};
    }
    if (const auto* items = v.get<json::Array>()) {
      // An array fits when it is no longer than the field list and every field past its end is
      // defaulted. Example: a PolicyRecord given as four values leaves out only allowed_hosts and
      // is accepted; three values leave out routes and fail.
      bool complete = items->size() <= fields.size();
      for (std::size_t i = items->size(); complete && i < fields.size(); ++i) complete = !fields[i].required;
      if (!complete) {
        std::string names;
        for (const auto& f : fields) names += fmt::format("{}`{}`", names.empty() ? "" : ", ", f.name);
        return fail(v.offset, fmt::format("an array of {} values where {} needs an object with the fields {} (or an "
                                          "array of at least the required ones, in that order)",
                                          items->size(), name, names));
      }
      for (std::size_t i = 0; i < items->size(); ++i) {
        if (auto ok = fields[i].read(*this, (*items)[i], out); !ok) return ok;
      }
      return {};
    }
    // Neither an object nor an array: the error names the struct the value should have been.
    return invalid_type(v, fmt::format("struct {}", name));
  }

  std::string_view document_;
};

// ---- Placeholders ---------------------------------------------------------------------

bool is_name_start(char c) noexcept {
  // Only upper-case ASCII letters and '_' may start a placeholder name, so {{host}} is left as
  // written.
  return (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_name_char(char c) noexcept {
  return is_name_start(c) || (c >= '0' && c <= '9');
}

struct Substitution {
  std::string text;
  std::vector<std::string> unset;  // once per occurrence, in order
};

// Replaces each {{NAME}} (NAME upper-case letters, digits and '_', not starting with a
// digit). Scanned by hand: a failed match at one '{' never rescans the name it read,
// because a name holds no '{', so the scan stays linear.
Substitution substitute(std::string_view text, const EnvLookup& getenv) {
  Substitution out;
  out.text.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // A match needs "{{" directly followed by a name start. Example: "{{{A}}" fails at its first
    // brace, copies that brace, and matches {{A}} starting at the second.
    if (text.substr(i, 2) == "{{" && i + 2 < text.size() && is_name_start(text[i + 2])) {
      std::size_t end = i + 3;
      while (end < text.size() && is_name_char(text[end])) ++end;
      // Without a closing "}}" right after the name, only the current '{' is copied and the scan
      // goes on from the next character.
      if (text.substr(end, 2) == "}}") {
        const std::string_view name = text.substr(i + 2, end - (i + 2));
        const std::string_view whole = text.substr(i, end + 2 - i);
        std::optional<std::string> value = getenv(name);
        // A value that is not valid UTF-8 counts as unset, like a missing one: the placeholder
        // stays in the text and its name is recorded.
        if (value && common::is_utf8(*value)) {
          out.text += *value;
        } else {
          out.text += whole;
          out.unset.emplace_back(name);
        }
        i = end + 2;
        continue;
      }
    }
    out.text.push_back(text[i]);
    ++i;
  }
  return out;
}

// ---- TOML output ----------------------------------------------------------------------

// A basic string; text without '"', '\' or control characters comes out as it stands.
std::string toml_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (const auto u = static_cast<unsigned char>(c); u < 0x20 || u == 0x7F) {
          out += fmt::format("\\u{:04X}", u);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Anything but a bare key would not name exactly one table (a dot nests, a blank or quote
// breaks the header), so such keys are quoted; the policy module then sees the exact prefix.
std::string toml_key(std::string_view key) {
  // A bare key is a non-empty run of ASCII letters, digits, '_' and '-'; "api.v1" or an empty
  // prefix is written quoted.
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  return bare ? std::string(key) : toml_string(key);
}

template <typename Range, typename Render>
std::string joined(const Range& items, Render render) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    out += render(item);
  }
  return out;
}

// Writes fixed [meta] lines, then [network] with hosts in the set's sorted order, then one
// [network.routes.<key>] table per route in the map's prefix order.
std::string render(const PolicyJson& doc, const std::set<std::string>& hosts,
                   const std::map<std::string, RouteRecord>& routes) {
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out.push_back('\n');
  };
  line("[meta]");
  line("version = 1");
  line("default_action = \"allow\"");
  line("");
  line("[network]");
  line(fmt::format("allowed_hosts = [{}]", joined(hosts, toml_string)));
  // fmt writes a bool as true or false, which TOML reads as a boolean.
  line(fmt::format("kernel_pin = {}", doc.kernel_pin));
  line(fmt::format("allowed_local_ports = [{}]",
                   joined(doc.allowed_local_ports, [](std::uint16_t p) { return std::to_string(p); })));
  for (const auto& [key, route] : routes) {
    line("");
    line(fmt::format("[network.routes.{}]", toml_key(key)));
    line(fmt::format("upstream = {}", toml_string(route.upstream)));
    line(fmt::format("credential_key = {}", toml_string(route.credential_key)));
    line(fmt::format("env_var = {}", toml_string(route.env_var)));
    line(fmt::format("inject_mode = {}", toml_string(route.inject_mode)));
    line(fmt::format("inject_header = {}", toml_string(route.inject_header)));
    line(fmt::format("credential_format = {}", toml_string(route.credential_format)));
    // With no rules the array stays on one line and the rest of the loop body is skipped.
    if (route.endpoint_rules.empty()) {
      line("endpoint_rules = []");
      continue;
    }
    line("endpoint_rules = [");
    for (std::size_t i = 0; i < route.endpoint_rules.size(); ++i) {
      const EndpointRuleRecord& rule = route.endpoint_rules[i];
      const bool last = i + 1 == route.endpoint_rules.size();
      // Double braces are fmt's escape for literal braces; every rule but the last gets a trailing
      // comma.
      line(fmt::format("    {{ method = {}, path = {} }}{}", toml_string(rule.method), toml_string(rule.path),
                       last ? "" : ","));
    }
    line("]");
  }
  return out;
}

// ---- Files ----------------------------------------------------------------------------

std::expected<std::string, std::string> read_input(const std::string& path) {
  // Never blocks on a FIFO or a device: only a regular file is read.
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(common::SysError::from_errno("open").description());
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(common::SysError::from_errno("fstat").description());
  // Anything but a regular file, such as a directory, is refused before any read.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  std::string data;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::SysError::from_errno("read").description());
    }
    if (n == 0) break;
    // Checked before appending, so the buffer never grows past kMaxPolicyJsonBytes; the message
    // states the limit in whole MiB.
    if (data.size() + static_cast<std::size_t>(n) > kMaxPolicyJsonBytes) {
      return std::unexpected(fmt::format("the file is larger than {} MiB", kMaxPolicyJsonBytes >> 20));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (!common::is_utf8(data)) {
    // A line feed never sits inside a multi-byte sequence, so lines can be checked alone.
    std::size_t line = 1;
    for (std::size_t start = 0; start < data.size(); ++line) {
      std::size_t end = data.find('\n', start);
      if (end == std::string::npos) end = data.size();
      if (!common::is_utf8(std::string_view(data).substr(start, end - start))) break;
      start = end + 1;
    }
    return std::unexpected(fmt::format("the file is not valid UTF-8 (line {})", line));
  }
  return data;
}

// Writes `text` to a new temporary file beside `path`; returns the temporary file's name.
std::expected<std::string, std::string> write_temporary(const std::string& path, std::string_view text) {
  // The temporary name sits in the target's directory, so the later rename stays within one file
  // system; mkostemp replaces the six X characters.
  std::string name = path + ".XXXXXX";
  common::UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(common::SysError::from_errno("open").description());
  // A policy file is read by whoever runs quorvin: the usual mode of a new file, not mkstemp's 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  (void)::fchmod(fd.get(), 0666 & ~mask);
  // Takes the error text from errno before unlink can change errno, then removes the partial file.
  const auto fail = [&](const char* what) {
    const std::string text_error = common::SysError::from_errno(what).description();
    ::unlink(name.c_str());
    return std::unexpected(text_error);
  };
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    // write may take only part of the text; the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data reaches the disk before the file can be renamed into place.
  if (::fsync(fd.get()) != 0) return fail("fsync");
  // Some file systems report a failed write-back only here.
  if (::close(fd.release()) != 0) return fail("close");
  // The caller is left with the temporary file and must rename or unlink it.
  return name;
}

std::optional<std::string> process_env(std::string_view name) {
  // getenv needs a NUL-terminated name, which a string_view does not promise.
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

// Only ReadInput, WriteOutput, Exists and Check put the path into the text; the final return
// covers a kind outside the listed ones.
std::string ConvertError::message() const {
  switch (kind) {
    case Kind::ReadInput: return fmt::format("failed to read policy JSON {}: {}", path, detail);
    case Kind::Parse: return fmt::format("failed to parse policy JSON: {}", detail);
    case Kind::UnsetVariables:
      return fmt::format("upstream template references unset environment variable(s): {}", detail);
    case Kind::WriteOutput: return fmt::format("failed to write TOML {}: {}", path, detail);
    case Kind::Exists: return fmt::format("{} already exists; pass --force to replace it", path);
    case Kind::Check: return fmt::format("the converted policy does not pass check, so {} was not written: {}", path, detail);
  }
  return detail;
}

// Works purely on text and a lookup, so it touches no files; policy_count is set only when the
// conversion succeeds.
std::expected<std::string, ConvertError> convert_policy_text(std::string_view text, const EnvLookup& getenv,
                                                             std::size_t* policy_count) {
  auto parse_error = [](std::string detail) {
    return std::unexpected(ConvertError{ConvertError::Kind::Parse, {}, std::move(detail)});
  };
  auto value = json::parse(text);
  // A syntax error and a decoding error are both reported as Parse.
  if (!value) return parse_error(value.error().message());
  PolicyJson doc;
  if (auto ok = Decoder(text).read(*value, doc); !ok) return parse_error(std::move(ok.error()));

  // A std::set both sorts and removes duplicates, so a host named at several levels appears once.
  std::set<std::string> hosts(doc.baseline_hosts.begin(), doc.baseline_hosts.end());
  for (const PolicyRecord& policy : doc.policies) {
    hosts.insert(policy.allowed_hosts.begin(), policy.allowed_hosts.end());
    for (const RouteRecord& route : policy.routes) hosts.insert(route.allowed_hosts.begin(), route.allowed_hosts.end());
  }

  std::map<std::string, RouteRecord> routes;
  for (PolicyRecord& policy : doc.policies) {
    for (RouteRecord& route : policy.routes) {
      // Only upstream is searched for placeholders; the other route fields are written as given.
      Substitution upstream = substitute(route.upstream, getenv);
      if (!upstream.unset.empty()) {
        // All unset names of this route are reported together, e.g. "A, B"; later routes are not
        // looked at.
        std::string names = joined(upstream.unset, [](const std::string& n) { return n; });
        return std::unexpected(ConvertError{ConvertError::Kind::UnsetVariables, {}, std::move(names)});
      }
      route.upstream = std::move(upstream.text);
      // Values the policy format cannot carry stop the conversion: nothing is dropped quietly.
      static constexpr std::array<std::string_view, 5> kModes = {"", "header", "url_path", "query_param", "basic_auth"};
      // The empty mode is accepted along with the four named ones.
      if (std::ranges::find(kModes, route.inject_mode) == kModes.end()) {
        return parse_error(fmt::format("route '{}': inject_mode '{}' is not one of header, url_path, query_param, "
                                       "basic_auth",
                                       route.route_prefix, route.inject_mode));
      }
      std::string key = route.route_prefix;
      // Prefixes are the keys of the output tables, so a repeat anywhere across the policies is an
      // error that names the policy of the second one.
      if (routes.contains(key)) {
        return parse_error(fmt::format("two routes have the prefix '{}' (the second in policy '{}')", key, policy.id));
      }
      routes.emplace(std::move(key), std::move(route));
    }
  }

  if (policy_count) *policy_count = doc.policies.size();
  return render(doc, hosts, routes);
}

std::expected<std::size_t, ConvertError> convert_policy_file(const std::string& input, const std::string& output,
                                                             bool force, const PolicyCheck& check) {
  auto text = read_input(input);
  if (!text) return std::unexpected(ConvertError{ConvertError::Kind::ReadInput, input, std::move(text.error())});
  std::size_t count = 0;
  // The whole conversion runs before the output is looked at, so a bad input is reported even when
  // the output exists.
  auto toml = convert_policy_text(*text, process_env, &count);
  if (!toml) return std::unexpected(std::move(toml.error()));
  struct stat st{};
  // lstat counts a symbolic link at the output path as existing, even one pointing nowhere;
  // --force skips the test.
  if (!force && ::lstat(output.c_str(), &st) == 0) {
    return std::unexpected(ConvertError{ConvertError::Kind::Exists, output, {}});
  }
  auto temporary = write_temporary(output, *toml);
  if (!temporary) return std::unexpected(ConvertError{ConvertError::Kind::WriteOutput, output, std::move(temporary.error())});
  // The check gets the temporary file's name; a returned problem removes that file and leaves the
  // output untouched.
  if (check) {
    if (auto problem = check(*temporary)) {
      ::unlink(temporary->c_str());
      return std::unexpected(ConvertError{ConvertError::Kind::Check, output, std::move(*problem)});
    }
  }
  // rename replaces the output in one step, so a reader sees either the old file or the complete
  // new one.
  if (::rename(temporary->c_str(), output.c_str()) != 0) {
    const std::string reason = common::SysError::from_errno("rename").description();
    ::unlink(temporary->c_str());
    return std::unexpected(ConvertError{ConvertError::Kind::WriteOutput, output, reason});
  }
  // Success carries the number of policies in the input.
  return count;
}

}  // namespace quorvin::cli
