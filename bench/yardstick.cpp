// The yardstick for the launch gate's cost: a bare seccomp-notify supervisor that, for every
// launch, reads the path and argument vector out of the target, gathers the /proc facts, and
// calls one trivial Python function with them, then lets the launch continue.
// usage: yardstick -- COMMAND [ARGS...]
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string read_remote_string(pid_t pid, std::uint64_t addr) {
  std::string out;
  char buf[4096];
  for (int i = 0; i < 16; ++i) {
    iovec local{buf, sizeof buf};
    iovec remote{reinterpret_cast<void*>(addr + out.size()), sizeof buf};
    const ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (n <= 0) break;
    const auto* nul = static_cast<const char*>(memchr(buf, 0, static_cast<size_t>(n)));
    if (nul) return out.append(buf, static_cast<size_t>(nul - buf));
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::vector<std::string> read_remote_argv(pid_t pid, std::uint64_t addr) {
  std::uint64_t ptrs[1024];
  iovec local{ptrs, sizeof ptrs};
  iovec remote{reinterpret_cast<void*>(addr), sizeof ptrs};
  const ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
  std::vector<std::string> out;
  for (ssize_t i = 0; i < n / 8 && ptrs[i] != 0; ++i) out.push_back(read_remote_string(pid, ptrs[i]));
  return out;
}

std::string slurp(const std::string& path) {
  std::string out;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

std::string link_of(const std::string& path) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

PyObject* str_list(const std::vector<std::string>& v) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
  for (size_t i = 0; i < v.size(); ++i) {
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), PyUnicode_DecodeUTF8(v[i].data(), static_cast<Py_ssize_t>(v[i].size()), "replace"));
  }
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  Py_InitializeEx(0);
  PyObject* ns = PyDict_New();
  PyDict_SetItemString(ns, "__builtins__", PyEval_GetBuiltins());
  PyObject* code = Py_CompileString("def evaluate(info):\n    return info['exe'] != ''\n", "<yardstick>", Py_file_input);
  PyObject* done = PyEval_EvalCode(code, ns, ns);
  Py_XDECREF(done);
  PyObject* evaluate = PyDict_GetItemString(ns, "evaluate");

  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(execve), 0);
  seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(execveat), 0);
  int sp[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp);
  const pid_t child = fork();
  if (child == 0) {
    if (seccomp_load(ctx) != 0) _exit(126);
    int fd = seccomp_notify_fd(ctx);
    write(sp[1], &fd, sizeof fd);
    char ack;
    read(sp[1], &ack, 1);
    close(fd);
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  int number = -1;
  read(sp[0], &number, sizeof number);
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  const int listener = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, number, 0));
  write(sp[0], "\1", 1);

  while (true) {
    pollfd pfd{listener, POLLIN, 0};
    if (poll(&pfd, 1, 100) > 0 && (pfd.revents & POLLIN)) {
      seccomp_notif n{};
      if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &n) == 0) {
        const bool at = n.data.nr != SCMP_SYS(execve);
        const pid_t pid = static_cast<pid_t>(n.pid);
        const std::string exe = read_remote_string(pid, n.data.args[at ? 1 : 0]);
        const std::vector<std::string> args = read_remote_argv(pid, n.data.args[at ? 2 : 1]);
        const std::string cwd = link_of("/proc/" + std::to_string(pid) + "/cwd");
        const std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
        const auto at_ppid = status.find("PPid:");
        const long ppid = at_ppid == std::string::npos ? 0 : std::strtol(status.c_str() + at_ppid + 5, nullptr, 10);
        const std::string parent_exe = link_of("/proc/" + std::to_string(ppid) + "/exe");
        const std::string parent_cmdline = slurp("/proc/" + std::to_string(ppid) + "/cmdline");
        PyObject* info = PyDict_New();
        PyObject* v = PyUnicode_DecodeUTF8(exe.data(), static_cast<Py_ssize_t>(exe.size()), "replace");
        PyDict_SetItemString(info, "exe", v);
        Py_DECREF(v);
        v = str_list(args);
        PyDict_SetItemString(info, "argv", v);
        Py_DECREF(v);
        v = PyUnicode_DecodeUTF8(cwd.data(), static_cast<Py_ssize_t>(cwd.size()), "replace");
        PyDict_SetItemString(info, "cwd", v);
        Py_DECREF(v);
        v = PyUnicode_DecodeUTF8(parent_exe.data(), static_cast<Py_ssize_t>(parent_exe.size()), "replace");
        PyDict_SetItemString(info, "parent_exe", v);
        Py_DECREF(v);
        v = PyUnicode_DecodeUTF8(parent_cmdline.data(), static_cast<Py_ssize_t>(parent_cmdline.size()), "replace");
        PyDict_SetItemString(info, "parent_argv", v);
        Py_DECREF(v);
        PyObject* verdict = PyObject_CallOneArg(evaluate, info);
        Py_DECREF(info);
        const bool allow = verdict && PyObject_IsTrue(verdict);
        Py_XDECREF(verdict);
        seccomp_notif_resp r{};
        r.id = n.id;
        r.error = allow ? 0 : -EACCES;
        r.flags = allow ? SECCOMP_USER_NOTIF_FLAG_CONTINUE : 0;
        ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &r);
      }
    }
    int st;
    if (waitpid(child, &st, WNOHANG) == child) return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
  }
}
