#include "policy/convert.hpp"

#include <fmt/format.h>

namespace quorvin::policy {
namespace {

using py::Ref;
using Result = std::expected<void, std::string>;

// A dictionary lookup that tells a missing key (nullptr, no error) from one that raised.
// The value is a strong reference: converting a value may run Python code that changes the dict.
struct Lookup {
  Ref ref;
  std::optional<std::string> error;
  PyObject* value = nullptr;
};

Lookup get(PyObject* dict, const char* key) {
  Ref k = py::str(key);
  PyObject* value = PyDict_GetItemWithError(dict, k.get());
  if (!value && PyErr_Occurred()) return {Ref(), py::take_error(), nullptr};
  return {Ref::borrowed(value), std::nullopt, value};
}

std::expected<std::string, std::string> to_string(PyObject* o) {
  if (!PyUnicode_Check(o)) return std::unexpected(py::wrong_kind(o, "str"));
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(o, &size);
  if (!text) return std::unexpected(py::take_error());
  return std::string(text, static_cast<std::size_t>(size));
}

std::expected<bool, std::string> to_bool(PyObject* o) {
  if (!PyBool_Check(o)) return std::unexpected(py::wrong_kind(o, "bool"));
  return o == Py_True;
}

std::expected<std::uint16_t, std::string> to_port(PyObject* o) {
  Ref index(PyNumber_Index(o));
  if (!index) return std::unexpected(py::take_error());
  const long value = PyLong_AsLong(index.get());
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::unexpected("OverflowError: out of range integral type conversion attempted");
  }
  if (value < 0 || value > 65535) return std::unexpected("OverflowError: out of range integral type conversion attempted");
  return static_cast<std::uint16_t>(value);
}

// A list or tuple (not a str) converted element by element.
template <typename T, typename F>
std::expected<std::vector<T>, std::string> to_vector(PyObject* o, F&& element) {
  if (PyUnicode_Check(o)) return std::unexpected(std::string("TypeError: 'str' object cannot be converted to 'list or tuple'"));
  if (!PySequence_Check(o)) return std::unexpected(py::wrong_kind(o, "list or tuple"));
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return std::unexpected(py::take_error());
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item(PySequence_GetItem(o, i));
    if (!item) return std::unexpected(py::take_error());
    auto converted = element(item.get());
    if (!converted) return std::unexpected(converted.error());
    out.push_back(std::move(*converted));
  }
  return out;
}

// An optional text: absent when missing or empty.
std::expected<std::optional<std::string>, std::string> optional_text(PyObject* value) {
  if (!value) return std::optional<std::string>{};
  auto text = to_string(value);
  if (!text) return std::unexpected(text.error());
  if (text->empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(*text));
}

// Optional texts of a dictionary, each absent when missing or empty; `where` names it in errors.
Result optional_texts(PyObject* dict, const std::string& where,
                      std::initializer_list<std::pair<const char*, std::optional<std::string>*>> fields) {
  for (const auto& [key, into] : fields) {
    Lookup l = get(dict, key);
    if (l.error) return std::unexpected(fmt::format("{}.{} key error: {}", where, key, *l.error));
    auto text = optional_text(l.value);
    if (!text) return std::unexpected(fmt::format("{}.{}: {}", where, key, text.error()));
    *into = std::move(*text);
  }
  return {};
}

// A dictionary value of `dict`, or nullptr when the key is missing.
std::expected<Lookup, std::string> sub_dict(PyObject* dict, const char* key, const std::string& where) {
  Lookup l = get(dict, key);
  if (l.error) return std::unexpected(fmt::format("{}.{} key error: {}", where, key, *l.error));
  if (l.value && !PyDict_Check(l.value)) {
    return std::unexpected(fmt::format("{}.{} must be a dict: {}", where, key, py::wrong_kind(l.value, "dict")));
  }
  return l;
}

std::expected<InjectMode, std::string> to_inject_mode(const std::string& text, std::size_t route) {
  if (text == "header") return InjectMode::Header;
  if (text == "url_path") return InjectMode::UrlPath;
  if (text == "query_param") return InjectMode::QueryParam;
  if (text == "basic_auth") return InjectMode::BasicAuth;
  return std::unexpected(fmt::format("network.routes[{}].inject_mode invalid value: {}", route, text));
}

std::expected<std::vector<EndpointRule>, std::string> convert_rules(PyObject* value, std::size_t i) {
  if (!PyList_Check(value)) {
    return std::unexpected(
        fmt::format("network.routes[{}].endpoint_rules must be a list: {}", i, py::wrong_kind(value, "list")));
  }
  std::vector<EndpointRule> rules;
  for (Py_ssize_t j = 0; j < PyList_GET_SIZE(value); ++j) {
    PyObject* element = PyList_GET_ITEM(value, j);
    if (!PyDict_Check(element)) {
      return std::unexpected(fmt::format("network.routes[{}].endpoint_rules[{}] must be a dict: {}", i, j,
                                         py::wrong_kind(element, "dict")));
    }
    EndpointRule rule;
    for (const auto& [key, into] : {std::pair{"method", &rule.method}, std::pair{"path", &rule.path}}) {
      Lookup l = get(element, key);
      if (l.error) return std::unexpected(fmt::format("network.routes[{}].endpoint_rules[{}].{} key error: {}", i, j, key, *l.error));
      if (!l.value) return std::unexpected(fmt::format("network.routes[{}].endpoint_rules[{}] missing key '{}'", i, j, key));
      auto text = to_string(l.value);
      if (!text) return std::unexpected(text.error());
      *into = std::move(*text);
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

std::expected<RouteConfig, std::string> convert_route(PyObject* element, std::size_t i) {
  if (!PyDict_Check(element)) {
    return std::unexpected(fmt::format("network.routes[{}] must be a dict: {}", i, py::wrong_kind(element, "dict")));
  }
  RouteConfig route;
  for (const auto& [key, into] : {std::pair{"prefix", &route.prefix}, std::pair{"upstream", &route.upstream}}) {
    Lookup l = get(element, key);
    if (l.error) return std::unexpected(fmt::format("network.routes[{}].{} key error: {}", i, key, *l.error));
    if (!l.value) return std::unexpected(fmt::format("network.routes[{}] missing key '{}'", i, key));
    auto text = to_string(l.value);
    if (!text) return std::unexpected(text.error());
    *into = std::move(*text);
  }

  // Each remaining key in order: missing keeps the default.
  const auto lookup = [&](const char* key) -> std::expected<Lookup, std::string> {
    Lookup l = get(element, key);
    if (l.error) return std::unexpected(fmt::format("network.routes[{}].{} key error: {}", i, key, *l.error));
    return l;
  };
  const auto text_or = [&](const char* key, std::string& into) -> Result {
    auto value = lookup(key);
    if (!value) return std::unexpected(value.error());
    if (!value->value) return {};
    auto text = to_string(value->value);
    if (!text) return std::unexpected(text.error());
    into = std::move(*text);
    return {};
  };
  const auto optional = [&](const char* key, std::optional<std::string>& into) -> Result {
    auto value = lookup(key);
    if (!value) return std::unexpected(value.error());
    auto text = optional_text(value->value);
    if (!text) return std::unexpected(text.error());
    into = std::move(*text);
    return {};
  };

  if (auto r = optional("credential_key", route.credential_key); !r) return std::unexpected(r.error());
  std::string mode = "header";
  if (auto r = text_or("inject_mode", mode); !r) return std::unexpected(r.error());
  auto inject = to_inject_mode(mode, i);
  if (!inject) return std::unexpected(inject.error());
  route.inject_mode = *inject;
  if (auto r = text_or("inject_header", route.inject_header); !r) return std::unexpected(r.error());
  if (auto r = text_or("credential_format", route.credential_format); !r) return std::unexpected(r.error());
  if (auto r = optional("env_var", route.env_var); !r) return std::unexpected(r.error());
  if (auto r = optional("preset", route.preset); !r) return std::unexpected(r.error());
  const std::string where = fmt::format("network.routes[{}]", i);
  if (auto r = optional_texts(element, where,
                              {{"path_pattern", &route.path_pattern},
                               {"path_replacement", &route.path_replacement},
                               {"query_param_name", &route.query_param_name},
                               {"tls_ca", &route.tls_ca},
                               {"tls_client_cert", &route.tls_client_cert},
                               {"tls_client_key", &route.tls_client_key}});
      !r) {
    return std::unexpected(r.error());
  }
  auto oauth2 = sub_dict(element, "oauth2", where);
  if (!oauth2) return std::unexpected(oauth2.error());
  if (oauth2->value) {
    std::optional<std::string> url, id, secret, scope;
    if (auto r = optional_texts(oauth2->value, where + ".oauth2",
                                {{"token_url", &url}, {"client_id", &id}, {"client_secret", &secret}, {"scope", &scope}});
        !r) {
      return std::unexpected(r.error());
    }
    route.oauth2 = OAuth2Settings{url.value_or(""), id.value_or(""), secret.value_or(""), scope.value_or("")};
  }
  auto phantom = sub_dict(element, "phantom", where);
  if (!phantom) return std::unexpected(phantom.error());
  if (phantom->value) {
    PhantomSettings settings;
    std::optional<std::string> phantom_mode;
    if (auto r = optional_texts(phantom->value, where + ".phantom",
                                {{"header", &settings.header},
                                 {"path_pattern", &settings.path_pattern},
                                 {"query_param_name", &settings.query_param_name},
                                 {"mode", &phantom_mode}});
        !r) {
      return std::unexpected(r.error());
    }
    if (phantom_mode) {
      auto m = to_inject_mode(*phantom_mode, i);
      if (!m) return std::unexpected(m.error());
      settings.mode = *m;
    }
    route.phantom = std::move(settings);
  }
  auto rules = lookup("endpoint_rules");
  if (!rules) return std::unexpected(rules.error());
  if (rules->value) {
    auto converted = convert_rules(rules->value, i);
    if (!converted) return std::unexpected(converted.error());
    route.endpoint_rules = std::move(*converted);
  }
  return route;
}

std::expected<NetworkPolicy, std::string> convert_network(PyObject* value) {
  if (!PyDict_Check(value)) return std::unexpected(fmt::format("network must be dict: {}", py::wrong_kind(value, "dict")));
  NetworkPolicy net;
  const auto lookup = [&](const char* key) -> std::expected<Lookup, std::string> {
    Lookup l = get(value, key);
    if (l.error) return std::unexpected(fmt::format("network.{} error: {}", key, *l.error));
    return l;
  };
  const auto flag = [&](const char* key, bool& into) -> Result {
    auto v = lookup(key);
    if (!v) return std::unexpected(v.error());
    if (!v->value) return {};
    auto b = to_bool(v->value);
    if (!b) return std::unexpected(b.error());
    into = *b;
    return {};
  };
  const auto texts = [&](const char* key, std::vector<std::string>& into) -> Result {
    auto v = lookup(key);
    if (!v) return std::unexpected(v.error());
    if (!v->value) return {};
    auto list = to_vector<std::string>(v->value, to_string);
    if (!list) return std::unexpected(list.error());
    into = std::move(*list);
    return {};
  };

  if (auto r = flag("block_all", net.block_all); !r) return std::unexpected(r.error());
  if (auto r = texts("allowed_hosts", net.allowed_hosts); !r) return std::unexpected(r.error());
  if (auto r = texts("denied_hosts", net.denied_hosts); !r) return std::unexpected(r.error());
  if (auto r = texts("allowed_endpoints", net.allowed_endpoints); !r) return std::unexpected(r.error());
  if (auto r = texts("unix_sockets", net.unix_sockets); !r) return std::unexpected(r.error());

  auto routes = lookup("routes");
  if (!routes) return std::unexpected(routes.error());
  if (routes->value) {
    if (!PyList_Check(routes->value)) {
      return std::unexpected(fmt::format("network.routes must be a list of dicts: {}", py::wrong_kind(routes->value, "list")));
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(routes->value); ++i) {
      auto route = convert_route(PyList_GET_ITEM(routes->value, i), static_cast<std::size_t>(i));
      if (!route) return std::unexpected(route.error());
      net.routes.push_back(std::move(*route));
    }
  }

  auto port = lookup("proxy_port");
  if (!port) return std::unexpected(port.error());
  if (port->value) {
    auto p = to_port(port->value);
    if (!p) return std::unexpected(p.error());
    net.proxy_port = *p;
  }
  if (auto r = flag("kernel_pin", net.kernel_pin); !r) return std::unexpected(r.error());
  auto transparent = lookup("transparent");
  if (!transparent) return std::unexpected(transparent.error());
  if (transparent->value) {
    auto on = to_bool(transparent->value);
    if (!on) return std::unexpected(on.error());
    net.transparent = *on;
  }
  auto idle = lookup("tunnel_idle_timeout");
  if (!idle) return std::unexpected(idle.error());
  if (idle->value) {
    Ref index(PyNumber_Index(idle->value));
    if (!index) return std::unexpected(py::take_error());
    const long seconds = PyLong_AsLong(index.get());
    if ((seconds == -1 && PyErr_Occurred()) || seconds < 1 || seconds > 86'400 * 7) {
      PyErr_Clear();
      return std::unexpected(std::string("network.tunnel_idle_timeout: out of range"));
    }
    net.tunnel_idle_timeout = static_cast<std::uint32_t>(seconds);
  }
  auto external = sub_dict(value, "external_proxy", "network");
  if (!external) return std::unexpected(external.error());
  if (external->value) {
    ExternalProxySettings settings;
    std::optional<std::string> address;
    if (auto r = optional_texts(external->value, "network.external_proxy",
                                {{"address", &address}, {"credential_key", &settings.credential_key}});
        !r) {
      return std::unexpected(r.error());
    }
    if (!address) return std::unexpected(std::string("network.external_proxy missing key 'address'"));
    settings.address = std::move(*address);
    Lookup bypass = get(external->value, "bypass_hosts");
    if (bypass.error) return std::unexpected(fmt::format("network.external_proxy.bypass_hosts key error: {}", *bypass.error));
    if (bypass.value) {
      auto list = to_vector<std::string>(bypass.value, to_string);
      if (!list) return std::unexpected(list.error());
      settings.bypass_hosts = std::move(*list);
    }
    net.external_proxy = std::move(settings);
  }
  auto ports = lookup("allowed_local_ports");
  if (!ports) return std::unexpected(ports.error());
  if (ports->value) {
    auto list = to_vector<std::uint16_t>(ports->value, to_port);
    if (!list) return std::unexpected(list.error());
    net.allowed_local_ports = std::move(*list);
  }
  return net;
}

std::expected<std::vector<LandlockGrant>, std::string> convert_grants(PyObject* grants) {
  Ref iter(PyObject_GetIter(grants));
  if (!iter) return std::unexpected(py::take_error());
  std::vector<LandlockGrant> out;
  while (Ref item{PyIter_Next(iter.get())}) {
    Ref path_obj(PySequence_GetItem(item.get(), 0));
    if (!path_obj) return std::unexpected(py::take_error());
    auto path = to_string(path_obj.get());
    if (!path) return std::unexpected(path.error());
    Ref mode_obj(PySequence_GetItem(item.get(), 1));
    if (!mode_obj) return std::unexpected(py::take_error());
    auto mode = to_string(mode_obj.get());
    if (!mode) return std::unexpected(mode.error());
    GrantMode m;
    if (*mode == "read") {
      m = GrantMode::Read;
    } else if (*mode == "write") {
      m = GrantMode::Write;
    } else if (*mode == "rw") {
      m = GrantMode::ReadWrite;
    } else if (*mode == "rw-noexec") {
      m = GrantMode::ReadWriteNoExec;
    } else {
      return std::unexpected(fmt::format("unknown landlock mode: {}", *mode));
    }
    out.push_back({std::move(*path), m});
  }
  if (PyErr_Occurred()) return std::unexpected(py::take_error());
  return out;
}

}  // namespace

std::expected<LoadedPolicy, std::string> convert_init_result(PyObject* result) {
  if (!PyDict_Check(result)) return std::unexpected(fmt::format("init() return not dict: {}", py::wrong_kind(result, "dict")));
  LoadedPolicy policy;

  Lookup grants = get(result, "landlock_grants");
  if (grants.error) return std::unexpected(fmt::format("missing landlock_grants: {}", *grants.error));
  if (!grants.value) return std::unexpected(std::string("landlock_grants key missing"));
  Ref grants_ref = Ref::borrowed(grants.value);  // keep it alive across the lookups below

  Lookup enforced = get(result, "require_enforced");
  if (enforced.error) return std::unexpected(fmt::format("missing require_enforced: {}", *enforced.error));
  if (!enforced.value) return std::unexpected(std::string("require_enforced key missing"));
  auto b = to_bool(enforced.value);
  if (!b) return std::unexpected(b.error());
  policy.require_enforced = *b;

  Lookup network = get(result, "network");
  if (network.error) return std::unexpected(fmt::format("network key error: {}", *network.error));
  if (network.value) {
    Ref keep = Ref::borrowed(network.value);
    auto net = convert_network(network.value);
    if (!net) return std::unexpected(net.error());
    policy.network = std::move(*net);
  }

  auto converted = convert_grants(grants_ref.get());
  if (!converted) return std::unexpected(converted.error());
  policy.landlock_grants = std::move(*converted);
  return policy;
}

}  // namespace quorvin::policy
