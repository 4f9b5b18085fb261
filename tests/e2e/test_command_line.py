"""The command line as a user meets it: exit statuses, where texts go, what the agent gets."""

import pytest


@pytest.mark.parametrize(
    "args, status, stream, text",
    [
        ((), 2, "stderr", "execve gating for any subprocess tree"),
        (("policy",), 2, "stderr", "convert"),
        (("-V",), 0, "stdout", "quorvin 0.1.0\n"),
        (("--help",), 0, "stdout", "Subcommands:"),
        (("run", "--policy", "p.toml"), 2, "stderr", "AGENT"),
        (("run", "--policy", "p.toml", "--bogus", "--", "true"), 2, "stderr", "--bogus"),
        (("check",), 2, "stderr", "--policy"),
        (("policy", "convert", "--input", "in.json"), 2, "stderr", "--output"),
        (("frobnicate",), 2, "stderr", "frobnicate"),
    ],
)
def test_exit_status_and_stream(quorvin, args, status, stream, text):
    r = quorvin(*args)
    assert r.returncode == status, r
    assert text in getattr(r, stream)
    if status == 2:
        assert r.stdout == ""


def test_agent_words_after_first_are_the_agents(quorvin, policy, scripted_bridge):
    # Options after the agent's first word, and after `--`, belong to the agent.
    p = policy()
    r = quorvin("run", "--policy", p, "python3", "-c", "import sys; print(sys.argv[1:])", "--read", "x", "-v",
                pythonpath=scripted_bridge)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == "['--read', 'x', '-v']"


def test_agent_arguments_pass_byte_for_byte(quorvin, quorvin_bin, tmp_path, scripted_bridge):
    import os
    import subprocess

    raw = b"caf\xe9-\xff\xfe"
    out = tmp_path / "argv.hex"
    env = dict(os.environ, QUORVIN_PYTHONPATH=str(scripted_bridge), NO_COLOR="1")
    r = subprocess.run(
        [quorvin_bin.encode(), b"run", b"--policy", b"plain", b"--", b"python3", b"-c",
         b"import os, sys; open(sys.argv[2], 'w').write(os.fsencode(sys.argv[1]).hex())", raw,
         os.fsencode(out)],
        env=env, capture_output=True, timeout=60,
    )
    assert r.returncode == 0, r.stderr
    assert bytes.fromhex(out.read_text()) == raw
