"""Reading and validating a TOML policy file.

Everything a user can get wrong is caught here, before the sandbox starts,
and reported as a ValueError naming the file, the table and the key.  The
result is a plain `Policy` value; pattern expansion and rule compilation
happen elsewhere.
"""

from __future__ import annotations

import os
import re
import stat
import tomllib

ACTIONS = ("allow", "deny")
INJECT_MODES = ("header", "url_path", "query_param", "basic_auth")
RULE_ID_RE = re.compile(r"[a-z0-9]+(?:-[a-z0-9]+)*")
# The ids of the default verdicts; a rule may not borrow them, or the audit
# log could not tell a rule's decision from the default one.
RESERVED_RULE_IDS = ("default-allow", "default-deny")
_BARE_KEY_RE = re.compile(r"[A-Za-z0-9_-]+")


# Plain records: the package is imported on every run, and dataclasses cost more to import
# than everything else here together.
class _Record:
    __slots__ = ()

    def __init__(self, *args, **kwargs):
        for name, value in zip(self.__slots__, args):
            object.__setattr__(self, name, value)
        for name, value in kwargs.items():
            object.__setattr__(self, name, value)

    def __setattr__(self, name, value):
        raise AttributeError(f"{type(self).__name__} is read-only")

    def __eq__(self, other):
        return type(self) is type(other) and all(
            getattr(self, n) == getattr(other, n) for n in self.__slots__
        )

    def __repr__(self):
        fields = ", ".join(f"{n}={getattr(self, n)!r}" for n in self.__slots__)
        return f"{type(self).__name__}({fields})"


class Rule(_Record):
    __slots__ = ("id", "action", "exe", "args", "parent", "reason")


class Policy(_Record):
    __slots__ = ("path", "default_action", "confined", "read", "write", "allow", "allow_noexec", "require_enforced",
                 "rules", "network")


def _describe(value) -> str:
    if isinstance(value, bool):
        return f"boolean {str(value).lower()}"
    if isinstance(value, int):
        return f"integer {value}"
    if isinstance(value, float):
        return f"float {value}"
    if isinstance(value, str):
        return f"string {value!r}"
    if isinstance(value, list):
        return "an array"
    if isinstance(value, dict):
        return "a table"
    return f"a {type(value).__name__}"


def _toml_key(name: str) -> str:
    return name if _BARE_KEY_RE.fullmatch(name) else '"' + name.replace('"', '\\"') + '"'


class _Table:
    """One TOML table under validation; every error names file and table."""

    def __init__(self, file: str, where: str, data: dict):
        self.file = file
        self.where = where
        self.data = data

    def fail(self, message: str):
        raise ValueError(f"{self.file}: {self.where}: {message}")

    def fail_key(self, key: str, message: str):
        self.fail(f"key '{key}': {message}")

    def check_keys(self, allowed: tuple[str, ...]) -> None:
        for key in self.data:
            if key not in allowed:
                import difflib  # only on the error path: slow to import

                hint = difflib.get_close_matches(key, allowed, n=1)
                suffix = f" (did you mean '{hint[0]}'?)" if hint else ""
                known = ", ".join(allowed)
                self.fail(f"unknown key '{key}'{suffix}; known keys: {known}")

    def raw(self, key: str, required: bool):
        if key not in self.data:
            if required:
                self.fail(f"missing required key '{key}'")
            return None
        return self.data[key]

    def string(self, key, *, required=False, default=None, choices=None, non_empty=False):
        value = self.raw(key, required)
        if value is None:
            return default
        if not isinstance(value, str):
            self.fail_key(key, f"expected a string, got {_describe(value)}")
        if choices is not None and value not in choices:
            options = ", ".join(f'"{c}"' for c in choices)
            self.fail_key(key, f"expected one of {options}, got {value!r}")
        if non_empty and not value:
            self.fail_key(key, "must not be empty")
        return value

    def boolean(self, key, *, default=False) -> bool:
        value = self.raw(key, False)
        if value is None:
            return default
        if not isinstance(value, bool):
            self.fail_key(key, f"expected true or false, got {_describe(value)}")
        return value

    def port(self, key, *, default=0) -> int:
        value = self.raw(key, False)
        if value is None:
            return default
        if not _is_port(value):
            self.fail_key(key, f"expected a port number 0-65535, got {_describe(value)}")
        return value

    def strings(self, key, *, required=False, non_empty_list=False) -> list[str]:
        value = self.raw(key, required)
        if value is None:
            return []
        if not isinstance(value, list):
            self.fail_key(key, f"expected an array of strings, got {_describe(value)}")
        if non_empty_list and not value:
            self.fail_key(key, "must list at least one entry")
        for i, item in enumerate(value):
            if not isinstance(item, str):
                self.fail_key(key, f"entry {i}: expected a string, got {_describe(item)}")
        return list(value)

    def ports(self, key) -> list[int]:
        value = self.raw(key, False)
        if value is None:
            return []
        if not isinstance(value, list):
            self.fail_key(key, f"expected an array of port numbers, got {_describe(value)}")
        for i, item in enumerate(value):
            if not _is_port(item):
                self.fail_key(key, f"entry {i}: expected a port number 0-65535, got {_describe(item)}")
        return list(value)

    def table(self, key, where: str) -> _Table | None:
        value = self.raw(key, False)
        if value is None:
            return None
        if not isinstance(value, dict):
            self.fail_key(key, f"expected a table, got {_describe(value)}")
        return _Table(self.file, where, value)


def _is_port(value) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and 0 <= value <= 65535


# A policy is a small file. The bounds hold before the TOML reader sees a byte: a key of
# thousands of dotted parts keeps that reader busy for minutes.
MAX_POLICY_BYTES = 1 << 20
MAX_KEY_PARTS = 64


def _read_bounded(path: str) -> bytes:
    # Never blocks: a FIFO or a device is refused before anything is read from it.
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise ValueError(f"{path}: cannot read policy: not a regular file")
        chunks, size = [], 0
        while size <= MAX_POLICY_BYTES:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
        if size > MAX_POLICY_BYTES:
            raise ValueError(f"{path}: cannot read policy: larger than {MAX_POLICY_BYTES} bytes")
        return b"".join(chunks)
    finally:
        os.close(fd)


def _check_key_depth(path: str, text: str) -> None:
    for number, line in enumerate(text.splitlines(), 1):
        stripped = line.lstrip()
        key = stripped[:stripped.find("]")] if stripped.startswith("[") else stripped.partition("=")[0]
        if key.count(".") >= MAX_KEY_PARTS:
            raise ValueError(f"{path}: line {number}: a key of more than {MAX_KEY_PARTS} dotted parts")


def load(path: str) -> Policy:
    """Read and validate the policy at `path`; ValueError on any problem."""
    try:
        raw = _read_bounded(path)
        text = raw.decode("utf-8")
        _check_key_depth(path, text)
        data = tomllib.loads(text)
    except OSError as e:
        raise ValueError(f"{path}: cannot read policy: {e.strerror or e}") from e
    except UnicodeDecodeError as e:
        raise ValueError(f"{path}: policy is not valid UTF-8: {e}") from e
    except tomllib.TOMLDecodeError as e:
        raise ValueError(f"{path}: invalid TOML: {e}") from e
    return parse(path, data)


def parse(path: str, data: dict) -> Policy:
    top = _Table(path, "top level", data)
    top.check_keys(("meta", "filesystem", "exec", "network"))

    meta = top.table("meta", "[meta]")
    if meta is None:
        top.fail("missing required table [meta]")
    meta.check_keys(("version", "default_action"))
    version = meta.raw("version", True)
    if type(version) is not int or version != 1:
        meta.fail_key("version", f"this engine reads version 1, got {_describe(version)}")
    default_action = meta.string("default_action", required=True, choices=ACTIONS)

    fs_table = top.table("filesystem", "[filesystem]")
    fs = fs_table or _Table(path, "[filesystem]", {})
    grant_keys = ("read", "write", "allow", "allow_noexec")
    fs.check_keys((*grant_keys, "require_enforced"))
    read, write, allow, allow_noexec = (tuple(fs.strings(k)) for k in grant_keys)
    for key, patterns in zip(grant_keys, (read, write, allow, allow_noexec)):
        if "" in patterns:
            fs.fail_key(key, "entry must not be an empty path")
    require_enforced = fs.boolean("require_enforced")

    exec_table = top.table("exec", "[exec]")
    rules = _parse_rules(exec_table) if exec_table is not None else ()

    network_table = top.table("network", "[network]")
    network = _parse_network(network_table) if network_table is not None else None

    return Policy(
        path=path,
        default_action=default_action,
        confined=fs_table is not None,
        read=read,
        write=write,
        allow=allow,
        allow_noexec=allow_noexec,
        require_enforced=require_enforced,
        rules=rules,
        network=network,
    )


def _parse_rules(exec_table: _Table) -> tuple[Rule, ...]:
    exec_table.check_keys(("rules",))
    raw = exec_table.raw("rules", False)
    if raw is None:
        return ()
    if not isinstance(raw, list) or not all(isinstance(r, dict) for r in raw):
        exec_table.fail_key("rules", "expected an array of tables ([[exec.rules]])")
    rules = []
    seen = {}
    for i, data in enumerate(raw):
        t = _Table(exec_table.file, f"[exec.rules][{i}]", data)
        rule_id = t.string("id", required=True)
        if not RULE_ID_RE.fullmatch(rule_id):
            t.fail_key("id", f"{rule_id!r} is not lower-case words joined by hyphens (like 'deny-curl')")
        t.where = f"[exec.rules][{i}] (id '{rule_id}')"
        if rule_id in RESERVED_RULE_IDS:
            t.fail_key("id", f"'{rule_id}' is reserved for the default verdict")
        if rule_id in seen:
            t.fail_key("id", f"duplicate id; already used by [exec.rules][{seen[rule_id]}]")
        seen[rule_id] = i
        t.check_keys(("id", "action", "exe", "args", "parent", "reason"))
        action = t.string("action", required=True, choices=ACTIONS)
        exe = t.strings("exe", required=True, non_empty_list=True)
        _check_name_globs(t, "exe", exe)
        args = _optional_globs(t, "args")
        parent = _optional_globs(t, "parent")
        if parent is not None:
            _check_name_globs(t, "parent", parent)
        reason = t.string("reason", default=f"matched rule {rule_id}")
        rules.append(Rule(rule_id, action, tuple(exe), args, parent, reason))
    return tuple(rules)


def _optional_globs(t: _Table, key: str) -> tuple[str, ...] | None:
    if key not in t.data:
        return None
    # An empty list would silently turn the rule off; say so instead.
    return tuple(t.strings(key, non_empty_list=True))


def _check_name_globs(t: _Table, key: str, globs) -> None:
    # A glob with "/" is compared with absolute, normalised paths, so one
    # that starts with a plain name ("bin/curl", "./tool") could never match.
    for glob in globs:
        if "/" in glob and glob[0] not in "/*?[":
            t.fail_key(key, f"glob {glob!r} contains '/' but is not absolute; "
                            "launch paths are compared in absolute form")


_NETWORK_KEYS = ("block_all", "allowed_hosts", "denied_hosts", "allowed_endpoints",
                 "routes", "proxy_port", "kernel_pin", "allowed_local_ports", "listen_ports", "unix_sockets",
                 "tunnel_idle_timeout", "external_proxy", "transparent", "wildcard_name_limit")
_ROUTE_KEYS = ("prefix", "upstream", "credential_key", "inject_mode", "inject_header",
               "credential_format", "env_var", "preset", "endpoint_rules", "path_pattern", "path_replacement",
               "query_param_name", "tls_ca", "tls_client_cert", "tls_client_key", "oauth2", "phantom")


def _split_host_entry(entry: str):
    """(host, port) of an allowed or denied host entry; port None for any port; host None
    when the port is malformed. A bare IPv6 literal (more than one colon) has no port."""
    host, port = entry, ""
    if entry.startswith("["):
        close = entry.find("]")
        if close < 0 or (entry[close + 1:] and not entry[close + 1:].startswith(":")):
            return None, None
        host, port = entry[:close + 1], entry[close + 2:] if entry[close + 1:] else ""
        if entry[close + 1:] == ":":
            return None, None
    elif entry.count(":") == 1:
        host, port = entry.split(":")
        if not port:
            return None, None
    if port in ("", "*"):
        return host, None
    if not port.isdigit() or not 1 <= int(port) <= 65535:
        return None, None
    return host, int(port)


_NAME_BYTES = frozenset("abcdefghijklmnopqrstuvwxyz0123456789-_.")


def _host_entry_problem(host: str, wildcard_ok: bool = True) -> str | None:
    """Why the host part of a list entry can match no host, or None. The proxy's filter
    applies the same rule at start-up (and is the judge of what this leaves to it: the
    number forms of an IPv4 address, international names); an entry it could not use is
    refused, never left out, or a list would say less than its author meant."""
    import ipaddress  # only for policies with host lists

    wildcard = wildcard_ok and len(host) > 2 and host.startswith("*.")
    name = host[2:] if wildcard else host
    if "*" in name:
        return "'*' may stand only as the whole first label, as in '*.example.test' (the names below that domain)"
    if any(ord(c) <= 0x20 or c in "\x7f%" for c in name):
        return "not a host name or address: control byte, space or % in host"
    if not name.isascii():
        return None
    if name.startswith("[") or ":" in name:
        inner = name[1:-1] if name.startswith("[") and name.endswith("]") else name
        try:
            ipaddress.IPv6Address(inner)
        except ValueError:
            return "not a host name or address: invalid IPv6 address"
        return "a wildcard covers the names below a domain, and an address has none" if wildcard else None
    name = name.lower()
    name = name[:-1] if name.endswith(".") else name
    labels = name.split(".")
    last = labels[-1]
    if last.isdigit() or (last.startswith("0x") and all(c in "0123456789abcdef" for c in last[2:])):
        # An IPv4 address in one of its spellings (the filter reads every one).
        return "a wildcard covers the names below a domain, and an address has none" if wildcard else None
    if not name or len(name) > 253:
        return "not a host name or address: empty or overlong host name"
    if any(not label for label in labels):
        return "not a host name or address: empty label in host name"
    if any(c not in _NAME_BYTES for c in name):
        return "not a host name or address: a character no host name holds"
    if any(len(label) > 63 for label in labels):
        return "not a host name or address: label over 63 bytes in host name"
    return None


def _is_local(host: str) -> bool:
    """A loopback or private address (or localhost), whose every port is a different service."""
    import ipaddress  # only for policies with host lists

    name = host.strip("[]").rstrip(".").lower()
    if name == "localhost" or name.endswith(".localhost"):
        return True
    try:
        address = ipaddress.ip_address(name)
    except ValueError:
        return False
    return address.is_loopback or address.is_private


def _warn(message: str) -> None:
    import sys

    print(f"quorvin: warning: {message}", file=sys.stderr, flush=True)


def _unix_sockets(t: _Table) -> list[str]:
    paths = t.strings("unix_sockets")
    for path in paths:
        if not path.startswith("/") or "\0" in path:
            t.fail_key("unix_sockets", f"entry {path!r} must be an absolute path")
    return paths


def _parse_network(t: _Table) -> dict:
    t.check_keys(_NETWORK_KEYS)
    hosts = {}
    for key in ("allowed_hosts", "denied_hosts"):
        hosts[key] = t.strings(key)
        if "" in hosts[key]:
            t.fail_key(key, "entry must not be an empty host")
        for entry in hosts[key]:
            if "/" in entry:
                t.fail_key(key, f"entry {entry!r}: a host (with an optional ':port'), not a URL or a path")
            host, port = _split_host_entry(entry)
            if host is None:
                t.fail_key(key, f"entry {entry!r}: the port must be a number from 1 to 65535 or '*'")
            if (problem := _host_entry_problem(host)) is not None:
                t.fail_key(key, f"entry {entry!r} can match no host: {problem}")
            if key == "allowed_hosts" and port is None and _is_local(host):
                _warn(f"{t.file}: {t.where}: key 'allowed_hosts': {entry!r} allows every port of a local address "
                      f"(any service on it, not only the one meant); name the port, as in '{entry}:8080'")
    endpoints = t.strings("allowed_endpoints")
    for entry in endpoints:
        parts = entry.split(":", 2)
        if len(parts) != 3 or not all(parts):
            t.fail_key("allowed_endpoints", f"entry {entry!r} is not SERVICE:METHOD:PATH")
    network = {
        "block_all": t.boolean("block_all"),
        "denied_hosts": hosts["denied_hosts"],
        "allowed_endpoints": endpoints,
        "routes": _parse_routes(t),
        "proxy_port": t.port("proxy_port"),
        "kernel_pin": t.boolean("kernel_pin"),
        "transparent": t.boolean("transparent", default=True),
        "allowed_local_ports": t.ports("allowed_local_ports"),
        "listen_ports": t.ports("listen_ports"),
        "unix_sockets": _unix_sockets(t),
        "tunnel_idle_timeout": _idle_timeout(t),
        "wildcard_name_limit": _name_limit(t),
    }
    # Left out, the key lets every host pass the allow step; an empty list lets none pass
    # (only the routes' own upstreams are reached). The answer keeps the two apart.
    if "allowed_hosts" in t.data:
        network["allowed_hosts"] = hosts["allowed_hosts"]
    if (external := _external_proxy(t)) is not None:
        network["external_proxy"] = external
    _check_listen_ports(t, network)
    names = {route["prefix"].strip("/") for route in network["routes"]}
    for entry in endpoints:
        if entry.split(":", 1)[0] not in names:
            t.fail_key("allowed_endpoints", f"entry {entry!r} names no route (routes: {', '.join(sorted(names)) or 'none'})")
    if not (network["kernel_pin"] or network["block_all"]):
        for route in network["routes"]:
            if _is_loopback_url(route["upstream"]):
                _warn(f"{t.file}: [network.routes.{_toml_key(route['prefix'])}]: the upstream {route['upstream']!r} "
                      "is on this machine: without kernel_pin = true, an agent that listens on its port while the "
                      "service is down receives the route's real credential")
        _warn_local_reach(t, network)
    return network


def _warn_local_reach(t: _Table, network: dict) -> None:
    """Without pinning, nothing keeps the proxy off this machine's own services: say so where
    an allowed wildcard lets names lead there (whoever answers for its domain may point any
    name under it at 127.0.0.1)."""
    reaching = [e for e in network.get("allowed_hosts") or [] if e.startswith("*.")]
    if reaching:
        _warn(f"{t.file}: {t.where}: key 'allowed_hosts': {reaching[0]!r}: without kernel_pin = true, a name under "
              "a wildcard may lead the proxy to services on this machine (loopback and its own addresses), on any "
              "port; with it, only 'allowed_local_ports' and 'allowed_hosts' entries that name the port reach them")


# Distinct names one wildcard may have looked up in a run: enough for a program's own hosts
# under a domain, few enough that the names are no bulk channel out.
WILDCARD_NAME_LIMIT = 256


def _name_limit(t: _Table) -> int:
    value = t.raw("wildcard_name_limit", False)
    if value is None:
        return WILDCARD_NAME_LIMIT
    if isinstance(value, bool) or not isinstance(value, int) or not 1 <= value <= 100000:
        t.fail_key("wildcard_name_limit", f"expected a number of names from 1 to 100000, got {_describe(value)}")
    return value


def _idle_timeout(t: _Table) -> int:
    value = t.raw("tunnel_idle_timeout", False)
    if value is None:
        return 900
    if isinstance(value, bool) or not isinstance(value, int) or not 1 <= value <= 7 * 86400:
        t.fail_key("tunnel_idle_timeout", f"expected a number of seconds from 1 to 604800, got {_describe(value)}")
    return value


def _check_listen_ports(t: _Table, network: dict) -> None:
    for i, port in enumerate(network["listen_ports"]):
        if port == 0:
            t.fail_key("listen_ports", f"entry {i}: port 0 asks the kernel to pick one, which needs no entry")
    for route in network["routes"]:
        if not _is_loopback_url(route["upstream"]):
            continue
        from urllib.parse import urlsplit

        try:
            parts = urlsplit(route["upstream"])
            port = parts.port or {"http": 80, "https": 443}.get(parts.scheme)
        except ValueError:
            continue
        if port in network["listen_ports"]:
            t.fail_key("listen_ports", f"port {port} is where the upstream of route {route['prefix']!r} listens: "
                                       "a listener of the agent's there would receive the route's real credential")


def _is_loopback_url(upstream: str) -> bool:
    from urllib.parse import urlsplit

    try:
        host = (urlsplit(upstream).hostname or "").rstrip(".")
    except ValueError:
        return False
    if host == "localhost" or host.endswith(".localhost"):
        return True
    import ipaddress

    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _parse_routes(network: _Table) -> list[dict]:
    routes_table = network.table("routes", "[network.routes]")
    if routes_table is None:
        return []
    routes = []
    prefixes = {}
    for name, data in routes_table.data.items():
        where = f"[network.routes.{_toml_key(name)}]"
        if not isinstance(data, dict):
            routes_table.fail(f"key '{name}': expected a route table {where}, got {_describe(data)}")
        t = _Table(network.file, where, data)
        t.check_keys(_ROUTE_KEYS)
        route = {"prefix": t.string("prefix", default=name, non_empty=True)}
        if not route["prefix"]:
            t.fail("the route name is empty; give a non-empty 'prefix'")
        if route["prefix"] in prefixes:
            t.fail_key("prefix", f"{route['prefix']!r} is already the prefix of "
                                 f"{prefixes[route['prefix']]}")
        prefixes[route["prefix"]] = where
        route["upstream"] = t.string("upstream", required=True, non_empty=True)
        _check_upstream(t, route["upstream"])
        # The agent's variables are named after the route (NAME_BASE_URL): a name a shell
        # cannot read is refused, not silently mangled.
        if not _ENV_NAME_RE.fullmatch(route["prefix"].strip("/")):
            t.fail(f"route name {route['prefix']!r} cannot name the agent's variables "
                   f"({route['prefix'].strip('/').upper()}_BASE_URL); use letters, digits and '_'")
        # The converter writes every key of a route, with "" for those the
        # service left blank; an empty string therefore means "not given" and
        # the key is left out, so the sandbox applies its default.
        for key in ("credential_key", "env_var", "preset", "inject_header", "credential_format"):
            if value := t.string(key):
                route[key] = value
        if mode := t.string("inject_mode", choices=INJECT_MODES + ("",)):
            route["inject_mode"] = mode
        if "credential_format" in route and "{}" not in route["credential_format"]:
            t.fail_key("credential_format", f"{route['credential_format']!r} has no '{{}}' for the credential")
        if "inject_header" in route and not _TOKEN_RE.fullmatch(route["inject_header"]):
            t.fail_key("inject_header", f"{route['inject_header']!r} is not a header name")
        if "env_var" in route and not _ENV_NAME_RE.fullmatch(route["env_var"]):
            t.fail_key("env_var", f"{route['env_var']!r} is not an environment variable name")
        if "preset" in route and route["preset"] not in PRESETS:
            t.fail_key("preset", f"unknown preset {route['preset']!r} (one of: {', '.join(PRESETS)})")
        if "endpoint_rules" in t.data:
            route["endpoint_rules"] = _parse_endpoint_rules(t)
        _parse_url_settings(t, route)
        for key in ("tls_ca", "tls_client_cert", "tls_client_key"):
            if value := t.string(key):
                if "\0" in value:
                    t.fail_key(key, "the path holds a NUL byte")
                route[key] = value
        if ("tls_client_cert" in route) != ("tls_client_key" in route):
            t.fail("'tls_client_cert' and 'tls_client_key' go together: set both or neither")
        if (oauth2 := _oauth2(t)) is not None:
            if "credential_key" in route:
                t.fail("a route takes one credential: 'credential_key' or [oauth2], not both")
            route["oauth2"] = oauth2
        if "credential_key" in route:
            _warn_unset_credential(t, "credential_key", route["credential_key"])
        routes.append(route)
    return routes


def _parse_endpoint_rules(route: _Table) -> list[dict]:
    raw = route.data["endpoint_rules"]
    if not isinstance(raw, list):
        route.fail_key("endpoint_rules", f"expected an array of tables, got {_describe(raw)}")
    rules = []
    for j, data in enumerate(raw):
        where = f"{route.where} endpoint_rules[{j}]"
        if not isinstance(data, dict):
            route.fail_key("endpoint_rules", f"entry {j}: expected a table "
                                             f"{{ method = ..., path = ... }}, got {_describe(data)}")
        t = _Table(route.file, where, data)
        t.check_keys(("method", "path"))
        rule = {"method": t.string("method", required=True, non_empty=True),
                "path": t.string("path", required=True, non_empty=True)}
        if rule["method"] != "*" and not _TOKEN_RE.fullmatch(rule["method"]):
            t.fail_key("method", f"{rule['method']!r} is not an HTTP method (or '*')")
        if not rule["path"].startswith(("/", "*")):
            t.fail_key("path", f"{rule['path']!r} must start with '/'")
        rules.append(rule)
    return rules


# An HTTP token (a method or a header name) and a name a shell can read as a variable.
_TOKEN_RE = re.compile(r"[!#$%&'*+\-.^_`|~0-9A-Za-z]+")
_ENV_NAME_RE = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
# The endpoint rule presets the proxy knows.
PRESETS = ("jira-read-only", "jira-no-delete", "jira-read-write", "bitbucket-read-only", "bitbucket-read-write",
           "bitbucket-no-webhooks")


def _check_upstream(t: _Table, upstream: str) -> None:
    if not _is_http_url(upstream, userinfo=True):
        t.fail_key("upstream", f"{upstream!r} is not an http:// or https:// URL with a host")


def _warn_unset_credential(t: _Table, key: str, source: str) -> None:
    # A warning only: `check` may run on another machine than `run`, which refuses to start.
    if source.startswith("file://"):
        if not os.access(source[7:], os.R_OK):
            _warn(f"{t.file}: {t.where}: key '{key}': the file {source[7:]!r} cannot be read here")
        return
    name = source[6:] if source.startswith("env://") else source.upper()
    if name and name not in os.environ:
        _warn(f"{t.file}: {t.where}: key '{key}': the variable {name!r} is not set here")


# A query parameter name the proxy can find and set without encoding it.
_PARAM_RE = re.compile(r"[A-Za-z0-9._~-]+")
_URL_KEYS = ("path_pattern", "path_replacement", "query_param_name")


def _check_pattern(t: _Table, key: str, value: str) -> None:
    if value.count("{}") != 1:
        t.fail_key(key, f"{value!r} must hold exactly one '{{}}' where the credential goes")
    if key != "path_replacement" and not value.startswith("/"):
        t.fail_key(key, f"{value!r} must start with '/'")
    if any(c.isspace() or ord(c) < 0x20 or c in "?#" for c in value):
        t.fail_key(key, f"{value!r} must be a path without white space, '?' or '#'")


def _parse_url_settings(t: _Table, route: dict) -> None:
    """The url_path and query_param settings, and the [phantom] table: where the agent
    presents its token when that is not where the credential goes."""
    for key in _URL_KEYS:
        if value := t.string(key):
            if key == "query_param_name":
                if not _PARAM_RE.fullmatch(value):
                    t.fail_key(key, f"{value!r} is not a query parameter name (letters, digits, '.', '_', '~', '-')")
            else:
                _check_pattern(t, key, value)
            route[key] = value
    phantom = t.table("phantom", f"{t.where[:-1]}.phantom]")
    if phantom is not None:
        phantom.check_keys(("mode", "header", "path_pattern", "query_param_name"))
        settings = {}
        if mode := phantom.string("mode", choices=INJECT_MODES):
            settings["mode"] = mode
        if header := phantom.string("header"):
            if not _TOKEN_RE.fullmatch(header):
                phantom.fail_key("header", f"{header!r} is not a header name")
            settings["header"] = header
        if pattern := phantom.string("path_pattern"):
            _check_pattern(phantom, "path_pattern", pattern)
            settings["path_pattern"] = pattern
        if name := phantom.string("query_param_name"):
            if not _PARAM_RE.fullmatch(name):
                phantom.fail_key("query_param_name", f"{name!r} is not a query parameter name")
            settings["query_param_name"] = name
        route["phantom"] = settings
    # Each mode in use needs its setting; a setting no mode uses is a mistake, not a default.
    mode = route.get("inject_mode", "header")
    agent_mode = route.get("phantom", {}).get("mode", mode)
    if mode == "url_path" and "path_pattern" not in route:
        t.fail("inject_mode \"url_path\" needs 'path_pattern' (like \"/bot{}/\"): where the credential goes")
    if mode == "query_param" and "query_param_name" not in route:
        t.fail("inject_mode \"query_param\" needs 'query_param_name': the parameter that carries the credential")
    phantom_settings = route.get("phantom", {})
    if agent_mode == "url_path" and "path_pattern" not in route and "path_pattern" not in phantom_settings:
        t.fail("phantom mode \"url_path\" needs a 'path_pattern' in [phantom] or in the route")
    if agent_mode == "query_param" and "query_param_name" not in route and "query_param_name" not in phantom_settings:
        t.fail("phantom mode \"query_param\" needs a 'query_param_name' in [phantom] or in the route")
    modes = {mode, agent_mode}
    for key, needs in (("path_pattern", "url_path"), ("path_replacement", "url_path"), ("query_param_name", "query_param")):
        if key in route and needs not in modes:
            t.fail_key(key, f"is used only with inject_mode = \"{needs}\" (this route's is \"{mode}\")")


def _oauth2(route: _Table) -> dict | None:
    t = route.table("oauth2", f"{route.where[:-1]}.oauth2]")
    if t is None:
        return None
    t.check_keys(("token_url", "client_id", "client_secret", "scope"))
    settings = {"token_url": t.string("token_url", required=True, non_empty=True),
                "client_id": t.string("client_id", required=True, non_empty=True),
                "client_secret": t.string("client_secret", required=True, non_empty=True),
                "scope": t.string("scope", default="")}
    if not _is_http_url(settings["token_url"], userinfo=False):
        t.fail_key("token_url", f"{settings['token_url']!r} is not an http:// or https:// URL with a host")
    for key in ("client_id", "client_secret"):
        _warn_unset_credential(t, key, settings[key])
    return settings


def _external_proxy(network: _Table) -> dict | None:
    t = network.table("external_proxy", "[network.external_proxy]")
    if t is None:
        return None
    t.check_keys(("url", "credential_key", "bypass_hosts"))
    url = t.string("url", required=True, non_empty=True)
    from urllib.parse import urlsplit

    if not _is_http_url(url, userinfo=False, schemes=("http",)):
        t.fail_key("url", f"{url!r} is not an http:// URL with a host (the proxy is spoken to in plain HTTP; "
                          "its credentials go in 'credential_key')")
    parts = urlsplit(url)
    if parts.path not in ("", "/") or parts.query or parts.fragment:
        t.fail_key("url", f"{url!r}: a proxy URL has no path or query")
    host = parts.hostname if ":" not in (parts.hostname or "") else f"[{parts.hostname}]"
    settings = {"address": f"{host}:{parts.port or 80}", "bypass_hosts": t.strings("bypass_hosts")}
    for entry in settings["bypass_hosts"]:
        if not entry or "/" in entry or _split_host_entry(entry)[1] is not None or entry.endswith(":"):
            t.fail_key("bypass_hosts", f"entry {entry!r}: a host name or '*.domain', without a port")
    if source := t.string("credential_key"):
        _warn_unset_credential(t, "credential_key", source)
        settings["credential_key"] = source
    return settings


def _is_http_url(url: str, *, userinfo: bool, schemes=("http", "https")) -> bool:
    from urllib.parse import urlsplit

    try:
        parts = urlsplit(url)
        parts.port  # noqa: B018 - raises on a malformed port
    except ValueError:
        return False
    if not userinfo and "@" in parts.netloc:
        return False
    return parts.scheme in schemes and bool(parts.hostname)
