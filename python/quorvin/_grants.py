"""Turning filesystem path patterns into Landlock grants.

The sandbox opens each grant path exactly as given, so every pattern is
settled here: `~` and environment variables are expanded, relative paths are
made absolute against the current directory, and globs become the existing
paths they match.  A literal path is kept even when it does not exist, so a
typo fails loudly in the sandbox instead of silently granting nothing.
"""

from __future__ import annotations

import glob
import os
import re

# (policy key, command-line option, mode) in the order grants are emitted.
SOURCES = (("read", "--read", "read"), ("write", "--write", "write"), ("allow", "--allow", "rw"),
           ("allow_noexec", None, "rw-noexec"))

_VAR_RE = re.compile(r"\$(?:\{([A-Za-z_][A-Za-z0-9_]*)\}|([A-Za-z_][A-Za-z0-9_]*))")
_MAGIC_RE = re.compile(r"[*?[]")


class PatternError(ValueError):
    """A pattern that cannot be expanded; the caller says where it came from."""


def _expand_vars(pattern: str, quote) -> str:
    def substitute(match: re.Match) -> str:
        name = match.group(1) or match.group(2)
        value = os.environ.get(name)
        if value is None:
            raise PatternError(f"environment variable '{name}' is not set (in {pattern!r})")
        return quote(value)

    return _VAR_RE.sub(substitute, pattern)


def expand(pattern: str) -> list[str]:
    """The absolute paths one pattern stands for, globs sorted."""
    # Only wildcards the user wrote count: a "[" in the home directory, the
    # working directory or a variable's value is quoted, not interpreted.
    is_glob = bool(_MAGIC_RE.search(_VAR_RE.sub("", pattern)))
    quote = glob.escape if is_glob else str
    path = _expand_vars(pattern, quote)
    if path.startswith("~"):
        user, sep, rest = path.partition("/")
        home = os.path.expanduser(user)
        if home == user:
            raise PatternError(f"cannot expand {user!r} in {pattern!r}: unknown user or HOME not set")
        path = quote(home) + sep + rest
    if not path.startswith("/"):
        path = quote(os.getcwd()) + "/" + path
    path = os.path.normpath(path)
    if not is_glob:
        return [path]
    # Like the shell, `*` skips names that start with "." unless the pattern
    # spells the dot: a grant of "~/*" should not quietly include ~/.ssh.
    matches = {os.path.normpath(m) for m in glob.glob(path, recursive=True)}
    return sorted(m for m in matches if os.path.exists(m))


def build(policy_patterns: dict[str, tuple[str, ...]], cli_patterns: dict[str, list[str]],
          describe_policy_key) -> list[tuple[str, str]]:
    """All grants: the policy's read, write, allow, allow_noexec, then the command line's.

    `describe_policy_key(key)` names where a policy key lives, for messages.
    Exact duplicate (path, mode) pairs are dropped, the first one kept.
    """
    grants: list[tuple[str, str]] = []
    seen: set[tuple[str, str]] = set()

    def add_all(patterns, mode, origin):
        for pattern in patterns:
            try:
                paths = expand(pattern)
            except PatternError as e:
                raise ValueError(f"{origin}: {e}") from None
            for path in paths:
                if (path, mode) not in seen:
                    seen.add((path, mode))
                    grants.append((path, mode))

    for key, _, mode in SOURCES:
        add_all(policy_patterns.get(key, ()), mode, describe_policy_key(key))
    for key, option, mode in SOURCES:
        if option is not None:
            add_all(cli_patterns.get(key, ()), mode, option)
    return grants
