"""Exec rules: which launches a rule matches, given the names the supervisor found."""

import time

import pytest

from quorvin import _exec, _schema


def make_judge(*rules, default="deny"):
    """A Judge for `rules` (dicts; ids default to r0, r1, ...), via the schema."""
    rules = [{"id": f"r{i}", "action": "allow", **r} for i, r in enumerate(rules)]
    data = {"meta": {"version": 1, "default_action": default}, "exec": {"rules": rules}}
    policy = _schema.parse("test.toml", data)
    return _exec.Judge(policy.rules, policy.default_action)


# A launch as the supervisor describes it: (given, real) per file the kernel and the loader
# will run, and the absolute names that path globs may match.
CURL = ([("/opt/bin/curl", "/opt/bin/curl")], ["/opt/bin/curl"])
LS_TO_CURL = ([("/opt/bin/ls", "/opt/bin/curl")], ["/opt/bin/ls", "/opt/bin/curl"])
RELATIVE = ([("./lnk/../../usr/bin/true", "/usr/bin/id")], ["/usr/bin/id"])
SCRIPT = ([("/w/run.sh", "/w/run.sh"), ("/usr/bin/python3", "/usr/bin/python3.11")],
          ["/w/run.sh", "/usr/bin/python3", "/usr/bin/python3.11"])
LOADER = ([("/lib64/ld-linux-x86-64.so.2", "/usr/lib/ld-linux-x86-64.so.2"), ("-d/id", "/usr/bin/id")],
          ["/lib64/ld-linux-x86-64.so.2", "/usr/lib/ld-linux-x86-64.so.2", "/usr/bin/id"])
# A name that is not UTF-8 (\xff) arrives as a surrogate escape, never as U+FFFD.
UNDECODABLE = ([("/w/t\udcff", "/w/t\udcff")], ["/w/t\udcff"])
FD = ([("", "/memfd:x (deleted)")], ["/memfd:x (deleted)"])

# (launch, one exe glob, does the rule match?)
NAME_CASES = [
    (CURL, "curl", True),
    (CURL, "/opt/bin/curl", True),
    (CURL, "/opt/bin/*", True),
    (CURL, "/opt/*", True),            # "*" crosses "/"
    (CURL, "Curl", False),             # case-sensitive
    (CURL, "cur", False),
    (CURL, "c?r[lx]", True),
    # A link: its own name and the real one.
    (LS_TO_CURL, "ls", True),
    (LS_TO_CURL, "curl", True),
    (LS_TO_CURL, "/opt/bin/c*", True),
    # A relative name counts by its file name only; the real path by both.
    (RELATIVE, "true", True),
    (RELATIVE, "/usr/bin/true", False),
    (RELATIVE, "/usr/bin/id", True),
    (RELATIVE, "id", True),
    # Scripts: the interpreter as named and as found.
    (SCRIPT, "python3", True),
    (SCRIPT, "python3.11", True),
    (SCRIPT, "/usr/bin/python3*", True),
    (SCRIPT, "run.sh", True),
    # The loader's program.
    (LOADER, "id", True),
    (LOADER, "/usr/bin/id", True),
    (LOADER, "ld-linux*.so*", True),
    (UNDECODABLE, "/w/t\ufffd", False),
    (UNDECODABLE, "/w/t?", True),
    (FD, "memfd:*", True),
    (FD, "/memfd:*", True),
]


@pytest.mark.parametrize(("launch", "glob", "matches"), NAME_CASES)
def test_launch_names(launch, glob, matches):
    files, paths = launch
    exe = files[0][0]
    verdict = make_judge({"exe": [glob]}).evaluate(exe, [exe], None, files, paths)
    assert (verdict.action, verdict.rule_id) == (("allow", "r0") if matches else ("deny", "default-deny"))


def test_without_the_supervisors_facts_only_the_given_name_counts():
    judge = make_judge({"exe": ["/usr/bin/*"]})
    assert judge.evaluate("/usr/bin/true", ["true"], None).action == "allow"
    for exe in ("/usr/bin/../../tmp/x", "usr/bin/true", "//usr/bin/true"):
        assert judge.evaluate(exe, [exe], None).action == "deny", exe


def test_matched_name_tells_which_name_matched():
    judge = make_judge({"exe": ["/nowhere/*", "python3.11"]})
    assert judge.evaluate("/w/run.sh", [], None, *SCRIPT).matched == "python3.11"
    judge = make_judge({"exe": ["/opt/bin/c*"]})
    assert judge.evaluate("/opt/bin/ls", [], None, *LS_TO_CURL).matched == "/opt/bin/curl"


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
    verdict = judge.evaluate("/usr/bin/git", argv, parent)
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
        v = judge.evaluate(f"/usr/bin/{argv[0]}", list(argv), None)
        assert (v.action, v.rule_id, v.reason) == expected


@pytest.mark.parametrize("default", ["allow", "deny"])
def test_default_verdict(default):
    v = make_judge({"exe": ["nothing"]}, default=default).evaluate("/bin/x", ["x"], None)
    assert (v.action, v.rule_id) == (default, f"default-{default}")
    assert default in v.reason
    assert v.matched is None


def test_a_deny_rule_first_catches_a_program_behind_an_allowed_name():
    judge = make_judge({"action": "deny", "exe": ["curl"]}, {"exe": ["ls", "harmless"]})
    assert judge.evaluate("/opt/bin/ls", ["ls"], None, *LS_TO_CURL).rule_id == "r0"


# A multi-call program under a policy that refuses git's pushes and allows what is installed.
MULTI_CALL_RULES = (
    {"id": "deny-push", "action": "deny", "exe": ["git"], "args": ["push", "send-pack"]},
    {"id": "deny-rm", "action": "deny", "exe": ["rm", "/usr/bin/shred"]},
    {"id": "allow-installed", "exe": ["/usr/bin/*", "/bin/*"]},
)

# (the file launched, argv, the rule that decides, the name it matched)
MULTI_CALL_CASES = [
    ("/usr/bin/git", ["git", "push", "origin"], "deny-push", "git"),
    ("/usr/bin/git", ["git", "status"], "allow-installed", "/usr/bin/git"),
    # git runs its push when argv[0] is "git-push": read as `git push origin main`.
    ("/usr/bin/git", ["git-push", "origin", "main"], "deny-push", "git-push"),
    ("/usr/bin/git", ["/usr/lib/git-core/git-push", "origin"], "deny-push", "git-push"),
    ("/usr/bin/git", ["git-status"], "allow-installed", "/usr/bin/git"),
    # Only the first "-" splits: "git-send-pack" is git with "send-pack".
    ("/usr/bin/git", ["git-send-pack", "remote"], "deny-push", "git-send-pack"),
    # The file's own names still count with argv[0]'s arguments.
    ("/usr/bin/git", ["gitx-push"], "deny-push", "gitx-push"),
    # An applet chosen by argv[0], with or without a "-".
    ("/bin/busybox", ["rm", "-rf", "/w"], "deny-rm", "rm"),
    ("/bin/busybox", ["/bin/rm"], "deny-rm", "rm"),
    ("/bin/busybox", ["ls", "/w"], "allow-installed", "/bin/busybox"),
    # A path glob of a deny rule is the file's path, read with argv[0]'s arguments.
    ("/usr/bin/shred", ["wipe", "x"], "deny-rm", "/usr/bin/shred"),
    # Where argv[0] names the file, or is empty, there is only the one reading.
    ("/usr/bin/git", ["/usr/bin/git", "log"], "allow-installed", "/usr/bin/git"),
    ("/usr/bin/git", ["", "log"], "allow-installed", "/usr/bin/git"),
    ("/usr/bin/git", [], "allow-installed", "/usr/bin/git"),
]


@pytest.mark.parametrize(("exe", "argv", "rule_id", "matched"), MULTI_CALL_CASES)
def test_a_deny_rule_matching_argv0s_reading_refuses(exe, argv, rule_id, matched):
    verdict = make_judge(*MULTI_CALL_RULES).evaluate(exe, argv, None)
    assert (verdict.rule_id, verdict.matched) == (rule_id, matched)
    assert verdict.action == ("allow" if rule_id.startswith("allow") else "deny")


def test_argv0s_reading_never_allows():
    # Allow rules need the file's own names: a program named as an allowed one is not let in.
    judge = make_judge({"exe": ["git"]}, {"exe": ["tool"], "args": ["ok"]})
    assert judge.evaluate("/w/payload", ["git", "status"], None).rule_id == "default-deny"
    assert judge.evaluate("/w/payload", ["tool-ok"], None).rule_id == "default-deny"
    assert judge.evaluate("/usr/bin/git", ["git-anything"], None).rule_id == "r0"


def test_argv0s_reading_keeps_the_rules_parent():
    judge = make_judge({"action": "deny", "exe": ["git"], "args": ["push"], "parent": ["make"]}, default="allow")
    assert judge.evaluate("/usr/bin/git", ["git-push"], "/usr/bin/make").rule_id == "r0"
    assert judge.evaluate("/usr/bin/git", ["git-push"], "/usr/bin/sh").rule_id == "default-allow"


def test_verdict_attributes_are_strings():
    v = make_judge({"exe": ["x"]}).evaluate("/x", ["x"], None)
    assert all(type(getattr(v, a)) is str for a in ("action", "rule_id", "reason"))
    assert "allow" in repr(v)


def test_evaluation_is_fast():
    judge = make_judge(*({"exe": [f"tool{i}", f"/opt/{i}/*"], "args": ["--x"]} for i in range(50)),
                       {"exe": ["/usr/bin/*"]})
    start = time.perf_counter()
    for _ in range(500):
        judge.evaluate("/w/run.sh", ["run.sh", "a", "b"], "/usr/bin/dash", *SCRIPT)
    # Generous: a verdict takes tens of microseconds; this allows 2 ms each.
    assert time.perf_counter() - start < 1.0
