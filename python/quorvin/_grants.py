"""Turning filesystem path patterns into Landlock grants.

The sandbox opens each grant path exactly as given, so every pattern is
settled here: `~` and environment variables are expanded, relative paths are
made absolute against the current directory, and globs become the existing
paths they match.  A literal path is kept even when it does not exist, so a
typo fails loudly in the sandbox instead of silently granting nothing.
"""

from __future__ import annotations

import fnmatch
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
    if "\0" in pattern:
        # The sandbox opens paths by C strings: the name would end at the NUL.
        raise PatternError(f"{pattern!r} contains a NUL byte")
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
    # A tree: Landlock grants a directory with everything under it, so "dir/**" is one
    # grant of dir (dot files included), not one rule per file found by walking it.
    if path.endswith("/**") and not _MAGIC_RE.search(path[:-3].replace("\\", "")):
        return [_unescape(path[:-3]) or "/"]
    if path.endswith("/**"):
        return sorted(m for m in _walk(path[:-3], pattern) if os.path.isdir(m))
    return sorted(m for m in _walk(path, pattern) if os.path.exists(m))


# Past this many paths a pattern is refused: a rule per file is slow to build and to check,
# and a directory grant says the same. The walk to find them is bounded too.
MAX_MATCHES = 10_000
MAX_VISITED = 200_000


def _unescape(path: str) -> str:
    """Undoes glob.escape: "[x]" back to "x"."""
    return re.sub(r"\[(.)\]", r"\1", path)


def _walk(path: str, pattern: str) -> list[str]:
    """The paths a glob matches, component by component. `**` descends only into real
    directories, never through a symbolic link (no loops, no trees reached sideways); like
    the shell, `*` and `**` skip names that start with "." unless the pattern spells the dot."""
    found = ["/"]
    for part in path.strip("/").split("/"):
        if not _MAGIC_RE.search(part):
            name = _unescape(part)
            found = [os.path.join(d, name) for d in found]
            continue
        nxt: list[str] = []
        for base in found:
            if part == "**":
                nxt.extend(_tree(base, pattern, len(nxt)))
            else:
                nxt.extend(os.path.join(base, n) for n in _names(base) if _matches(n, part))
            if len(nxt) > MAX_VISITED:
                _too_many(pattern)
        found = nxt
    if len(found) > MAX_MATCHES:
        _too_many(pattern)
    return found


def _names(directory: str) -> list[str]:
    try:
        return os.listdir(directory)
    except OSError:
        return []


def _matches(name: str, part: str) -> bool:
    if name.startswith(".") and not part.startswith("."):
        return False
    return fnmatch.fnmatchcase(name, part)


def _tree(base: str, pattern: str, already: int) -> list[str]:
    """base and every real directory under it (no dot names, no symbolic links)."""
    out = [base]
    stack = [base]
    while stack:
        current = stack.pop()
        try:
            entries = list(os.scandir(current))
        except OSError:
            continue
        for entry in entries:
            if entry.name.startswith(".") or not entry.is_dir(follow_symlinks=False):
                continue
            out.append(entry.path)
            stack.append(entry.path)
            if already + len(out) > MAX_VISITED:
                _too_many(pattern)
    return out


def _too_many(pattern: str) -> None:
    head = pattern.split("*")[0].split("?")[0].split("[")[0].rstrip("/") or "/"
    raise PatternError(f"{pattern!r} matches more than {MAX_MATCHES} paths; grant a directory instead "
                       f"(for instance {head!r} or {head.rstrip('/') + '/**'!r}: one rule covers its whole tree)")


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
