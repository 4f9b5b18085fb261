"""Deciding program launches.

A launch is judged on every name it runs under.  The supervisor finds them
the way the kernel will: the file the path leads to in the launching
process's own root and working directory, the interpreter of each `#!`
script in the chain, and the program the dynamic loader is asked to run.
For each it hands over the name as given and the file's real name (bytes,
with undecodable bytes kept as surrogate escapes), and the list of absolute
names that may be matched as paths.  A rule matches if any of those names
matches, so a deny rule cannot be dodged by a symlink, a copy under a known
name is still caught by its real path, and `#!` or `ld.so` indirection is
seen through.

`argv[0]` is the caller's to set, yet a multi-call program picks what it does
from it (git runs its push as "git-push").  Where its last component is none
of the launch's names, the deny rules also see that reading: the name before
its first "-" as one more program name, the rest as a first argument.  It can
only refuse; allow rules need the file's own names.

Everything that can be prepared is prepared in `compile_rules`; a verdict
costs a handful of precompiled regex matches.
"""

from __future__ import annotations

import fnmatch
import os
import re


class Verdict:
    __slots__ = ("action", "rule_id", "reason", "matched")

    def __init__(self, action: str, rule_id: str, reason: str, matched: str | None = None):
        self.action = action
        self.rule_id = rule_id
        self.reason = reason
        self.matched = matched  # the launch name that matched the rule

    def __repr__(self) -> str:
        return f"Verdict({self.action!r}, {self.rule_id!r}, {self.reason!r})"


class _NameMatcher:
    """A list of globs: those without "/" test a file name, the others a path."""

    __slots__ = ("_base", "_path")

    def __init__(self, globs):
        self._base = _union(g for g in globs if "/" not in g)
        self._path = _union(g for g in globs if "/" in g)

    def first_match(self, bases, paths) -> str | None:
        if self._base is not None:
            for name in bases:
                if self._base(name):
                    return name
        if self._path is not None:
            for name in paths:
                if self._path(name):
                    return name
        return None


def _union(globs):
    """One compiled `match` for a set of fnmatch globs, or None for none."""
    parts = [fnmatch.translate(g) for g in globs]
    if not parts:
        return None
    return re.compile("|".join(f"(?:{p})" for p in parts)).match


class _CompiledRule:
    __slots__ = ("verdict", "exe_base", "exe_path", "args", "parent")

    def __init__(self, rule):
        self.verdict = Verdict(rule.action, rule.id, rule.reason)
        # Kept apart: Judge.evaluate matches launch names against them inline.
        exe = _NameMatcher(rule.exe)
        self.exe_base, self.exe_path = exe._base, exe._path
        self.args = _union(rule.args) if rule.args is not None else None
        self.parent = _NameMatcher(rule.parent) if rule.parent is not None else None


class Judge:
    """The compiled rule list of one policy."""

    def __init__(self, rules, default_action: str):
        self._rules = tuple(_CompiledRule(r) for r in rules)
        self._default = Verdict(default_action, f"default-{default_action}",
                                f"no rule matched; the policy's default action is {default_action}")

    def evaluate(self, exe: str, argv, parent_exe: str | None, files=None, paths=None) -> Verdict:
        bases, paths = launch_names(exe, files, paths)
        args = argv[1:]
        verdict = self._first_match(bases, paths, args, parent_exe, deny_only=False)
        if verdict is None:
            verdict = self._default
        if verdict.action == "deny":
            return verdict
        # A multi-call program picks what it does from argv[0] ("git-push" runs git's push),
        # which the caller sets at will: that reading may refuse, never allow.
        reading = argv0_reading(argv, bases)
        if reading is not None:
            name, program, extra = reading
            refused = self._first_match([program, *bases] if program else bases, paths, [*extra, *args],
                                        parent_exe, deny_only=True)
            if refused is not None:
                return Verdict(refused.action, refused.rule_id, refused.reason, name)
        return verdict

    def _first_match(self, bases, paths, args, parent_exe, deny_only: bool) -> Verdict | None:
        """The verdict of the first rule the launch matches (of the deny rules alone with
        `deny_only`), or None."""
        parent_names = None
        for rule in self._rules:
            if deny_only and rule.verdict.action != "deny":
                continue
            # The name match, written out: it runs for every rule of every launch.
            matched = None
            match = rule.exe_base
            if match is not None:
                for name in bases:
                    if match(name):
                        matched = name
                        break
            if matched is None:
                match = rule.exe_path
                if match is None:
                    continue
                for name in paths:
                    if match(name):
                        matched = name
                        break
                else:
                    continue
            if rule.args is not None and not any(rule.args(a) for a in args):
                continue
            if rule.parent is not None:
                if parent_exe is None:
                    continue
                if parent_names is None:
                    parent_names = ((os.path.basename(parent_exe),),
                                    (parent_exe,) if _is_canonical(parent_exe) else ())
                if rule.parent.first_match(*parent_names) is None:
                    continue
            v = rule.verdict
            return Verdict(v.action, v.rule_id, v.reason, matched)
        return None


def argv0_reading(argv, bases) -> tuple[str, str, list[str]] | None:
    """How a multi-call program may read its argv[0], when its last component is none of
    the launch's file names: (that component, the program name before its first "-", the
    rest after it as a first argument, if there is a "-").  None when argv[0] names the
    file (or is empty)."""
    if not argv:
        return None
    name = _base(argv[0])
    if not name or name in bases:
        return None
    program, dash, rest = name.partition("-")
    return name, program, [rest] if dash else []


def _is_canonical(path: str) -> bool:
    return path.startswith("/") and os.path.normpath(path) == path


def _base(name: str) -> str:
    return name.rpartition("/")[2]


def launch_names(exe: str, files=None, paths=None) -> tuple[list[str], list[str]]:
    """(file names, absolute paths) a launch is judged under.

    `files` holds a (name as given, real name) pair for each file the launch runs and
    `paths` the absolute names to match path globs against, both as the supervisor
    found them.  Without them (a caller outside the sandbox), the launch is judged
    under the name it was given alone: it is not resolved here, where the file seen
    could be another one than the caller's.
    """
    if paths is None:
        paths = [exe] if _is_canonical(exe) else []
        files = ((exe, None),)
    bases: list[str] = []
    for given, real in files or ():
        for name in (given, real):
            if name is not None:
                base = _base(name)
                if base not in bases:
                    bases.append(base)
    for path in paths:
        base = _base(path)
        if base not in bases:
            bases.append(base)
    return bases, list(paths)
