#include "python/binding.h"

#include <fmt/format.h>

namespace kvharbor::python {

PyObject* raise(PyObject* type, std::string_view message) {
  Ref text = Ref::steal(
      PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

std::string str_of(PyObject* object) {
  Ref text = Ref::steal(PyObject_Str(object));
  if (!text) {
    PyErr_Clear();
    return "<unprintable>";
  }
  Py_ssize_t n = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &n);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "<unprintable>";
  }
  return std::string(utf8, static_cast<std::size_t>(n));
}

std::string take_error_text() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref type_ref = Ref::steal(type), value_ref = Ref::steal(value), tb_ref = Ref::steal(traceback);
  if (!type_ref) return "no Python error set";
  const char* name = reinterpret_cast<PyTypeObject*>(type_ref.get())->tp_name;
  return value_ref ? fmt::format("{}: {}", name, str_of(value_ref.get())) : std::string(name);
}

PyObject* PendingError::raise() const {
  PyObject* cls = cls_();
  if (cls == nullptr) return nullptr;
  return python::raise(cls, message_);
}

PendingError runtime_error(std::string message) {
  return PendingError([] { return PyExc_RuntimeError; }, std::move(message));
}

PyObject* fatal_error_type() {
  static ObjectCell cell;
  return cell.get_or_make([] {
    return Ref::steal(PyErr_NewExceptionWithDoc(
        "kvharbor_runtime.FatalError",
        "A fatal error inside kvharbor: the operation could not continue.\n\n"
        "Derives from BaseException so that `except Exception` does not hide it.",
        PyExc_BaseException, nullptr));
  });
}

PyObject* raise_fatal(const kvharbor_core::Fatal& fatal) {
  kvharbor_core::report_fatal(fatal);
  PyObject* type = fatal_error_type();
  if (type == nullptr) return nullptr;
  return raise(type, fatal.message);
}

std::optional<BorrowFlag::Guard> BorrowFlag::try_shared() {
  std::intptr_t current = state_.load(std::memory_order_relaxed);
  while (current >= 0) {
    if (state_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel)) {
      return Guard(this);
    }
  }
  raise(PyExc_RuntimeError, "Already mutably borrowed");
  return std::nullopt;
}

std::optional<BorrowFlag::Guard> BorrowFlag::try_exclusive() {
  std::intptr_t expected = 0;
  if (state_.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) {
    return Guard(this);
  }
  raise(PyExc_RuntimeError, "Already borrowed");
  return std::nullopt;
}

void BorrowFlag::release() {
  // Only a holder releases. An exclusive holder is alone, so -1 is its own
  // mark; a shared holder leaves one borrow fewer while others come and go.
  if (state_.load(std::memory_order_relaxed) == -1) {
    state_.store(0, std::memory_order_release);
  } else {
    state_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

namespace detail {

Ref make_type(PyType_Spec* spec) {
  // Made as "kvharbor.<Name>" so that CPython records the module (and does
  // not warn about a type without one), then given back its bare name: the
  // class's name carries no module prefix. The bare name is a literal
  // that lives as long as the type, which is never released.
  const char* bare_name = spec->name;
  const std::string qualified = fmt::format("kvharbor.{}", bare_name);
  spec->name = qualified.c_str();
  Ref type = Ref::steal(PyType_FromSpec(spec));
  spec->name = bare_name;
  if (type) reinterpret_cast<PyTypeObject*>(type.get())->tp_name = bare_name;
  return type;
}

}  // namespace detail

}  // namespace kvharbor::python
