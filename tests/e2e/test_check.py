"""`quorvin check`: a policy is loaded by the real policy package and reported on."""

import pytest


def test_valid_policy_reports_ok_with_path_as_given(quorvin, policy, tmp_path):
    p = policy(default_action="deny", exec_rules=[{"id": "no-curl", "action": "deny", "exe": ["curl"]}])
    r = quorvin("check", "--policy", p.name, cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (0, f"policy ok: {p.name}\n", "")


@pytest.mark.parametrize(
    "extra, fragment",
    [
        ('[[exec.rules]]\nid = "Bad Id"\naction = "deny"\nexe = ["x"]\n', "id"),
        ('[[exec.rules]]\nid = "a"\naction = "deny"\nexe = ["x"]\n[[exec.rules]]\nid = "a"\naction = "allow"\nexe = ["y"]\n', "a"),
        ('[[exec.rules]]\nid = "a"\naction = "maybe"\nexe = ["x"]\n', "action"),
        ('[filesystem]\nreads = ["/"]\n', "reads"),
        ("[network]\nproxy_port = 70000\n", "proxy_port"),
        ("this is not toml", ""),
    ],
)
def test_invalid_policy_is_a_load_error(quorvin, policy, extra, fragment):
    r = quorvin("check", "--policy", policy(extra=extra))
    assert r.returncode == 1
    assert r.stderr.startswith("Error: policy load failed: ")
    assert fragment in r.stderr
    assert r.stdout == ""


def test_module_failures(quorvin, no_bridge, scripted_bridge):
    r = quorvin("check", "--policy", "p.toml", pythonpath=no_bridge)
    assert r.returncode == 1
    assert r.stderr == "Error: import quorvin._bridge failed: ModuleNotFoundError: No module named 'quorvin._bridge'\n"
    r = quorvin("check", "--policy", "needs-kwargs", pythonpath=scripted_bridge)
    assert r.returncode == 1
    assert r.stderr.startswith("Error: policy load failed: TypeError: ")
    # Whatever init returns is not examined by check.
    r = quorvin("check", "--policy", "expr:42", pythonpath=scripted_bridge)
    assert (r.returncode, r.stdout) == (0, "policy ok: expr:42\n")


def test_every_policy_in_the_docs_and_examples_passes_check(quorvin, tmp_path):
    import re
    from pathlib import Path

    repo = Path(__file__).resolve().parents[2]
    blocks = re.findall(r"```toml\n(.*?)```", (repo / "docs" / "policy.md").read_text(), re.S)
    assert blocks
    files = sorted((repo / "examples" / "policies").glob("*.toml"))
    for i, block in enumerate(blocks):
        files.append(tmp_path / f"docs-block-{i}.toml")
        files[-1].write_text(block)
    for path in files:
        r = quorvin("check", "--policy", path, env={"HOME": str(repo)})
        assert r.returncode == 0, (path, r.stderr)


ROUTE = '[network]\n[network.routes.a]\nupstream = "https://x.test"\n'


@pytest.mark.parametrize("body, message", [
    ('[network]\n[network.routes.a]\nupstream = "x.test/api"\n',
     "[network.routes.a]: key 'upstream': 'x.test/api' is not an http:// or https:// URL with a host"),
    (ROUTE + 'preset = "nope"\n', "[network.routes.a]: key 'preset': unknown preset 'nope'"),
    ('[network]\nallowed_hosts = ["https://x.test"]\n',
     "[network]: key 'allowed_hosts': entry 'https://x.test': a host (with an optional ':port'), not a URL or a path"),
    ('[network]\nallowed_hosts = ["x.test:99999"]\n',
     "[network]: key 'allowed_hosts': entry 'x.test:99999': the port must be a number from 1 to 65535 or '*'"),
    (ROUTE + 'credential_format = "Bearer"\n', "key 'credential_format': 'Bearer' has no '{}' for the credential"),
    (ROUTE + 'endpoint_rules = [{method = "GE T", path = "/a"}]\n',
     "[network.routes.a] endpoint_rules[0]: key 'method': 'GE T' is not an HTTP method (or '*')"),
    (ROUTE + 'endpoint_rules = [{method = "GET", path = "a"}]\n',
     "[network.routes.a] endpoint_rules[0]: key 'path': 'a' must start with '/'"),
    ('[network]\nallowed_endpoints = ["zz:GET:/a"]\n[network.routes.a]\nupstream = "https://x.test"\n',
     "[network]: key 'allowed_endpoints': entry 'zz:GET:/a' names no route (routes: a)"),
    ('[network]\n[network.routes.my-api]\nupstream = "https://x.test"\n',
     "[network.routes.my-api]: route name 'my-api' cannot name the agent's variables (MY-API_BASE_URL)"),
    (ROUTE + 'inject_header = "X Auth"\n', "key 'inject_header': 'X Auth' is not a header name"),
    (ROUTE + 'env_var = "A=B"\n', "key 'env_var': 'A=B' is not an environment variable name"),
    # The same wording as the sandbox's own refusal at `run`.
    ('[filesystem]\nread = ["/no/such/dir"]\n', "[filesystem]: cannot open grant path /no/such/dir: No such file or directory"),
    ('[filesystem]\nread = ["/usr\\u0000x"]\n', "[filesystem] key 'read': '/usr\\x00x' contains a NUL byte"),
    # What the proxy itself would refuse when it builds the routes, in its words.
    (ROUTE + 'endpoint_rules = [{method = "GET", path = "/a/{b"}]\n',
     "[network.routes] route 'a': invalid endpoint path pattern '/a/{b': unclosed '{' at offset 3"),
    (ROUTE + 'tls_ca = "/etc/hostname"\n',
     "[network.routes] route 'a': CA certificate file '/etc/hostname' contains no valid PEM certificates"),
    (ROUTE + 'tls_ca = "/no/such.pem"\n', "[network.routes] route 'a': CA certificate file not found: '/no/such.pem'"),
    (ROUTE + 'tls_client_cert = "/etc/hostname"\n', "'tls_client_cert' and 'tls_client_key' go together"),
    (ROUTE + 'inject_mode = "url_path"\n', "inject_mode \"url_path\" needs 'path_pattern'"),
    (ROUTE + 'inject_mode = "url_path"\npath_pattern = "/bot/"\n',
     "key 'path_pattern': '/bot/' must hold exactly one '{}' where the credential goes"),
    (ROUTE + 'inject_mode = "query_param"\n', "inject_mode \"query_param\" needs 'query_param_name'"),
    (ROUTE + 'query_param_name = "key"\n', "key 'query_param_name': is used only with inject_mode = \"query_param\""),
    (ROUTE + 'phantom = { header = "X Key" }\n', "[network.routes.a.phantom]: key 'header': 'X Key' is not a header name"),
    (ROUTE + 'credential_key = "k"\noauth2 = { token_url = "https://t.test", client_id = "i", client_secret = "s" }\n',
     "a route takes one credential: 'credential_key' or [oauth2], not both"),
    (ROUTE + 'oauth2 = { token_url = "t.test/token", client_id = "i", client_secret = "s" }\n',
     "[network.routes.a.oauth2]: key 'token_url': 't.test/token' is not an http:// or https:// URL with a host"),
    ('[network.external_proxy]\nurl = "http://u:p@proxy.test:3128"\n',
     "[network.external_proxy]: key 'url': 'http://u:p@proxy.test:3128' is not an http:// URL with a host"),
    ('[network.external_proxy]\nurl = "http://proxy.test"\nbypass_hosts = ["a.test:443"]\n',
     "[network.external_proxy]: key 'bypass_hosts': entry 'a.test:443': a host name or '*.domain', without a port"),
], ids=["upstream", "preset", "host-url", "host-port", "format", "method", "path", "endpoint-route", "route-name",
        "header", "env-var", "grant-missing", "grant-nul", "path-pattern", "tls-ca-empty", "tls-ca-missing",
        "cert-without-key", "url-path-unset", "url-path-pattern", "query-unset", "query-unused", "phantom-header",
        "two-credentials", "token-url", "proxy-url", "bypass-port"])
def test_check_finds_what_run_would_trip_on(quorvin, policy, body, message):
    r = quorvin("check", "--policy", policy(extra=body))
    assert r.returncode == 1 and message in r.stderr, r.stderr


def test_check_warns_of_a_credential_it_cannot_see(quorvin, policy):
    r = quorvin("check", "--policy", policy(extra=ROUTE + 'credential_key = "env://QV_UNSET_HERE"\n'))
    assert r.returncode == 0
    assert "key 'credential_key': the variable 'QV_UNSET_HERE' is not set here" in r.stderr
