/*
 * Decodes the JSON text that `init`'s answer was encoded into and builds a LoadedPolicy, reporting
 * the first problem in the words Python's own conversions would use. A Decoder carries the dotted
 * location of the record it reads and the index of its route; its overloads, chosen by each
 * field's C++ type, read one kind of value each, and read_record walks a static table of fields in
 * order. Objects tagged "$type", "$error" or "$bytes" carry what JSON could not: a Python type's
 * name, an error text, or a file name's bytes in Base64. convert_init_result parses the text,
 * reads the top record, and reads the grants last.
 */
#include "policy/convert.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/json_decode.hpp"

namespace quorvin::policy {
namespace {

namespace json = common::json;
using json::defaulted;
using json::required;
using json::Status;

// A member of a value that JSON could not carry as it was (see wire.py).
const std::string* tagged(const json::Value& v, std::string_view key) {
  // Null unless v is an object whose member `key` is a string; a member of any other kind also
  // gives null.
  const auto* object = v.get<json::Object>();
  const json::Value* member = object ? json::find(*object, key) : nullptr;
  return member ? member->get<std::string>() : nullptr;
}

// The Python type the module returned, which is what the messages name.
std::string_view python_type(const json::Value& v) {
  // A "$type" tag wins over the JSON kind, so a tagged object is named by its tag's text rather
  // than as "dict".
  if (const std::string* type = tagged(v, "$type")) return *type;
  struct Kind {
    std::string_view operator()(const json::Null&) const { return "NoneType"; }
    std::string_view operator()(bool) const { return "bool"; }
    std::string_view operator()(const json::Int&) const { return "int"; }
    std::string_view operator()(const json::Uint&) const { return "int"; }
    std::string_view operator()(const json::Float&) const { return "float"; }
    std::string_view operator()(const std::string&) const { return "str"; }
    std::string_view operator()(const json::Array&) const { return "list"; }
    std::string_view operator()(const json::Object&) const { return "dict"; }
  };
  return std::visit(Kind{}, v.data);
}

// Used only to choose the grants' "not iterable" message.
bool is_scalar(const json::Value& v) {
  return v.is<json::Null>() || v.is<bool>() || v.is<json::Int>() || v.is<json::Uint>() || v.is<json::Float>();
}

std::string wrong_kind(const json::Value& v, std::string_view expected) {
  return fmt::format("'{}' object cannot be converted to '{}'", python_type(v), expected);
}

// Python's words for a whole number outside what the field holds.
constexpr std::string_view kOverflow = "OverflowError: out of range integral type conversion attempted";

// A whole number as Python's operator.index takes it (True is 1); nullopt beyond 64 bits.
std::expected<std::optional<std::int64_t>, std::string> whole_number(const json::Value& v) {
  // As with Python's True and False: true gives 1, false gives 0.
  if (const auto* b = v.get<bool>()) return *b ? 1 : 0;
  if (const auto* i = v.get<json::Int>()) return i->value;
  // A Uint above the int64 maximum, such as 2^63, falls through to the next test.
  if (const auto* u = v.get<json::Uint>(); u && u->value <= std::numeric_limits<std::int64_t>::max()) {
    return static_cast<std::int64_t>(u->value);
  }
  // An int too large for 64 bits gives nullopt, so that each caller reports its own range message
  // instead of a type error.
  if (python_type(v) == "int") return std::optional<std::int64_t>{};
  // For example 1.5 gives "TypeError: 'float' object cannot be interpreted as an integer".
  return std::unexpected(fmt::format("TypeError: '{}' object cannot be interpreted as an integer", python_type(v)));
}

// Unknown text gives nullopt; the grants reader turns it into "unknown landlock mode: ...".
std::optional<GrantMode> grant_mode(std::string_view text) {
  if (text == "read") return GrantMode::Read;
  if (text == "write") return GrantMode::Write;
  if (text == "rw") return GrantMode::ReadWrite;
  if (text == "rw-noexec") return GrantMode::ReadWriteNoExec;
  return std::nullopt;
}

// What `init` returned. The grants are read after the other fields, so that of several
// problems the one reported is the one it has always been.
struct InitResult {
  // Points into the parsed document, which convert_init_result keeps alive until the grants have
  // been read.
  const json::Value* grants = nullptr;
  bool require_enforced = false;
  // Stays empty when the answer has no "network" key.
  std::optional<NetworkPolicy> network;
};

// The address is checked once credential_key has been read, bypass_hosts after that.
struct ExternalProxyRecord {
  // Filled from the table before the address is checked, so that errors come in the stated order.
  std::optional<std::string> address;
  std::optional<std::string> credential_key;
  const json::Value* bypass_hosts = nullptr;
};

// Declared ahead because Decoder's field tables call located, whose definitions need Decoder
// complete and follow the class.
class Decoder;
template <typename Record>
using Field = json::Field<Decoder, Record>;
template <typename Record, typename T>
Field<Record> located(std::string_view name, T Record::*member);
template <typename Record, typename T>
Field<Record> located(std::string_view name, T Record::*member, Status (Decoder::*read)(const json::Value&, T&) const);

// `where` names the record being read in messages ("network.routes[2]"); `route` is the
// index of the route it belongs to.
class Decoder {
 public:
  // An empty `where` marks the top record, whose missing keys read as "name key missing".
  explicit Decoder(std::string where = {}, std::size_t route = 0) : where_(std::move(where)), route_(route) {}

  [[nodiscard]] const std::string& where() const noexcept { return where_; }

  Status read(const json::Value& v, std::string& out) const {
    if (const auto* s = v.get<std::string>()) {
      out = *s;
      return {};
    }
    // An "$error" tag holds a text the encoder could not produce; its message is reported as it
    // stands instead of a type mismatch.
    if (const std::string* error = tagged(v, "$error")) return std::unexpected(*error);
    return std::unexpected(wrong_kind(v, "str"));
  }

  // Empty counts as absent.
  Status read(const json::Value& v, std::optional<std::string>& out) const { return non_empty(v, out, &Decoder::read); }

  // A file name is bytes, as the kernel has them: the module's name that is not UTF-8
  // arrives as those bytes.
  Status name(const json::Value& v, std::string& out) const {
    // Without a "$bytes" tag the name is an ordinary str; with one, its Base64 decodes to the raw
    // bytes.
    const std::string* encoded = tagged(v, "$bytes");
    if (!encoded) return read(v, out);
    auto bytes = common::base64_decode(*encoded);
    if (!bytes) return std::unexpected(fmt::format("the bytes of a name are not Base64: {}", *encoded));
    out = std::move(*bytes);
    return {};
  }

  Status name(const json::Value& v, std::optional<std::string>& out) const { return non_empty(v, out, &Decoder::name); }

  // Every item goes through name, so each entry may be text or tagged bytes.
  Status names(const json::Value& v, std::vector<std::string>& out) const {
    return sequence(v, out, [this](const json::Value& item, std::string& into) { return name(item, into); });
  }

  // No coercion: 1 or "true" is refused as not a bool.
  Status read(const json::Value& v, bool& out) const {
    const auto* b = v.get<bool>();
    if (!b) return std::unexpected(wrong_kind(v, "bool"));
    out = *b;
    return {};
  }

  // Only a present key arrives here, and its value must be a real bool.
  Status read(const json::Value& v, std::optional<bool>& out) const {
    bool b = false;
    if (auto ok = read(v, b); !ok) return ok;
    out = b;
    return {};
  }

  Status read(const json::Value& v, std::uint16_t& out) const {
    auto n = whole_number(v);
    if (!n) return std::unexpected(std::move(n.error()));
    // nullopt (beyond 64 bits), negatives and anything above 65535 all give the OverflowError
    // text: 70000 fails, True reads as port 1.
    if (!*n || **n < 0 || **n > 65535) return std::unexpected(std::string(kOverflow));
    out = static_cast<std::uint16_t>(**n);
    return {};
  }

  Status idle_timeout(const json::Value& v, std::uint32_t& out) const {
    auto n = whole_number(v);
    if (!n) return std::unexpected(std::move(n.error()));
    // Accepts 1 to 604800 (86'400 × 7); 0, negatives, larger values or nullopt give the range
    // message.
    if (!*n || **n < 1 || **n > 86'400 * 7) {
      return std::unexpected(std::string("network.tunnel_idle_timeout: out of range"));
    }
    out = static_cast<std::uint32_t>(**n);
    return {};
  }

  // A list the module gave, even an empty one, is a list: only a missing key is "no list".
  Status host_list(const json::Value& v, std::optional<std::vector<std::string>>& out) const {
    // The optional is engaged before reading, so [] yields an engaged empty list.
    return read(v, out.emplace());
  }

  Status name_limit(const json::Value& v, std::uint32_t& out) const {
    auto n = whole_number(v);
    if (!n) return std::unexpected(std::move(n.error()));
    // Accepts 1 to 100000 inclusive.
    if (!*n || **n < 1 || **n > 100'000) {
      return std::unexpected(std::string("network.wildcard_name_limit: out of range"));
    }
    out = static_cast<std::uint32_t>(**n);
    return {};
  }

  // Texts and ports.
  template <typename T>
  Status read(const json::Value& v, std::vector<T>& out) const {
    // Each element goes back through overload resolution, so the same template reads lists of
    // texts and lists of ports.
    return sequence(v, out, [this](const json::Value& item, T& into) { return read(item, into); });
  }

  Status read(const json::Value& v, InjectMode& out) const {
    std::string text;
    if (auto ok = read(v, text); !ok) return ok;
    // An unknown text is reported as network.routes[route_].inject_mode.
    return inject_mode(text, out);
  }

  // The phantom's mode: a value of the wrong type is named where it is, a mode that does
  // not exist as the route's inject_mode.
  Status read(const json::Value& v, std::optional<InjectMode>& out) const {
    std::optional<std::string> text;
    // A wrong type is named where it is, e.g. "network.routes[0].phantom.mode: 'int' object cannot
    // be converted to 'str'"; an empty text counts as absent and leaves the optional empty.
    if (auto ok = read(v, text); !ok) return std::unexpected(fmt::format("{}.mode: {}", where_, ok.error()));
    if (!text) return {};
    // A known type with an unknown mode is named as the route's inject_mode through route_.
    return inject_mode(*text, out.emplace());
  }

  Status read(const json::Value& v, std::vector<EndpointRule>& out) const {
    const auto* items = v.get<json::Array>();
    if (!items) {
      return std::unexpected(fmt::format("{}.endpoint_rules must be a list: {}", where_, wrong_kind(v, "list")));
    }
    static const Field<EndpointRule> kFields[] = {
        required("method", &EndpointRule::method),
        required("path", &EndpointRule::path),
    };
    for (std::size_t j = 0; j < items->size(); ++j) {
      // Each rule gets its own location, e.g. "network.routes[1].endpoint_rules[0]", and keeps the
      // route index.
      const Decoder rule(fmt::format("{}.endpoint_rules[{}]", where_, j), route_);
      // The first bad rule stops the list; rules read before it stay in out.
      if (auto ok = rule.read_record<EndpointRule>((*items)[j], kFields, out.emplace_back()); !ok) return ok;
    }
    return {};
  }

  Status read(const json::Value& v, std::optional<OAuth2Settings>& out) const {
    // Empty and absent are the same: an empty text.
    static const Field<OAuth2Settings> kFields[] = {
        located("token_url", &OAuth2Settings::token_url),
        located("client_id", &OAuth2Settings::client_id),
        located("client_secret", &OAuth2Settings::client_secret),
        located("scope", &OAuth2Settings::scope),
    };
    // The settings exist as soon as the key is present, even when every member is empty or absent.
    return inside("oauth2").read_record<OAuth2Settings>(v, kFields, out.emplace());
  }

  Status read(const json::Value& v, std::optional<PhantomSettings>& out) const {
    static const Field<PhantomSettings> kFields[] = {
        located("header", &PhantomSettings::header),
        located("path_pattern", &PhantomSettings::path_pattern),
        located("query_param_name", &PhantomSettings::query_param_name),
        defaulted("mode", &PhantomSettings::mode),
    };
    // A present "phantom" key likewise engages the settings; an absent "mode" leaves it empty.
    return inside("phantom").read_record<PhantomSettings>(v, kFields, out.emplace());
  }

  Status read(const json::Value& v, RouteConfig& out) const {
    static const Field<RouteConfig> kFields[] = {
        required("prefix", &RouteConfig::prefix),
        required("upstream", &RouteConfig::upstream),
        defaulted("credential_key", &RouteConfig::credential_key),
        defaulted("inject_mode", &RouteConfig::inject_mode),
        defaulted("inject_header", &RouteConfig::inject_header),
        defaulted("credential_format", &RouteConfig::credential_format),
        defaulted("env_var", &RouteConfig::env_var),
        defaulted("preset", &RouteConfig::preset),
        located("path_pattern", &RouteConfig::path_pattern),
        located("path_replacement", &RouteConfig::path_replacement),
        located("query_param_name", &RouteConfig::query_param_name),
        located("tls_ca", &RouteConfig::tls_ca, &Decoder::name),
        located("tls_client_cert", &RouteConfig::tls_client_cert, &Decoder::name),
        located("tls_client_key", &RouteConfig::tls_client_key, &Decoder::name),
        defaulted("oauth2", &RouteConfig::oauth2),
        defaulted("phantom", &RouteConfig::phantom),
        defaulted("endpoint_rules", &RouteConfig::endpoint_rules),
    };
    // Table order decides which problem is reported: a route lacking both prefix and upstream
    // gives "network.routes[i] missing key 'prefix'". The tls_* files are read by name, so they
    // may be tagged bytes.
    return read_record<RouteConfig>(v, kFields, out);
  }

  Status read(const json::Value& v, std::vector<RouteConfig>& out) const {
    const auto* items = v.get<json::Array>();
    if (!items) {
      return std::unexpected(fmt::format("{}.routes must be a list of dicts: {}", where_, wrong_kind(v, "list")));
    }
    for (std::size_t i = 0; i < items->size(); ++i) {
      // The index is passed as the route so that inject_mode errors name this route.
      const Decoder route(fmt::format("{}.routes[{}]", where_, i), i);
      if (auto ok = route.read((*items)[i], out.emplace_back()); !ok) return ok;
    }
    return {};
  }

  Status read(const json::Value& v, std::optional<ExternalProxySettings>& out) const {
    static const Field<ExternalProxyRecord> kFields[] = {
        located("address", &ExternalProxyRecord::address),
        located("credential_key", &ExternalProxyRecord::credential_key),
        defaulted("bypass_hosts", &ExternalProxyRecord::bypass_hosts),
    };
    const Decoder external = inside("external_proxy");
    ExternalProxyRecord record;
    if (auto ok = external.read_record<ExternalProxyRecord>(v, kFields, record); !ok) return ok;
    // An empty address counts as absent, so "" also gives "network.external_proxy missing key
    // 'address'".
    if (!record.address) return std::unexpected(fmt::format("{} missing key 'address'", external.where_));
    ExternalProxySettings& settings =
        out.emplace(ExternalProxySettings{std::move(*record.address), std::move(record.credential_key), {}});
    // bypass_hosts is read only after the address has passed, and only when the key was present.
    return record.bypass_hosts ? read(*record.bypass_hosts, settings.bypass_hosts) : Status{};
  }

  Status read(const json::Value& v, std::optional<NetworkPolicy>& out) const {
    static const Field<NetworkPolicy> kFields[] = {
        defaulted("block_all", &NetworkPolicy::block_all),
        defaulted("allowed_hosts", &NetworkPolicy::allowed_hosts, &Decoder::host_list),
        defaulted("denied_hosts", &NetworkPolicy::denied_hosts),
        defaulted("allowed_endpoints", &NetworkPolicy::allowed_endpoints),
        defaulted("unix_sockets", &NetworkPolicy::unix_sockets, &Decoder::names),
        defaulted("routes", &NetworkPolicy::routes),
        defaulted("proxy_port", &NetworkPolicy::proxy_port),
        defaulted("kernel_pin", &NetworkPolicy::kernel_pin),
        defaulted("transparent", &NetworkPolicy::transparent),
        defaulted("tunnel_idle_timeout", &NetworkPolicy::tunnel_idle_timeout, &Decoder::idle_timeout),
        defaulted("wildcard_name_limit", &NetworkPolicy::wildcard_name_limit, &Decoder::name_limit),
        defaulted("external_proxy", &NetworkPolicy::external_proxy),
        defaulted("allowed_local_ports", &NetworkPolicy::allowed_local_ports),
        defaulted("listen_ports", &NetworkPolicy::listen_ports),
    };
    // A fresh Decoder named "network", so the location never depends on the caller's; a non-dict
    // reads "network must be dict: ...".
    return Decoder("network").read_record<NetworkPolicy>(v, kFields, out.emplace(), "network must be dict");
  }

  // [[name, mode], ...], as the module's iterable of pairs was read: items past the second are ignored.
  Status read(const json::Value& v, std::vector<LandlockGrant>& out) const {
    const auto* items = v.get<json::Array>();
    if (!items) {
      // For example 5 gives "TypeError: 'int' object is not iterable", while a str or dict gives
      // "cannot be converted to 'list'".
      if (is_scalar(v)) return std::unexpected(fmt::format("TypeError: '{}' object is not iterable", python_type(v)));
      return std::unexpected(wrong_kind(v, "list"));
    }
    const std::unexpected<std::string> short_pair(std::string("IndexError: list index out of range"));
    for (const json::Value& item : *items) {
      const auto* pair = item.get<json::Array>();
      if (!pair) return std::unexpected(not_a_pair(item));
      LandlockGrant& grant = out.emplace_back();
      // The path is read before the length is checked for a mode: [] and ["/x"] both give
      // IndexError, but ["/x"] only after its name is read.
      if (pair->empty()) return short_pair;
      if (auto ok = name((*pair)[0], grant.path); !ok) return ok;
      if (pair->size() < 2) return short_pair;
      std::string mode;
      if (auto ok = read((*pair)[1], mode); !ok) return ok;
      const auto m = grant_mode(mode);
      // For example "exec" gives "unknown landlock mode: exec"; the grant already appended keeps
      // its path.
      if (!m) return std::unexpected(fmt::format("unknown landlock mode: {}", mode));
      grant.mode = *m;
    }
    return {};
  }

  Status read(const json::Value& v, const json::Value*& out) const {
    // Keeps where the value lies so it can be read later; the pointer lives only as long as the
    // parsed document.
    out = &v;
    return {};
  }

  Status read(const json::Value& v, InitResult& out) const {
    static const Field<InitResult> kFields[] = {
        required("landlock_grants", &InitResult::grants),
        required("require_enforced", &InitResult::require_enforced),
        defaulted("network", &InitResult::network),
    };
    // Read with an empty location, so a missing key reads "landlock_grants key missing" and a
    // non-object "init() return not dict: ...".
    return read_record<InitResult>(v, kFields, out, "init() return not dict");
  }

 private:
  // Extends the location by one key and keeps the route index, e.g. "network.routes[2]" becomes
  // "network.routes[2].oauth2".
  [[nodiscard]] Decoder inside(std::string_view key) const { return Decoder(fmt::format("{}.{}", where_, key), route_); }

  // Each field in table order: the first problem in that order is the one reported.
  template <typename Record>
  Status read_record(const json::Value& v, std::span<const Field<Record>> fields, Record& out,
                     std::string_view not_a_dict = {}) const {
    // An object carrying a "$type" tag is some other Python type, so it is refused as not a dict
    // and named by its tag.
    const auto* object = v.is<json::Object>() && !tagged(v, "$type") ? v.get<json::Object>() : nullptr;
    if (!object) {
      const std::string intro = not_a_dict.empty() ? fmt::format("{} must be a dict", where_) : std::string(not_a_dict);
      return std::unexpected(fmt::format("{}: {}", intro, wrong_kind(v, "dict")));
    }
    for (const auto& field : fields) {
      const json::Value* value = json::find(*object, field.name);
      if (!value) {
        // Absent optional fields keep whatever the record already held.
        if (!field.required) continue;
        if (where_.empty()) return std::unexpected(fmt::format("{} key missing", field.name));
        return std::unexpected(fmt::format("{} missing key '{}'", where_, field.name));
      }
      // The first failing field ends the record; fields read before it stay written into out.
      if (auto ok = field.read(*this, *value, out); !ok) return ok;
    }
    return {};
  }

  // A list or tuple of items, as the module's lists were read.
  template <typename T, typename Element>
  Status sequence(const json::Value& v, std::vector<T>& out, Element element) const {
    const auto* items = v.get<json::Array>();
    if (!items) {
      // A str (or an object tagged "str") gets a fixed message naming 'list or tuple'.
      if (python_type(v) == "str") {
        return std::unexpected(std::string("TypeError: 'str' object cannot be converted to 'list or tuple'"));
      }
      return std::unexpected(wrong_kind(v, "list or tuple"));
    }
    // The list replaces any earlier contents instead of adding to them.
    out.clear();
    out.reserve(items->size());
    for (const json::Value& item : *items) {
      if (auto ok = element(item, out.emplace_back()); !ok) return ok;
    }
    return {};
  }

  Status non_empty(const json::Value& v, std::optional<std::string>& out,
                   Status (Decoder::*text)(const json::Value&, std::string&) const) const {
    std::string value;
    if (auto ok = (this->*text)(v, value); !ok) return ok;
    // An empty text becomes nullopt, so "" and an absent key read alike.
    out = value.empty() ? std::nullopt : std::optional<std::string>(std::move(value));
    return {};
  }

  Status inject_mode(std::string_view text, InjectMode& out) const {
    if (text == "header") {
      out = InjectMode::Header;
    } else if (text == "url_path") {
      out = InjectMode::UrlPath;
    } else if (text == "query_param") {
      out = InjectMode::QueryParam;
    } else if (text == "basic_auth") {
      out = InjectMode::BasicAuth;
    } else {
      // The message names the route by route_, even when the mode came from a phantom.
      return std::unexpected(fmt::format("network.routes[{}].inject_mode invalid value: {}", route_, text));
    }
    return {};
  }

  // Python's own words for indexing what is not a sequence.
  static std::string not_a_pair(const json::Value& item) {
    // For example a dict gives "TypeError: dict is not a sequence", a str gives "cannot be
    // converted to 'list'", and 7 gives "'int' object does not support indexing".
    if (python_type(item) == "dict") return "TypeError: dict is not a sequence";
    if (python_type(item) == "str") return wrong_kind(item, "list");
    return fmt::format("TypeError: '{}' object does not support indexing", python_type(item));
  }

  std::string where_;
  std::size_t route_;
};

// A field whose errors begin with where it is: "network.routes[0].tls_ca: ...".
template <typename Record, typename T>
Field<Record> located(std::string_view name, T Record::*member, Status (Decoder::*read)(const json::Value&, T&) const) {
  // Built as an optional field whose reader prefixes errors with the location and name, e.g.
  // "network.routes[0].tls_ca: the bytes of a name are not Base64: ...".
  Field<Record> field = defaulted(name, member, read);
  return {name, false, [name, inner = std::move(field.read)](const Decoder& d, const json::Value& v, Record& r) -> Status {
            if (auto ok = inner(d, v, r); !ok) return std::unexpected(fmt::format("{}.{}: {}", d.where(), name, ok.error()));
            return {};
          }};
}

template <typename Record, typename T>
Field<Record> located(std::string_view name, T Record::*member) {
  // Without an explicit reader, the read overload matching T is used.
  return located<Record, T>(name, member, &Decoder::read);
}

}  // namespace

std::expected<LoadedPolicy, std::string> convert_init_result(std::string_view wire) {
  auto value = json::parse(wire);
  // Unparseable text fails before any field is looked at.
  if (!value) return std::unexpected(fmt::format("init() return is not readable: {}", value.error().message()));
  const Decoder decoder;
  InitResult result;
  if (auto ok = decoder.read(*value, result); !ok) return std::unexpected(std::move(ok.error()));
  LoadedPolicy policy;
  // The grants come last, so a bad network section is reported ahead of bad grants.
  if (auto ok = decoder.read(*result.grants, policy.landlock_grants); !ok) return std::unexpected(std::move(ok.error()));
  policy.require_enforced = result.require_enforced;
  policy.network = std::move(result.network);
  return policy;
}

}  // namespace quorvin::policy
