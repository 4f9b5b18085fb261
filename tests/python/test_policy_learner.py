"""The grants a learned policy gets from the files a run reached."""

import json
import os

import pytest

from quorvin import _learn


@pytest.fixture
def world(tmp_path, monkeypatch):
    """A working tree, a home, and files elsewhere; real names throughout."""
    tmp_path = tmp_path.resolve()
    # The test's own files live under /tmp, which a learned policy grants whole when written.
    monkeypatch.setattr(_learn, "SCRATCH_TREES", ())
    tree, home, data = tmp_path / "tree", tmp_path / "home", tmp_path / "data"
    for d in (tree / "src", home / ".cache", data):
        d.mkdir(parents=True)
    for name in ("a", "b", "c", "d"):
        (data / name).write_text(name)
    (home / ".gitconfig").write_text("")
    (tree / "src" / "main.c").write_text("")
    return tree, home, data


def grants(tree, home, accesses):
    g = _learn._Grants(str(tree), str(home))
    for path, access in accesses:
        g.add(str(path), access)
    return g.build()


CASES = [
    # Reads of the system are its trees, read-only; the working tree is ".".
    ("system and tree", lambda t, h, d: [("/usr/bin/make", ["read", "exec"]), ("/etc/passwd", ["read"]),
                                         (t / "src/main.c", ["read", "write"])],
     [("allow_noexec", ".", ""), ("read", "/etc", ""), ("read", "/usr", "")]),
    # A program that ran from the tree makes it executable.
    ("ran from tree", lambda t, h, d: [(t / "src/main.c", ["read", "exec"]), (t / "out", ["write"])],
     [("allow", ".", "")]),
    # Names only looked for are not granted; a file made and removed grants its directory.
    ("missing and temporary", lambda t, h, d: [(d / "nope", ["read"]), (d / "gone.tmp", ["write"])],
     [("allow_noexec", "@d", "")]),
    # Widely used directories are granted whole, with the count; the home never is.
    ("collapse", lambda t, h, d: [(d / n, ["read"]) for n in "abcd"] + [(h / ".gitconfig", ["read"])],
     [("read", "~/.gitconfig", ""), ("read", "@d", "4 files used in this directory")]),
    # A grant inside one that already gives as much is left out.
    ("covered", lambda t, h, d: [(d, ["read", "write"]), (d / "a", ["read"])], [("allow_noexec", "@d", "")]),
    ("root flagged", lambda t, h, d: [("/", ["read"])],
     [("read", "/", "FLAGGED: this grants every file of the machine; narrow it")]),
]


@pytest.mark.parametrize("accesses, want", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_grants_from_accesses(world, accesses, want):
    tree, home, data = world
    got = grants(tree, home, accesses(tree, home, data))
    # (In the order of their real names, which here are not the order of what is written.)
    assert sorted(got) == sorted((k, str(data) if p == "@d" else p, note) for k, p, note in want)


def test_rules_allow_each_program_under_the_program_that_ran_it():
    records = [
        {"event": "exec", "action": "allow", "files": [["cc", "/usr/bin/gcc-12"]], "parent_exe": "/usr/bin/make"},
        {"event": "exec", "action": "allow", "files": [["sh", "/usr/bin/dash"]], "parent_exe": "/usr/bin/make"},
        {"event": "exec", "action": "allow", "files": [["make", "/usr/bin/make"]], "parent_exe": "/usr/bin/dash"},
        {"event": "exec", "action": "deny", "files": [["curl", "/usr/bin/curl"]], "parent_exe": "/usr/bin/dash"},
    ]
    assert _learn._exec_rules(_learn._programs(records)) == [
        {"id": "learned-under-dash", "action": "allow", "exe": ["/usr/bin/make"], "parent": ["/usr/bin/dash"]},
        {"id": "learned-under-make", "action": "allow", "exe": ["/usr/bin/dash", "/usr/bin/gcc-12"],
         "parent": ["/usr/bin/make"]},
    ]


def test_a_cut_record_in_a_trail_is_skipped(tmp_path):
    trail = tmp_path / "t.jsonl"
    trail.write_bytes(b'{"event":"exec","act\n{"event":"proxy","action":"deny"}\n')
    assert _learn.read_trail(str(trail)) == [{"event": "proxy", "action": "deny"}]
    os.mkfifo(tmp_path / "fifo")
    with pytest.raises(ValueError, match="not a regular file"):
        _learn.read_trail(str(tmp_path / "fifo"))


def proxy_record(action, host="git.test", port=443, mode="connect"):
    return {"event": "proxy", "mode": mode, "action": action, "host": host, "port": port}


@pytest.mark.parametrize("records, refusals, unanswered", [
    # git's first try without credentials, then the same request with them: nothing to report.
    ([proxy_record("challenge"), proxy_record("allow")], 0, []),
    # Asked and never answered: reported as such, and no host line is proposed for it.
    ([proxy_record("challenge"), proxy_record("challenge")], 2, ["connect  git.test:443"]),
    # An admission for another destination answers nothing.
    ([proxy_record("challenge"), proxy_record("allow", host="other.test")], 1, ["connect  git.test:443"]),
    # An admission before the challenge does not answer a later one.
    ([proxy_record("allow"), proxy_record("challenge")], 1, ["connect  git.test:443"]),
], ids=["answered", "never-answered", "other-destination", "admitted-before"])
def test_a_challenge_counts_as_a_refusal_only_when_never_answered(tmp_path, records, refusals, unanswered):
    trail = tmp_path / "t.jsonl"
    trail.write_text("".join(json.dumps(r) + "\n" for r in records))
    summary = _learn.suggest(str(trail))
    assert f"{len(records)} record(s), {refusals} refusal(s)" in summary
    assert "allowed_hosts" not in summary
    for line in unanswered:
        assert line in summary
    assert ("never given the run's proxy credentials" in summary) == bool(unanswered)


def test_names_counted_per_wildcard_and_refusals_past_its_limit():
    from quorvin import _audit

    limit = "names under {} are used up for this run (wildcard_name_limit): each new one could carry data out"
    records = [
        {"event": "proxy", "mode": "name", "action": "allow", "host": "a.w.test", "wildcard": "*.w.test", "names": 1},
        {"event": "proxy", "mode": "name", "action": "allow", "host": "b.w.test", "wildcard": "*.w.test", "names": 2},
        # The same name counted again (a second run appending to the trail) is one name.
        {"event": "proxy", "mode": "name", "action": "allow", "host": "a.w.test", "wildcard": "*.w.test", "names": 1},
        {"event": "proxy", "mode": "name", "action": "allow", "host": "x.v.test", "wildcard": "*.v.test", "names": 1},
        {"event": "proxy", "mode": "dns", "action": "deny", "host": "c.w.test", "reason": limit.format("*.w.test")},
        {"event": "proxy", "mode": "connect", "action": "deny", "host": "d.w.test", "reason": limit.format("*.w.test")},
        {"event": "proxy", "mode": "dns", "action": "deny", "host": "e.u.test", "reason": limit.format("*.u.test")},
        {"event": "proxy", "mode": "dns", "action": "deny", "host": "f.test", "reason": "host f.test is not in the allowlist"},
        {"event": "exec", "action": "deny", "wildcard": "*.w.test", "host": "nope"},
    ]
    assert _audit.wildcard_names(records) == {"*.u.test": (0, 1), "*.v.test": (1, 0), "*.w.test": (2, 2)}


def test_the_summary_shows_each_wildcards_count_and_proposes_no_host_the_limit_refused(tmp_path):
    import json

    trail = tmp_path / "trail.jsonl"
    reason = "names under *.w.test are used up for this run (wildcard_name_limit): each new one could carry data out"
    trail.write_text("".join(json.dumps(r) + "\n" for r in [
        {"event": "proxy", "mode": "name", "action": "allow", "host": "a.w.test", "wildcard": "*.w.test", "names": 1},
        {"event": "proxy", "mode": "dns", "action": "deny", "host": "b.w.test", "port": 0, "reason": reason},
    ]))
    text = _learn.suggest(str(trail))
    lines = text.splitlines()
    assert lines[0].endswith("2 record(s), 1 refusal(s)"), text
    at = lines.index("Names looked up under allowed wildcards (names, wildcard, refused past wildcard_name_limit):")
    assert lines[at + 1].split() == ["1", "*.w.test", "1"]
    assert "b.w.test" not in text and "allowed_hosts" not in text


def test_a_summary_lists_each_refused_metadata_change_and_no_line_to_allow_it(tmp_path):
    def change(call, path, reason, program="/usr/bin/python3.11"):
        return {"event": "metadata", "syscall": call, "nr": 90, "path": path, "pid": 7, "program": program,
                "action": "deny", "errno": "EPERM", "reason": reason}

    setid = "the set-uid and set-gid bits are never set"
    records = [
        {"event": "sandbox_config", "syscall_list": "enforced"},
        change("chmod", "/w/prog", setid),
        change("chmod", "/w/prog", setid),  # every refusal is a record, the repeat too
        change("setxattr", "/w/e\x1b[2Jvil", "security.* attributes (file capabilities, labels) are never written"),
        change("chmod", "/w/prog", setid, program="/usr/bin/dash"),
    ]
    trail = tmp_path / "t.jsonl"
    trail.write_text("".join(json.dumps(r) + "\n" for r in records))
    out = _learn.suggest(str(trail)).splitlines()
    assert out[0] == f"{trail}: 5 record(s), 4 refusal(s)"
    start = out.index("Metadata changes refused by the sandbox (count, call, file, program, reason):")
    assert out[start + 1:start + 4] == [
        f"      2  chmod  /w/prog  by /usr/bin/python3.11  ({setid})",
        f"      1  chmod  /w/prog  by /usr/bin/dash  ({setid})",
        "      1  setxattr  /w/e\\x1b[2Jvil  by /usr/bin/python3.11  "
        "(security.* attributes (file capabilities, labels) are never written)",
    ]
    assert out[start + 5].startswith("  no policy key allows these")
    assert not [line for line in out if "would be allowed by" in line or line.lstrip().startswith("[")]
    assert "No refusal." not in out
