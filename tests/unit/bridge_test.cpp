#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "policy/bridge.hpp"
#include "policy/convert.hpp"
#include "policy/python.hpp"

namespace quorvin::policy {
namespace {

// The scripted fixture module answers according to its arguments; the interpreter starts
// with the first bridge call, so the path must be in place before any test runs.
const bool kPathSet = [] {
  ::setenv("QUORVIN_PYTHONPATH", QUORVIN_SOURCE_DIR "/tests/fixtures/bridge/scripted", 1);
  return true;
}();

std::string load_error(const std::string& expr) {
  auto r = load_policy(InitArgs{"expr:" + expr, std::nullopt, {}, {}, {}});
  return r ? std::string("<loaded>") : r.error().message();
}

TEST(BridgeLoad, ConversionMessages) {
  ASSERT_TRUE(kPathSet);
  struct Case {
    const char* expr;
    const char* message;
  };
  const std::string g = "'landlock_grants': [], 'require_enforced': False";
  const Case cases[] = {
      {"[1]", "init() return not dict: 'list' object cannot be converted to 'dict'"},
      {"{}", "landlock_grants key missing"},
      {"{'landlock_grants': []}", "require_enforced key missing"},
      {"{'landlock_grants': [], 'require_enforced': 1}", "'int' object cannot be converted to 'bool'"},
      {"{'landlock_grants': [('/x', 'READ')], 'require_enforced': False}", "unknown landlock mode: READ"},
      {"{'landlock_grants': [('/x', 'readwrite')], 'require_enforced': False}", "unknown landlock mode: readwrite"},
      {"{'landlock_grants': 5, 'require_enforced': False}", "TypeError: 'int' object is not iterable"},
      {"{'landlock_grants': [], 'require_enforced': False, 'network': []}",
       "network must be dict: 'list' object cannot be converted to 'dict'"},
      {"{'landlock_grants': [], 'require_enforced': False, 'network': {'allowed_hosts': 'a.test'}}",
       "TypeError: 'str' object cannot be converted to 'list or tuple'"},
      {"{'landlock_grants': [], 'require_enforced': False, 'network': {'proxy_port': 70000}}",
       "OverflowError: out of range integral type conversion attempted"},
      {"{'landlock_grants': [], 'require_enforced': False, 'network': {'routes': {}}}",
       "network.routes must be a list of dicts: 'dict' object cannot be converted to 'list'"},
      // A tuple crosses as a list.
      {"{'landlock_grants': [], 'require_enforced': False, 'network': {'routes': ({},)}}",
       "network.routes[0] missing key 'prefix'"},
      {"{'landlock_grants': [], 'require_enforced': False, 'network': {'routes': [{'prefix': 'a', 'upstream': 'u'}, "
       "{'prefix': 'b', 'upstream': 'u'}, 7]}}",
       "network.routes[2] must be a dict: 'int' object cannot be converted to 'dict'"},
      {"{'landlock_grants': [], 'require_enforced': False, 'network': {'routes': [{'upstream': 'u'}]}}",
       "network.routes[0] missing key 'prefix'"},
      {"{'landlock_grants': [], 'require_enforced': False, 'network': {'routes': [{'prefix': 'p'}]}}",
       "network.routes[0] missing key 'upstream'"},
      {"{'landlock_grants': [], 'require_enforced': False, 'network': {'routes': [{'prefix': 'p', 'upstream': 'u', "
       "'inject_mode': 'Header'}]}}",
       "network.routes[0].inject_mode invalid value: Header"},
      {"{'landlock_grants': [], 'require_enforced': False, 'network': {'routes': [{'prefix': 'p', 'upstream': 'u', "
       "'endpoint_rules': [{'method': 'GET'}]}]}}",
       "network.routes[0].endpoint_rules[0] missing key 'path'"},
      {"{'landlock_grants': [], 'require_enforced': False, 'network': {'routes': [{'prefix': 'p', 'upstream': 'u', "
       "'endpoint_rules': {}}]}}",
       "network.routes[0].endpoint_rules must be a list: 'dict' object cannot be converted to 'list'"},
      {"{'landlock_grants': [], 'require_enforced': False, 'network': {'routes': [{'prefix': 'p', 'upstream': 'u', "
       "'endpoint_rules': [1]}]}}",
       "network.routes[0].endpoint_rules[0] must be a dict: 'int' object cannot be converted to 'dict'"},
      {"{'landlock_grants': [('/x',)], 'require_enforced': False}", "IndexError: list index out of range"},
      {"{'landlock_grants': [{}], 'require_enforced': False}", "TypeError: dict is not a sequence"},
      {"{'landlock_grants': [None], 'require_enforced': False}", "TypeError: 'NoneType' object does not support indexing"},
      {"{'landlock_grants': [('/x', 'read')], 'require_enforced': 5, 'network': {'block_all': 3}}",
       "'int' object cannot be converted to 'bool'"},
      {"{'landlock_grants': [('/x', 'bad')], 'require_enforced': False, 'network': {'block_all': 3}}",
       "'int' object cannot be converted to 'bool'"},
      {"{'landlock_grants': [], 'require_enforced': False, 'network': {'external_proxy': {'credential_key': 5}}}",
       "network.external_proxy.credential_key: 'int' object cannot be converted to 'str'"},
      {"{'landlock_grants': [], 'require_enforced': False, 'network': {'external_proxy': {'bypass_hosts': 5}}}",
       "network.external_proxy missing key 'address'"},
      {"{'landlock_grants': [], 'require_enforced': False, 'network': {'routes': [{'prefix': 'p', 'upstream': 'u', "
       "'phantom': {'mode': 'x'}}]}}",
       "network.routes[0].inject_mode invalid value: x"},
      {"{'landlock_grants': [], 'require_enforced': False, 'network': {'routes': [{'prefix': 'p', 'upstream': 'u', "
       "'oauth2': {'scope': 1}}]}}",
       "network.routes[0].oauth2.scope: 'int' object cannot be converted to 'str'"},
      {"{'landlock_grants': [], 'require_enforced': False, 'network': {'tunnel_idle_timeout': 0}}",
       "network.tunnel_idle_timeout: out of range"},
      // What JSON cannot carry still goes by its Python type.
      {"{'landlock_grants': [], 'require_enforced': False, 'network': {'proxy_port': 2**64}}",
       "OverflowError: out of range integral type conversion attempted"},
      {"{'landlock_grants': [], 'require_enforced': False, 'network': {'proxy_port': float('nan')}}",
       "TypeError: 'float' object cannot be interpreted as an integer"},
      {"{'landlock_grants': [], 'require_enforced': False, 'network': {'allowed_local_ports': {1, 2}}}",
       "'set' object cannot be converted to 'list or tuple'"},
      {"{'landlock_grants': [(b'/x', 'read')], 'require_enforced': False}", "'bytes' object cannot be converted to 'str'"},
      // Bytes that are not UTF-8 are a name's, never a text's.
      {"{'landlock_grants': [], 'require_enforced': False, 'network': {'routes': [{'prefix': 'p\\udcff', 'upstream': 'u'}]}}",
       "UnicodeEncodeError: 'utf-8' codec can't encode character '\\udcff' in position 1: surrogates not allowed"},
      {"{'landlock_grants': [('/x\\ud800', 'read')], 'require_enforced': False}",
       "UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' in position 2: surrogates not allowed"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_error(c.expr), c.message) << c.expr;
}

TEST(BridgeLoad, NamesThatAreNotUtf8ArriveAsTheirBytes) {
  // As the interpreter holds a file name whose bytes are not UTF-8: one escape per byte.
  auto loaded = load_policy(InitArgs{
      "expr:{'landlock_grants': [('/t\\udcff\\udcfe/x', 'read'), ('/caf\\u00e9', 'rw')], 'require_enforced': False, "
      "'network': {'unix_sockets': ['/run/s\\udc80'], 'routes': [{'prefix': 'p', 'upstream': 'u', "
      "'tls_ca': '/ca\\udcff.pem', 'tls_client_key': ''}]}}",
      {}, {}, {}, {}});
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->landlock_grants, (std::vector<LandlockGrant>{{"/t\xff\xfe/x", GrantMode::Read},
                                                                 {"/caf\xc3\xa9", GrantMode::ReadWrite}}));
  ASSERT_TRUE(loaded->network);
  EXPECT_EQ(loaded->network->unix_sockets, (std::vector<std::string>{"/run/s\x80"}));
  EXPECT_EQ(loaded->network->routes.at(0).tls_ca, "/ca\xff.pem");
  EXPECT_FALSE(loaded->network->routes.at(0).tls_client_key);  // empty counts as absent
}

TEST(ConvertInitResult, WireFormsTheModuleDoesNotMake) {
  struct Case {
    std::string_view wire;
    std::string_view message;
  };
  constexpr Case kCases[] = {
      {R"({"landlock_grants": [[{"$type": "str", "$bytes": "not base64!"}, "read"]], "require_enforced": false})",
       "the bytes of a name are not Base64: not base64!"},
      {R"({"landlock_grants": [], "require_enforced": false, "network": {"routes": [{"$type": "frozenset"}]}})",
       "network.routes[0] must be a dict: 'frozenset' object cannot be converted to 'dict'"},
      {R"({"landlock_grants": [], "require_enforced": false)",
       "init() return is not readable: expected `,` or `}` after an object member at line 1 column 50"},
  };
  for (const auto& c : kCases) {
    auto r = convert_init_result(c.wire);
    ASSERT_FALSE(r) << c.wire;
    EXPECT_EQ(r.error(), c.message) << c.wire;
  }
}

TEST(BridgeLoad, DefaultsAndValues) {
  auto bare = load_policy(InitArgs{"expr:{'landlock_grants': [], 'require_enforced': False}", {}, {}, {}, {}});
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->network);

  auto full = load_policy(InitArgs{
      "expr:{'landlock_grants': iter([['/a', 'read'], ('/b', 'write'), ('/c', 'rw')]), 'require_enforced': True, "
      "'network': {'routes': [{'prefix': '/svc/', 'upstream': 'https://u.test', 'credential_key': '', "
      "'env_var': 'TOK', 'inject_mode': 'basic_auth', 'endpoint_rules': [{'method': 'GET', 'path': '/x/**'}]}], "
      "'allowed_local_ports': (5432, 0), 'listen_ports': [8000], 'proxy_port': 0, 'kernel_pin': True, 'unknown': 1}}",
      {}, {}, {}, {}});
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->landlock_grants, (std::vector<LandlockGrant>{{"/a", GrantMode::Read},
                                                               {"/b", GrantMode::Write},
                                                               {"/c", GrantMode::ReadWrite}}));
  EXPECT_TRUE(full->require_enforced);
  ASSERT_TRUE(full->network);
  const auto& route = full->network->routes.at(0);
  EXPECT_EQ(route.prefix, "/svc/");
  EXPECT_FALSE(route.credential_key);  // empty counts as absent
  EXPECT_EQ(route.env_var, "TOK");
  EXPECT_EQ(route.inject_mode, InjectMode::BasicAuth);
  EXPECT_EQ(route.inject_header, "Authorization");
  EXPECT_EQ(route.credential_format, "Bearer {}");
  EXPECT_EQ(route.endpoint_rules, (std::vector<EndpointRule>{{"GET", "/x/**"}}));
  EXPECT_EQ(full->network->allowed_local_ports, (std::vector<std::uint16_t>{5432, 0}));
  EXPECT_EQ(full->network->listen_ports, (std::vector<std::uint16_t>{8000}));
  EXPECT_TRUE(full->network->kernel_pin);
  EXPECT_FALSE(full->network->block_all);

  auto empty_net = load_policy(InitArgs{"expr:{'landlock_grants': [], 'require_enforced': False, 'network': {}}", {}, {}, {}, {}});
  ASSERT_TRUE(empty_net && empty_net->network);
  EXPECT_EQ(*empty_net->network, NetworkPolicy{});
}

// A left-out allow list lets every host pass; an empty one lets none: the answer must keep
// them apart, whatever container the module used.
TEST(BridgeLoad, AnEmptyAllowListIsNotAnAbsentOne) {
  struct Case {
    std::string_view network;
    std::optional<std::vector<std::string>> allowed;
  };
  const Case cases[] = {
      {"{}", std::nullopt},
      {"{'allowed_hosts': []}", std::vector<std::string>{}},
      {"{'allowed_hosts': ()}", std::vector<std::string>{}},
      {"{'allowed_hosts': ['a.test']}", std::vector<std::string>{"a.test"}},
      {"{'block_all': True, 'allowed_hosts': []}", std::vector<std::string>{}},
  };
  for (const auto& c : cases) {
    auto loaded = load_policy(InitArgs{
        fmt::format("expr:{{'landlock_grants': [], 'require_enforced': False, 'network': {}}}", c.network), {}, {}, {}, {}});
    ASSERT_TRUE(loaded && loaded->network) << c.network;
    EXPECT_EQ(loaded->network->allowed_hosts, c.allowed) << c.network;
  }
  // None is no list, and never read as "no list" either.
  auto none = load_policy(InitArgs{"expr:{'landlock_grants': [], 'require_enforced': False, 'network': {'allowed_hosts': None}}",
                                   {}, {}, {}, {}});
  EXPECT_FALSE(none);
}

TEST(BridgeLoad, PassesArgumentsAndReportsModuleErrors) {
  auto echoed = load_policy(InitArgs{"echo", "/tmp/audit.jsonl", {"r1", "r2"}, {"w"}, {"a"}});
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->landlock_grants, (std::vector<LandlockGrant>{{"r1", GrantMode::Read},
                                                                 {"r2", GrantMode::Read},
                                                                 {"w", GrantMode::Write},
                                                                 {"a", GrantMode::ReadWrite},
                                                                 {"/tmp/audit.jsonl", GrantMode::Read}}));
  auto no_audit = load_policy(InitArgs{"echo", std::nullopt, {}, {}, {}});
  ASSERT_TRUE(no_audit);
  EXPECT_EQ(no_audit->landlock_grants.back().path, "None");

  auto raised = load_policy(InitArgs{"raise", std::nullopt, {}, {}, {}});
  ASSERT_FALSE(raised);
  EXPECT_EQ(raised.error().message(), "policy load failed: RuntimeError: policy exploded");
  EXPECT_TRUE(check_policy("anything"));
  auto check_raised = check_policy("raise");
  ASSERT_FALSE(check_raised);
  EXPECT_EQ(check_raised.error().message(), "policy load failed: RuntimeError: policy exploded");
  auto check_kwargs = check_policy("needs-kwargs");
  ASSERT_FALSE(check_kwargs);
  EXPECT_TRUE(check_kwargs.error().message().starts_with("policy load failed: TypeError: ")) << check_kwargs.error().message();
}

TEST(BridgeEvaluate, OnlyTheExactAllowAllows) {
  struct Case {
    const char* exe;
    bool allow;
    const char* rule_id;
  };
  const Case cases[] = {
      {"/bin/allow", true, "fixture-rule"},
      {"/bin/deny", false, "fixture-rule"},
      {"/bin/Allow", false, "fixture-rule"},
      {"/bin/allow-blank", false, "fixture-rule"},
      {"/bin/dict", false, "<bridge-error>"},
      {"/bin/none-rule", false, "<bridge-error>"},
      {"/bin/no-reason", false, "<bridge-error>"},
      {"/bin/raise", false, "<bridge-error>"},
  };
  for (const auto& c : cases) {
    ExecInfo info;
    info.exe = c.exe;
    const Verdict v = evaluate(info);
    EXPECT_EQ(v.allow, c.allow) << c.exe;
    EXPECT_EQ(v.rule_id, c.rule_id) << c.exe;
    if (v.rule_id == "<bridge-error>") {
      EXPECT_EQ(v.reason, "Python bridge raised \u2014 failing closed");
    }
  }
}

// Reads a fixture global through the interpreter, as repr text.
std::string fixture_repr(const char* expr) {
  py::Gil gil;
  py::Ref module(PyImport_ImportModule("quorvin._bridge"));
  if (!module) return py::take_error();
  py::Ref globals(PyModule_GetDict(module.get()));
  Py_INCREF(globals.get());
  py::Ref value(PyRun_String(expr, Py_eval_input, globals.get(), globals.get()));
  if (!value) return py::take_error();
  py::Ref text(PyObject_Repr(value.get()));
  return PyUnicode_AsUTF8(text.get());
}

TEST(BridgeEvaluate, InfoDictionaryShape) {
  ExecInfo info;
  info.pid = 42;
  info.exe = "/usr/bin/tool";
  // Bytes that are not UTF-8 arrive as themselves (surrogate escapes), never replaced.
  info.argv = {"tool", "-x", "caf\xc3\xa9", "caf\xe9"};
  info.files = {{"tool", "/usr/bin/tool\xff"}};
  info.paths = {"/usr/bin/tool\xff"};
  info.ppid = 7;
  info.uid = 1000;
  info.gid = 1001;
  ASSERT_TRUE(evaluate(info).allow);
  EXPECT_EQ(fixture_repr("list(LAST_INFO.items())"),
            "[('pid', 42), ('exe', '/usr/bin/tool'), ('argv', ['tool', '-x', 'caf\xc3\xa9', 'caf\\udce9']), "
            "('files', [['tool', '/usr/bin/tool\\udcff']]), ('paths', ['/usr/bin/tool\\udcff']), ('ppid', 7), "
            "('uid', 1000), ('gid', 1001)]");
  info.cwd = "/work";
  info.parent_exe = "/bin/sh";
  info.parent_argv = std::vector<std::string>{"sh", "-c", "tool"};
  ASSERT_TRUE(evaluate(info).allow);
  EXPECT_EQ(fixture_repr("list(LAST_INFO)"),
            "['pid', 'exe', 'argv', 'files', 'paths', 'cwd', 'ppid', 'uid', 'gid', 'parent_exe', 'parent_argv']");
}

TEST(BridgeEvaluate, AFailingModuleStillLeavesARecordOfTheRefusal) {
  fixture_repr("AUDITED.clear()");
  ExecInfo info;
  info.pid = 9;
  info.exe = "/tmp/raise";
  info.argv = {"raise"};
  const Verdict v = evaluate(info);
  EXPECT_FALSE(v.allow);
  EXPECT_EQ(fixture_repr("[(k, r['exe'], r['action'], r['rule_id']) for k, r in AUDITED]"),
            "[('exec', '/tmp/raise', 'deny', '<bridge-error>')]");
}

TEST(BridgeAudit, EventsReachTheModuleAndErrorsAreDropped) {
  fixture_repr("AUDITED.clear()");
  audit_network("connect", "deny", "inet/10.0.0.1", 443, "kernel-pin-proxy-only");
  audit_network("connect", "deny", "inet/10.0.0.1", 443, "raise");
  // Field names are not literals: each record gets its own, whatever the strings' storage.
  for (const char* host : {"a.example", "b.example"}) {
    audit_proxy_event({{std::string("host"), std::string(host)}, {std::string("port"), std::uint64_t{443}}});
  }
  audit_sandbox_config({{"kernel_pin", true},
                        {"filesystem_rights", std::vector<std::string>{"execute", "read_file"}},
                        {"allowed_local_ports", std::vector<std::uint64_t>{5432}},
                        {"agent_bytes", std::string("\xff")}});
  EXPECT_EQ(fixture_repr("[kind for kind, _ in AUDITED]"), "['network', 'network', 'proxy', 'proxy', 'config']");
  EXPECT_EQ(fixture_repr("AUDITED[0][1]"),
            "{'syscall': 'connect', 'action': 'deny', 'dst_addr': 'inet/10.0.0.1', 'dst_port': 443, "
            "'rule_id': 'kernel-pin-proxy-only'}");
  EXPECT_EQ(fixture_repr("[AUDITED[2][1], AUDITED[3][1]]"),
            "[{'host': 'a.example', 'port': 443}, {'host': 'b.example', 'port': 443}]");
  EXPECT_EQ(fixture_repr("AUDITED[4][1]"),
            "{'kernel_pin': True, 'filesystem_rights': ['execute', 'read_file'], 'allowed_local_ports': [5432], "
            "'agent_bytes': '\\udcff'}");
}

}  // namespace
}  // namespace quorvin::policy
