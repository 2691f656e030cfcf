// The class `TransferEngine`: the Python handle on one RDMA transfer
// engine. Each object owns an RdmaTransferEngine behind its engine mutex.
// Engine failures never raise: they write one error record (target
// "kvharbor::transfer") and return -1, or empty bytes for the session
// identifier. Only argument conversion raises, before any work starts.
//
// Thread-safety: the class object is made once under the interpreter lock.
// Methods hold the object shared and, except for the constructor, release
// the interpreter lock for their whole body; calls on one object serialise
// on its engine mutex, so any number of Python threads may share it. The
// interpreter lock is never awaited while the engine mutex is held, nor the
// other way round.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "python/binding.h"

namespace kvharbor::python {

// The log target of the class's failure records.
inline constexpr char kTransferTarget[] = "kvharbor::transfer";

// The environment variable that names the NIC when the caller names none.
inline constexpr char kTransferNicEnvVar[] = "KVHARBOR_TRANSFER_NIC";

// The class object (borrowed), made on first use; null with an error set
// when CPython cannot make it.
PyObject* transfer_engine_type();

// The NIC to initialise on: `device_name` without surrounding Unicode white
// space when something is left, else the same of KVHARBOR_TRANSFER_NIC when
// it is set and valid UTF-8, else nullopt. Touches no Python object.
std::optional<std::string> resolve_transfer_nic(std::string_view device_name);

// The RPC port in `local_hostname`: the text after the last "]:" of a
// bracketed host, else after the last ":", parsed as an optional "+" and
// ASCII digits up to 65535; nullopt for a missing or invalid port and for 0.
// Touches no Python object.
std::optional<std::uint16_t> resolve_transfer_rpc_port(std::string_view local_hostname);

// Marks the engine mutex of `engine` (a TransferEngine) poisoned, as a call
// that ended abnormally while holding it would. REQUIRES: the interpreter
// lock.
void poison_engine_mutex_ForTesting(PyObject* engine);

}  // namespace kvharbor::python
