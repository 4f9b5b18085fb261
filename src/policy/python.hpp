#pragma once

// Small helpers over the CPython embedding API for the bridge.
// Include only from src/policy.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

namespace quorvin::policy::py {

// An owned (strong) reference.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* o) noexcept : o_(o) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(o_);
      o_ = std::exchange(other.o_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(o_); }
  static Ref borrowed(PyObject* o) noexcept {
    Py_XINCREF(o);
    return Ref(o);
  }
  [[nodiscard]] PyObject* get() const noexcept { return o_; }
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(o_, nullptr); }
  explicit operator bool() const noexcept { return o_ != nullptr; }

 private:
  PyObject* o_ = nullptr;
};

// Holds the interpreter lock for a scope; starts the interpreter on first use.
class Gil {
 public:
  Gil();
  ~Gil();
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  PyGILState_STATE state_;
};

// Takes the pending exception and renders it as "TypeName: message"; clears it.
std::string take_error();

// The type name of an object, e.g. "int".
std::string type_name(PyObject* o);

// "'int' object cannot be converted to 'str'"
std::string wrong_kind(PyObject* o, std::string_view expected);

// A new str; bytes that are not UTF-8 are replaced by U+FFFD.
Ref str(std::string_view text);
// Bytes from the agent (names, arguments) as text that keeps every byte: surrogateescape.
Ref name(std::string_view bytes);

}  // namespace quorvin::policy::py
