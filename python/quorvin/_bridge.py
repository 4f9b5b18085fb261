"""The four entry points the sandbox calls.

`init` loads a policy and returns the sandbox configuration; `evaluate`
judges one program launch; `audit_network_event` and `audit_sandbox_config`
record what the sandbox reports.  The sandbox calls them one at a time under
the interpreter lock, so module-level state needs no locking.

`init` builds its whole new state before installing it: if the policy is
broken, the previous one (if any) stays in force.
"""

from __future__ import annotations

import os

from . import _audit, _exec, _grants, _schema

_judge: _exec.Judge | None = None
_audit_log: _audit.AuditLog | None = None

_EXEC_FIELDS = ("pid", "exe", "argv", "files", "cwd", "ppid", "uid", "gid", "parent_exe", "parent_argv")


def init(policy_path, audit_path=None, *, cli_read=(), cli_write=(), cli_allow=(), check=False,
         audit_required=False):
    """Load the policy at `policy_path`; return the sandbox configuration.

    Raises ValueError naming the file, table and key of any problem. With `check`, also
    what the sandbox would stop at later: a grant path that cannot be opened.
    """
    global _judge, _audit_log
    policy_path = os.fspath(policy_path)
    policy = _schema.load(policy_path)
    grants = _grants.build(
        {"read": policy.read, "write": policy.write, "allow": policy.allow, "allow_noexec": policy.allow_noexec},
        {"read": _cli_list(cli_read), "write": _cli_list(cli_write), "allow": _cli_list(cli_allow)},
        lambda key: f"{policy_path}: [filesystem] key '{key}'",
    )
    cli = (cli_read, cli_write, cli_allow)
    if not grants and (policy.confined or any(cli)):
        # Landlock is applied only when something is granted: a confinement that expanded to
        # nothing must not become an unconfined run.
        patterns = [*policy.read, *policy.write, *policy.allow, *policy.allow_noexec,
                    *(os.fspath(p) for values in cli for p in (values or ()))]
        what = ", ".join(repr(p) for p in patterns) if patterns else "no pattern at all"
        raise ValueError(f"{policy_path}: [filesystem] grants nothing ({what}); the agent would not be confined. "
                         "Grant at least one path, or remove the table for an unconfined run")
    if check:
        for path, _ in grants:
            try:
                os.stat(path)
            except OSError as e:
                raise ValueError(f"{policy_path}: [filesystem]: cannot open grant path {path}: {e.strerror}") from None
    if audit_path is not None:
        _check_audit_outside_write_grants(os.fspath(audit_path), grants)
    judge = _exec.Judge(policy.rules, policy.default_action)
    audit_log = _audit.AuditLog(os.fspath(audit_path), required=audit_required) if audit_path is not None else None

    if _audit_log is not None:
        _audit_log.close()
    _judge, _audit_log = judge, audit_log
    _write("policy_loaded", {
        "path": os.path.abspath(policy_path),
        "default_action": policy.default_action,
        "grant_count": len(grants),
        "rule_count": len(policy.rules),
        "require_enforced": policy.require_enforced,
        "network": policy.network is not None,
    })

    result = {"landlock_grants": grants, "require_enforced": policy.require_enforced}
    if policy.network is not None:
        result["network"] = policy.network
    return result


def _check_audit_outside_write_grants(audit_path: str, grants) -> None:
    """An audit trail the agent may write to is no trail: refuse one inside a write grant."""
    audit = os.path.realpath(audit_path)
    for path, mode in grants:
        if mode == "read":
            continue
        granted = os.path.realpath(path)
        if audit == granted or audit.startswith(granted.rstrip("/") + "/"):
            raise ValueError(f"{audit_path}: the audit file lies inside the write grant {path!r}, where the agent "
                             "could rewrite it; write it outside every write grant")


def _cli_list(values) -> list[str]:
    return [] if values is None else [os.fspath(v) for v in values]


def evaluate(info):
    """The verdict on one launch: an object with `action`, `rule_id`, `reason`."""
    if _judge is None:
        raise RuntimeError("no policy loaded: init() must succeed before evaluate()")
    argv = info.get("argv") or []
    verdict = _judge.evaluate(info.get("exe") or "", argv, info.get("parent_exe"), info.get("files"),
                              info.get("paths"))
    if _audit_log is not None:
        record = {k: info[k] for k in _EXEC_FIELDS if k in info}
        record["action"] = verdict.action
        record["rule_id"] = verdict.rule_id
        record["reason"] = verdict.reason
        if verdict.matched is not None:
            record["matched_name"] = verdict.matched
        if not _audit_log.write("exec", record) and _audit_log.required:
            # Nothing runs that the trail does not hold.
            return _exec.Verdict("deny", "audit-required", "the audit trail cannot be written")
    return verdict


def audit_exec(record) -> None:
    """Record a launch the sandbox decided without `evaluate` (its own refusals, or a
    failure of `evaluate`); `record` carries its action, rule_id and reason. Never raises."""
    if _audit_log is not None and isinstance(record, dict):
        fields = {k: record[k] for k in _EXEC_FIELDS if k in record}
        for key in ("action", "rule_id", "reason"):
            fields[key] = record.get(key)
        _audit_log.write("exec", fields)


def audit_network_event(event) -> None:
    """Record one network decision of the sandbox; never raises."""
    _write("network", event)


def audit_proxy_event(event) -> None:
    """Record one decision of the proxy (a CONNECT, a forwarded or routed request, a name
    lookup); never raises."""
    _write("proxy", event)


def audit_file_event(event) -> None:
    """Record one file a learning run's processes reached; never raises."""
    _write("file", event)


def audit_syscall_event(event) -> None:
    """Record one system call refused as unlisted in a recording run; never raises."""
    _write("syscall", event)


def audit_metadata_event(event) -> None:
    """Record one metadata change the sandbox refused (mode, owner, times, attributes,
    inode flags); never raises."""
    _write("metadata", event)


def learn(trail_path, output_path, base_path, workdir, force=False) -> str:
    """Write the policy learned from a learning run's trail; return its summary."""
    from . import _learn

    return _text(_learn.learn(os.fspath(trail_path), os.fspath(output_path), base_path and os.fspath(base_path),
                              os.fspath(workdir), force))


def summarize_trail(trail_path) -> str:
    """A trail's refusals for a person, with the policy lines that would allow them."""
    from . import _learn

    return _text(_learn.suggest(os.fspath(trail_path)))


def _text(text: str) -> str:
    """Text for the person: bytes from the agent that are not UTF-8 shown escaped."""
    return text.encode("utf-8", "backslashreplace").decode("utf-8")


def audit_sandbox_config(config) -> None:
    """Record the sandbox configuration reported at start-up; never raises."""
    _write("sandbox_config", config)


def _write(event: str, fields) -> None:
    if _audit_log is not None:
        _audit_log.write(event, fields)
