// The class `PyLoadState`: the Python handle on one load-state record,
// which it creates and owns (the segment exists until the object is
// destroyed). Writers reach the record by its name.
//
// Thread-safety: the class object is made once under the interpreter lock;
// its methods take shared borrows only, so any number of threads may call
// them at once.
#pragma once

#include "python/binding.h"

namespace kvharbor::python {

// The class object (borrowed), made on first use; null with an error set
// when CPython cannot make it.
PyObject* load_state_type();

}  // namespace kvharbor::python
