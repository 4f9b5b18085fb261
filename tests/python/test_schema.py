"""Loading and validating policy files: accepted layouts and every kind of error."""

import json
import os

import pytest

from quorvin import _schema

META = '[meta]\nversion = 1\ndefault_action = "deny"\n'


def test_minimal_policy_has_no_rules_grants_or_network(write_policy):
    policy = _schema.load(write_policy(META))
    assert policy.default_action == "deny"
    assert (policy.read, policy.write, policy.allow) == ((), (), ())
    assert policy.require_enforced is False
    assert policy.rules == ()
    assert policy.network is None


def test_rule_fields_and_defaults(write_policy):
    policy = _schema.load(write_policy(META + """
        [[exec.rules]]
        id = "deny-curl"
        action = "deny"
        exe = ["curl", "/opt/*/curl"]
        args = ["http*"]
        parent = ["sh"]
        reason = "no downloads"

        [[exec.rules]]
        id = "allow-2"
        action = "allow"
        exe = [""]
    """))
    first, second = policy.rules
    assert first == _schema.Rule("deny-curl", "deny", ("curl", "/opt/*/curl"), ("http*",), ("sh",),
                                 "no downloads")
    assert second == _schema.Rule("allow-2", "allow", ("",), None, None, "matched rule allow-2")


# No "allowed_hosts": left out, the key is no list at all (every host passes the allow step).
NETWORK_DEFAULTS = {
    "block_all": False, "denied_hosts": [], "allowed_endpoints": [],
    "routes": [], "proxy_port": 0, "kernel_pin": False, "transparent": True, "allowed_local_ports": [], "listen_ports": [],
    "unix_sockets": [], "tunnel_idle_timeout": 900, "wildcard_name_limit": 256,
}


def test_empty_network_table_gives_every_default(write_policy):
    assert _schema.load(write_policy(META + "[network]\n")).network == NETWORK_DEFAULTS


def test_an_empty_allow_list_stays_a_list(write_policy):
    # [] admits no host, which a left-out key must never be read as (nor the other way).
    network = _schema.load(write_policy(META + "[network]\nallowed_hosts = []\n")).network
    assert network == {**NETWORK_DEFAULTS, "allowed_hosts": []}


def test_network_values_are_passed_on(write_policy):
    network = _schema.load(write_policy(META + """
        [network]
        block_all = true
        allowed_hosts = ["a.test", "*.b.test"]
        denied_hosts = ["c.test"]
        allowed_endpoints = ["svc:GET:/x/y:z"]
        proxy_port = 65535
        kernel_pin = true
        allowed_local_ports = [0, 5432]
        listen_ports = [5432, 8000]
        unix_sockets = ["/run/user/1000/agent.sock"]
        tunnel_idle_timeout = 60
        wildcard_name_limit = 12
        [network.routes.svc]
        upstream = "https://svc.test"
    """)).network
    assert network == {
        "block_all": True, "allowed_hosts": ["a.test", "*.b.test"], "denied_hosts": ["c.test"],
        "allowed_endpoints": ["svc:GET:/x/y:z"], "routes": [{"prefix": "svc", "upstream": "https://svc.test"}],
        "proxy_port": 65535,
        "kernel_pin": True, "transparent": True, "allowed_local_ports": [0, 5432], "listen_ports": [5432, 8000],
        "unix_sockets": ["/run/user/1000/agent.sock"],
        "tunnel_idle_timeout": 60, "wildcard_name_limit": 12,
    }


def test_routes_take_their_prefix_from_the_table_name_and_omit_absent_keys(write_policy):
    routes = _schema.load(write_policy(META + """
        [network.routes.tracker]
        upstream = "https://tracker.test"

        [network.routes.billing]
        prefix = "/billing/"
        upstream = "https://billing.test"
        credential_key = "billing_key"
        env_var = "BILLING_TOKEN"
        inject_mode = "query_param"
        query_param_name = "key"
        inject_header = "X-Key"
        credential_format = "{}"
        preset = "jira-read-only"
        endpoint_rules = [{ method = "GET", path = "/v1/**" }]
    """)).network["routes"]
    assert routes == [
        {"prefix": "tracker", "upstream": "https://tracker.test"},
        {"prefix": "/billing/", "upstream": "https://billing.test", "credential_key": "billing_key",
         "env_var": "BILLING_TOKEN", "preset": "jira-read-only", "inject_header": "X-Key",
         "credential_format": "{}", "inject_mode": "query_param", "query_param_name": "key",
         "endpoint_rules": [{"method": "GET", "path": "/v1/**"}]},
    ]


def test_converter_layout_loads_and_blank_strings_mean_not_given(write_policy):
    # Exactly the shape `quorvin policy convert` writes.
    text = (
        '[meta]\nversion = 1\ndefault_action = "allow"\n\n'
        '[network]\nallowed_hosts = ["api.test", "b.test"]\nkernel_pin = true\nallowed_local_ports = [8080, 9090]\n\n'
        '[network.routes.empty]\nupstream = "https://e.test"\ncredential_key = ""\nenv_var = ""\n'
        'inject_mode = ""\ninject_header = ""\ncredential_format = ""\nendpoint_rules = []\n\n'
        '[network.routes.tracker]\nupstream = "https://api.test"\ncredential_key = "k"\nenv_var = "TOKEN"\n'
        'inject_mode = "basic_auth"\ninject_header = "Authorization"\ncredential_format = "Bearer {}"\n'
        'endpoint_rules = [\n    { method = "GET", path = "/a/**" },\n    { method = "POST", path = "/b" }\n]\n'
    )
    policy = _schema.load(write_policy(text))
    assert policy.default_action == "allow"
    network = policy.network
    assert (network["allowed_hosts"], network["kernel_pin"], network["allowed_local_ports"]) == (
        ["api.test", "b.test"], True, [8080, 9090])
    assert network["routes"] == [
        {"prefix": "empty", "upstream": "https://e.test", "endpoint_rules": []},
        {"prefix": "tracker", "upstream": "https://api.test", "credential_key": "k", "env_var": "TOKEN",
         "inject_header": "Authorization", "credential_format": "Bearer {}", "inject_mode": "basic_auth",
         "endpoint_rules": [{"method": "GET", "path": "/a/**"}, {"method": "POST", "path": "/b"}]},
    ]


RULE = '[[exec.rules]]\nid = "r"\naction = "allow"\nexe = ["x"]\n'

# (policy text, fragments the message must contain after "<file>: ")
ERRORS = [
    ("", ["top level", "missing required table [meta]"]),
    ("[meta]\ndefault_action = 'deny'\n", ["[meta]", "missing required key 'version'"]),
    ("[meta]\nversion = 2\ndefault_action = 'deny'\n", ["[meta]", "key 'version'", "integer 2"]),
    ("[meta]\nversion = true\ndefault_action = 'deny'\n", ["[meta]", "key 'version'", "boolean true"]),
    ("[meta]\nversion = 1.0\ndefault_action = 'deny'\n", ["[meta]", "key 'version'", "float 1.0"]),
    ("[meta]\nversion = 1\n", ["[meta]", "missing required key 'default_action'"]),
    ("[meta]\nversion = 1\ndefault_action = 'Allow'\n",
     ["[meta]", "key 'default_action'", '"allow", "deny"', "'Allow'"]),
    ("[meta]\nversion = 1\ndefault_action = 'deny'\nmode = 1\n", ["[meta]", "unknown key 'mode'"]),
    (META + "[filesytem]\n", ["top level", "unknown key 'filesytem'", "did you mean 'filesystem'"]),
    ("filesystem = 3\n" + META, ["top level", "key 'filesystem'", "expected a table", "integer 3"]),
    (META + "[filesystem]\nread = '/usr'\n", ["[filesystem]", "key 'read'", "array of strings", "'/usr'"]),
    (META + "[filesystem]\nwrite = ['/tmp', 3]\n", ["[filesystem]", "key 'write'", "entry 1", "integer 3"]),
    (META + "[filesystem]\nallow = ['']\n", ["[filesystem]", "key 'allow'", "empty path"]),
    (META + "[filesystem]\nrequire_enforced = 1\n",
     ["[filesystem]", "key 'require_enforced'", "true or false", "integer 1"]),
    (META + "[filesystem]\nreads = []\n", ["[filesystem]", "unknown key 'reads'", "did you mean 'read'"]),
    (META + "[exec]\nrule = []\n", ["[exec]", "unknown key 'rule'"]),
    (META + "[exec]\nrules = 1\n", ["[exec]", "key 'rules'", "[[exec.rules]]"]),
    (META + RULE + RULE.replace('"r"', '"s"') + "exee = ['y']\n",
     ["[exec.rules][1] (id 's')", "unknown key 'exee'", "did you mean 'exe'"]),
    (META + "[[exec.rules]]\naction = 'allow'\nexe = ['x']\n", ["[exec.rules][0]", "missing required key 'id'"]),
    (META + RULE.replace('"r"', '"Deny_Curl"'), ["[exec.rules][0]", "key 'id'", "'Deny_Curl'", "hyphens"]),
    (META + RULE.replace('"r"', '"a--b"'), ["[exec.rules][0]", "key 'id'", "'a--b'"]),
    (META + RULE.replace('"r"', '"-a"'), ["[exec.rules][0]", "key 'id'", "'-a'"]),
    (META + RULE.replace('"r"', '"default-deny"'), ["(id 'default-deny')", "reserved"]),
    (META + RULE + RULE, ["[exec.rules][1] (id 'r')", "duplicate id", "[exec.rules][0]"]),
    (META + RULE.replace("action = \"allow\"\n", ""), ["(id 'r')", "missing required key 'action'"]),
    (META + RULE.replace('"allow"', '"permit"'), ["(id 'r')", "key 'action'", "'permit'"]),
    (META + RULE.replace('exe = ["x"]\n', ""), ["(id 'r')", "missing required key 'exe'"]),
    (META + RULE.replace('["x"]', "[]"), ["(id 'r')", "key 'exe'", "at least one"]),
    (META + RULE.replace('["x"]', '"x"'), ["(id 'r')", "key 'exe'", "array of strings"]),
    (META + RULE.replace('["x"]', '["bin/x"]'), ["(id 'r')", "key 'exe'", "'bin/x'", "not absolute"]),
    (META + RULE + "args = []\n", ["(id 'r')", "key 'args'", "at least one"]),
    (META + RULE + "parent = ['./sh']\n", ["(id 'r')", "key 'parent'", "not absolute"]),
    (META + RULE + "reason = 5\n", ["(id 'r')", "key 'reason'", "integer 5"]),
    (META + "[network]\nblock_all = 'yes'\n", ["[network]", "key 'block_all'", "'yes'"]),
    (META + "[network]\nallowed_hosts = 'a.test'\n", ["[network]", "key 'allowed_hosts'", "array"]),
    (META + "[network]\ndenied_hosts = ['']\n", ["[network]", "key 'denied_hosts'", "empty host"]),
    (META + "[network]\nallowed_endpoints = ['svc:GET']\n",
     ["[network]", "key 'allowed_endpoints'", "'svc:GET'", "SERVICE:METHOD:PATH"]),
    (META + "[network]\nallowed_endpoints = ['svc::/x']\n", ["key 'allowed_endpoints'", "'svc::/x'"]),
    (META + "[network]\nproxy_port = 70000\n", ["[network]", "key 'proxy_port'", "0-65535", "70000"]),
    (META + "[network]\nproxy_port = -1\n", ["[network]", "key 'proxy_port'", "-1"]),
    (META + "[network]\nproxy_port = true\n", ["[network]", "key 'proxy_port'", "boolean true"]),
    (META + "[network]\nkernel_pin = 1\n", ["[network]", "key 'kernel_pin'", "integer 1"]),
    (META + "[network]\nallowed_local_ports = [80, 65536]\n",
     ["[network]", "key 'allowed_local_ports'", "entry 1", "65536"]),
    (META + "[network]\nallowed_local_ports = 80\n", ["[network]", "key 'allowed_local_ports'", "integer 80"]),
    (META + "[network]\nlisten_ports = [8000, 65536]\n", ["[network]", "key 'listen_ports'", "entry 1", "65536"]),
    (META + "[network]\nlisten_ports = ['8000']\n", ["[network]", "key 'listen_ports'", "entry 0"]),
    (META + "[network]\nlisten_ports = [8000, 0]\n", ["[network]", "key 'listen_ports'", "entry 1", "port 0"]),
    # A listener on a loopback route's port would be sent the route's real credential.
    (META + "[network]\nlisten_ports = [8443]\n[network.routes.x]\nupstream = 'https://127.0.0.1:8443'\n",
     ["[network]", "key 'listen_ports'", "8443", "route 'x'", "credential"]),
    (META + "[network]\nlisten_ports = [80]\n[network.routes.x]\nupstream = 'http://localhost/api'\n",
     ["[network]", "key 'listen_ports'", "port 80", "route 'x'"]),
    (META + "[network]\nwildcard_name_limit = 0\n", ["[network]", "key 'wildcard_name_limit'", "1 to 100000", "integer 0"]),
    (META + "[network]\nwildcard_name_limit = 100001\n", ["key 'wildcard_name_limit'", "integer 100001"]),
    (META + "[network]\nwildcard_name_limit = true\n", ["key 'wildcard_name_limit'", "boolean true"]),
    (META + "[network]\nwildcard_name_limit = '5'\n", ["key 'wildcard_name_limit'", "string '5'"]),
    (META + "[network]\nhosts = []\n", ["[network]", "unknown key 'hosts'"]),
    (META + "[network]\nroutes = 1\n", ["[network]", "key 'routes'", "expected a table"]),
    (META + "[network.routes]\nx = 1\n", ["[network.routes]", "key 'x'", "[network.routes.x]"]),
    (META + "[network.routes.x]\ncredential_key = 'k'\n",
     ["[network.routes.x]", "missing required key 'upstream'"]),
    (META + "[network.routes.x]\nupstream = ''\n", ["[network.routes.x]", "key 'upstream'", "empty"]),
    (META + "[network.routes.x]\nupstream = 'https://u.test'\nupstrem = 'v'\n",
     ["[network.routes.x]", "unknown key 'upstrem'", "did you mean 'upstream'"]),
    (META + "[network.routes.x]\nupstream = 'https://u.test'\ninject_mode = 'Header'\n",
     ["[network.routes.x]", "key 'inject_mode'", "'Header'"]),
    (META + "[network.routes.x]\nupstream = 'https://u.test'\nenv_var = 1\n", ["[network.routes.x]", "key 'env_var'"]),
    (META + "[network.routes.'a b']\nupstream = 'https://u.test'\nx = 1\n", ['[network.routes."a b"]', "unknown key 'x'"]),
    (META + "[network.routes.a]\nupstream = 'https://u.test'\n[network.routes.b]\nprefix = 'a'\nupstream = 'https://u.test'\n",
     ["[network.routes.b]", "key 'prefix'", "[network.routes.a]"]),
    (META + "[network.routes.x]\nupstream = 'https://u.test'\nendpoint_rules = { method = 'GET' }\n",
     ["[network.routes.x]", "key 'endpoint_rules'", "array"]),
    (META + "[network.routes.x]\nupstream = 'https://u.test'\nendpoint_rules = ['GET /x']\n",
     ["[network.routes.x]", "key 'endpoint_rules'", "entry 0"]),
    (META + "[network.routes.x]\nupstream = 'https://u.test'\nendpoint_rules = [{ method = 'GET' }]\n",
     ["[network.routes.x] endpoint_rules[0]", "missing required key 'path'"]),
    (META + "[network.routes.x]\nupstream = 'https://u.test'\nendpoint_rules = [{ method = 'GET', path = '/', verb = 'x' }]\n",
     ["[network.routes.x] endpoint_rules[0]", "unknown key 'verb'"]),
]


# Entries the proxy's filter could use for no host: each is refused by name, never dropped.
UNMATCHABLE = {
    "*.*.test": "'*' may stand only as the whole first label",
    "*": "'*' may stand only as the whole first label",
    "*.": "'*' may stand only as the whole first label",
    "a*.test:443": "'*' may stand only as the whole first label",
    "a b": "control byte, space or % in host",
    "127.0.0.1 ": "control byte, space or % in host",
    "a%2etest": "control byte, space or % in host",
    "*.*.0.0.1": "'*' may stand only as the whole first label",
    "*.127.0.0.1": "a wildcard covers the names below a domain, and an address has none",
    "*.::1": "a wildcard covers the names below a domain, and an address has none",
    "[::g]": "invalid IPv6 address",
    "a..test": "empty label in host name",
    "a<b.test": "a character no host name holds",
    "x" * 64 + ".test": "label over 63 bytes",
}


@pytest.mark.parametrize("key", ["allowed_hosts", "denied_hosts"])
@pytest.mark.parametrize("entry", UNMATCHABLE)
def test_an_entry_that_can_match_no_host_is_refused_by_name(write_policy, key, entry):
    text = META + f"[network]\n{key} = [\"ok.test\", {json.dumps(entry)}]\n"
    with pytest.raises(ValueError) as err:
        _schema.load(write_policy(text))
    message = str(err.value)
    assert f"[network]: key '{key}': entry {entry!r} can match no host: " in message
    assert UNMATCHABLE[entry] in message


@pytest.mark.parametrize("entry", ["*.example.test", "A.Test.", "_dmarc.x.test", "127.1", "0x7f000001", "::1",
                                   "[::1]:8080", "b\u00fccher.test", "db.test:*", "*.svc.test:443"])
def test_entries_that_name_hosts_pass(write_policy, entry):
    text = META + f"[network]\nallowed_hosts = [{json.dumps(entry)}]\ndenied_hosts = [{json.dumps(entry)}]\n"
    assert _schema.load(write_policy(text)).network["allowed_hosts"] == [entry]


@pytest.mark.parametrize(("text", "fragments"), ERRORS)
def test_schema_errors_name_file_table_and_key(write_policy, text, fragments):
    path = write_policy(text)
    with pytest.raises(ValueError) as err:
        _schema.load(path)
    message = str(err.value)
    assert message.startswith(path + ": ")
    for fragment in fragments:
        assert fragment in message


@pytest.mark.parametrize(("content", "fragment"), [
    (b"[meta\nversion = 1\n", "invalid TOML"),
    (b"[meta]\nversion = 1\nversion = 1\n", "invalid TOML"),
    (b"[meta]\nname = \"\xff\"\n", "not valid UTF-8"),
])
def test_unparsable_files_are_value_errors_naming_the_file(tmp_path, content, fragment):
    path = tmp_path / "bad.toml"
    path.write_bytes(content)
    with pytest.raises(ValueError, match=fragment) as err:
        _schema.load(str(path))
    assert str(err.value).startswith(f"{path}: ")


def test_missing_file_is_a_value_error_naming_it(tmp_path):
    path = str(tmp_path / "nope.toml")
    with pytest.raises(ValueError, match="cannot read policy: No such file or directory") as err:
        _schema.load(path)
    assert str(err.value).startswith(path + ": ")


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")
def test_unreadable_file_is_a_value_error_naming_it(write_policy):
    path = write_policy(META)
    os.chmod(path, 0)
    with pytest.raises(ValueError, match="Permission denied") as err:
        _schema.load(path)
    assert str(err.value).startswith(path + ": ")


def test_directory_is_a_value_error(tmp_path):
    with pytest.raises(ValueError, match="cannot read policy"):
        _schema.load(str(tmp_path))


def test_policy_input_is_bounded(tmp_path):
    import os

    from quorvin import _schema

    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    deep = tmp_path / "deep.toml"
    deep.write_text("a" + ".a" * 100_000 + " = 1\n")
    big = tmp_path / "big.toml"
    big.write_text("# x\n" * (_schema.MAX_POLICY_BYTES // 4 + 1))
    cases = [
        (fifo, f"{fifo}: cannot read policy: not a regular file"),
        ("/dev/zero", "/dev/zero: cannot read policy: not a regular file"),
        (deep, f"{deep}: line 1: a key of more than 64 dotted parts"),
        (big, f"{big}: cannot read policy: larger than 1048576 bytes"),
    ]
    for path, message in cases:
        with pytest.raises(ValueError) as e:
            _schema.load(str(path))
        assert str(e.value) == message
