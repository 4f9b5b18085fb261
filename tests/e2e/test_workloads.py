"""Real workloads under the system call list, in a recording run: each must pass with no
call recorded as refused (a call it needs that the list lacks would show here first)."""

import http.server
import io
import json
import os
import pty
import select
import shutil
import subprocess
import threading
import time
import zipfile
from pathlib import Path

import pytest

ENV = {"PATH": "/usr/local/bin:/usr/bin:/bin", "LANG": "C.UTF-8", "TERM": "xterm"}


def refused_calls(trail):
    return [r for r in map(json.loads, trail.read_text().splitlines()) if r.get("event") == "syscall"]


@pytest.fixture
def recorded(quorvin_bin, policy, tmp_path):
    """Runs a command under the list in a recording run: (completed process, refused calls)."""
    p = policy()

    def run(argv, cwd, env=None, timeout=180, tty_keys=None):
        trail = tmp_path / f"trail-{time.monotonic_ns()}.jsonl"
        command = [quorvin_bin, "run", "--policy", str(p), "--record-calls", "--audit", str(trail), "--", *argv]
        full_env = {**ENV, "HOME": str(tmp_path / "home"), "NO_COLOR": "1",
                    "QUORVIN_PYTHONPATH": str(Path(__file__).resolve().parents[2] / "python"), **(env or {})}
        (tmp_path / "home").mkdir(exist_ok=True)
        if tty_keys is None:
            r = subprocess.run(command, cwd=cwd, env=full_env, capture_output=True, text=True, timeout=timeout)
            return r.returncode, r.stdout + r.stderr, refused_calls(trail)
        status, screen = in_terminal(command, cwd, full_env, tty_keys, timeout)
        return status, screen, refused_calls(trail)

    return run


def in_terminal(command, cwd, env, keys, timeout):
    """Runs `command` on a pseudo-terminal, typing each of `keys` once the screen has been
    quiet for a moment; returns its status and everything it drew."""
    master, slave = pty.openpty()
    process = subprocess.Popen(command, cwd=cwd, env=env, stdin=slave, stdout=slave, stderr=slave,
                               start_new_session=True)
    os.close(slave)
    screen = b""
    pending = list(keys)
    deadline = time.monotonic() + timeout
    last_output = time.monotonic()
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.1)
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                screen += chunk
                last_output = time.monotonic()
            elif pending and time.monotonic() - last_output > 0.5:
                os.write(master, pending.pop(0))
                last_output = time.monotonic()
            elif process.poll() is not None:
                break
        return process.wait(timeout=10), screen.decode(errors="replace")
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        os.close(master)


def test_git_clone_commit_push(recorded, tmp_path):
    script = """set -e
git init -q --bare remote.git
git clone -q remote.git work 2>/dev/null
cd work
git config user.email agent@example.test && git config user.name agent
echo hello > README && git add README && git commit -q -m first
git push -q origin HEAD:main
git log --oneline | wc -l
"""
    status, output, refused = recorded(["sh", "-c", script], cwd=tmp_path)
    assert (status, refused) == (0, []), output
    assert (tmp_path / "remote.git" / "refs" / "heads" / "main").exists()


def test_make_with_cc_and_cxx(recorded, tmp_path):
    (tmp_path / "hello.c").write_text('#include <stdio.h>\nint main(void) { puts("c"); return 0; }\n')
    (tmp_path / "hello.cpp").write_text(
        '#include <iostream>\n#include <thread>\nint main() { std::thread t([] { std::cout << "c++\\n"; }); t.join(); }\n')
    (tmp_path / "Makefile").write_text("all: hello-c hello-cpp\n\t./hello-c && ./hello-cpp\n"
                                       "hello-c: hello.c\n\tcc -O1 -o $@ $<\n"
                                       "hello-cpp: hello.cpp\n\tc++ -O1 -pthread -o $@ $<\n")
    status, output, refused = recorded(["make", "-j2"], cwd=tmp_path)
    assert (status, refused) == (0, []), output
    assert "c\n" in output and "c++" in output


def test_python_pip_installs_a_local_wheel(recorded, tmp_path):
    wheel = tmp_path / "quorvin_e2e_demo-1.0-py3-none-any.whl"
    files = {"quorvin_e2e_demo/__init__.py": "ANSWER = 42\n",
             "quorvin_e2e_demo-1.0.dist-info/METADATA": "Metadata-Version: 2.1\nName: quorvin-e2e-demo\nVersion: 1.0\n",
             "quorvin_e2e_demo-1.0.dist-info/WHEEL": "Wheel-Version: 1.0\nGenerator: hand\nRoot-Is-Purelib: true\nTag: py3-none-any\n"}
    record = "".join(f"{name},,\n" for name in files) + "quorvin_e2e_demo-1.0.dist-info/RECORD,,\n"
    with zipfile.ZipFile(wheel, "w") as z:
        for name, text in {**files, "quorvin_e2e_demo-1.0.dist-info/RECORD": record}.items():
            z.writestr(name, text)
    script = (f"python3 -m pip install -q --no-index --no-deps --disable-pip-version-check --target lib {wheel.name} && "
              "PYTHONPATH=lib python3 -c 'import quorvin_e2e_demo; print(quorvin_e2e_demo.ANSWER)'")
    status, output, refused = recorded(["sh", "-c", script], cwd=tmp_path, env={"PIP_NO_CACHE_DIR": "1"})
    assert (status, refused) == (0, []), output
    assert "42" in output


class Registry(http.server.BaseHTTPRequestHandler):
    """The smallest npm registry: one package, one version."""
    tarball = b""

    def do_GET(self):  # noqa: N802 - the server's name for it
        port = self.server.server_address[1]
        if self.path.endswith(".tgz"):
            body, kind = self.tarball, "application/octet-stream"
        elif self.path.lstrip("/") == "quorvin-e2e-left":
            import hashlib
            version = {"name": "quorvin-e2e-left", "version": "1.0.0",
                       "dist": {"tarball": f"http://127.0.0.1:{port}/quorvin-e2e-left-1.0.0.tgz",
                                "shasum": hashlib.sha1(self.tarball).hexdigest()}}
            body = json.dumps({"name": "quorvin-e2e-left", "dist-tags": {"latest": "1.0.0"},
                               "versions": {"1.0.0": version}}).encode()
            kind = "application/json"
        else:
            self.send_response(404)
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.mark.skipif(shutil.which("npm") is None, reason="npm is not installed")
def test_node_and_npm_install_from_a_local_registry(recorded, tmp_path):
    package = tmp_path / "pkg"
    package.mkdir()
    (package / "package.json").write_text(json.dumps({"name": "quorvin-e2e-left", "version": "1.0.0", "main": "index.js"}))
    (package / "index.js").write_text("module.exports = (s, n) => s.padStart(n);\n")
    subprocess.run(["npm", "pack", "--silent"], cwd=package, check=True, capture_output=True)
    Registry.tarball = (package / "quorvin-e2e-left-1.0.0.tgz").read_bytes()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Registry)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    project = tmp_path / "project"
    project.mkdir()
    (project / "package.json").write_text(json.dumps({"name": "app", "version": "1.0.0"}))
    script = ("npm install --no-audit --no-fund --silent quorvin-e2e-left && "
              "node -e 'console.log(JSON.stringify(require(\"quorvin-e2e-left\")(\"x\", 3)))'")
    try:
        status, output, refused = recorded(
            ["sh", "-c", script], cwd=project,
            env={"npm_config_registry": f"http://127.0.0.1:{server.server_address[1]}/",
                 "npm_config_cache": str(tmp_path / "npm-cache"), "npm_config_update_notifier": "false"})
    finally:
        server.shutdown()
    assert (status, refused) == (0, []), output
    assert '"  x"' in output


@pytest.mark.skipif(shutil.which("fzf") is None, reason="fzf (a Go program) is not installed")
def test_a_go_program(recorded, tmp_path):
    status, output, refused = recorded(["sh", "-c", "fzf --version && printf 'alpha\\nbeta\\n' | fzf -f bet"],
                                       cwd=tmp_path)
    assert (status, refused) == (0, []), output
    assert "beta" in output.splitlines()


@pytest.mark.skipif(shutil.which("java") is None, reason="no JVM")
def test_a_jvm(recorded, tmp_path):
    source = tmp_path / "Hello.java"
    source.write_text("public class Hello { public static void main(String[] a) throws Exception {\n"
                      "  Thread t = new Thread(() -> System.out.println(\"jvm \" + Runtime.getRuntime().availableProcessors() / 1000));\n"
                      "  t.start(); t.join(); System.gc(); } }\n")
    # Compiled outside when a compiler is there (the archive's runtime package has none); the
    # runtime compiles a single source file itself otherwise.
    if shutil.which("javac"):
        subprocess.run(["javac", "-d", str(tmp_path), str(source)], check=True)
        argv = ["java", "-cp", str(tmp_path), "Hello"]
    else:
        argv = ["java", str(source)]
    status, output, refused = recorded(argv, cwd=tmp_path)
    assert (status, refused) == (0, []), output
    assert "jvm 0" in output


def test_tar_packs_and_unpacks(recorded, tmp_path):
    tree = tmp_path / "tree"
    for i in range(50):
        (tree / f"d{i % 5}").mkdir(parents=True, exist_ok=True)
        (tree / f"d{i % 5}" / f"f{i}").write_text("x" * i)
    script = "tar czf t.tgz tree && mkdir out && tar xzf t.tgz -C out && diff -r tree out/tree && echo same"
    status, output, refused = recorded(["sh", "-c", script], cwd=tmp_path)
    assert (status, refused) == (0, []), output
    assert "same" in output


def test_an_interactive_shell_in_a_terminal(recorded, tmp_path):
    status, screen, refused = recorded(["bash", "--norc", "-i"], cwd=tmp_path,
                                       tty_keys=[b"echo sum-$((40+2))\r", b"sleep 0.1 | cat; exit 3\r"])
    assert (status, refused) == (3, []), screen
    assert "sum-42" in screen


def test_vim_and_less_in_a_terminal(recorded, tmp_path):
    (tmp_path / "notes").write_text("first line\n" * 200)
    status, screen, refused = recorded(["vim", "-u", "NONE", "-N", "-n", "notes"], cwd=tmp_path,
                                       tty_keys=[b"ggiedited \x1b", b":wq\r"])
    assert (status, refused) == (0, []), screen
    assert (tmp_path / "notes").read_text().startswith("edited first line\n")
    status, screen, refused = recorded(["less", "notes"], cwd=tmp_path, tty_keys=[b" ", b"G", b"q"])
    assert (status, refused) == (0, []), screen
    assert "first line" in screen
