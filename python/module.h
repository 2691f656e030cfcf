// The module `kvharbor`: its entry point, its body and its exception
// classes. Each exception class lives in a process-wide cell, made on first
// use (by the module body or by the first raise) and never released.
//
// Thread-safety: REQUIRES the interpreter lock, except that PendingError
// values may be made without it.
#pragma once

#include "python/binding.h"

namespace kvharbor::python {

// The exception classes (borrowed), or null with the fatal-error exception
// set when CPython cannot make one.
PyObject* kv_harbor_error();
PyObject* kv_harbor_service_error();
PyObject* kv_harbor_business_error();

// Errors of class KvHarborServiceError / KvHarborBusinessError carrying
// `message`; the class is fetched only when the error is raised.
PendingError new_service_error(std::string message);
PendingError new_business_error(std::string message);

// Sets up logging, then adds the classes and the exception classes in their
// fixed order, each name appended to `__all__` before the attribute is set.
// Returns false with an error set at the first failing step.
bool init_module(PyObject* module);

}  // namespace kvharbor::python

extern "C" PyMODINIT_FUNC PyInit_kvharbor(void);
