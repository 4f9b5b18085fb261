#include "policy/bridge.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "common/log.hpp"
#include "common/text.hpp"
#include "policy/convert.hpp"
#include "policy/python.hpp"
// After Python.h, which it needs and does not include.
#include <marshal.h>
#include "policy/wire_source.hpp"

namespace quorvin::policy {

namespace py {

namespace {

[[noreturn]] void start_failed(const PyStatus& status) {
  if (PyStatus_IsExit(status)) std::exit(status.exitcode);
  Py_ExitStatusException(status);
  std::abort();
}

void check(const PyStatus& status) {
  if (PyStatus_Exception(status)) start_failed(status);
}

void append_path(PyConfig& config, std::string_view path) {
  if (path.empty()) return;
  const std::string copy(path);
  wchar_t* wide = Py_DecodeLocale(copy.c_str(), nullptr);
  if (wide == nullptr) return;
  check(PyWideStringList_Append(&config.module_search_paths, wide));
  PyMem_RawFree(wide);
}

void append_paths(PyConfig& config, std::string_view list) {
  while (!list.empty()) {
    const auto colon = list.find(':');
    append_path(config, list.substr(0, colon));
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
}

// The interpreter is quorvin's own, whatever the caller's environment: the standard library
// and the policy package where the build put them, in UTF-8 mode (a name that is not UTF-8
// stays its bytes), with no site packages, user site or PYTHON* variables. An activated
// virtualenv, another Python first on PATH or a stray PYTHONHOME changes nothing; only
// QUORVIN_PYTHONPATH (development: a checkout's package) is put first.
void start_interpreter() {
  PyPreConfig preconfig;
  PyPreConfig_InitIsolatedConfig(&preconfig);
  preconfig.utf8_mode = 1;
  check(Py_PreInitialize(&preconfig));

  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  // No signal handlers: the supervisor owns SIGINT and friends, not the interpreter.
  config.install_signal_handlers = 0;
  config.site_import = 0;
  config.module_search_paths_set = 1;
  if (const char* dev = std::getenv("QUORVIN_PYTHONPATH"); dev != nullptr) append_paths(config, dev);
  append_path(config, QUORVIN_PYTHON_SITE);
  append_paths(config, QUORVIN_PYTHON_STDLIB);
  check(PyConfig_SetBytesString(&config, &config.home, QUORVIN_PYTHON_PREFIX));
  const PyStatus status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  check(status);
}

}  // namespace

Gil::Gil() {
  static std::once_flag started;
  std::call_once(started, [] {
    if (!Py_IsInitialized()) {
      start_interpreter();
      // Hand the lock back so that any thread can take it through the per-thread API.
      PyEval_SaveThread();
    }
  });
  state_ = PyGILState_Ensure();
}

Gil::~Gil() { PyGILState_Release(state_); }

std::string type_name(PyObject* o) {
  Ref name(PyType_GetName(Py_TYPE(o)));
  if (!name) {
    PyErr_Clear();
    return Py_TYPE(o)->tp_name;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (!text) {
    PyErr_Clear();
    return Py_TYPE(o)->tp_name;
  }
  return std::string(text, static_cast<std::size_t>(size));
}

std::string take_error() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (!type) return "SystemError: no exception was set";
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref t(type), v(value), tb(traceback);
  std::string rendered = v ? type_name(v.get()) : "BaseException";
  rendered += ": ";
  Ref text(v ? PyObject_Str(v.get()) : nullptr);
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (utf8) {
    rendered += utf8;
    return rendered;
  }
  PyErr_Clear();
  // A message that names a file by bytes that are not UTF-8 carries them back as they were.
  Ref bytes(text ? PyUnicode_AsEncodedString(text.get(), "utf-8", "surrogateescape") : nullptr);
  if (bytes) {
    rendered.append(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
  } else {
    PyErr_Clear();
    rendered += "<exception str() failed>";
  }
  return rendered;
}

std::string wrong_kind(PyObject* o, std::string_view expected) {
  return fmt::format("'{}' object cannot be converted to '{}'", type_name(o), expected);
}

Ref str(std::string_view text) {
  std::string repaired;
  if (!common::is_utf8(text)) {
    repaired = common::utf8_lossy(text);
    text = repaired;
  }
  Ref s(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!s) {
    // The bridge only hands over text it has already made valid UTF-8.
    PyErr_Print();
    Py_FatalError("quorvin: cannot create a Python string");
  }
  return s;
}

Ref name(std::string_view bytes) {
  // Bytes that are not UTF-8 stay themselves (U+DC80..U+DCFF, one per byte), as the
  // interpreter's own file names do: two different names never become one text.
  Ref s(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape"));
  if (!s) {
    PyErr_Print();
    Py_FatalError("quorvin: cannot create a Python string");
  }
  return s;
}

}  // namespace py

namespace {

constexpr const char* kModule = "quorvin._bridge";
constexpr const char* kWireModule = "_quorvin_wire";
constexpr std::string_view kTarget = "quorvin";

// The module cache first: a full import statement costs tens of microseconds per launch.
py::Ref import_module() {
  static PyObject* const name = PyUnicode_InternFromString(kModule);
  if (PyObject* cached = PyImport_GetModule(name)) return py::Ref(cached);
  if (PyErr_Occurred()) return py::Ref();
  return py::Ref(PyImport_Import(name));
}

// A list of each item converted by `make` (which returns a new reference).
template <typename Item, typename Make>
py::Ref list_of(const std::vector<Item>& items, Make make) {
  py::Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) Py_FatalError("quorvin: cannot create a Python list");
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make(items[i]).release());
  }
  return list;
}

py::Ref str_list(const std::vector<std::string>& items) { return list_of(items, py::str); }
py::Ref name_list(const std::vector<std::string>& items) { return list_of(items, py::name); }

// [[path, real], ...]
py::Ref step_list(const std::vector<LaunchStep>& steps) {
  return list_of(steps, [](const LaunchStep& step) { return name_list({step.path, step.real}); });
}

// Names as interned strings, made once per process: a fresh key object per call costs
// more than the dictionary work itself on the per-launch path. Only used under the lock.
PyObject* interned(const char* text) {
  static std::unordered_map<const char*, PyObject*> cache;
  auto [it, inserted] = cache.try_emplace(text, nullptr);
  if (inserted) it->second = PyUnicode_InternFromString(text);
  return it->second;
}

// Sets d[key] = value, stealing `value`; false with a Python error pending on failure.
bool set_item(PyObject* d, const char* key, py::Ref value) {
  PyObject* name = interned(key);
  return value && name && PyDict_SetItem(d, name, value.get()) == 0;
}

// The text of an object that must be a str.
std::expected<std::string, std::string> text_of(PyObject* value) {
  if (!PyUnicode_Check(value)) return std::unexpected("TypeError: " + py::wrong_kind(value, "str"));
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &size);
  if (!text) return std::unexpected(py::take_error());
  return std::string(text, static_cast<std::size_t>(size));
}

// The encoder of init's answer (wire.py), made a module from what the build put into the
// program, whatever policy package the interpreter found: its bytecode, or its source where
// this interpreter's bytecode is not the one the build made.
py::Ref wire_module() {
  if (PyObject* made = PyImport_GetModule(interned(kWireModule))) return py::Ref(made);
  if (PyErr_Occurred()) return py::Ref();
  py::Ref code(PyImport_GetMagicNumber() == kWireMagic
                   ? PyMarshal_ReadObjectFromString(reinterpret_cast<const char*>(kWireCode), sizeof kWireCode)
                   : Py_CompileString(kWireSource, "wire.py", Py_file_input));
  return py::Ref(code ? PyImport_ExecCodeModule(kWireModule, code.get()) : nullptr);
}

// What `init` answered, as a policy: handed over as JSON text, which is decoded as our other
// documents are, by a table of fields.
std::expected<LoadedPolicy, std::string> convert_answer(PyObject* answer) {
  py::Ref module = wire_module();
  py::Ref fn(module ? PyObject_GetAttr(module.get(), interned("dumps")) : nullptr);
  py::Ref wire(fn ? PyObject_CallOneArg(fn.get(), answer) : nullptr);
  if (!wire) return std::unexpected(py::take_error());
  auto text = text_of(wire.get());
  if (!text) return std::unexpected(std::move(text.error()));
  return convert_init_result(*text);
}

// Reads one attribute that must be a str.
std::expected<std::string, std::string> str_attr(PyObject* o, const char* name) {
  PyObject* key = interned(name);
  py::Ref value(key ? PyObject_GetAttr(o, key) : nullptr);
  if (!value) return std::unexpected(py::take_error());
  return text_of(value.get());
}

// The launch as the policy module's dictionary; a null reference with the error pending.
py::Ref exec_dict(const ExecInfo& info) {
  py::Ref d(PyDict_New());
  if (!d) return d;
  const bool built = set_item(d.get(), "pid", py::Ref(PyLong_FromLong(info.pid))) &&
                     set_item(d.get(), "exe", py::name(info.exe)) && set_item(d.get(), "argv", name_list(info.argv)) &&
                     set_item(d.get(), "files", step_list(info.files)) &&
                     set_item(d.get(), "paths", name_list(info.paths)) &&
                     (!info.cwd || set_item(d.get(), "cwd", py::name(*info.cwd))) &&
                     set_item(d.get(), "ppid", py::Ref(PyLong_FromUnsignedLong(info.ppid))) &&
                     set_item(d.get(), "uid", py::Ref(PyLong_FromUnsignedLong(info.uid))) &&
                     set_item(d.get(), "gid", py::Ref(PyLong_FromUnsignedLong(info.gid))) &&
                     (!info.parent_exe || set_item(d.get(), "parent_exe", py::name(*info.parent_exe))) &&
                     (!info.parent_argv || set_item(d.get(), "parent_argv", name_list(*info.parent_argv)));
  if (!built) return py::Ref();
  return d;
}

std::expected<Verdict, std::string> try_evaluate(const ExecInfo& info) {
  py::Ref module = import_module();
  if (!module) return std::unexpected(py::take_error());
  py::Ref d = exec_dict(info);
  if (!d) return std::unexpected(py::take_error());
  py::Ref fn(PyObject_GetAttr(module.get(), interned("evaluate")));
  if (!fn) return std::unexpected(py::take_error());
  py::Ref result(PyObject_CallOneArg(fn.get(), d.get()));
  if (!result) return std::unexpected(py::take_error());
  auto action = str_attr(result.get(), "action");
  if (!action) return std::unexpected(action.error());
  auto rule_id = str_attr(result.get(), "rule_id");
  if (!rule_id) return std::unexpected(rule_id.error());
  auto reason = str_attr(result.get(), "reason");
  if (!reason) return std::unexpected(reason.error());
  return Verdict{*action == "allow", std::move(*rule_id), std::move(*reason)};
}

// Calls `quorvin._bridge.<name>(arg)` and drops any failure: auditing never stops the sandbox.
void call_ignoring_errors(const char* name, PyObject* arg) {
  py::Ref module = import_module();
  py::Ref fn(module ? PyObject_GetAttrString(module.get(), name) : nullptr);
  py::Ref result(fn && arg ? PyObject_CallOneArg(fn.get(), arg) : nullptr);
  if (!result) PyErr_Clear();
}

}  // namespace

std::string BridgeError::message() const {
  switch (kind) {
    case Kind::Import: return fmt::format("import quorvin._bridge failed: {}", detail);
    case Kind::KwargsSet: return fmt::format("kwargs set {}: {}", arg, detail);
    case Kind::Load: return fmt::format("policy load failed: {}", detail);
    case Kind::Malformed: return detail;
  }
  return detail;
}

std::expected<LoadedPolicy, BridgeError> load_policy(const InitArgs& args) {
  py::Gil gil;
  py::Ref module = import_module();
  if (!module) return std::unexpected(BridgeError{BridgeError::Kind::Import, py::take_error(), {}});

  py::Ref kwargs(PyDict_New());
  if (!kwargs) Py_FatalError("quorvin: cannot create a Python dict");
  for (const auto& [name, values] : {std::pair{"cli_read", &args.cli_read}, std::pair{"cli_write", &args.cli_write},
                                     std::pair{"cli_allow", &args.cli_allow}}) {
    if (!set_item(kwargs.get(), name, str_list(*values))) {
      return std::unexpected(BridgeError{BridgeError::Kind::KwargsSet, py::take_error(), name});
    }
  }
  if (args.audit_required && !set_item(kwargs.get(), "audit_required", py::Ref::borrowed(Py_True))) {
    return std::unexpected(BridgeError{BridgeError::Kind::KwargsSet, py::take_error(), "audit_required"});
  }
  py::Ref positional(PyTuple_New(2));
  if (!positional) Py_FatalError("quorvin: cannot create a Python tuple");
  PyTuple_SET_ITEM(positional.get(), 0, py::name(args.policy_path).release());
  PyTuple_SET_ITEM(positional.get(), 1,
                   args.audit_path ? py::name(*args.audit_path).release() : py::Ref::borrowed(Py_None).release());

  py::Ref fn(PyObject_GetAttrString(module.get(), "init"));
  if (!fn) return std::unexpected(BridgeError{BridgeError::Kind::Load, py::take_error(), {}});
  py::Ref result(PyObject_Call(fn.get(), positional.get(), kwargs.get()));
  if (!result) return std::unexpected(BridgeError{BridgeError::Kind::Load, py::take_error(), {}});

  auto loaded = convert_answer(result.get());
  if (!loaded) return std::unexpected(BridgeError{BridgeError::Kind::Malformed, std::move(loaded.error()), {}});
  return std::move(*loaded);
}

std::expected<std::optional<LoadedPolicy>, BridgeError> check_policy(const std::string& policy_path) {
  py::Gil gil;
  py::Ref module = import_module();
  if (!module) return std::unexpected(BridgeError{BridgeError::Kind::Import, py::take_error(), {}});
  py::Ref fn(PyObject_GetAttrString(module.get(), "init"));
  if (!fn) return std::unexpected(BridgeError{BridgeError::Kind::Load, py::take_error(), {}});
  py::Ref args(PyTuple_New(1));
  if (!args) Py_FatalError("quorvin: cannot create a Python tuple");
  PyTuple_SET_ITEM(args.get(), 0, py::name(policy_path).release());
  // `check` asks for what the sandbox would stop at too (a grant path that cannot be opened).
  py::Ref kwargs(PyDict_New());
  if (!kwargs || PyDict_SetItemString(kwargs.get(), "check", Py_True) != 0) Py_FatalError("quorvin: cannot create a Python dict");
  py::Ref result(PyObject_Call(fn.get(), args.get(), kwargs.get()));
  if (!result) return std::unexpected(BridgeError{BridgeError::Kind::Load, py::take_error(), {}});
  auto loaded = convert_answer(result.get());
  if (!loaded) return std::optional<LoadedPolicy>{};
  return std::optional<LoadedPolicy>(std::move(*loaded));
}

Verdict evaluate(const ExecInfo& info) {
  std::expected<Verdict, std::string> verdict;
  {
    py::Gil gil;
    verdict = try_evaluate(info);
  }
  if (verdict) return std::move(*verdict);
  common::log::error(kTarget, "python verdict bridge failed: {}", common::escape_bytes(verdict.error()));
  Verdict refused{false, "<bridge-error>", "Python bridge raised \u2014 failing closed"};
  // The module could not record its own failure: the refusal still reaches the trail.
  record_launch(info, refused);
  return refused;
}

void record_launch(const ExecInfo& info, const Verdict& verdict) {
  py::Gil gil;
  py::Ref d = exec_dict(info);
  const bool built = d && set_item(d.get(), "action", py::str(verdict.allow ? "allow" : "deny")) &&
                     set_item(d.get(), "rule_id", py::str(verdict.rule_id)) &&
                     set_item(d.get(), "reason", py::str(verdict.reason));
  if (!built) {
    PyErr_Clear();
    return;
  }
  call_ignoring_errors("audit_exec", d.get());
}

namespace {

py::Ref audit_value(const AuditValue& value) {
  return std::visit(
      [](const auto& x) -> py::Ref {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return py::name(x);  // bytes from the network stay bytes (escaped), never a failed record
        } else if constexpr (std::is_same_v<T, bool>) {
          return py::Ref::borrowed(x ? Py_True : Py_False);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return py::Ref(PyLong_FromUnsignedLongLong(x));
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          return name_list(x);
        } else {
          return list_of(x, [](std::uint64_t n) { return py::Ref(PyLong_FromUnsignedLongLong(n)); });
        }
      },
      value);
}

void audit_fields(const char* function, const AuditFields& fields) {
  py::Gil gil;
  py::Ref d(PyDict_New());
  bool built = static_cast<bool>(d);
  for (const auto& [key, value] : fields) {
    if (!built) break;
    // Not `set_item`: its key cache holds on to the pointer, and these keys are not literals.
    py::Ref name = py::str(key);
    py::Ref v = audit_value(value);
    built = name && v && PyDict_SetItem(d.get(), name.get(), v.get()) == 0;
  }
  if (!built) {
    PyErr_Clear();
    return;
  }
  call_ignoring_errors(function, d.get());
}

}  // namespace

void audit_proxy_event(const AuditFields& fields) { audit_fields("audit_proxy_event", fields); }

void audit_sandbox_config(const AuditFields& fields) { audit_fields("audit_sandbox_config", fields); }

void audit_file_event(const AuditFields& fields) { audit_fields("audit_file_event", fields); }

void audit_syscall_event(const AuditFields& fields) { audit_fields("audit_syscall_event", fields); }

void audit_metadata_event(const AuditFields& fields) { audit_fields("audit_metadata_event", fields); }

namespace {

// `quorvin._bridge.<name>(*args)` answering a text; a failure as the Python error's text.
std::expected<std::string, std::string> call_for_text(const char* name, std::initializer_list<PyObject*> args) {
  py::Ref tuple(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  if (!tuple) Py_FatalError("quorvin: cannot create a Python tuple");
  Py_ssize_t i = 0;
  for (PyObject* arg : args) PyTuple_SET_ITEM(tuple.get(), i++, arg);
  py::Ref module = import_module();
  py::Ref fn(module ? PyObject_GetAttrString(module.get(), name) : nullptr);
  py::Ref result(fn ? PyObject_Call(fn.get(), tuple.get(), nullptr) : nullptr);
  if (!result) return std::unexpected(py::take_error());
  return text_of(result.get());
}

}  // namespace

std::expected<std::string, std::string> learn_policy(const std::string& trail, const std::string& output,
                                                     const std::optional<std::string>& base, const std::string& workdir,
                                                     bool force) {
  py::Gil gil;
  return call_for_text("learn", {py::name(trail).release(), py::name(output).release(),
                                 base ? py::name(*base).release() : py::Ref::borrowed(Py_None).release(),
                                 py::name(workdir).release(), py::Ref::borrowed(force ? Py_True : Py_False).release()});
}

std::expected<std::string, std::string> summarize_trail(const std::string& trail) {
  py::Gil gil;
  return call_for_text("summarize_trail", {py::name(trail).release()});
}

void audit_network(const std::string& syscall, const std::string& action, const std::string& dst_addr,
                   std::uint16_t dst_port, const std::string& rule_id) {
  py::Gil gil;
  py::Ref d(PyDict_New());
  const bool built = d && set_item(d.get(), "syscall", py::str(syscall)) &&
                     set_item(d.get(), "action", py::str(action)) && set_item(d.get(), "dst_addr", py::name(dst_addr)) &&
                     set_item(d.get(), "dst_port", py::Ref(PyLong_FromUnsignedLong(dst_port))) &&
                     set_item(d.get(), "rule_id", py::str(rule_id));
  if (!built) {
    PyErr_Clear();
    return;
  }
  call_ignoring_errors("audit_network_event", d.get());
}

}  // namespace quorvin::policy
