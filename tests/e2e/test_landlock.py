"""Filesystem confinement: what the agent's tree can reach under the policy's grants."""

import os
import shutil

import pytest

from conftest import SYSTEM

# (step, shell command, exit status): R is granted read, W write, N read and write without
# execute, O nothing.
STEPS = [
    ("read a file", "cat {R}/data", 0),
    ("list a directory", "ls {R}", 0),
    ("execute", "{R}/tool", 0),
    ("create under read", "echo x > {R}/new", 2),
    ("create under write", "echo x > {W}/new", 0),
    ("read under write", "cat {W}/old", 1),
    ("list under write", "ls {W}", 2),
    ("remove under write", "rm {W}/old", 0),
    ("read outside", "cat {O}/data", 1),
    ("list outside", "ls {O}", 2),
    ("execute outside", "{O}/tool", 126),
    ("create outside", "echo x > {O}/new", 2),
    ("read under noexec", "cat {N}/data", 0),
    ("create under noexec", "echo x > {N}/new", 0),
    ("execute under noexec", "{N}/tool", 126),
    ("a script under noexec, by itself", "{N}/script.sh", 126),
    ("a script under noexec, through its interpreter", "sh {N}/script.sh", 0),
]


def test_read_write_and_ungranted_paths(quorvin, policy, tmp_path):
    dirs = {name: tmp_path / name for name in "RWNO"}
    for d in dirs.values():
        d.mkdir()
    for name in "RNO":
        (dirs[name] / "data").write_text("granted\n")
        shutil.copy("/usr/bin/true", dirs[name] / "tool")
    (dirs["W"] / "old").write_text("old\n")
    (dirs["N"] / "script.sh").write_text("#!/bin/sh\nexit 0\n")
    (dirs["N"] / "script.sh").chmod(0o755)
    p = policy(filesystem={"read": SYSTEM + [str(dirs["R"])], "write": [str(dirs["W"])], "allow": ["/dev/null"],
                           "allow_noexec": [str(dirs["N"])]})
    script = "".join(f"{{ {command.format(**dirs)}; }} >/dev/null 2>&1; echo $?\n" for _, command, _ in STEPS)
    r = quorvin("run", "--policy", p, "--", "/bin/sh", "-c", script)
    assert r.returncode == 0, r.stderr
    assert f" INFO quorvin: applying Landlock with {len(SYSTEM) + 4} grant(s), require_enforced=false" in r.stderr
    outcomes = dict(zip((step for step, _, _ in STEPS), map(int, r.stdout.splitlines()[-len(STEPS):])))
    assert outcomes == {step: status for step, _, status in STEPS}
    assert {name: sorted(f.name for f in d.iterdir()) for name, d in dirs.items()} == {
        "R": ["data", "tool"], "W": ["new"], "N": ["data", "new", "script.sh", "tool"], "O": ["data", "tool"]}
    assert (dirs["W"] / "new").read_text() == "x\n"


def test_a_grant_whose_name_is_not_utf8_reaches_the_kernel_as_its_bytes(quorvin, policy, tmp_path):
    # The glob finds the directory by its bytes; a grant that named anything else (a
    # replacement character, say) could not be opened and would end the agent with 126.
    granted, other = (os.fsencode(tmp_path) + name for name in (b"/in\xff\xfe", b"/out\xff"))
    for d in (granted, other):
        os.mkdir(d)
        with open(d + b"/data", "w") as f:
            f.write("inside\n")
    p = policy(filesystem={"read": SYSTEM + [f"{tmp_path}/in*"]})
    script = 'cat "$1/data"; cat "$2/data"; echo "other:$?"'
    r = quorvin("run", "--policy", p, "--", "/bin/sh", "-c", script, "sh", os.fsdecode(granted), os.fsdecode(other))
    assert (r.returncode, r.stdout.splitlines()[-2:]) == (0, ["inside", "other:1"]), r.stderr
    assert f" INFO quorvin: applying Landlock with {len(SYSTEM) + 1} grant(s)" in r.stderr


def test_missing_grant_path_ends_the_agent_with_126(quorvin, policy, tmp_path):
    missing = tmp_path / "does-not-exist"
    p = policy(filesystem={"read": [str(missing)]})
    r = quorvin("run", "--policy", p, "--", "true", env={"QUORVIN_LOG": "warn"})
    assert r.returncode == 126
    assert r.stderr.startswith(f"quorvin: filesystem landlock apply failed: cannot open grant path {missing}: ")


@pytest.mark.parametrize("file_grant", [False, True], ids=["directories", "a-regular-file"])
def test_require_enforced_refuses_only_a_partial_ruleset(quorvin, policy, tmp_path, file_grant):
    # A file cannot carry directory rights, so a grant on one is enforced only in part.
    grant = tmp_path / ("file" if file_grant else "dir")
    grant.write_text("x") if file_grant else grant.mkdir()
    p = policy(filesystem={"read": SYSTEM + [str(grant)], "require_enforced": True})
    r = quorvin("run", "--policy", p, "--", "/bin/sh", "-c", "echo ran", env={"QUORVIN_LOG": "warn"})
    if file_grant:
        assert (r.returncode, r.stdout.endswith("ran\n")) == (126, False)
        assert r.stderr == ("quorvin: filesystem landlock apply failed: landlock was only partially enforced "
                            "(kernel lacks features we handle)\n")
    else:
        assert (r.returncode, r.stdout.splitlines()[-1], r.stderr) == (0, "ran", "")
