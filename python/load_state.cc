/*
 * Gives Python a pollable view of a LoadState record, which each object holds through a shared_ptr
 * to const. The three methods go through with_state, which borrows the object, hands the record to
 * a small reader and returns the Python value it makes. They keep the interpreter lock and read
 * the record once per call without waiting, so a caller sees progress only by calling again.
 */
#include "python/load_state.h"

#include <memory>

#include <fmt/format.h>

#include "core/engine/load_state.h"
#include "python/arguments.h"

namespace kvharbor::python {

namespace {

using kvharbor_core::LoadState;
using Value = std::shared_ptr<const LoadState>;

// Reads the record under a shared borrow.
template <typename F>
PyObject* with_state(PyObject* self, F&& read) {
  // The guard outlives the call to `read`, so the record stays borrowed until the result has been
  // built.
  auto borrow = instance_of<Value>(self)->borrow.try_shared();
  if (!borrow) return nullptr;
  return read(*instance_of<Value>(self)->value);
}

PyObject* shm_name(PyObject* self) {
  return with_state(self, [](const LoadState& state) {
    // The length is passed explicitly, so no terminator is relied on. The bytes are decoded as
    // UTF-8; if that fails, null is returned with the error set.
    return PyUnicode_FromStringAndSize(state.name().data(),
                                       static_cast<Py_ssize_t>(state.name().size()));
  });
}

PyObject* get_state(PyObject* self) {
  return with_state(self, [](const LoadState& state) { return PyLong_FromLongLong(state.get()); });
}

// True means finished, not succeeded: 1 and -1 both give True, and only 0 gives False. Use
// get_state to tell them apart.
PyObject* is_ready(PyObject* self) {
  return with_state(self, [](const LoadState& state) { return PyBool_FromLong(state.get() != 0); });
}

PyObject* new_load_state(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature kSig{"PyLoadState", {}, 0};
  if (!parse_tuple<>(kSig, args, kwargs)) return nullptr;
  auto state = LoadState::create();
  if (!state) {
    // An ordinary RuntimeError, which `except Exception` catches, unlike a failed HarborEngine
    // construction.
    return raise(PyExc_RuntimeError,
                 fmt::format("failed to create LoadState: {}", state.error().display()));
  }
  // The const in make_shared matters: it makes the argument's type exactly Value, from which
  // new_instance derives the layout that dealloc expects.
  return new_instance(type, std::make_shared<const LoadState>(std::move(*state)));
}

PyMethodDef g_methods[] = {
    noargs_method<&shm_name>("shm_name",
                             "shm_name($self)\n--\n\n"
                             "Get the shared memory name to pass to the server."),
    noargs_method<&get_state>("get_state",
                              "get_state($self)\n--\n\n"
                              "Get current state value (non-blocking).\n"
                              "\n"
                              "Returns: 0=pending, 1=success, <0=error"),
    noargs_method<&is_ready>("is_ready",
                             "is_ready($self)\n--\n\n"
                             "Check if load is complete (non-blocking).\n"
                             "\n"
                             "Returns True if state is non-zero (completed or error)."),
    {nullptr, nullptr, 0, nullptr},
};

constexpr char kDoc[] =
    "PyLoadState()\n--\n\n"
    "Python wrapper for LoadState (batch-level sync for async KV cache loading)\n"
    "\n"
    "Created by connector worker before starting a load batch.\n"
    "Pass shm_name() to the server, then poll via get()/is_ready() for completion.\n"
    "\n"
    "State values:\n"
    "- 0: pending (load in progress)\n"
    "- 1: success (all transfers complete)\n"
    "- <0: error (transfer failed)";

}  // namespace

// Returns a borrowed reference; the cell keeps its own until the process ends.
PyObject* load_state_type() {
  static ObjectCell cell;
  return cell.get_or_make([] {
    return make_class<Value>({"PyLoadState", kDoc, g_methods, new_slot<&new_load_state>()});
  });
}

}  // namespace kvharbor::python
