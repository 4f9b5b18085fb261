#include "policy/launch_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/unique_fd.hpp"
#include "policy/python.hpp"

namespace quorvin::policy {
namespace {

// The kernel reads at most this much of a script to find its `#!` line.
constexpr std::size_t kHeadBytes = 256;

}  // namespace

std::optional<LaunchFile> inspect_launch_file(const char* path, int fd_dir) {
  const common::UniqueFd fd(::open(path, O_PATH | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char name[16];
  *std::to_chars(name, name + sizeof name - 1, fd.get()).ptr = '\0';
  char real[4096];
  const ssize_t length = ::readlinkat(fd_dir, name, real, sizeof real);
  // A link as long as the buffer may have been cut short: no real path rather than a wrong one.
  if (length <= 0 || static_cast<std::size_t>(length) == sizeof real || real[0] != '/') return std::nullopt;
  LaunchFile file{std::string(real, static_cast<std::size_t>(length)), std::nullopt};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return file;
  const common::UniqueFd data(::openat(fd_dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!data) return file;
  char head[kHeadBytes];
  ssize_t got = 0;
  do {
    got = ::read(data.get(), head, sizeof head);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::nullopt;
  file.head.emplace(head, static_cast<std::size_t>(got));
  return file;
}

namespace {

// resolve(path: str, fd_dir: int) -> (str | None, bytes | None). The launch gate's system
// calls without the interpreter between them: the supervisor makes them on every launch.
PyObject* native_resolve(PyObject*, PyObject* const* args, Py_ssize_t count) {
  if (count != 2) {
    PyErr_SetString(PyExc_TypeError, "resolve() takes a path and a directory descriptor");
    return nullptr;
  }
  // Encoded as os.open would encode it.
  py::Ref encoded(PyUnicode_EncodeFSDefault(args[0]));
  if (!encoded) return nullptr;
  const char* path = PyBytes_AS_STRING(encoded.get());
  if (std::strlen(path) != static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get()))) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return nullptr;
  }
  const long fd_dir = PyLong_AsLong(args[1]);
  if (fd_dir == -1 && PyErr_Occurred()) return nullptr;
  const auto file = inspect_launch_file(path, static_cast<int>(fd_dir));
  if (!file) return Py_BuildValue("(OO)", Py_None, Py_None);
  py::Ref real(PyUnicode_DecodeFSDefaultAndSize(file->real.data(), static_cast<Py_ssize_t>(file->real.size())));
  if (!real) return nullptr;
  if (!file->head) return Py_BuildValue("(OO)", real.get(), Py_None);
  py::Ref head(PyBytes_FromStringAndSize(file->head->data(), static_cast<Py_ssize_t>(file->head->size())));
  if (!head) return nullptr;
  return Py_BuildValue("(OO)", real.get(), head.get());
}

PyMethodDef kMethods[] = {
    {"resolve", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(native_resolve)), METH_FASTCALL,
     "(real path or None, head bytes or None) of the file a launch names."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_quorvin_native", nullptr, -1, kMethods,
                       nullptr, nullptr, nullptr, nullptr};

PyObject* init_module() { return PyModule_Create(&kModule); }

}  // namespace

void register_native_module() { PyImport_AppendInittab("_quorvin_native", &init_module); }

}  // namespace quorvin::policy
