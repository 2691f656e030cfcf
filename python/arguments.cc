/*
 * Turns the arguments of a Python call into C++ values in two stages. collect_fastcall() or
 * collect_tuple() first puts each argument into its parameter's slot and checks count, names and
 * required ones; the conversions then check each object's type and range. Failure at either stage
 * returns false, nullopt or -1 with a Python exception set, which the caller should pass on.
 * annotate_argument_error() adds the parameter's name to a TypeError from the second stage. Slots
 * hold borrowed references, so the call's arguments must outlive them.
 */
#include "python/arguments.h"

#include <fmt/format.h>

namespace kvharbor::python {

namespace {

std::string_view type_name(PyObject* object) { return Py_TYPE(object)->tp_name; }

}  // namespace

void set_downcast_error(PyObject* object, std::string_view target) {
  raise(PyExc_TypeError,
        fmt::format("'{}' object cannot be converted to '{}'", type_name(object), target));
}

std::optional<std::string> FromPy<std::string>::convert(PyObject* object) {
  if (!PyUnicode_Check(object)) {
    set_downcast_error(object, "PyString");
    return std::nullopt;
  }
  Py_ssize_t n = 0;
  // The buffer belongs to the str object, hence the copy below. Using the length keeps text after
  // an embedded NUL.
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &n);
  if (utf8 == nullptr) return std::nullopt;  // lone surrogates: UnicodeEncodeError
  return std::string(utf8, static_cast<std::size_t>(n));
}

std::optional<bool> FromPy<bool>::convert(PyObject* object) {
  // Only True and False pass; the ints 0 and 1 are refused. As bool cannot be subclassed,
  // comparing with Py_True settles the value.
  if (!PyBool_Check(object)) {
    set_downcast_error(object, "PyBool");
    return std::nullopt;
  }
  return object == Py_True;
}

namespace {

constexpr std::string_view kNarrowingOverflow = "out of range integral type conversion attempted";

}  // namespace

std::optional<std::int64_t> convert_signed(PyObject* object, std::int64_t min, std::int64_t max) {
  Ref index = Ref::steal(PyNumber_Index(object));  // TypeError for a non-integer
  if (!index) return std::nullopt;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // -1 is also a valid result, so the error indicator decides. An int beyond 64 bits gives -1 with
  // `overflow` set and no exception, and is raised below along with narrower misses, such as 200
  // for a range of -128 to 127.
  if (value == -1 && PyErr_Occurred()) return std::nullopt;
  if (overflow != 0 || value < min || value > max) {
    raise(PyExc_OverflowError, kNarrowingOverflow);
    return std::nullopt;
  }
  return value;
}

std::optional<std::uint64_t> convert_unsigned(PyObject* object, std::uint64_t max) {
  Ref index = Ref::steal(PyNumber_Index(object));
  if (!index) return std::nullopt;
  // OverflowError "can't convert negative int to unsigned" or "int too big
  // to convert" from CPython itself.
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // The all-ones value is also a valid result, 2**64 - 1, so the error indicator decides here too.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  // With a max of 255, 256 is refused here, while -1 has already failed above with CPython's own
  // message.
  if (value > max) {
    raise(PyExc_OverflowError, kNarrowingOverflow);
    return std::nullopt;
  }
  return value;
}

Py_ssize_t sequence_length_for_vec(PyObject* object) {
  // Must come before the sequence check, which a str passes: "ab" would otherwise be read as the
  // items "a" and "b".
  if (PyUnicode_Check(object)) {
    raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return -1;
  }
  if (!PySequence_Check(object)) {
    set_downcast_error(object, "Sequence");
    return -1;
  }
  // Already -1 with an error set when the object's __len__ raises, the same signal as the refusals
  // above.
  return PySequence_Size(object);
}

std::optional<ByteString> FromPy<ByteString>::convert(PyObject* object) {
  if (PyBytes_Check(object)) {
    return ByteString{
        std::string(PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object)))};
  }
  if (PyByteArray_Check(object)) {
    return ByteString{std::string(PyByteArray_AS_STRING(object),
                                  static_cast<std::size_t>(PyByteArray_GET_SIZE(object)))};
  }
  // Reads other sequences item by item as 8-bit values, so [1, 256] ends in OverflowError. A str
  // also comes this way and is refused by sequence_length_for_vec().
  std::optional<std::vector<std::uint8_t>> items =
      FromPy<std::vector<std::uint8_t>>::convert(object);
  if (!items) return std::nullopt;
  return ByteString{std::string(items->begin(), items->end())};
}

bool check_tuple(PyObject* object, std::size_t n) {
  // PyTuple_GET_SIZE below does not check its argument, so the type has to be settled first.
  if (!PyTuple_Check(object)) {
    set_downcast_error(object, "PyTuple");
    return false;
  }
  const auto actual = static_cast<std::size_t>(PyTuple_GET_SIZE(object));
  if (actual != n) {
    raise(PyExc_TypeError,
          fmt::format("expected tuple of length {}, but got tuple of length {}", n, actual));
    return false;
  }
  return true;
}

namespace {

// 'a'; 'a' and 'b'; 'a', 'b' and 'c' -- as CPython lists missing arguments.
std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

bool check_positional_count(const Signature& sig, Py_ssize_t nargs) {
  const std::size_t given = static_cast<std::size_t>(nargs);
  // Also protects the slots: callers copy the positional arguments without a further bounds check,
  // and there is one slot per parameter.
  if (given <= sig.params.size()) return true;
  const std::size_t max = sig.params.size();
  // One parameter, required, reads "1 positional argument"; three with one required read "from 1
  // to 3 positional arguments".
  const std::string takes =
      sig.required == max ? fmt::format("{} positional argument{}", max, max == 1 ? "" : "s")
                          : fmt::format("from {} to {} positional arguments", sig.required, max);
  raise(PyExc_TypeError, fmt::format("{}() takes {} but {} {} given", sig.name, takes, given,
                                     given == 1 ? "was" : "were"));
  return false;
}

// Puts one keyword argument into its slot.
bool place_keyword(const Signature& sig, PyObject* key, PyObject* value,
                   std::span<PyObject*> slots) {
  Py_ssize_t n = 0;
  const char* utf8 = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &n) : nullptr;
  if (utf8 == nullptr) {
    // Drops the encoding error of a str that has no UTF-8 form, so that it gets the same TypeError
    // as a key that is no str.
    PyErr_Clear();
    raise(PyExc_TypeError, fmt::format("{}() keywords must be strings", sig.name));
    return false;
  }
  const std::string_view name(utf8, static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    if (sig.params[i] != name) continue;
    // Already filled by a positional argument or an earlier keyword: for parameters (a, b), the
    // call f(1, a=2) stops here.
    if (slots[i] != nullptr) {
      raise(PyExc_TypeError,
            fmt::format("{}() got multiple values for argument '{}'", sig.name, name));
      return false;
    }
    slots[i] = value;
    return true;
  }
  raise(PyExc_TypeError,
        fmt::format("{}() got an unexpected keyword argument '{}'", sig.name, name));
  return false;
}

bool check_required(const Signature& sig, std::span<PyObject*> slots) {
  // Gathers all the missing names before raising. With a, b and c required and only a given, the
  // message ends "missing 2 required positional arguments: 'b' and 'c'".
  std::vector<std::string_view> missing;
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (slots[i] == nullptr) missing.push_back(sig.params[i]);
  }
  if (missing.empty()) return true;
  raise(PyExc_TypeError,
        fmt::format("{}() missing {} required positional argument{}: {}", sig.name, missing.size(),
                    missing.size() == 1 ? "" : "s", quoted_list(missing)));
  return false;
}

}  // namespace

bool collect_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, std::span<PyObject*> slots) {
  // The count may carry the vectorcall offset flag in its top bit, which must be masked off before
  // it is used as a number.
  nargs = PyVectorcall_NARGS(nargs);
  if (!check_positional_count(sig, nargs)) return false;
  // The slots must come in null, as null is what later marks a parameter as not given.
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[static_cast<std::size_t>(i)] = args[i];
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    // Keyword values follow the positional ones in `args`: after 2 positional arguments, the first
    // keyword's value is args[2].
    if (!place_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], slots)) return false;
  }
  return check_required(sig, slots);
}

bool collect_tuple(const Signature& sig, PyObject* args, PyObject* kwargs,
                   std::span<PyObject*> slots) {
  // Null `args` or `kwargs` count as empty; required parameters are still checked at the end.
  const Py_ssize_t nargs = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
  if (!check_positional_count(sig, nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    slots[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
  }
  if (kwargs != nullptr) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(sig, key, value, slots)) return false;
    }
  }
  return check_required(sig, slots);
}

void annotate_argument_error(std::string_view name) {
  // Needs an exception to be set. Subclasses of TypeError match too and come out as plain
  // TypeError, while OverflowError and UnicodeEncodeError pass through.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // The fetched value need not be an exception object yet, and only an instance can serve as the
  // cause.
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref cause = Ref::steal(value);
  Ref type_ref = Ref::steal(type), tb_ref = Ref::steal(traceback);
  // Fetching separated the traceback from the exception; it is put back so that the cause still
  // shows where it arose.
  if (cause && tb_ref) PyException_SetTraceback(cause.get(), tb_ref.get());
  // For a parameter `flag` given an int: "argument 'flag': 'int' object cannot be converted to
  // 'PyBool'".
  const std::string message = fmt::format("argument '{}': {}", name, str_of(cause.get()));
  Ref error = Ref::steal(PyObject_CallFunction(PyExc_TypeError, "s#", message.data(),
                                               static_cast<Py_ssize_t>(message.size())));
  if (!error) return;                                  // the failure to build it is the error now
  PyException_SetCause(error.get(), cause.release());  // steals the cause
  PyErr_SetObject(PyExc_TypeError, error.get());
}

}  // namespace kvharbor::python
