"""Exec rules: which launches a rule matches, on real files, links and scripts."""

import os
import stat
import subprocess
import time

import pytest

from quorvin import _exec, _schema


def make_judge(*rules, default="deny"):
    """A Judge for `rules` (dicts; ids default to r0, r1, ...), via the schema."""
    rules = [{"id": f"r{i}", "action": "allow", **r} for i, r in enumerate(rules)]
    data = {"meta": {"version": 1, "default_action": default}, "exec": {"rules": rules}}
    policy = _schema.parse("test.toml", data)
    return _exec.Judge(policy.rules, policy.default_action)


@pytest.fixture
def root(tmp_path, monkeypatch):
    """Programs, links and scripts under tmp_path, with PATH pointing into it."""

    def file(name, content=b"\x7fELF", mode=0o755):
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
        path.chmod(mode)

    def link(name, target):
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.symlink_to(target)

    r = str(tmp_path)
    file("bin/curl")
    link("bin/ls", "curl")                      # a denied program under a harmless name
    link("tools/harmless", "../bin/curl")
    file("interp/realpy")
    link("interp/py", "realpy")
    file("py.script", f"#!{r}/interp/py -u\nprint()\n".encode())
    file("tab.script", f"#!\t{r}/interp/py\t-u\n".encode())
    file("rel.script", b"#!interp/py\n")
    file("pathbin/mytool")
    file("env.script", b"#!/usr/bin/env mytool\n")
    file("env-split.script", b"#!/usr/bin/env -S -u X A=1 mytool --flag\n")
    file("env-abs.script", f"#!/usr/bin/env {r}/bin/ls\n".encode())
    file("env-missing.script", b"#!/usr/bin/env qv-no-such-tool\n")
    file("env-nul.script", b"#!/usr/bin/env my\0tool\n")
    file("nested.script", f"#!{r}/py.script\n".encode())
    for i in range(6):
        file(f"chain/s{i}", f"#!{r}/chain/s{i + 1}\n".encode())
    file("loop.script", f"#!{r}/loop.script\n".encode())
    file("long.script", b"#!" + b"/x" * 400 + b"\n")
    file("empty.script", b"#!\n")
    file("no-newline.script", f"#!{r}/interp/py".encode())
    file("unreadable.script", f"#!{r}/interp/py\n".encode(), mode=0o111)
    file("lib/ld-linux-x86-64.so.2")
    link("innocent", "lib/ld-linux-x86-64.so.2")
    os.mkfifo(tmp_path / "fifo-tool")
    (tmp_path / "dir-tool").mkdir()
    monkeypatch.setenv("PATH", f"{r}/pathbin:/usr/bin:/bin")
    return r


# (exe, arguments after argv[0], cwd, one exe glob, does the rule match?)
NAME_CASES = [
    # The path as given, by file name and by whole path.
    ("{root}/bin/curl", [], None, "curl", True),
    ("{root}/bin/curl", [], None, "{root}/bin/curl", True),
    ("{root}/bin/curl", [], None, "{root}/bin/*", True),
    ("{root}/bin/curl", [], None, "{root}/*", True),           # "*" crosses "/"
    ("{root}/bin/curl", [], None, "Curl", False),              # case-sensitive
    ("{root}/bin/curl", [], None, "cur", False),
    ("{root}/bin/curl", [], None, "c?r[lx]", True),
    # Symbolic links: the real path counts too.
    ("{root}/bin/ls", [], None, "curl", True),
    ("{root}/bin/ls", [], None, "ls", True),
    ("{root}/tools/harmless", [], None, "{root}/bin/curl", True),
    ("{root}/tools/harmless", [], None, "{root}/tools/*", True),
    # Relative paths: made absolute against the launching process's cwd.
    ("bin/ls", [], "{root}", "curl", True),
    ("./bin/curl", [], "{root}", "{root}/bin/curl", True),
    ("../bin/curl", [], "{root}/tools", "{root}/bin/curl", True),
    ("bin/curl", [], None, "curl", True),                      # no cwd: file name only
    ("bin/curl", [], None, "*/bin/curl", False),
    # Spelled paths are normalised before path globs see them.
    ("{root}/tools/../bin/curl", [], None, "{root}/bin/curl", True),
    ("{root}/tools/../bin/curl", [], None, "{root}/tools/*", False),
    ("//{root}/bin/curl", [], None, "{root}/bin/curl", True),
    ("{root}/missing", [], None, "missing", True),             # no file: still its name
    ("{root}/missing", [], None, "{root}/missing", True),
    # Scripts: the interpreter, its absolute form and real path.
    ("{root}/py.script", [], None, "py", True),
    ("{root}/py.script", [], None, "realpy", True),
    ("{root}/py.script", [], None, "{root}/interp/realpy", True),
    ("{root}/py.script", [], None, "-u", False),               # its argument is no name
    ("{root}/tab.script", [], None, "realpy", True),
    ("{root}/no-newline.script", [], None, "realpy", True),
    ("{root}/rel.script", [], "{root}", "realpy", True),
    ("{root}/nested.script", [], None, "py.script", True),
    ("{root}/nested.script", [], None, "realpy", True),
    ("{root}/chain/s0", [], None, "s4", True),                 # four levels, like the kernel
    ("{root}/chain/s0", [], None, "s5", False),
    ("{root}/loop.script", [], None, "loop.script", True),
    ("{root}/long.script", [], None, "curl", False),
    ("{root}/empty.script", [], None, "empty.script", True),
    ("{root}/unreadable.script", [], None, "unreadable.script", True),
    # env: the program it runs, by name and found through PATH.
    ("{root}/env.script", [], None, "env", True),
    ("{root}/env.script", [], None, "mytool", True),
    ("{root}/env.script", [], None, "{root}/pathbin/mytool", True),
    ("{root}/env-split.script", [], None, "{root}/pathbin/mytool", True),
    ("{root}/env-split.script", [], None, "X", False),
    ("{root}/env-split.script", [], None, "A=1", False),
    ("{root}/env-abs.script", [], None, "curl", True),
    ("{root}/env-missing.script", [], None, "qv-no-such-tool", True),
    ("{root}/env-nul.script", [], None, "env", True),
    # The dynamic loader: the program it is asked to load.
    ("{root}/lib/ld-linux-x86-64.so.2", ["{root}/bin/ls"], None, "curl", True),
    ("{root}/innocent", ["{root}/bin/ls"], None, "curl", True),
    ("{root}/innocent", ["--library-path", "/x", "--preload", "/y", "--argv0", "z", "--list",
                         "{root}/bin/curl", "arg"], None, "{root}/bin/curl", True),
    ("{root}/innocent", ["--library-path", "/x", "--", "bin/ls"], "{root}", "curl", True),
    ("{root}/innocent", ["--argv0", "curl"], None, "curl", False),
    ("{root}/innocent", [], None, "ld-linux*.so*", True),
    ("{root}/bin/curl", ["{root}/bin/ls"], None, "ls", False),  # not a loader: args are args
    # Things that are not regular files are never read.
    ("{root}/fifo-tool", [], None, "fifo-tool", True),
    ("{root}/dir-tool", [], None, "dir-tool", True),
    # execveat() of a descriptor has no name.
    ("", [], "{root}", "*", True),
    ("", [], "{root}", "", True),
    ("", [], "{root}", "sh", False),
    ("", [], "{root}", "/*", False),
]


@pytest.mark.parametrize(("exe", "args", "cwd", "glob", "matches"), NAME_CASES)
def test_launch_names(root, exe, args, cwd, glob, matches):
    exe, glob = exe.format(root=root), glob.format(root=root)
    argv = [exe] + [a.format(root=root) for a in args]
    cwd = cwd.format(root=root) if cwd else None
    verdict = make_judge({"exe": [glob]}).evaluate(exe, argv, cwd, None)
    assert (verdict.action, verdict.rule_id) == (("allow", "r0") if matches else ("deny", "default-deny"))


def test_reading_a_fifo_does_not_block(root):
    judge = make_judge({"exe": ["nothing"]})
    start = time.monotonic()
    judge.evaluate(f"{root}/fifo-tool", ["fifo-tool"], root, None)
    assert time.monotonic() - start < 1


def test_proc_self_means_the_launching_process(root):
    # fexecve() may run /proc/self/fd/N: that descriptor is the launcher's.
    fd = os.open(f"{root}/bin/ls", os.O_RDONLY)
    child = subprocess.Popen(["sleep", "30"], pass_fds=(fd,))
    try:
        os.close(fd)
        judge = make_judge({"exe": ["curl"]})
        for exe in (f"/proc/self/fd/{fd}", f"/proc/thread-self/fd/{fd}"):
            assert judge.evaluate(exe, [exe], root, None, child.pid).action == "allow"
            assert judge.evaluate(exe, [exe], root, None, None).action == "deny"
    finally:
        child.kill()
        child.wait()


def test_a_forked_child_resolves_through_its_own_descriptors(root):
    # The package holds this process's descriptor directory open; a child must not look up
    # its descriptors in its parent's.
    judge = make_judge({"exe": ["curl"]})
    assert judge.evaluate(f"{root}/bin/ls", ["ls"], root, None).action == "allow"
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read)
            os.write(write, judge.evaluate(f"{root}/bin/ls", ["ls"], root, None).action.encode())
        finally:
            os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as answer:
        assert answer.read() == b"allow"
    os.waitpid(pid, 0)


def test_matched_name_tells_which_name_matched(root):
    judge = make_judge({"exe": ["/nowhere/*", "realpy"]})
    assert judge.evaluate(f"{root}/py.script", [], None, None).matched == "realpy"
    judge = make_judge({"exe": [f"{root}/bin/c*"]})
    assert judge.evaluate(f"{root}/bin/ls", [], None, None).matched == f"{root}/bin/curl"


@pytest.mark.parametrize(("argv", "parent", "rule", "matches"), [
    (["git", "push"], None, {"args": ["push"]}, True),
    (["git", "status"], None, {"args": ["push"]}, False),
    (["push", "status"], None, {"args": ["push"]}, False),          # argv[0] is not an argument
    (["git", "-c", "x=y", "push", "--force"], None, {"args": ["--force*"]}, True),
    (["git"], None, {"args": ["*"]}, False),
    (["git", ""], None, {"args": ["*"]}, True),
    (["git"], "/usr/bin/make", {"parent": ["make"]}, True),
    (["git"], "/usr/bin/make", {"parent": ["/usr/bin/*"]}, True),
    (["git"], "/usr/bin/make", {"parent": ["/usr/local/*"]}, False),
    (["git"], "/usr/bin/dash", {"parent": ["sh"]}, False),
    (["git"], None, {"parent": ["*"]}, False),                      # unknown parent
    (["git"], "/opt/x/../bin/make", {"parent": ["/opt/*"]}, False),  # only normal paths
    (["git"], "/opt/x/../bin/make", {"parent": ["make"]}, True),
    (["git", "push"], "/usr/bin/make", {"args": ["push"], "parent": ["make"]}, True),
    (["git", "push"], "/usr/bin/sh", {"args": ["push"], "parent": ["make"]}, False),
])
def test_args_and_parent_narrow_a_rule(argv, parent, rule, matches):
    judge = make_judge({"exe": ["git"], **rule})
    verdict = judge.evaluate("/usr/bin/git", argv, "/", parent)
    assert verdict.action == ("allow" if matches else "deny")


def test_first_matching_rule_decides():
    judge = make_judge(
        {"id": "deny-push", "action": "deny", "exe": ["git"], "args": ["push"], "reason": "people push"},
        {"id": "allow-git", "exe": ["git"]},
        {"id": "deny-all", "action": "deny", "exe": ["*"]},
        default="allow",
    )
    cases = {
        ("git", "push"): ("deny", "deny-push", "people push"),
        ("git", "log"): ("allow", "allow-git", "matched rule allow-git"),
        ("ls",): ("deny", "deny-all", "matched rule deny-all"),
    }
    for argv, expected in cases.items():
        v = judge.evaluate(f"/usr/bin/{argv[0]}", list(argv), "/", None)
        assert (v.action, v.rule_id, v.reason) == expected


@pytest.mark.parametrize("default", ["allow", "deny"])
def test_default_verdict(default):
    v = make_judge({"exe": ["nothing"]}, default=default).evaluate("/bin/x", ["x"], "/", None)
    assert (v.action, v.rule_id) == (default, f"default-{default}")
    assert default in v.reason
    assert v.matched is None


def test_a_deny_rule_first_catches_a_program_behind_an_allowed_name(root):
    judge = make_judge({"action": "deny", "exe": ["curl"]}, {"exe": ["ls", "harmless"]})
    for exe in ("bin/ls", "tools/harmless", "bin/curl"):
        assert judge.evaluate(f"{root}/{exe}", [exe], root, None).rule_id == "r0"


def test_allow_by_location_refuses_a_program_outside_it(root, tmp_path):
    # A file the agent wrote, linked into a name that looks like a system tool.
    (tmp_path / "evil").write_bytes(b"\x7fELF")
    (tmp_path / "usr-bin-lookalike").symlink_to(tmp_path / "evil")
    judge = make_judge({"exe": ["/usr/bin/*"]})
    for exe in (f"{root}/evil", f"{root}/usr-bin-lookalike", f"/usr/bin/../..{root}/evil"):
        assert judge.evaluate(exe, [exe], root, None).action == "deny"


def test_verdict_attributes_are_strings():
    v = make_judge({"exe": ["x"]}).evaluate("/x", ["x"], None, None)
    assert all(type(getattr(v, a)) is str for a in ("action", "rule_id", "reason"))
    assert "allow" in repr(v)


def test_evaluation_is_fast(root):
    judge = make_judge(*({"exe": [f"tool{i}", f"/opt/{i}/*"], "args": ["--x"]} for i in range(50)),
                       {"exe": ["/usr/bin/*"]})
    start = time.perf_counter()
    for _ in range(500):
        judge.evaluate(f"{root}/py.script", ["py.script", "a", "b"], root, "/usr/bin/dash")
    # Generous: a verdict takes tens of microseconds; this allows 2 ms each.
    assert time.perf_counter() - start < 1.0


def test_files_are_read_no_further_than_the_first_line_limit(root, tmp_path):
    # An interpreter path longer than the read limit is cut, never read past.
    target = tmp_path / ("i" * 200)
    target.write_bytes(b"")
    script = tmp_path / "cut.script"
    script.write_bytes(b"#!" + str(target).encode() + b"/" + b"j" * 300 + b"\n")
    script.chmod(stat.S_IRWXU)
    judge = make_judge({"exe": ["j" * 300]})
    assert judge.evaluate(str(script), [], None, None).action == "deny"
