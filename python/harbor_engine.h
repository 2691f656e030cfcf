// The class `HarborEngine`: one engine core per object, with layer
// registration, instance unregistration and batch loads. Engine errors
// arrive as RuntimeError with their display text; a constructor that
// cannot build its pools fails with the fatal-error exception.
//
// Borrowing: registration and unregistration take the object exclusively
// and keep the interpreter lock; batch loads take it shared and release the
// lock around the engine call, so they run in parallel and a registration
// meanwhile fails with "Already borrowed".
//
// Thread-safety: the class object is made once under the interpreter lock.
#pragma once

#include "python/binding.h"

namespace kvharbor::python {

// The class object (borrowed), made on first use; null with an error set
// when CPython cannot make it.
PyObject* harbor_engine_type();

}  // namespace kvharbor::python
