"""Fixtures that run the real quorvin binary on real agents."""

import os
import re
import signal
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
# The checkout's policy package for every quorvin the tests start, however they start it.
os.environ.setdefault("QUORVIN_PYTHONPATH", str(REPO / "python"))
FIXTURES = REPO / "tests" / "fixtures"


PROBES = Path(__file__).resolve().parent / "probes"

# Read grants enough to start programs under a policy's filesystem rules.
SYSTEM = ["/usr", "/lib", "/lib64", "/bin", "/etc"]

# A network namespace of the test's own: an ordinary user makes it inside a user namespace
# that maps only that user, keeping the namespace's capabilities to bring its loopback up.
NETNS = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "--map-current-user", "--keep-caps", "-n"]


def _built(variable, default):
    configured = os.environ.get(variable)
    path = Path(configured) if configured else REPO / "build" / default
    if not path.exists():
        pytest.exit(f"{path.name} not found at {path}; build first or set {variable}", returncode=2)
    return str(path)


def _binary():
    return _built("QUORVIN_BIN", "src/cli/quorvin")


def toml_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, str):
        escaped = value.replace("\\", "\\\\").replace('"', '\\"')
        return f'"{escaped}"'
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(toml_value(v) for v in value) + "]"
    if isinstance(value, dict):
        return "{ " + ", ".join(f"{k} = {toml_value(v)}" for k, v in value.items()) + " }"
    raise TypeError(f"cannot write {value!r} as TOML")


LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT[\d:.]+Z (ERROR| WARN| INFO|DEBUG|TRACE) \S+: ")


NOTICE_LINE = re.compile(r"^quorvin: refused to (run|connect to) ")


def without_logs(text):
    """An agent's own standard error: quorvin's log lines (which share it) taken out, and the
    lines quorvin writes there for a refused process (test_refusal_notice.py looks at those)."""
    return "".join(line for line in text.splitlines(keepends=True)
                   if not LOG_LINE.match(line) and not NOTICE_LINE.match(line))


def log_lines(text, level=None):
    """quorvin's log lines in a run's standard error, of one level if asked."""
    return [line for line in text.splitlines() if (m := LOG_LINE.match(line)) and level in (None, m.group(1).strip())]


def toml_table(name, values):
    lines = [f"[{name}]"]
    lines += [f"{key} = {toml_value(value)}" for key, value in values.items()]
    return "\n".join(lines) + "\n"


@pytest.fixture
def quorvin_bin():
    return _binary()


@pytest.fixture
def quorvin(quorvin_bin):
    """Runs the binary; `pythonpath` picks the policy package (the real one by default)."""

    def run(*args, env=None, pythonpath=None, timeout=60, cwd=None, input=None, pass_fds=(), prefix=(), stderr=None):
        full_env = dict(os.environ)
        full_env.pop("QUORVIN_LOG", None)
        # Agents print whole lines; unbuffered, Python writes each piece of a print on its own
        # and the proxy's log lines can land between them.
        full_env.pop("PYTHONUNBUFFERED", None)
        full_env["NO_COLOR"] = "1"
        full_env["QUORVIN_PYTHONPATH"] = str(pythonpath or REPO / "python")
        full_env.update(env or {})
        return subprocess.run(
            [*prefix, quorvin_bin, *[os.fsdecode(a) if isinstance(a, Path) else a for a in args]],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE if stderr is None else stderr,
            text=True,
            errors="surrogateescape",
            env=full_env,
            timeout=timeout,
            cwd=cwd,
            input=input,
            pass_fds=pass_fds,
        )

    return run


@pytest.fixture
def policy(tmp_path):
    """Writes a policy file and returns its path.

    policy(default_action="allow", exec_rules=[...], filesystem={...}, network={...},
           routes={"name": {...}}, extra="raw TOML appended")
    """

    counter = iter(range(1000))

    def make(default_action="allow", exec_rules=(), filesystem=None, network=None, routes=None, extra=""):
        text = toml_table("meta", {"version": 1, "default_action": default_action})
        if filesystem is not None:
            text += toml_table("filesystem", filesystem)
        for rule in exec_rules:
            text += "[[exec.rules]]\n" + "".join(f"{k} = {toml_value(v)}\n" for k, v in rule.items())
        if network is not None:
            text += toml_table("network", network)
        for name, route in (routes or {}).items():
            text += toml_table(f"network.routes.{name}", route)
        text += extra
        path = tmp_path / f"policy-{next(counter)}.toml"
        path.write_text(text)
        return path

    return make


@pytest.fixture
def scripted_bridge():
    """A policy module that answers as its arguments ask (see the fixture's docstring)."""
    return FIXTURES / "bridge" / "scripted"


@pytest.fixture
def no_bridge():
    """A `quorvin` package without the `_bridge` module."""
    return FIXTURES / "bridge" / "no_bridge"


@pytest.fixture(scope="session")
def probe(tmp_path_factory):
    """The probe program (probes/probe.c), compiled once per session; returns its path."""
    out = tmp_path_factory.mktemp("probe") / "probe"
    r = subprocess.run(["cc", "-O1", "-pthread", "-Wall", "-o", str(out), str(PROBES / "probe.c")],
                       capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        pytest.fail(f"probe.c does not compile:\n{r.stderr}")
    return str(out)


@pytest.fixture(scope="session")
def foreign_entry_signal(probe):
    """The signal that ends a process making a 32-bit system call in the sandbox: the filter's
    SIGSYS, or, on a kernel built or booted without IA32 emulation, the signal the kernel itself
    gives such a call before any filter sees it (the call never runs either way)."""
    r = subprocess.run([probe, "i386-socket"], capture_output=True, timeout=30)
    return int(signal.SIGSYS) if r.returncode >= 0 else -r.returncode


@pytest.fixture(scope="session")
def pin_harness():
    """The test program that supervises a command with egress pinning and no proxy."""
    return _built("QUORVIN_PIN_HARNESS", "tests/e2e/harness/quorvin_pin_harness")


class Harness:
    """The proxy harness (harness/proxy_harness.cpp), logging at debug level."""

    def __init__(self, binary, *args, env=None):
        full_env = dict(os.environ, NO_COLOR="1", QUORVIN_LOG="debug") | (env or {})
        self.proc = subprocess.Popen([binary, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, env=full_env)
        self.lines = []
        while True:
            line = self.proc.stdout.readline()
            assert line, "the proxy harness ended before listening:\n" + "".join(self.lines)
            self.lines.append(line)
            if line.startswith("port="):
                self.port = int(line.strip().split("=")[1])
                break

    def stop(self):
        out, _ = self.proc.communicate(timeout=20)
        self.lines.append(out)
        return "".join(self.lines)


def harness_binary(quorvin_bin):
    return str(Path(quorvin_bin).parents[2] / "tests" / "e2e" / "harness" / "quorvin_proxy_harness")


def stopped_at_end(make):
    """Yields a starter that calls make(...) and stops, at the end, each process it made that still runs."""
    started = []

    def start(*args, **kwargs):
        started.append(make(*args, **kwargs))
        return started[-1]

    yield start
    for h in started:
        if h.proc.poll() is None:
            h.stop()


@pytest.fixture
def harness(quorvin_bin):
    """Starts the proxy harness: harness(*flags, env={...}); each one is stopped at the end."""
    yield from stopped_at_end(lambda *args, env=None: Harness(harness_binary(quorvin_bin), *args, env=env))


def inet_connect(record) -> bool:
    """An audited connect to a network address. The C library may reach local services (user
    database, name cache) over Unix sockets, depending on the machine: those are not counted."""
    return (record.get("event") == "network" and record.get("syscall") == "connect"
            and not str(record.get("dst_addr", "")).startswith("unix"))
