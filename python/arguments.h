// Arguments of the module's methods: conversion of each Python value to its
// C++ type, and parsing of a call against its signature, with the texts
// users see (CPython's own wording for a call that does not match).
//
// Thread-safety: every function REQUIRES the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/binding.h"

namespace kvharbor::python {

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

}  // namespace kvharbor::python
