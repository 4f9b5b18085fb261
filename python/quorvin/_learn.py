"""Policies from what a run did.

`learn` reads the audit trail of a learning run (every launch, every file the agent's
processes opened, made or removed, every destination the proxy saw) and writes the policy
that lets the same run through and little more.  `suggest` reads any trail and answers, for
each refusal in it, the policy lines that would have allowed it.  Both write the same lines:
sorted, commented, the same for the same run.
"""

from __future__ import annotations

import json
import os
import re
import tomllib
from collections import Counter, defaultdict

# Trees of the system, granted whole and read-only when anything in them was read.
SYSTEM_TREES = ("/usr", "/lib", "/lib32", "/lib64", "/bin", "/sbin", "/etc", "/opt", "/proc", "/sys", "/var/lib")
# Where programs keep files of the moment: granted whole when anything in them was written.
SCRATCH_TREES = ("/tmp", "/var/tmp", "/dev/shm")
# A directory whose files are used this widely is granted as a whole.
COLLAPSE_AT = 4

READ, WRITE, EXEC = "read", "write", "exec"


def read_trail(path: str) -> list[dict]:
    """The records of a trail; a line that is not a whole record (a cut one) is skipped."""
    import stat

    records = []
    # Opened without waiting (a FIFO would block), then read only if it is a file.
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise ValueError(f"{path}: not a regular file")
    with os.fdopen(fd, "rb") as f:
        for line in f:
            try:
                record = json.loads(line)
            except ValueError:
                continue
            if isinstance(record, dict):
                records.append(record)
    return records


def _under(path: str, tree: str) -> bool:
    return path == tree or path.startswith(tree.rstrip("/") + "/")


def _is_text(name: str) -> bool:
    """Whether a name (bytes kept as surrogates) can be written in a policy."""
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def _pattern(name: str) -> str:
    """A program's name as an `exe` glob: a byte that is not text matches as `?`."""
    return name if _is_text(name) else "".join(c if _is_text(c) else "?" for c in name)


def _real(path: str) -> str:
    """The name Landlock will grant: links followed (a removed file by its directory's name)."""
    if os.path.lexists(path):
        return os.path.realpath(path)
    parent, name = os.path.split(path)
    return os.path.join(os.path.realpath(parent), name)


class _Grants:
    """Accesses by real path, and the grants that cover them."""

    def __init__(self, workdir: str, home: str | None):
        self.workdir = os.path.realpath(workdir)
        self.home = os.path.realpath(home) if home else None
        self.access: dict[str, set[str]] = defaultdict(set)

    def add(self, path: str, access) -> None:
        if not path.startswith("/"):
            return
        real = _real(path)
        exists = os.path.exists(real)
        kinds = set(access)
        # A name only looked for (and not there) needs no grant: the open fails either way.
        if not exists and kinds <= {READ, EXEC}:
            return
        if not exists:
            # Made and removed again (a temporary file): its directory is what must be writable.
            real = os.path.dirname(real)
        # A policy is text: a name that is not (bytes that are not UTF-8) is granted through
        # the nearest directory above it that is.
        while not _is_text(real):
            real = os.path.dirname(real)
        self.access[real] |= kinds

    def build(self):
        """[(key, path as written, comment)] sorted, and the notes for the top of the file."""
        trees: dict[str, set[str]] = {}
        comments: dict[str, str] = {}
        for path, kinds in self.access.items():
            tree = self._tree_of(path)
            if tree:
                trees.setdefault(tree, set()).update(kinds)
        # Elsewhere: one grant per file, or its directory when its files are used widely.
        rest = [p for p in self.access if not any(_under(p, t) for t in trees)]
        by_dir: dict[str, list[str]] = defaultdict(list)
        for path in rest:
            by_dir[os.path.dirname(path)].append(path)
        grants: dict[str, set[str]] = dict(trees)
        for directory, paths in by_dir.items():
            if len(paths) >= COLLAPSE_AT and directory not in ("/", self.home):
                grants.setdefault(directory, set()).update(*(self.access[p] for p in paths))
                comments[directory] = f"{len(paths)} files used in this directory"
            else:
                for path in paths:
                    grants.setdefault(path, set()).update(self.access[path])
        # A grant inside another that gives at least as much is dropped.
        kept = {}
        for path, kinds in grants.items():
            if not any(other != path and _under(path, other) and kinds <= grants[other] | {READ} and
                       (WRITE not in kinds or WRITE in grants[other]) for other in grants):
                kept[path] = kinds
        out = []
        for path, kinds in sorted(kept.items()):
            if WRITE not in kinds:
                key = "read"
            elif EXEC in kinds:
                key = "allow"
            else:
                key = "allow_noexec"
            comment = comments.get(path, "")
            if path in ("/", self.home):
                comment = ("FLAGGED: this grants " + ("every file of the machine" if path == "/" else
                                                      "the whole home directory") + "; narrow it")
            out.append((key, self._written(path), comment))
        return out

    def _tree_of(self, path: str) -> str | None:
        if _under(path, self.workdir) and self.workdir != "/":
            return self.workdir
        for tree in SCRATCH_TREES:
            if _under(path, tree) and WRITE in self.access[path]:
                return tree
        for tree in SYSTEM_TREES:
            if _under(path, tree) and WRITE not in self.access[path]:
                return tree
        return None

    def _written(self, path: str) -> str:
        if path == self.workdir:
            return "."
        if self.home and _under(path, self.home) and path != self.home:
            return "~/" + os.path.relpath(path, self.home)
        return path


def _toml(value) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return str(value)
    if isinstance(value, str):
        return json.dumps(value)
    if isinstance(value, list):
        return "[" + ", ".join(_toml(v) for v in value) + "]"
    if isinstance(value, dict):
        return "{ " + ", ".join(f"{_key(k)} = {_toml(v)}" for k, v in value.items()) + " }"
    raise ValueError(f"cannot write {type(value).__name__} in a policy")


def _key(name: str) -> str:
    return name if name.replace("_", "").replace("-", "").isalnum() and name.isascii() else json.dumps(name)


def _array(key: str, items: list, comments: dict | None = None) -> list[str]:
    """One item per line: a learned policy diffs well."""
    if not items:
        return [f"{key} = []"]
    lines = [f"{key} = ["]
    for item in items:
        note = (comments or {}).get(item)
        lines.append(f"  {_toml(item)},{'  # ' + note if note else ''}")
    return lines + ["]"]


def _table(name: str, values: dict) -> list[str]:
    lines = [f"[{name}]"]
    nested = {}
    for key, value in values.items():
        if isinstance(value, dict):
            nested[key] = value
        else:
            lines.append(f"{_key(key)} = {_toml(value)}")
    for key, value in nested.items():
        lines += ["", *_table(f"{name}.{_key(key)}", value)]
    return lines


def _shown(name: str) -> str:
    """A name the agent chose, fit for a terminal: control characters as \\xNN."""
    return "".join(f"\\x{ord(c):02x}" if ord(c) < 0x20 or 0x7F <= ord(c) < 0xA0 else c for c in name)


def _program_of(record) -> str | None:
    """The real name of the program a launch record ran (the name it was given where unknown)."""
    files = record.get("files") or []
    return files[0][1] if files and len(files[0]) > 1 and files[0][1] else record.get("exe")


def _programs(records):
    """{program: set(parent programs)} for every launch the trail allowed."""
    ran: dict[str, set] = defaultdict(set)
    for r in records:
        if r.get("event") != "exec" or r.get("action") != "allow":
            continue
        program = _program_of(r)
        if program:
            ran[_pattern(program)].add(_pattern(r.get("parent_exe") or ""))
    return ran


def _exec_rules(ran) -> list[dict]:
    """One rule per parent program: the programs it ran, and only under it."""
    by_parent: dict[str, list] = defaultdict(list)
    for program, parents in ran.items():
        for parent in parents:
            by_parent[parent].append(program)
    rules = []
    for parent in sorted(by_parent):
        name = "-".join(re.findall(r"[a-z0-9]+", os.path.basename(parent).lower())) or "any"
        rule = {"id": f"learned-under-{name}", "action": "allow", "exe": sorted(set(by_parent[parent]))}
        if parent:
            rule["parent"] = [parent]
        rules.append(rule)
    # Ids stay unique whatever the programs are called.
    seen = Counter(rule["id"] for rule in rules)
    for i, rule in enumerate(rules):
        if seen[rule["id"]] > 1:
            rule["id"] += f"-{i + 1}"
    return rules


def _destinations(records):
    hosts, endpoints = set(), set()
    for r in records:
        if r.get("event") != "proxy" or r.get("action") != "allow":
            continue
        mode = r.get("mode")
        if mode == "reverse" and r.get("method") and r.get("path"):
            endpoints.add(f"{r['host']}:{r['method']}:{r['path'].split('?')[0]}")
        elif mode in ("connect", "forward", "transparent", "external") and r.get("host") and r.get("port"):
            host = r["host"]
            hosts.add(f"{host}:{r['port']}")
    return sorted(hosts), sorted(endpoints)


def learn(trail_path: str, output_path: str, base_path: str | None, workdir: str, force: bool = False) -> str:
    """Writes the learned policy (through a temporary file, checked before it replaces
    anything); returns a summary for the person."""
    from . import _schema

    if os.path.lexists(output_path) and not force:
        raise ValueError(f"{output_path}: already exists; pass --force to replace it")
    records = read_trail(trail_path)
    base = {}
    if base_path:
        with open(base_path, "rb") as f:
            base = tomllib.load(f)

    grants = _Grants(workdir, os.environ.get("HOME"))
    for r in records:
        if r.get("event") == "file" and isinstance(r.get("path"), str):
            grants.add(r["path"], r.get("access") or ())
    learned_grants = grants.build()
    ran = _programs(records)
    rules = _exec_rules(ran)
    hosts, endpoints = _destinations(records)

    lines = ["# Learned by quorvin learn from one run; review before use.",
             "# Filesystem grants: system trees read-only, the working tree as \".\", a directory",
             f"# whole where {COLLAPSE_AT} or more of its files were used.", ""]
    meta = dict(base.get("meta") or {})
    meta.setdefault("version", 1)
    meta["default_action"] = "deny"
    lines += _table("meta", meta) + [""]

    filesystem = dict(base.get("filesystem") or {})
    lines.append("[filesystem]")
    for key in ("read", "write", "allow", "allow_noexec"):
        base_items = list(filesystem.pop(key, []) or [])
        learned = [(path, note) for k, path, note in learned_grants if k == key and path not in base_items]
        if base_items or learned:
            lines += _array(key, base_items + [p for p, _ in learned], {p: n for p, n in learned if n})
    lines += [f"{_key(k)} = {_toml(v)}" for k, v in filesystem.items()] + [""]

    exec_table = base.get("exec") or {}
    for rule in list(exec_table.get("rules") or []) + rules:
        lines.append("[[exec.rules]]")
        for key in ("id", "action", "exe", "args", "parent", "reason"):
            if key in rule:
                value = rule[key]
                lines += _array(key, value) if isinstance(value, list) and len(value) > 1 else [f"{key} = {_toml(value)}"]
        lines.append("")

    network = dict(base.get("network") or {})
    routes = network.pop("routes", {}) or {}
    if hosts or endpoints or network or routes:
        network["allowed_hosts"] = sorted(set(network.get("allowed_hosts") or []) | set(hosts))
        if endpoints:
            network["allowed_endpoints"] = list(network.get("allowed_endpoints") or []) + \
                [e for e in endpoints if e not in (network.get("allowed_endpoints") or [])]
        # Held to the proxy by the kernel, unless the base policy says otherwise.
        network.setdefault("kernel_pin", True)
        if not network["allowed_hosts"] and not routes:
            network["block_all"] = True
        lines.append("[network]")
        for key, value in network.items():
            if isinstance(value, list):
                lines += _array(key, value)
            elif isinstance(value, dict):
                continue
            else:
                lines.append(f"{key} = {_toml(value)}")
        for key, value in network.items():
            if isinstance(value, dict):
                lines += ["", *_table(f"network.{key}", value)]
        for name, route in routes.items():
            lines += ["", *_table(f"network.routes.{_key(name)}", route)]
        lines.append("")
    else:
        lines += ["[network]", "# No destination was reached.", "block_all = true", ""]

    text = "\n".join(lines).rstrip("\n") + "\n"
    directory = os.path.dirname(os.path.abspath(output_path))
    temporary = os.path.join(directory, f".{os.path.basename(output_path)}.{os.getpid()}.tmp")
    try:
        with open(temporary, "x", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        try:
            _schema.load(temporary)
        except ValueError as e:
            raise ValueError(f"{output_path}: the learned policy does not pass its own check: {e}") from None
        os.replace(temporary, output_path)
    finally:
        if os.path.lexists(temporary):
            os.unlink(temporary)
    grant_count = len(learned_grants)
    return (f"{output_path}: {grant_count} filesystem grant(s), {len(ran)} program(s) in {len(rules)} rule(s), "
            f"{len(hosts)} destination(s), {len(endpoints)} endpoint(s)")


def suggest(trail_path: str) -> str:
    """A person's summary of a trail: its refusals grouped with counts, the rule that refused
    each, and the lines that would allow it."""
    records = read_trail(trail_path)
    launches: Counter = Counter()
    launch_rule = {}
    tried = set()
    hosts: Counter = Counter()
    host_reason = {}
    calls: Counter = Counter()
    # A challenge (a client's first try at the proxy, sent without credentials) is answered
    # when that client comes back with them: only one never followed by an admitted request
    # for the same destination is a refusal.
    challenged: Counter = Counter()
    changes: Counter = Counter()
    for r in records:
        event, action = r.get("event"), r.get("action")
        if event == "proxy" and action in ("challenge", "allow"):
            key = (r.get("mode") or "?", r.get("host") or "?", r.get("port") or 0)
            if action == "challenge":
                challenged[key] += 1
            else:
                challenged.pop(key, None)
            continue
        if action != "deny":
            continue
        if event == "exec":
            program = _program_of(r) or "?"
            key = (program, r.get("parent_exe") or "")
            # A shell tries each directory of its search path: one process, one attempt.
            if (r.get("pid"), key) in tried:
                continue
            tried.add((r.get("pid"), key))
            launches[key] += 1
            launch_rule[key] = r.get("rule_id") or "?"
        elif event == "proxy":
            if str(r.get("reason") or "").startswith("names under "):
                continue  # a wildcard's names used up: shown with the counts below, no host to allow
            key = (r.get("mode") or "?", r.get("host") or "?", r.get("port") or 0)
            hosts[key] += 1
            host_reason[key] = r.get("reason") or "?"
        elif event == "network":
            key = (r.get("syscall") or "?", r.get("dst_addr") or "?", r.get("dst_port") or 0, r.get("rule_id") or "?")
            calls[key] += 1
        elif event == "metadata":
            key = (r.get("syscall") or "?", r.get("path") or "?", r.get("program") or "?", r.get("reason") or "?")
            changes[key] += 1
    total = sum(launches.values()) + sum(hosts.values()) + sum(calls.values()) + sum(changes.values()) + sum(challenged.values())
    out = [f"{trail_path}: {len(records)} record(s), {total} refusal(s)"]
    if launches:
        out += ["", "Launches refused (count, program, under, rule):"]
        for (program, parent), n in sorted(launches.items(), key=lambda kv: (-kv[1], kv[0])):
            out.append(f"  {n:>5}  {program}  under {parent or '?'}  ({launch_rule[(program, parent)]})")
        ran = defaultdict(set)
        for program, parent in launches:
            ran[_pattern(program)].add(_pattern(parent))
        out += ["", "  would be allowed by:", ""]
        for rule in _exec_rules(ran):
            out.append("  [[exec.rules]]")
            out += [f"  {k} = {_toml(v)}" for k, v in rule.items()]
            out.append("")
    if hosts:
        out += ["", "Destinations refused by the proxy (count, mode, host:port, reason):"]
        for (mode, host, port), n in sorted(hosts.items(), key=lambda kv: (-kv[1], kv[0])):
            out.append(f"  {n:>5}  {mode}  {host}:{port}  ({host_reason[(mode, host, port)]})")
        wanted = sorted({f"{host}:{port}" for (_, host, port) in hosts if port})
        out += ["", "  would be allowed by ([network]):", *("  " + line for line in _array("allowed_hosts", wanted))]
        out.append("  (a host in the fixed deny list, such as a cloud metadata address, cannot be allowed)")
    if challenged:
        # Not a host the policy lacks: a client that never sent the run's proxy credentials
        # (one that ignores the proxy URL's password, or a process outside the run).
        out += ["", "Requests never given the run's proxy credentials (count, mode, host:port):"]
        for (mode, host, port), n in sorted(challenged.items(), key=lambda kv: (-kv[1], kv[0])):
            out.append(f"  {n:>5}  {mode}  {host}:{port}")
    if calls:
        out += ["", "Network calls refused by the sandbox (count, call, address, port, rule):"]
        for (call, addr, port, rule), n in sorted(calls.items(), key=lambda kv: (-kv[1], kv[0])):
            out.append(f"  {n:>5}  {call}  {addr}  {port}  ({rule})")
        local = sorted({port for (call, addr, port, _) in calls
                        if port and addr in ("inet/127.0.0.1", "inet6/::1") and call == "connect"})
        if local:
            out += ["", "  would be allowed by ([network]):", *("  " + line for line in _array("allowed_local_ports", local))]
    if changes:
        out += ["", "Metadata changes refused by the sandbox (count, call, file, program, reason):"]
        for (call, path, program, reason), n in sorted(changes.items(), key=lambda kv: (-kv[1], kv[0])):
            out.append(f"  {n:>5}  {call}  {_shown(path)}  by {_shown(program)}  ({reason})")
        out += ["", "  no policy key allows these: the sandbox changes a file's metadata only strictly inside a",
                "  write grant, never sets a set-uid or set-gid bit or a security.* attribute, and leaves a",
                "  grant's own root and every device node as they are"]
    from . import _audit

    wildcards = _audit.wildcard_names(records)
    if wildcards:
        out += ["", "Names looked up under allowed wildcards (names, wildcard, refused past wildcard_name_limit):"]
        for wildcard, (count, refused) in wildcards.items():
            out.append(f"  {count:>5}  {wildcard}  {refused}")
        total += sum(refused for _, refused in wildcards.values())
        out[0] = f"{trail_path}: {len(records)} record(s), {total} refusal(s)"
    if total == 0:
        out.append("No refusal.")
    out += ["", "File accesses that Landlock refused are not in a trail (the kernel does not report them to",
            "quorvin): run `quorvin learn` to find the grants a run needs."]
    return "\n".join(out) + "\n"
