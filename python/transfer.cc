/*
 * Builds the Python class TransferEngine around an RDMA engine. A method parses its arguments
 * under the interpreter lock, then without_gil releases that lock and runs a body that takes the
 * engine mutex through locked and returns a plain C++ value for conversion. The interpreter lock
 * is given up before the mutex is waited for, so a slow transfer on one object does not stop other
 * Python threads. Bad arguments raise exceptions, while failures reported by the engine are logged
 * and returned as -1 or empty bytes.
 */
#include "python/transfer.h"

#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/base/format.h"
#include "core/base/logging.h"
#include "core/base/text.h"
#include "python/arguments.h"
#include "python/interpreter_lock.h"
#include "transfer/engine.h"
#include "transfer/logging.h"

namespace kvharbor::python {

// The argument wins over the environment variable. Both are trimmed: " nic0 " gives "nic0", and an
// argument of blanks alone counts as missing and falls through to the variable.
std::optional<std::string> resolve_transfer_nic(std::string_view device_name) {
  if (const std::string_view name = kvharbor_core::trim_whitespace(device_name); !name.empty()) {
    return std::string(name);
  }
  // Read anew on each call that gets this far, so a changed variable is seen by the next attempt.
  // The result is copied into a string, because the storage behind getenv can change later.
  const char* env = std::getenv(kTransferNicEnvVar);
  if (env == nullptr) return std::nullopt;
  const std::string_view value(env);
  // Compares the value with its lossy conversion: a difference means some bytes had to be
  // replaced. Such a value is treated as unset, not passed on in altered form.
  if (kvharbor_core::lossy_utf8(value) != value) return std::nullopt;  // not valid text
  if (const std::string_view name = kvharbor_core::trim_whitespace(value); !name.empty()) {
    return std::string(name);
  }
  return std::nullopt;
}

// Takes the digits after the last separator and ignores the host part. "node:7000" has its colon
// at index 4, so the port text starts at 5 and gives 7000; "node" alone has no separator and gives
// nullopt.
std::optional<std::uint16_t> resolve_transfer_rpc_port(std::string_view local_hostname) {
  std::string_view port;
  // A bracketed host may contain colons of its own, so the separator searched for is the closing
  // bracket plus colon. In "[node]:7000" it is found at index 5 and the port starts at 7. Without
  // a port the result is nullopt, instead of a colon inside the brackets being taken for the
  // separator.
  if (local_hostname.starts_with('[')) {
    const auto at = local_hostname.rfind("]:");
    if (at == std::string_view::npos) return std::nullopt;
    port = local_hostname.substr(at + 2);
  } else {
    const auto at = local_hostname.rfind(':');
    if (at == std::string_view::npos) return std::nullopt;
    port = local_hostname.substr(at + 1);
  }
  // The limit keeps the cast below lossless: 65535 passes, 65536 does not. Zero parses but is
  // refused as well, since the caller needs a definite port.
  const auto value = kvharbor_core::parse_unsigned(port, std::numeric_limits<std::uint16_t>::max());
  if (!value || *value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

namespace {

using kvharbor_transfer::DomainAddress;
using kvharbor_transfer::RdmaTransferEngine;

// One object's engine behind its mutex. Besides locking, the mutex records
// whether a call ended abnormally (an exception escaping instead of an
// error being returned) while holding it; from then on it is poisoned and
// every call refuses the engine.
class EngineMutex {
 public:
  // Runs `fn(engine)` with the mutex held, waiting for it as long as it
  // takes; nullopt without running it when the mutex is poisoned.
  template <typename Fn>
  auto with_engine(Fn&& fn) -> std::optional<std::invoke_result_t<Fn&, RdmaTransferEngine&>> {
    // Held while fn runs, and the mutex is not recursive, so fn must not call back into this
    // object's with_engine or poison.
    std::lock_guard lock(mu_);
    // The empty optional means poisoned and nothing else. An error the engine returns is a value
    // inside the optional, so callers have two levels to check.
    if (poisoned_) return std::nullopt;
    try {
      return fn(engine_);
    } catch (...) {
      // Set while the lock is still held, so a thread waiting for the mutex sees the flag before
      // it can reach an engine whose call was cut short. The exception then continues to the
      // caller.
      poisoned_ = true;
      throw;
    }
  }

  // Sets the same flag as an escaping exception would, without running anything on the engine. No
  // code here clears the flag, so the object stays refused for the rest of its life.
  void poison() {
    std::lock_guard lock(mu_);
    poisoned_ = true;
  }

 private:
  std::mutex mu_;
  bool poisoned_ = false;      // guarded by mu_
  RdmaTransferEngine engine_;  // guarded by mu_
};

using Value = std::shared_ptr<EngineMutex>;

// What a method hands back once it has the interpreter lock again.
struct Int {
  std::int64_t value;
};
// Left empty by the failure paths, which Python then sees as an empty bytes object.
struct Bytes {
  std::vector<std::uint8_t> value;
};

// Runs `body(engine)` with the object held shared and the interpreter lock
// released, then converts its result into a Python int or bytes.
template <typename Body>
PyObject* without_gil(PyObject* self, Body&& body) {
  // The borrow lasts until the function returns, so the reference to the engine below stays usable
  // while the interpreter lock is released.
  auto borrow = instance_of<Value>(self)->borrow.try_shared();
  if (!borrow) return nullptr;
  EngineMutex& engine = *instance_of<Value>(self)->value;
  // Declared outside the unlocked block because it is converted after the lock is back. The body
  // must return a type that can be default-constructed, and a plain C++ one, since no Python
  // object may be created inside the block.
  std::invoke_result_t<Body&, EngineMutex&> result;
  {
    AllowThreads released;
    result = body(engine);
  }
  if constexpr (std::is_same_v<decltype(result), Int>) {
    return PyLong_FromLongLong(result.value);
  } else {
    // CPython copies the bytes, so the vector may go away on return. An empty vector can have a
    // null data pointer, which is fine with a size of 0 and yields an empty bytes object.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(result.value.data()),
                                     static_cast<Py_ssize_t>(result.value.size()));
  }
}

// Runs `op(engine)` under the engine mutex. A poisoned mutex writes
// "<failed> : engine mutex poisoned" and gives nullopt.
template <typename Op>
auto locked(EngineMutex& mutex, std::string_view failed, Op&& op) {
  // The mutex is free again once this returns, so the error logging here and in the callers does
  // not hold up other calls on the engine.
  auto result = mutex.with_engine(std::forward<Op>(op));
  if (!result) KVH_ERROR(kTransferTarget, "{}: engine mutex poisoned", failed);
  return result;
}

// A byte count as the Python int it is returned as: above the largest
// signed 64-bit value it reads -1.
Int byte_count(std::uint64_t bytes) {
  // The comparison comes before the cast, so a large count cannot wrap to an arbitrary negative
  // number: 9223372036854775807 is returned as it is, and 9223372036854775808 becomes -1.
  return {bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
              ? -1
              : static_cast<std::int64_t>(bytes)};
}

// Returned without a Python exception being set, so the caller has to test the number; the reason
// is found in the log.
constexpr Int kFailed{-1};

// The peer a write names, or nullopt after "<failed>: invalid session_id
// length" when its identifier is not 26 bytes; checked before the engine
// mutex is taken.
std::optional<DomainAddress> peer_of(const std::vector<std::uint8_t>& session_id,
                                     std::string_view failed) {
  // The bytes come from the other side's get_session_id. If that call failed it returned empty
  // bytes, whose length of 0 is refused here.
  std::optional<DomainAddress> peer = DomainAddress::from_bytes(session_id);
  if (!peer) KVH_ERROR(kTransferTarget, "{}: invalid session_id length", failed);
  return peer;
}

PyObject* initialize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::string_view kParams[] = {"local_hostname", "metadata_server", "protocol",
                                                 "device_name"};
  static const Signature kSig{"TransferEngine.initialize", kParams, 4};
  auto parsed = parse_fastcall<std::string, std::string, std::string, std::string>(kSig, args,
                                                                                   nargs, kwnames);
  if (!parsed) return nullptr;
  // metadata_server and protocol are accepted and not used.
  const auto& [local_hostname, metadata_server, protocol, device_name] = *parsed;
  return without_gil(self, [&](EngineMutex& engine) -> Int {
    // The settings are resolved before the engine mutex is taken, so a bad configuration is
    // reported without waiting for a running transfer. The NIC is checked first; when both the NIC
    // and the port are missing, the log names the NIC.
    const std::optional<std::string> nic = resolve_transfer_nic(device_name);
    if (!nic) {
      KVH_ERROR(kTransferTarget, "transfer initialize failed: NIC not configured");
      return kFailed;
    }
    // Of local_hostname, just the port is used; the host part does not reach the engine.
    const std::optional<std::uint16_t> port = resolve_transfer_rpc_port(local_hostname);
    if (!port) {
      KVH_ERROR(kTransferTarget,
                "transfer initialize failed: local_hostname must include a non-zero port, got `{}`",
                local_hostname);
      return kFailed;
    }
    auto done = locked(engine, "transfer initialize failed",
                       [&](RdmaTransferEngine& e) { return e.initialize(*nic, *port); });
    // Poisoned: locked has already written the log line, so a second one is not added. The next
    // check handles an error from the engine itself, which still has to be logged. The other
    // methods follow the same two steps.
    if (!done) return kFailed;
    if (!*done) {
      KVH_ERROR(kTransferTarget, "transfer initialize failed: {}", done->error());
      return kFailed;
    }
    return {0};
  });
}

PyObject* get_rpc_port(PyObject* self) {
  return without_gil(self, [](EngineMutex& engine) -> Int {
    auto port = locked(engine, "get_rpc_port failed",
                       [](RdmaTransferEngine& e) { return e.get_rpc_port(); });
    if (!port) return kFailed;
    if (!*port) {
      KVH_ERROR(kTransferTarget, "get_rpc_port failed: {}", port->error());
      return kFailed;
    }
    // The first star opens the optional from the mutex, the second the engine's result; both were
    // checked above.
    return {**port};
  });
}

PyObject* get_session_id(PyObject* self) {
  return without_gil(self, [](EngineMutex& engine) -> Bytes {
    auto id = locked(engine, "get_session_id failed",
                     [](RdmaTransferEngine& e) { return e.get_session_id(); });
    if (!id) return {};
    if (!*id) {
      KVH_ERROR(kTransferTarget, "get_session_id failed: {}", id->error());
      return {};
    }
    // Copied into a vector so that the value outlives this lambda and can be converted once the
    // interpreter lock is back.
    const DomainAddress::Bytes& bytes = (*id)->bytes();
    return {std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
  });
}

PyObject* register_memory(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  static constexpr std::string_view kParams[] = {"ptr", "len"};
  static const Signature kSig{"TransferEngine.register_memory", kParams, 2};
  auto parsed = parse_fastcall<std::uint64_t, std::uint64_t>(kSig, args, nargs, kwnames);
  if (!parsed) return nullptr;
  // Both values are plain integers. No reference to the Python object owning the memory is kept,
  // so the caller has to keep that memory alive while it is registered.
  const auto [ptr, len] = *parsed;
  return without_gil(self, [&](EngineMutex& engine) -> Int {
    auto done = locked(engine, "register_memory failed",
                       [&](RdmaTransferEngine& e) { return e.register_memory(ptr, len); });
    if (!done) return kFailed;
    if (!*done) {
      KVH_ERROR(kTransferTarget, "register_memory failed: ptr={:#x} len={}, error={}", ptr, len,
                done->error());
      return kFailed;
    }
    return {0};
  });
}

PyObject* unregister_memory(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  static constexpr std::string_view kParams[] = {"ptr"};
  static const Signature kSig{"TransferEngine.unregister_memory", kParams, 1};
  auto parsed = parse_fastcall<std::uint64_t>(kSig, args, nargs, kwnames);
  if (!parsed) return nullptr;
  // The address alone identifies the region; unlike registration, no length is given.
  const auto [ptr] = *parsed;
  return without_gil(self, [&](EngineMutex& engine) -> Int {
    auto done = locked(engine, "unregister_memory failed",
                       [&](RdmaTransferEngine& e) { return e.unregister_memory(ptr); });
    if (!done) return kFailed;
    if (!*done) {
      KVH_ERROR(kTransferTarget, "unregister_memory failed: ptr={:#x}, error={}", ptr,
                done->error());
      return kFailed;
    }
    return {0};
  });
}

PyObject* batch_register_memory(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  static constexpr std::string_view kParams[] = {"ptrs", "lens"};
  static const Signature kSig{"TransferEngine.batch_register_memory", kParams, 2};
  using List = std::vector<std::uint64_t>;
  auto parsed = parse_fastcall<List, List>(kSig, args, nargs, kwnames);
  if (!parsed) return nullptr;
  const auto& [ptrs, lens] = *parsed;
  return without_gil(self, [&](EngineMutex& engine) -> Int {
    // The whole batch runs under one hold of the mutex, so no other call on this object can come
    // between its entries.
    auto done = locked(engine, "batch_register_memory failed",
                       [&](RdmaTransferEngine& e) { return e.batch_register_memory(ptrs, lens); });
    if (!done) return kFailed;
    if (!*done) {
      // Logs the sizes of the two lists, not their contents, which keeps the line short for large
      // batches.
      KVH_ERROR(kTransferTarget, "batch_register_memory failed: ptrs={}, lens={}, error={}",
                ptrs.size(), lens.size(), done->error());
      return kFailed;
    }
    return {0};
  });
}

PyObject* transfer_sync_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  static constexpr std::string_view kParams[] = {"session_id", "local_ptr", "remote_ptr", "len"};
  static const Signature kSig{"TransferEngine.transfer_sync_write", kParams, 4};
  auto parsed =
      parse_fastcall<std::vector<std::uint8_t>, std::uint64_t, std::uint64_t, std::uint64_t>(
          kSig, args, nargs, kwnames);
  if (!parsed) return nullptr;
  const auto& [session_id, local_ptr, remote_ptr, len] = *parsed;
  return without_gil(self, [&](EngineMutex& engine) -> Int {
    constexpr std::string_view kFailedText = "transfer_sync_write failed";
    const std::optional<DomainAddress> peer = peer_of(session_id, kFailedText);
    if (!peer) return kFailed;
    // The mutex is held for the whole write, so calls on the same object run one after another.
    // Separate TransferEngine objects have separate mutexes and do not wait for each other here.
    auto written = locked(engine, kFailedText, [&](RdmaTransferEngine& e) {
      return e.transfer_sync_write(*peer, local_ptr, remote_ptr, len);
    });
    if (!written) return kFailed;
    if (!*written) {
      KVH_ERROR(kTransferTarget,
                "transfer_sync_write failed: local_ptr={:#x} remote_ptr={:#x} len={}, error={}",
                local_ptr, remote_ptr, len, written->error());
      return kFailed;
    }
    // Success returns the byte count from the engine, unlike the registration methods, whose
    // success value is 0.
    return byte_count(**written);
  });
}

PyObject* batch_transfer_sync_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  static constexpr std::string_view kParams[] = {"session_id", "local_ptrs", "remote_ptrs", "lens"};
  static const Signature kSig{"TransferEngine.batch_transfer_sync_write", kParams, 4};
  using List = std::vector<std::uint64_t>;
  auto parsed =
      parse_fastcall<std::vector<std::uint8_t>, List, List, List>(kSig, args, nargs, kwnames);
  if (!parsed) return nullptr;
  const auto& [session_id, local_ptrs, remote_ptrs, lens] = *parsed;
  return without_gil(self, [&](EngineMutex& engine) -> Int {
    constexpr std::string_view kFailedText = "batch_transfer_sync_write failed";
    const std::optional<DomainAddress> peer = peer_of(session_id, kFailedText);
    if (!peer) return kFailed;
    // One peer serves the whole batch, and the three lists are handed over in a single engine
    // call. The result is one byte count, not one per entry.
    auto written = locked(engine, kFailedText, [&](RdmaTransferEngine& e) {
      return e.batch_transfer_sync_write(*peer, local_ptrs, remote_ptrs, lens);
    });
    if (!written) return kFailed;
    if (!*written) {
      KVH_ERROR(kTransferTarget,
                "batch_transfer_sync_write failed: local_ptrs={} remote_ptrs={} lens={}, error={}",
                local_ptrs.size(), remote_ptrs.size(), lens.size(), written->error());
      return kFailed;
    }
    return byte_count(**written);
  });
}

PyObject* new_transfer_engine(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // No parameters are declared, so an argument passed to the constructor ends in a Python error.
  static const Signature kSig{"TransferEngine", {}, 0};
  if (!parse_tuple<>(kSig, args, kwargs)) return nullptr;
  // Inside the module the module's logger is active already and this does
  // nothing. No device is opened and no thread started here.
  kvharbor_transfer::init_logging();
  // A mutex cannot be moved, so the engine lives behind a shared pointer that can be moved into
  // the new object. The engine is still uninitialised; device and port are chosen by the
  // initialize method.
  return new_instance(type, std::make_shared<EngineMutex>());
}

// The order of names in each signature text has to match the kParams array of the method, because
// the text is shown to users while the array decides how arguments are parsed. The null entry ends
// the table.
PyMethodDef g_methods[] = {
    fastcall_method<&initialize>(
        "initialize",
        "initialize($self, local_hostname, metadata_server, protocol, device_name)\n--\n\n"),
    noargs_method<&get_rpc_port>("get_rpc_port", "get_rpc_port($self)\n--\n\n"),
    noargs_method<&get_session_id>("get_session_id", "get_session_id($self)\n--\n\n"),
    fastcall_method<&register_memory>("register_memory",
                                      "register_memory($self, ptr, len)\n--\n\n"),
    fastcall_method<&unregister_memory>("unregister_memory",
                                        "unregister_memory($self, ptr)\n--\n\n"),
    fastcall_method<&transfer_sync_write>(
        "transfer_sync_write",
        "transfer_sync_write($self, session_id, local_ptr, remote_ptr, len)\n--\n\n"),
    fastcall_method<&batch_register_memory>("batch_register_memory",
                                            "batch_register_memory($self, ptrs, lens)\n--\n\n"),
    fastcall_method<&batch_transfer_sync_write>(
        "batch_transfer_sync_write",
        "batch_transfer_sync_write($self, session_id, local_ptrs, remote_ptrs, lens)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

constexpr char kDoc[] = "TransferEngine()\n--\n\n";

}  // namespace

PyObject* transfer_engine_type() {
  static ObjectCell cell;
  return cell.get_or_make([] {
    return make_class<Value>({"TransferEngine", kDoc, g_methods, new_slot<&new_transfer_engine>()});
  });
}

// The argument must be an object of this class. Afterwards get_rpc_port gives -1 and
// get_session_id gives empty bytes, while a write with a malformed session id still logs that
// problem first, because peer_of runs before the mutex is tried.
void poison_engine_mutex_ForTesting(PyObject* engine) {
  instance_of<Value>(engine)->value->poison();
}

}  // namespace kvharbor::python
