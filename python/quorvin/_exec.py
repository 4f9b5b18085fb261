"""Deciding program launches.

A launch is judged on every name it runs under: the path it was started
with, that path made absolute, its real path, the interpreter of a script,
and the program the dynamic loader is asked to run.  A rule matches if any of
those names matches, so a deny rule cannot be dodged by a symlink, a copy
under a known name is still caught by its real path, and `#!` or `ld.so`
indirection is seen through.

Everything that can be prepared is prepared in `compile_rules`; a verdict
costs a few `stat` calls, one bounded read of the program's first bytes and
a handful of precompiled regex matches.
"""

from __future__ import annotations

import fnmatch
import os
import re
import stat

# The kernel reads at most this much of a script to find its `#!` line.
_HEAD_BYTES = 256
# The kernel follows at most this many levels of `#!` interpreters.
_MAX_INTERPRETER_DEPTH = 4
_LOADER_NAME_RE = re.compile(r"ld-linux.*\.so.*|ld\.so|ld-musl-.*\.so.*")
# Options of the dynamic loader that take the next argument as their value.
_LOADER_VALUE_OPTIONS = frozenset((
    "--library-path", "--preload", "--argv0", "--audit", "--inhibit-rpath",
    "--glibc-hwcaps-prepend", "--glibc-hwcaps-mask",
))
# Options of env(1) that take the next argument as their value.
_ENV_VALUE_OPTIONS = frozenset(("-u", "--unset", "-C", "--chdir"))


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

    def evaluate(self, exe: str, argv, cwd: str | None, parent_exe: str | None,
                 pid: int | None = None) -> Verdict:
        bases, paths = launch_names(exe, argv, cwd, pid)
        parent_names = None
        for rule in self._rules:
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
            if rule.args is not None and not any(rule.args(a) for a in argv[1:]):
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
        return self._default


def _is_normal(path: str) -> bool:
    """True when normpath would leave the absolute path as it is (the common case, and cheap)."""
    return ("//" not in path and "/./" not in path and "/../" not in path
            and not path.endswith(("/.", "/..")) and (path == "/" or not path.endswith("/")))


def _is_canonical(path: str) -> bool:
    return path.startswith("/") and os.path.normpath(path) == path


class _Names:
    """The names of one launch, in discovery order and without repeats.

    `bases` holds every name's last component (for globs without "/");
    `paths` only absolute, normalised paths (for globs with "/"), so that a
    path such as /usr/bin/../../tmp/x cannot pass for something in /usr/bin.
    """

    def __init__(self, pid: int | None):
        self.bases: list[str] = []
        self.paths: list[str] = []
        self._pid = pid

    def add_name(self, name: str) -> None:
        base = name.rpartition("/")[2]
        if base not in self.bases:
            self.bases.append(base)

    def add_path(self, path: str) -> None:
        if path not in self.paths:
            self.paths.append(path)
        self.add_name(path)

    def add_file(self, path: str, cwd: str | None):
        """Add a path, its absolute form and its real path; return (real path, `#!` line)."""
        if path.startswith("/"):
            absolute = path
        elif cwd and cwd.startswith("/"):
            absolute = cwd + "/" + path
        else:
            self.add_name(path)
            return None, None
        normal = _is_normal(absolute)
        # An absolute, normal path is its own absolute form: add_path names it.
        if not normal or absolute != path:
            self.add_name(path)
        if not normal:
            absolute = os.path.normpath(absolute)
            if absolute.startswith("//"):
                absolute = "/" + absolute.lstrip("/")
        self.add_path(absolute)
        real, line = _resolve(self._as_seen_by_launcher(absolute))
        if real is not None:
            self.add_path(real)
        return real, line

    def _as_seen_by_launcher(self, path: str) -> str:
        # /proc/self is whoever looks: here that is the sandbox, not the
        # launching process (fexecve() runs /proc/self/fd/N, for example).
        if self._pid is None or not path.startswith("/proc/"):
            return path
        for link, target in (("/proc/self", f"/proc/{self._pid}"),
                             ("/proc/thread-self", f"/proc/{self._pid}/task/{self._pid}")):
            if path == link or path.startswith(link + "/"):
                return target + path[len(link):]
        return path


def launch_names(exe: str, argv, cwd: str | None, pid: int | None = None) -> tuple[list[str], list[str]]:
    """(file names, absolute paths) that the launch of `exe` by process `pid` runs under."""
    names = _Names(pid)
    if exe.startswith("/") and not exe.startswith("/proc/") and _is_normal(exe):
        # Nearly every launch names a plain absolute path: the names add_file would give,
        # without its bookkeeping (the supervisor waits on every launch).
        real, line = _resolve(exe)
        base = exe.rpartition("/")[2]
        bases, paths = names.bases, names.paths
        bases.append(base)
        paths.append(exe)
        if real is not None and real != exe:
            paths.append(real)
            real_base = real.rpartition("/")[2]
            if real_base != base:
                bases.append(real_base)
        # Every loader name starts with "ld": anything else with no `#!` line is done.
        if line is None and not base.startswith("ld") and not bases[-1].startswith("ld"):
            return bases, paths
    elif not exe:
        # execveat() of a descriptor: there is no name to look at.
        names.add_name(exe)
        return names.bases, names.paths
    else:
        real, line = names.add_file(exe, cwd)
    if any(_LOADER_NAME_RE.fullmatch(b) for b in names.bases):
        program = _loader_program(argv)
        if program is not None:
            names.add_file(program, cwd)
    for _ in range(_MAX_INTERPRETER_DEPTH):
        if line is None:
            break
        interpreter, _, argument = line.partition(" ")
        real, line = names.add_file(interpreter, cwd)
        if "env" in (interpreter.rpartition("/")[2], os.path.basename(real or "")):
            program = _env_program(argument.split())
            if program is None:
                break
            if "/" not in program:
                names.add_name(program)
                try:
                    import shutil  # rare: only for `env NAME` launches

                    program = shutil.which(program)
                except ValueError:  # a NUL byte in the name
                    program = None
                if program is None:
                    break
            real, line = names.add_file(program, cwd)
    return names.bases, names.paths


# This process's descriptor directory, held open: a name looked up in it costs one step,
# not a walk from /proc/self (a launch opens two such names). A forked child is another
# process with descriptors of its own, so it drops the parent's directory.
_fd_dir: int | None = None


def _descriptor_dir() -> int:
    global _fd_dir
    if _fd_dir is None:
        _fd_dir = os.open("/proc/self/fd", os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    return _fd_dir


def _drop_fd_dir() -> None:
    global _fd_dir
    if _fd_dir is not None:
        os.close(_fd_dir)
        _fd_dir = None


os.register_at_fork(after_in_child=_drop_fd_dir)


try:
    # Inside the supervisor, the same system calls are made by the host, without the
    # interpreter between them (it runs cold between launches); standalone, in Python.
    import _quorvin_native
except ImportError:
    _quorvin_native = None


def _resolve(path: str):
    """(real path, normalised `#!` line or None) of an existing file; (None, None) otherwise.

    The kernel resolves the symbolic links (an O_PATH open has no side effects, even on a
    device or a FIFO planted under a program's name), and the same descriptor is used to
    read the head: a few system calls instead of one per path component. Never raises.
    """
    if _quorvin_native is not None:
        try:
            real, head = _quorvin_native.resolve(path, _descriptor_dir())
        except (OSError, ValueError):
            return None, None
        return real, None if head is None else _shebang_line(head)
    try:
        fd = os.open(path, os.O_PATH | os.O_CLOEXEC)
    except (OSError, ValueError):
        return None, None
    try:
        fd_dir = _descriptor_dir()
        name = str(fd)
        real = os.readlink(name, dir_fd=fd_dir)
        if not real.startswith("/"):  # not a filesystem object after all
            return None, None
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return real, None
        try:
            data_fd = os.open(name, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC, dir_fd=fd_dir)
        except OSError:
            return real, None
        try:
            head = os.read(data_fd, _HEAD_BYTES)
        finally:
            os.close(data_fd)
    except OSError:
        return None, None
    finally:
        os.close(fd)
    return real, _shebang_line(head)


def _shebang_line(head: bytes) -> str | None:
    """The `#!` line of a file's first bytes, whitespace-normalised."""
    if not head.startswith(b"#!"):
        return None
    line = head[2:].split(b"\n", 1)[0].decode("utf-8", "replace")
    words = line.split()
    if not words:
        return None
    # The kernel splits the line into the interpreter and one argument.
    return words[0] + (" " + " ".join(words[1:]) if len(words) > 1 else "")


def _env_program(words: list[str]) -> str | None:
    """The program `env` is asked to run: the first word that is no option or assignment."""
    skip_next = False
    for word in words:
        if skip_next:
            skip_next = False
        elif word in _ENV_VALUE_OPTIONS:
            skip_next = True
        elif not word.startswith("-") and "=" not in word:
            return word
    return None


def _loader_program(argv) -> str | None:
    """The program the dynamic loader is asked to load, from its arguments."""
    args = iter(argv[1:])
    for arg in args:
        if arg == "--":
            return next(args, None)
        if arg in _LOADER_VALUE_OPTIONS:
            next(args, None)
        elif not arg.startswith("-"):
            return arg
    return None
