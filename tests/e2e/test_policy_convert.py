"""`quorvin policy convert` writes a TOML policy that the policy package loads back."""

import json
import tomllib

DOCUMENT = {
    "baseline_hosts": ["pypi.org", "Files.example.test"],
    "kernel_pin": False,
    "allowed_local_ports": [5432, 6379],
    "policies": [
        {
            "id": "p1",
            "provider": "tracker",
            "name": "Tracker",
            "allowed_hosts": ["pypi.org"],
            "routes": [
                {
                    "route_prefix": "tracker",
                    "upstream": "https://{{TRACKER_HOST}}/api",
                    "credential_key": "tracker_token",
                    "env_var": "TRACKER_TOKEN",
                    "inject_mode": "header",
                    "inject_header": "Authorization",
                    "credential_format": "Bearer {}",
                    "endpoint_rules": [{"method": "GET", "path": "/issues/**"}, {"method": "POST", "path": "/issues/*/comments"}],
                    "allowed_hosts": ["tracker.example.test"],
                },
                {
                    "route_prefix": "odd_key",
                    "upstream": "https://odd.example.test",
                    "credential_key": "",
                    "env_var": "",
                    "inject_mode": "basic_auth",
                    "inject_header": "X-Key",
                    "credential_format": "tab\there {} \\ \"q\"",
                    "endpoint_rules": [],
                    "allowed_hosts": [],
                },
            ],
        }
    ],
}


def test_converted_policy_round_trips(quorvin, tmp_path):
    src = tmp_path / "in.json"
    src.write_text(json.dumps(DOCUMENT))
    out = tmp_path / "out.toml"
    r = quorvin("policy", "convert", "--input", src, "--output", out, env={"TRACKER_HOST": "tracker.example.test"})
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"converted 1 policies to {out}\n"

    data = tomllib.loads(out.read_text())
    assert data["network"]["allowed_hosts"] == ["Files.example.test", "pypi.org", "tracker.example.test"]
    assert data["network"]["kernel_pin"] is False
    routes = data["network"]["routes"]
    assert routes["tracker"]["upstream"] == "https://tracker.example.test/api"
    assert routes["odd_key"]["credential_format"] == "tab\there {} \\ \"q\""
    assert routes["tracker"]["endpoint_rules"][1] == {"method": "POST", "path": "/issues/*/comments"}

    check = quorvin("check", "--policy", out)
    assert check.returncode == 0, check.stderr


def test_conversion_errors_leave_no_output(quorvin, tmp_path):
    out = tmp_path / "out.toml"
    src = tmp_path / "in.json"
    src.write_text(json.dumps(DOCUMENT))
    r = quorvin("policy", "convert", "--input", src, "--output", out)
    assert r.returncode == 1
    assert r.stderr == "Error: upstream template references unset environment variable(s): TRACKER_HOST\n"

    r = quorvin("policy", "convert", "--input", tmp_path / "missing.json", "--output", out)
    assert r.returncode == 1
    assert r.stderr.startswith(f"Error: failed to read policy JSON {tmp_path / 'missing.json'}: ")

    src.write_text('{"policies": [}')
    r = quorvin("policy", "convert", "--input", src, "--output", out)
    assert r.returncode == 1
    assert r.stderr.startswith("Error: failed to parse policy JSON: ")
    assert not out.exists()


def test_conversion_replaces_nothing_it_should_not(quorvin, tmp_path):
    src, out = tmp_path / "in.json", tmp_path / "out.toml"
    src.write_text(json.dumps(DOCUMENT))
    env = {"TRACKER_HOST": "tracker.example.test"}
    out.write_text("mine\n")
    r = quorvin("policy", "convert", "--input", src, "--output", out, env=env)
    assert (r.returncode, r.stderr) == (1, f"Error: {out} already exists; pass --force to replace it\n")
    # A value the policy cannot carry stops the conversion before anything is written.
    bad = json.loads(json.dumps(DOCUMENT))
    bad["policies"][0]["routes"][0]["inject_mode"] = "bearer"
    src.write_text(json.dumps(bad))
    r = quorvin("policy", "convert", "--input", src, "--output", out, "--force", env=env)
    assert r.returncode == 1 and "inject_mode 'bearer' is not one of" in r.stderr
    # So does a policy that check would reject (here: a route name no shell can read).
    bad = json.loads(json.dumps(DOCUMENT))
    bad["policies"][0]["routes"][1]["route_prefix"] = "my-api"
    src.write_text(json.dumps(bad))
    r = quorvin("policy", "convert", "--input", src, "--output", out, "--force", env=env)
    assert r.returncode == 1 and "does not pass check" in r.stderr and "route name 'my-api'" in r.stderr, r.stderr
    assert out.read_text() == "mine\n" and sorted(p.name for p in tmp_path.iterdir()) == ["in.json", "out.toml"]
    # `[]` says what was expected.
    src.write_text("[]")
    r = quorvin("policy", "convert", "--input", src, "--output", out, "--force")
    assert "PolicyJson needs an object with the fields `policies`" in r.stderr
    src.write_text(json.dumps(DOCUMENT))
    r = quorvin("policy", "convert", "--input", src, "--output", out, "--force", env=env)
    assert r.returncode == 0 and tomllib.loads(out.read_text())["network"]["routes"]["tracker"]


def test_an_empty_host_set_is_written_as_no_host_and_an_unusable_one_is_refused(quorvin, tmp_path):
    src, out = tmp_path / "in.json", tmp_path / "out.toml"
    # No policy and no baseline names a host: the key is still written, and means none.
    src.write_text(json.dumps({"policies": []}))
    r = quorvin("policy", "convert", "--input", src, "--output", out)
    assert r.returncode == 0, r.stderr
    assert "allowed_hosts = []\n" in out.read_text()
    check = quorvin("check", "--policy", out)
    assert check.returncode == 0 and "every host not denied is reachable" not in check.stderr, check.stderr
    # A host the proxy could never match stops the conversion, naming it; nothing is written.
    out.unlink()
    src.write_text(json.dumps({"policies": [], "baseline_hosts": ["pypi.org", "*.*.test"]}))
    r = quorvin("policy", "convert", "--input", src, "--output", out)
    assert r.returncode == 1
    assert "key 'allowed_hosts': entry '*.*.test' can match no host: " in r.stderr, r.stderr
    assert not out.exists()
