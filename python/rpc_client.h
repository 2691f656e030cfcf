// The class `EngineRpcClient`: the Python client of the separate engine
// server, and SHARED_RUNTIME, the one RPC runtime (proto/runtime.h) every
// client's calls run on.
//
// Each object holds one connected EngineClient and is never changed after
// construction, so any number of Python threads may call one client at
// once; every call releases the interpreter lock while it waits for the
// server.
//
// Thread-safety: the class object and SHARED_RUNTIME are made once; methods
// REQUIRE the interpreter lock on entry, as CPython calls them.
#pragma once

#include <expected>
#include <string>

#include "proto/runtime.h"
#include "python/binding.h"

namespace kvharbor::python {

// The class object (borrowed), made on first use; null with an error set
// when CPython cannot make it.
PyObject* rpc_client_type();

// SHARED_RUNTIME: built by the first call that finds it missing (even if
// that caller then fails), then the same runtime for the rest of the
// process; it is never shut down. The error is the system error that
// stopped it from starting; a later call tries again.
std::expected<rpc::RpcRuntime*, std::string> shared_runtime();

}  // namespace kvharbor::python
