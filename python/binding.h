// The binding layer between CPython and the engine, written directly on the
// public C API: an owning reference type, process-wide object cells, errors
// raised once the interpreter lock is held and the fatal-error exception,
// the borrow flag that guards each object's engine, and class objects
// derived directly from `object`. Beside it: arguments.h (converting and
// parsing a method's arguments) and interpreter_lock.h (releasing the lock
// around an engine call and taking it back).
//
// Thread-safety: every function that touches a Python object REQUIRES the
// interpreter lock, unless its comment says otherwise. PendingError and
// BorrowFlag may be used without it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/fatal.h"

namespace kvharbor::python {

// ---------------------------------------------------------------------------
// References

// Owns one strong reference (or none). Borrowed references stay raw
// PyObject* and say so where they are returned.
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference; `object` may be null (after a failed call).
  static Ref steal(PyObject* object) noexcept { return Ref(object); }
  // Adds a reference to a borrowed one.
  static Ref borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return Ref(object);
  }

  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      PyObject* old = std::exchange(object_, std::exchange(other.object_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  // Hands the reference to the caller.
  [[nodiscard]] PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// ---------------------------------------------------------------------------
// Process-wide cells

// Holds one Python object made on first use and kept until the process
// ends. Filling is serialized by the cell: a thread that finds another one
// filling it waits without holding the interpreter lock, then takes the
// lock again before it looks at the cell.
class ObjectCell {
 public:
  // Returns the object (borrowed), making it with `make` if the cell is
  // empty. `make` returns a new reference, or null with an error set, in
  // which case the cell stays empty and null is returned.
  template <typename Make>
  PyObject* get_or_make(Make&& make) {
    if (PyObject* value = value_.load(std::memory_order_acquire)) return value;
    std::unique_lock lock(fill_mu_, std::try_to_lock);
    if (!lock.owns_lock()) {
      PyThreadState* saved = PyEval_SaveThread();
      lock.lock();
      PyEval_RestoreThread(saved);
    }
    if (PyObject* value = value_.load(std::memory_order_acquire)) return value;
    Ref made = make();
    if (!made) return nullptr;
    value_.store(made.release(), std::memory_order_release);
    return value_.load(std::memory_order_relaxed);
  }

  // The object, or null while the cell is empty (borrowed).
  PyObject* peek() const { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<PyObject*> value_{nullptr};  // set once, under fill_mu_
  std::mutex fill_mu_;
};

// ---------------------------------------------------------------------------
// Errors

// Sets `type(message)` as the current error. Returns null, so that a method
// can `return raise(...)`.
PyObject* raise(PyObject* type, std::string_view message);

// str(object), or a placeholder when even that fails; leaves no error set.
std::string str_of(PyObject* object);

// "<TypeName>: <str(value)>" of the current error, which is cleared.
std::string take_error_text();

// A Python exception decided without the interpreter lock (inside an engine
// call) and raised once the lock is held again. The class is looked up only
// when it is raised, and instantiated with one argument, the message.
class PendingError {
 public:
  // Returns the exception class (borrowed), or null with an error set.
  using ClassAccessor = PyObject* (*)();

  PendingError(ClassAccessor cls, std::string message) : cls_(cls), message_(std::move(message)) {}

  const std::string& message() const { return message_; }

  // REQUIRES: the interpreter lock. Sets the error and returns null.
  PyObject* raise() const;

 private:
  ClassAccessor cls_;
  std::string message_;
};

PendingError runtime_error(std::string message);

// The fatal-error exception: derived from BaseException, so that `except
// Exception` does not swallow it, and kept out of the module's namespace.
// Returns the class (borrowed), or null with an error set.
PyObject* fatal_error_type();

// Prints the fatal-error report on standard error, then sets the
// fatal-error exception carrying `fatal.message`. Returns null.
PyObject* raise_fatal(const kvharbor_core::Fatal& fatal);

// ---------------------------------------------------------------------------
// Borrowing

// Guards the value inside a Python object: any number of shared borrows or
// one exclusive borrow at a time. Atomic, because shared borrows are held
// across calls that release the interpreter lock.
class BorrowFlag {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (flag_ != nullptr) flag_->release();
    }

   private:
    friend class BorrowFlag;
    explicit Guard(BorrowFlag* flag) : flag_(flag) {}
    BorrowFlag* flag_;
  };

  // REQUIRES: the interpreter lock (to raise). On failure sets RuntimeError
  // "Already mutably borrowed" and returns nullopt.
  std::optional<Guard> try_shared();
  // REQUIRES: the interpreter lock. On failure sets RuntimeError "Already
  // borrowed" and returns nullopt.
  std::optional<Guard> try_exclusive();

 private:
  void release();
  // -1: borrowed exclusively; n >= 0: n shared borrows. acq_rel on every
  // change so that what one borrower wrote is seen by the next.
  std::atomic<std::intptr_t> state_{0};
};

// ---------------------------------------------------------------------------
// Classes

// The layout of an instance of a class that wraps a C++ value.
template <typename T>
struct Instance {
  PyObject_HEAD BorrowFlag borrow;
  T value;
};

template <typename T>
Instance<T>* instance_of(PyObject* self) {
  return reinterpret_cast<Instance<T>*>(self);
}

namespace detail {

template <typename T>
void dealloc_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Instance<T>* instance = instance_of<T>(self);
  instance->value.~T();
  instance->borrow.~BorrowFlag();
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types hold a reference to their type
}

Ref make_type(PyType_Spec* spec);

// Runs a method body, turning C++ exceptions into Python errors: they must
// never unwind through the interpreter's frames. Not noexcept: the unwinding
// that ends a thread during finalization (see AllowThreads) is no exception
// of ours and must pass.
template <typename F>
PyObject* guard_exceptions(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise(PyExc_SystemError, e.what());
  }
}

}  // namespace detail

// What a class is made of. `doc` is stored as is: the text signature, a
// line "--", an empty line and the body.
struct ClassSpec {
  const char* name;  // no module prefix
  const char* doc;
  PyMethodDef* methods;  // terminated by a zeroed entry
  newfunc tp_new;
};

// Makes a class derived directly from `object` that cannot be subclassed
// and whose instances have no __dict__ and take no weak references. Its
// name is the bare class name (`spec.name` must be a literal); `__module__`
// says "kvharbor" so that introspection (pydoc, inspect) finds a module.
// Returns a new reference, or null with an error set.
template <typename T>
Ref make_class(const ClassSpec& spec) {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(spec.doc)},
      {Py_tp_methods, spec.methods},
      {Py_tp_new, reinterpret_cast<void*>(spec.tp_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&detail::dealloc_instance<T>)},
      {0, nullptr},
  };
  PyType_Spec type_spec = {spec.name, static_cast<int>(sizeof(Instance<T>)), 0, Py_TPFLAGS_DEFAULT,
                           slots};
  return detail::make_type(&type_spec);
}

// A new instance of `type` holding `value`. Returns a new reference, or
// null with an error set (the value is then dropped).
template <typename T>
PyObject* new_instance(PyTypeObject* type, T&& value) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  Instance<std::decay_t<T>>* instance = instance_of<std::decay_t<T>>(self);
  new (&instance->borrow) BorrowFlag();
  new (&instance->value) std::decay_t<T>(std::forward<T>(value));
  return self;
}

// Method table entries. The body of a METH_FASTCALL | METH_KEYWORDS method
// is `PyObject* f(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
// PyObject* kwnames)`; of a METH_NOARGS one `PyObject* f(PyObject* self)`.
template <auto Body>
PyMethodDef fastcall_method(const char* name, const char* doc) {
  auto trampoline =
      +[](PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) -> PyObject* {
    return detail::guard_exceptions([&] { return Body(self, args, nargs, kwnames); });
  };
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(trampoline)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}

template <auto Body>
PyMethodDef noargs_method(const char* name, const char* doc) {
  auto trampoline = +[](PyObject* self, PyObject*) -> PyObject* {
    return detail::guard_exceptions([&] { return Body(self); });
  };
  return {name, trampoline, METH_NOARGS, doc};
}

// A tp_new slot whose body is `PyObject* f(PyTypeObject*, PyObject* args,
// PyObject* kwargs)`.
template <auto Body>
newfunc new_slot() {
  return +[](PyTypeObject* type, PyObject* args, PyObject* kwargs) -> PyObject* {
    return detail::guard_exceptions([&] { return Body(type, args, kwargs); });
  };
}

}  // namespace kvharbor::python
