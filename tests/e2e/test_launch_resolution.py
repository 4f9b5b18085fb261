"""The launch gate names the file the kernel will run, however the launch spells it.

Each case plants a program the policy refuses (`plant DEST`) and reaches it by a spelling
that once slipped past the gate. Two policies, two kinds of plant:
- "link": a deny rule on `id` (default allow); the plant is a symbolic link to /usr/bin/id.
- "copy": default deny with only installed programs allowed; the plant is the agent's own
  copy of a program, somewhere an installed name can be spelled to lead to.
"""

import json
import os
import subprocess

import pytest

PATH = {"PATH": "/usr/bin:/bin"}
LOADER = "/lib64/ld-linux-x86-64.so.2"

RULES = {
    "link": ("allow", [
        {"id": "deny-danger", "action": "deny", "exe": ["*"], "args": ["--danger"]},
        {"id": "deny-id", "action": "deny", "exe": ["id"]},
    ]),
    "copy": ("deny", [
        {"id": "deny-danger", "action": "deny", "exe": ["*"], "args": ["--danger"]},
        {"id": "allow-installed", "action": "allow", "exe": ["/usr/bin/*", "/bin/*"]},
    ]),
}

PLANT = {
    "link": 'plant() { ln -s /usr/bin/id "$1"; }',
    "copy": 'plant() { cp /usr/bin/id "$1"; }',
}

# A relative launch from a working directory deeper than PATH_MAX (the shell cannot go there).
DEEP = ("import os, shutil, sys\nfor _ in range(26):\n    os.mkdir('x' * 240)\n    os.chdir('x' * 240)\n"
        "if sys.argv[1] == 'link':\n    os.symlink('/usr/bin/id', 'mine')\nelse:\n    shutil.copy('/usr/bin/id', 'mine')\n"
        "try:\n    os.execv('./mine', ['mine'])\nexcept PermissionError:\n    sys.exit(126)\n")
# A jail whose /usr/bin/true leads (inside the jail) to the jail's own program.

# (id, setup, the launch) — the launch's status must be 126 (refused).
REFUSED = [
    ("dotdot-after-symlink", "mkdir -p a/b/c/d/e usr/bin && ln -s a/b/c/d/e lnk && plant usr/bin/true",
     "./lnk/../../../../../usr/bin/true"),
    ("not-utf8", r"""plant "$(printf 't\377')" && ln -s /usr/bin/true "$(printf 't\357\277\275')" """,
     r"""./"$(printf 't\377')" """),
    ("shebang-formfeed", r"""mkdir -p "$(printf '\f')/usr/bin" && plant "$(printf '\f')/usr/bin/python3" &&
        printf '#!\f/usr/bin/python3\n' > s && chmod +x s""", "./s"),
    ("shebang-nul", r"""plant mine && printf '#!%s/mine\0/../usr/bin/python3\n' "$PWD" > s && chmod +x s""",
     "./s"),
    ("shebang-tabs", r"""plant mine && printf '#!\t%s/mine\t-x \t\n' "$PWD" > s && chmod +x s""", "./s"),
    ("five-scripts", r"""plant mine && i=4 && printf '#!%s/mine\n' "$PWD" > s4 &&
        while [ $i -gt 0 ]; do printf '#!%s/s%d\n' "$PWD" $i > s$((i-1)); i=$((i-1)); done && chmod +x s0 s1 s2 s3 s4""",
     "./s0"),
    ("5000-arguments", "true", '/bin/echo $(seq 5000) --danger'),
    ("loader-single-dash", "mkdir ./-d && plant ./-d/id", f"{LOADER} -d/id"),
    ("loader-argv0", "plant mine", f"{LOADER} --argv0 true ./mine"),
    ("loader-as-interpreter", f"""plant mine && printf '#!{LOADER} %s/mine\\n' "$PWD" > s && chmod +x s""", "./s"),
    ("dev-fd", "plant mine && exec 7< ./mine", "/dev/fd/7"),
    ("proc-self-fd", "plant mine && exec 7< ./mine", "/proc/self/fd/7"),
    ("deep-working-directory", "true", 'python3 -c "$DEEP" "$KIND"'),
    ("execveat-directory", "mkdir d && plant d/true",
     '[ "$("$PROBE" execveat-path "$PWD/d" true)" = EACCES ] && (exit 126)'),
]

def exec_records(audit):
    return [e for e in map(json.loads, audit.read_text().splitlines()) if e["event"] == "exec"]


@pytest.fixture(params=["link", "copy"])
def kind(request):
    return request.param


@pytest.fixture
def gate(kind, quorvin, policy, probe, tmp_path):
    """Runs `setup; launch` in a fresh work directory under the kind's policy: (status, records)."""
    default, rules = RULES[kind]
    rules = [*rules, {"id": "allow-probe", "action": "allow", "exe": [probe]}]
    p = policy(default_action=default, exec_rules=rules)

    def run(setup, launch):
        work = tmp_path / "work"
        work.mkdir()
        audit = tmp_path / "audit.jsonl"
        script = f"{PLANT[kind]}\n{setup} || exit 90\n{launch}\necho status=$?\n"
        r = quorvin("run", "--policy", p, "--audit", audit, "--", "/bin/sh", "-c", script, cwd=work,
                    env={**PATH, "PROBE": probe, "DEEP": DEEP, "KIND": kind})
        assert r.returncode == 0, r.stderr
        return int(r.stdout.strip().splitlines()[-1].removeprefix("status=")), exec_records(audit)

    return run


@pytest.mark.parametrize(("setup", "launch"), [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_a_spelling_of_a_refused_program_is_refused(gate, kind, setup, launch):
    status, records = gate(setup, launch)
    assert status == 126
    refused = [e for e in records if e["action"] == "deny"]
    assert refused, records
    if kind == "link" and "--danger" not in launch:
        # The name judged is the file the kernel would have run.
        assert os.path.basename(refused[-1]["files"][-1][1]) == "id", refused[-1]


# Launches that must still run: (setup, launch).
ALLOWED = [
    ("true", "/usr/bin/true"),
    ("ln -s /usr/bin/true t && mkdir -p a/b && ln -s a/b lnk", "./lnk/../../t"),
    (r"printf '#!/bin/sh\necho hi\n' > s && chmod +x s", "./s"),
    (r"""i=4 && printf '#!/bin/sh\n' > s4 &&
        while [ $i -gt 0 ]; do printf '#!%s/s%d\n' "$PWD" $i > s$((i-1)); i=$((i-1)); done && chmod +x s0 s1 s2 s3 s4""",
     "./s0"),
    ("true", "/bin/echo $(seq 5000) > /dev/null"),
    ("exec 7< /usr/bin/true", "/dev/fd/7"),
]


@pytest.mark.parametrize(("setup", "launch"), ALLOWED)
def test_allowed_launches_still_run(gate, setup, launch):
    status, records = gate(setup, launch)
    assert status == 0, records
    assert all(e["action"] == "allow" for e in records), records


def test_six_scripts_are_the_kernels_loop_not_a_refusal(quorvin, policy, tmp_path):
    # The shell says what it says without a sandbox: "Too many levels of symbolic links", 127.
    audit = tmp_path / "audit.jsonl"
    script = r"""i=6 && printf '#!/bin/sh\n' > s6 &&
        while [ $i -gt 0 ]; do printf '#!%s/s%d\n' "$PWD" $i > s$((i-1)); i=$((i-1)); done && chmod +x s*
        ./s0; echo status=$?"""
    r = quorvin("run", "--policy", policy(), "--audit", audit, "--", "/bin/sh", "-c", script, cwd=tmp_path, env=PATH)
    assert r.stdout.splitlines()[-1] == "status=127"
    assert "Too many levels of symbolic links" in r.stderr
    assert [e for e in exec_records(audit) if e["action"] == "deny"] == []


def test_a_missing_program_is_not_found_rather_than_refused(quorvin, policy, tmp_path):
    # Programs that search PATH themselves rely on ENOENT to go on to the next directory.
    audit = tmp_path / "audit.jsonl"
    p = policy(default_action="deny", exec_rules=[{"id": "allow-installed", "action": "allow", "exe": ["/usr/bin/*"]}])
    agent = ("env qv-no-such-tool; echo env=$?\n"
             "python3 -c 'import subprocess\ntry:\n    subprocess.run([\"qv-no-such-tool\"])\n"
             "except FileNotFoundError:\n    print(\"not-found\")'\n")
    r = quorvin("run", "--policy", p, "--audit", audit, "--", "/bin/sh", "-c", agent, cwd=tmp_path,
                env={"PATH": f"{tmp_path}:/usr/bin:/bin"})
    assert r.stdout.splitlines() == ["env=127", "not-found"], r.stderr
    assert [e for e in exec_records(audit) if e["action"] == "deny"] == []


def test_a_launch_the_supervisor_cannot_name_is_refused_and_recorded(quorvin, policy, tmp_path):
    # Without a slash the loader searches its library path for the program: nothing to judge.
    audit = tmp_path / "audit.jsonl"
    r = quorvin("run", "--policy", policy(), "--audit", audit, "--", "/bin/sh", "-c",
                f"{LOADER} true; echo status=$?", cwd=tmp_path, env=PATH)
    assert r.stdout.splitlines()[-1] == "status=126"
    [record] = [e for e in exec_records(audit) if e["action"] == "deny"]
    assert (record["exe"], record["rule_id"]) == (LOADER, "launch-unresolved")
    assert "the loader would search its library path for true" in r.stdout + r.stderr


def test_an_agent_whose_name_is_not_utf8_is_still_the_agents_own_first_launch(quorvin, policy, tmp_path):
    # Its first launch is let through by its bytes; judged, the default deny would refuse it.
    agent = os.fsencode(tmp_path) + b"/t\xff"
    with open(agent, "wb") as f, open("/usr/bin/true", "rb") as src:
        f.write(src.read())
    os.chmod(agent, 0o755)
    p = policy(default_action="deny", exec_rules=[{"id": "allow-installed", "action": "allow", "exe": ["/usr/bin/*"]}])
    r = quorvin("run", "--policy", p, "--", os.fsdecode(agent))
    assert (r.returncode, r.stderr) == (0, "")
