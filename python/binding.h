// The binding layer between CPython and the engine, written directly on the
// public C API: an owning reference type, process-wide object cells,
// argument parsing and conversion with the texts users see, the borrow
// flag that guards each object's engine, class objects derived directly
// from `object`, errors raised once the interpreter lock is held, and the
// fatal-error exception.
//
// Thread-safety: every function that touches a Python object REQUIRES the
// interpreter lock, unless its comment says otherwise. PendingError and
// BorrowFlag may be used without it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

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
// The interpreter lock

// Releases the interpreter lock for its lifetime. Nothing may touch a
// Python object while it is alive, nor while the frames around it unwind.
//
// Taking the lock back: a thread that finds the lock held is parked by
// CPython on a condition variable, and waking it again costs several times
// what a short engine call does; worse, a parked thread loses every race
// for the lock to threads that spin, until CPython's switch interval (5 ms)
// runs out. So threads calling back to back would queue on those wake-ups.
// Yet a spin pays off only while the lock is about to be released where
// this thread can see it, and the destructor spins only then:
//   - while another thread of this module is between a release it claimed
//     and taking the lock, or holds the lock having taken it back, and
//     that thread calls back to back: its last hold, from taking the lock
//     back to releasing it for its next call, was short (under 10 us, or
//     under 100 us when the one before was short). Such a thread releases
//     the lock again within a microsecond or two; the spin then claims
//     that release and takes the lock while it is free;
//   - for at most 200 us in all, counted from when that holder took the
//     lock (its hold stretched by other work on the machine) and from when
//     this thread began.
// When no thread of this module holds the lock, when the holder is not a
// back-to-back caller (it sleeps or runs Python code between calls, and
// may have released the lock unseen), or when a release is unclaimed (the
// lock is most likely free), the destructor asks CPython at once. The lock
// is always taken through PyEval_RestoreThread; the wait only picks the
// moment.
//
// A daemon thread that takes the lock back while the interpreter finalizes
// is ended there by CPython with pthread_exit, which unwinds the thread's
// stack. The destructor therefore lets that unwinding through (a noexcept
// frame on its way would turn it into std::terminate and abort the exiting
// process), and so does every frame between here and the interpreter.
class AllowThreads {
 public:
  AllowThreads();
  ~AllowThreads() noexcept(false);
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* saved_;
};

// ---------------------------------------------------------------------------
// Argument conversion
//
// FromPy<T>::convert(object) returns the value, or nullopt with an error
// set: TypeError for a value of the wrong type, OverflowError for an int
// out of range.

template <typename T>
struct FromPy;

// Sets TypeError "'<type>' object cannot be converted to '<target>'".
void set_downcast_error(PyObject* object, std::string_view target);

template <>
struct FromPy<std::string> {
  static std::optional<std::string> convert(PyObject* object);
};

template <>
struct FromPy<bool> {
  static std::optional<bool> convert(PyObject* object);
};

// Any int, or object with an integer index, within T's range.
std::optional<std::int64_t> convert_signed(PyObject* object, std::int64_t min, std::int64_t max);
std::optional<std::uint64_t> convert_unsigned(PyObject* object, std::uint64_t max);

template <std::integral T>
requires(!std::same_as<T, bool>) struct FromPy<T> {
  static std::optional<T> convert(PyObject* object) {
    if constexpr (std::is_signed_v<T>) {
      auto v = convert_signed(object, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
      return v ? std::optional<T>(static_cast<T>(*v)) : std::nullopt;
    } else {
      auto v = convert_unsigned(object, std::numeric_limits<T>::max());
      return v ? std::optional<T>(static_cast<T>(*v)) : std::nullopt;
    }
  }
};

// Checks shared by every list conversion: refuses a str ("Can't extract
// `str` to `Vec`") and a non-sequence. Returns the length, or -1 with an
// error set.
Py_ssize_t sequence_length_for_vec(PyObject* object);

// The most items a list conversion makes room for before reading any: the
// length is only what the object's __len__ claims, and a claim of 2**40
// items must end in the ordinary conversion error, not in an allocation.
inline constexpr Py_ssize_t kMaxListReserve = 1 << 16;

// Any sequence except a str, item by item. A vector of bytes also takes a
// bytes or bytearray object whole.
template <typename T>
struct FromPy<std::vector<T>> {
  static std::optional<std::vector<T>> convert(PyObject* object) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      if (PyBytes_Check(object)) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object));
        return std::vector<T>(data, data + PyBytes_GET_SIZE(object));
      }
      if (PyByteArray_Check(object)) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(object));
        return std::vector<T>(data, data + PyByteArray_GET_SIZE(object));
      }
    }
    const Py_ssize_t n = sequence_length_for_vec(object);
    if (n < 0) return std::nullopt;
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(std::min(n, kMaxListReserve)));
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref item = Ref::steal(PySequence_GetItem(object, i));
      if (!item) return std::nullopt;
      std::optional<T> value = FromPy<T>::convert(item.get());
      if (!value) return std::nullopt;
      out.push_back(std::move(*value));
    }
    return out;
  }
};

// A byte-string argument: bytes or bytearray copied once, or any other
// sequence of ints 0..255 ("Can't extract `str` to `Vec`" for a str).
struct ByteString {
  std::string bytes;
};

template <>
struct FromPy<ByteString> {
  static std::optional<ByteString> convert(PyObject* object);
};

// Checks shared by every tuple conversion: a tuple (or subclass) of exactly
// `n` items ("expected tuple of length {}, but got tuple of length {}").
bool check_tuple(PyObject* object, std::size_t n);

template <typename... Ts>
struct FromPy<std::tuple<Ts...>> {
  static std::optional<std::tuple<Ts...>> convert(PyObject* object) {
    if (!check_tuple(object, sizeof...(Ts))) return std::nullopt;
    return convert_items(object, std::index_sequence_for<Ts...>{});
  }

 private:
  template <std::size_t... I>
  static std::optional<std::tuple<Ts...>> convert_items(PyObject* object,
                                                        std::index_sequence<I...>) {
    std::tuple<std::optional<Ts>...> items;
    const bool ok =
        ((std::get<I>(items) = FromPy<Ts>::convert(PyTuple_GET_ITEM(object, I))).has_value() &&
         ...);
    if (!ok) return std::nullopt;
    return std::tuple<Ts...>(std::move(*std::get<I>(items))...);
  }
};

// None (or an omitted optional argument) is nullopt.
template <typename T>
struct FromPy<std::optional<T>> {
  static std::optional<std::optional<T>> convert(PyObject* object) {
    if (object == nullptr || object == Py_None) return std::optional<T>();
    std::optional<T> value = FromPy<T>::convert(object);
    if (!value) return std::nullopt;
    return value;
  }
};

// ---------------------------------------------------------------------------
// Argument parsing

// A callable's parameters, all positional-or-keyword; the first `required`
// have no default. `name` is how messages name the callable
// ("HarborEngine.unregister_instance").
struct Signature {
  std::string_view name;
  std::span<const std::string_view> params;
  std::size_t required;
};

// Places positional and keyword arguments into one slot per parameter
// (borrowed references; null for an omitted optional one). Refuses surplus
// positional arguments, unknown or repeated keywords and missing required
// arguments with TypeError, as CPython words them.
bool collect_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, std::span<PyObject*> slots);
bool collect_tuple(const Signature& sig, PyObject* args, PyObject* kwargs,
                   std::span<PyObject*> slots);

// After a failed conversion of parameter `name`: a TypeError becomes
// TypeError "argument '<name>': <message>" (with the first as its cause);
// any other error passes unchanged.
void annotate_argument_error(std::string_view name);

// Converts collected slots in declaration order; the first failure is
// raised (after annotate_argument_error) and nullopt returned.
template <typename... Ts>
std::optional<std::tuple<Ts...>> convert_slots(const Signature& sig,
                                               std::span<PyObject* const> slots) {
  return [&]<std::size_t... I>(std::index_sequence<I...>)->std::optional<std::tuple<Ts...>> {
    std::tuple<std::optional<Ts>...> values;
    [[maybe_unused]] auto convert_one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
      using T = std::tuple_element_t<K, std::tuple<Ts...>>;
      std::get<K>(values) = FromPy<T>::convert(slots[K]);
      if (!std::get<K>(values)) annotate_argument_error(sig.params[K]);
      return std::get<K>(values).has_value();
    };
    if (!(convert_one(std::integral_constant<std::size_t, I>{}) && ...)) return std::nullopt;
    return std::tuple<Ts...>(std::move(*std::get<I>(values))...);
  }
  (std::index_sequence_for<Ts...>{});
}

// Parses a METH_FASTCALL | METH_KEYWORDS call into typed values; nothing of
// the call runs before every argument has converted.
template <typename... Ts>
std::optional<std::tuple<Ts...>> parse_fastcall(const Signature& sig, PyObject* const* args,
                                                Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[sizeof...(Ts) + 1] = {};
  if (!collect_fastcall(sig, args, nargs, kwnames, std::span(slots, sizeof...(Ts)))) {
    return std::nullopt;
  }
  return convert_slots<Ts...>(sig, std::span<PyObject* const>(slots, sizeof...(Ts)));
}

// The same for a tp_new-style (args tuple, kwargs dict) call.
template <typename... Ts>
std::optional<std::tuple<Ts...>> parse_tuple(const Signature& sig, PyObject* args,
                                             PyObject* kwargs) {
  PyObject* slots[sizeof...(Ts) + 1] = {};
  if (!collect_tuple(sig, args, kwargs, std::span(slots, sizeof...(Ts)))) return std::nullopt;
  return convert_slots<Ts...>(sig, std::span<PyObject* const>(slots, sizeof...(Ts)));
}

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
