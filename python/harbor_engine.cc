/*
 * Exposes the engine core to Python as a class whose instances each own one engine beside a
 * BorrowFlag. A method call enters through a guard_exceptions trampoline, converts its arguments
 * to C++ values, borrows the object, calls the engine and turns the outcome into None or a Python
 * error. The batch load is the one method that gives up the interpreter lock, so it works on C++
 * values alone and relies on its shared borrow to keep exclusive callers out meanwhile. The class
 * object is built on first request and kept in a process-wide cell.
 */
#include "python/harbor_engine.h"

#include <memory>

#include "core/base/logging.h"
#include "core/engine/harbor_engine.h"
#include "python/arguments.h"
#include "python/interpreter_lock.h"

namespace kvharbor::python {

namespace {

using kvharbor_core::EngineError;
using kvharbor_core::EngineFailure;
using Engine = kvharbor_core::HarborEngine;
using Value = std::unique_ptr<Engine>;

// Must be called with the interpreter lock held. A Fatal becomes the BaseException-derived error,
// which `except Exception` lets through; an EngineError becomes an ordinary RuntimeError.
PyObject* raise_failure(const EngineFailure& failure) {
  if (const auto* fatal = std::get_if<kvharbor_core::Fatal>(&failure)) return raise_fatal(*fatal);
  return raise(PyExc_RuntimeError, std::get<EngineError>(failure).display());
}

// The reference points into the object's unique_ptr, so callers take a borrow first and keep it
// for as long as they use the engine.
Engine& engine_of(PyObject* self) { return *instance_of<Value>(self)->value; }

PyObject* new_harbor_engine(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature kSig{"HarborEngine", {}, 0};
  if (!parse_tuple<>(kSig, args, kwargs)) return nullptr;
  // Logging comes up before the engine is created, and a failure here ends construction before any
  // engine exists.
  if (auto ok = kvharbor_core::logging::init_stderr(kvharbor_core::logging::kDefaultFilter); !ok) {
    return raise_fatal(ok.error());
  }
  // The interpreter lock stays held: topology detection and the pinned
  // allocation run with it.
  auto engine = Engine::create();
  if (!engine) return raise_fatal(engine.error());
  // new_instance picks the instance layout from the argument's type, which therefore has to be
  // exactly Value: make_class<Value> sized the object and its dealloc destroys a Value.
  return new_instance(type, std::move(*engine));
}

// The order here must match both the type list given to parse_fastcall and the engine's parameter
// order, since values travel by position. The last ten are all uint64_t, so swapping two of them
// would still compile.
constexpr std::string_view kRegisterParams[] = {
    "instance_id", "namespace",  "device_id",       "layer_name",      "data_ptr",
    "size_bytes",  "num_blocks", "bytes_per_block", "kv_stride_bytes", "segments",
    "tp_rank",     "tp_size",    "world_size",      "num_layers"};

PyObject* register_context_layer(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  static const Signature kSig{"HarborEngine.register_context_layer", kRegisterParams, 14};
  using U = std::uint64_t;
  auto parsed = parse_fastcall<std::string, std::string, std::int32_t, std::string, U, U, U, U, U,
                               U, U, U, U, U>(kSig, args, nargs, kwnames);
  if (!parsed) return nullptr;
  // Taken after parsing, so a bad argument returns without touching the flag. A refused borrow
  // does not wait: the error is already set and the caller has to try again. The guard lives until
  // the function returns, so it covers the engine call.
  auto borrow = instance_of<Value>(self)->borrow.try_exclusive();
  if (!borrow) return nullptr;
  // Unpacks the 14 parsed values into one call. They are passed as lvalues, so the tuple keeps
  // owning the strings while the engine runs.
  auto done = std::apply(
      [&](auto&&... values) { return engine_of(self).register_context_layer(values...); }, *parsed);
  if (!done) return raise_failure(done.error());
  Py_RETURN_NONE;
}

constexpr std::string_view kUnregisterParams[] = {"instance_id"};

PyObject* unregister_instance(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  static const Signature kSig{"HarborEngine.unregister_instance", kUnregisterParams, 1};
  auto parsed = parse_fastcall<std::string>(kSig, args, nargs, kwnames);
  if (!parsed) return nullptr;
  auto borrow = instance_of<Value>(self)->borrow.try_exclusive();
  if (!borrow) return nullptr;
  // The error here offers display() directly rather than being an EngineFailure, so raise_failure
  // and its fatal branch are not needed.
  if (auto done = engine_of(self).unregister_instance(std::get<0>(*parsed)); !done) {
    return raise(PyExc_RuntimeError, done.error().display());
  }
  Py_RETURN_NONE;
}

constexpr std::string_view kLoadParams[] = {"instance_id",    "tp_rank",     "device_id",
                                            "load_state_shm", "layer_names", "block_ids",
                                            "block_hashes"};

PyObject* batch_load_kv_blocks(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  static const Signature kSig{"HarborEngine.batch_load_kv_blocks", kLoadParams, 7};
  auto parsed =
      parse_fastcall<std::string, std::uint64_t, std::int32_t, std::string,
                     std::vector<std::string>, std::vector<std::int32_t>, std::vector<ByteString>>(
          kSig, args, nargs, kwnames);
  if (!parsed) return nullptr;
  // These names refer to elements of the parsed tuple, which outlives the unlocked section below.
  auto& [instance_id, tp_rank, device_id, shm, layer_names, block_ids, raw_hashes] = *parsed;
  // Moves each hash out of its ByteString wrapper into the plain strings the engine takes, keeping
  // their order. raw_hashes holds moved-from values afterwards and must not be read again.
  std::vector<std::string> hashes;
  hashes.reserve(raw_hashes.size());
  for (ByteString& h : raw_hashes) hashes.push_back(std::move(h.bytes));
  // Declared outside the unlocked block so that it is released only after the lock is back. With
  // two loads running the flag stands at 2, and an exclusive borrow is refused until both have
  // finished.
  auto borrow = instance_of<Value>(self)->borrow.try_shared();
  if (!borrow) return nullptr;
  // Lives outside the block so that the result can be examined once the lock is held again;
  // raising inside the block would touch Python without it.
  std::expected<void, EngineError> done;
  {
    // If the engine call throws, unwinding retakes the lock here before guard_exceptions sets the
    // Python error.
    AllowThreads unlocked;  // nothing touches a Python object in here
    done = engine_of(self).batch_load_kv_blocks_multi_layer(instance_id, tp_rank, device_id, shm,
                                                            layer_names, block_ids, hashes);
  }
  if (!done) return raise(PyExc_RuntimeError, done.error().display());
  Py_RETURN_NONE;
}

// CPython keeps pointers into this table, so it needs static storage. A changed parameter must be
// updated in the signature text here as well as in the matching name array and type list.
PyMethodDef g_methods[] = {
    fastcall_method<&register_context_layer>(
        "register_context_layer",
        "register_context_layer($self, instance_id, namespace, device_id, layer_name, data_ptr, "
        "size_bytes, num_blocks, bytes_per_block, kv_stride_bytes, segments, tp_rank, tp_size, "
        "world_size, num_layers)\n--\n\n"
        "Register a context layer buffer along with its layout metadata.\n"
        "\n"
        "Args:\n"
        "    instance_id: ID of the model instance\n"
        "    namespace: Namespace for model isolation\n"
        "    device_id: CUDA device ID\n"
        "    layer_name: Name of the layer\n"
        "    data_ptr: GPU data pointer (as u64)\n"
        "    size_bytes: Total size of the tensor in bytes\n"
        "    num_blocks: Total number of paged blocks for this layer\n"
        "    bytes_per_block: Size of each paged block in bytes\n"
        "    kv_stride_bytes: Byte stride between K and V when KV-first layout is used\n"
        "    segments: Number of segments per block (1 for blocks-first, 2 for KV-first)\n"
        "    tp_rank: Tensor Parallel rank of the worker\n"
        "    device_id: CUDA device ID of the worker\n"
        "    tp_size: Total Tensor Parallel size\n"
        "    world_size: Total worker count (TP * PP * PCP)\n"
        "    num_layers: Total number of layers in the model"),
    fastcall_method<&unregister_instance>("unregister_instance",
                                          "unregister_instance($self, instance_id)\n--\n\n"
                                          "Unregister the active inference context/instance"),
    fastcall_method<&batch_load_kv_blocks>(
        "batch_load_kv_blocks",
        "batch_load_kv_blocks($self, instance_id, tp_rank, device_id, load_state_shm, "
        "layer_names, block_ids, block_hashes)\n--\n\n"
        "Batch load KV blocks for multiple layers using the same block mapping.\n"
        "\n"
        "This is much more efficient than calling load_kv_blocks_to_ipc in a loop\n"
        "from Python, as it avoids Python overhead, data copying, and redundant hash lookups.\n"
        "\n"
        "The optimization reduces hash table lookups from O(layers \u00d7 blocks) to O(blocks)\n"
        "by performing all lookups once and then extracting blocks for each layer.\n"
        "\n"
        "Args:\n"
        "    instance_id: ID of the model instance\n"
        "    tp_rank: Tensor Parallel rank of the worker\n"
        "    load_state_shm: Shared memory name from PyLoadState.shm_name() for sync\n"
        "    layer_names: List of layer names to load\n"
        "    block_ids: GPU block IDs to load into (list of ints)\n"
        "    block_hashes: Content hashes for each block (list of bytes)"),
    {nullptr, nullptr, 0, nullptr},
};

// CPython splits this at the "--" line: "()" becomes __text_signature__ and the rest __doc__. The
// name in front must equal the class name for the split to happen.
constexpr char kDoc[] = "HarborEngine()\n--\n\nPython wrapper for HarborEngine";

}  // namespace

// A failed creation is not remembered, so a later call tries again.
PyObject* harbor_engine_type() {
  static ObjectCell cell;
  return cell.get_or_make([] {
    return make_class<Value>({"HarborEngine", kDoc, g_methods, new_slot<&new_harbor_engine>()});
  });
}

}  // namespace kvharbor::python
