/*
 * Builds the Python class EngineRpcClient, which forwards method calls to the engine server. A
 * remote method parses its arguments, if it has any, into a protobuf request under the interpreter
 * lock; run_call then sends it with the lock released and turns the response into a Python value.
 * Two outcomes stay apart: an RPC error raises an exception, while a response whose status is not
 * ok comes back as ordinary data in a tuple or dictionary. Requests own C++ copies of the
 * arguments, so sending one touches no Python object. The constructor obtains the shared runtime
 * first, because connecting needs it.
 */
#include "python/rpc_client.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "proto/engine_client.h"
#include "python/arguments.h"
#include "python/interpreter_lock.h"
#include "python/module.h"

namespace kvharbor::python {

namespace {

using rpc::EngineClient;
using rpc::RpcStatus;

// State behind one Python object. The pointer targets a const client, so methods can use const
// operations alone, which fits many threads sharing the object. new_rpc_client fills both fields
// before the object exists, so methods dereference the pointer without a null check.
struct Client {
  std::unique_ptr<const EngineClient> client;
  std::string endpoint;  // as the caller gave it
};

using SaveTuple = std::tuple<std::string, std::vector<std::int32_t>, std::vector<ByteString>>;

// Passes the length explicitly, so the view needs no terminator and embedded NUL bytes survive.
// CPython decodes the bytes as UTF-8; bytes that are not valid UTF-8 give null with an error set,
// so callers must check the result.
PyObject* to_str(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The exception for a failed call: "rpc RPC failed: <status>", of the class
// the status code picks.
PendingError rpc_status_error(std::string_view context, const RpcStatus& status) {
  // The text is built here, but no Python exception is set until the caller invokes raise() on the
  // returned value. Both classes derive from KvHarborError, so Python code can catch either one
  // through that base.
  std::string message = fmt::format("{} RPC failed: {}", context, status.display());
  return status.is_service_failure() ? new_service_error(std::move(message))
                                     : new_business_error(std::move(message));
}

// Null with RuntimeError "<context> response missing status" when the
// response carries no status.
template <typename Response>
const kvharbor::ResponseStatus* status_of(std::string_view context, const Response& response) {
  // Reading an absent protobuf message field yields a default-valued status instead of failing.
  // Without this test a response lacking its status would look like an answer from the server with
  // default contents.
  if (!response.has_status()) {
    raise(PyExc_RuntimeError, fmt::format("{} response missing status", context));
    return nullptr;
  }
  // The pointer refers into the response, so it must not be used after the response is gone. The
  // callers here read it while run_call still holds the result.
  return &response.status();
}

// (ok, message).
template <typename Response>
PyObject* status_tuple(std::string_view context, Response& response) {
  // A status that is not ok raises nothing: the caller gets (False, message) and has to look at
  // the first element. An exception comes out of here just for a missing status or a failed object
  // creation.
  const kvharbor::ResponseStatus* status = status_of(context, response);
  if (status == nullptr) return nullptr;
  Ref message = Ref::steal(to_str(status->message()));
  if (!message) return nullptr;
  // PyTuple_Pack takes its own references. That is why the borrowed Py_True or Py_False can be
  // passed directly, and why message may drop its reference on return.
  return PyTuple_Pack(2, status->ok() ? Py_True : Py_False, message.get());
}

// The dictionary of the two query methods; `prefetch` says whether the
// prefetch fields count.
PyObject* query_dict(std::string_view context, const kvharbor::QueryResponse& response,
                     bool prefetch) {
  const kvharbor::ResponseStatus* status = status_of(context, response);
  if (status == nullptr) return nullptr;
  // State 1 reads as loading, and other values read as done. With prefetch true, a response with
  // state 1 and loading_blocks 3 gives "loading" and 3; with prefetch false the same response
  // gives "done" and 0, so a plain query reports no prefetch even if the fields are filled.
  const bool loading = prefetch && response.prefetch_state() == 1;
  // The values are created first and checked later in the loop. Each sits in a Ref, so an early
  // return releases those already made; ok is a borrowed constant and goes through Ref::borrow
  // instead of Ref::steal.
  const std::pair<const char*, Ref> items[] = {
      {"ok", Ref::borrow(status->ok() ? Py_True : Py_False)},
      {"message", Ref::steal(to_str(status->message()))},
      {"hit_blocks", Ref::steal(PyLong_FromUnsignedLongLong(response.hit_blocks()))},
      {"prefetch_state", Ref::steal(to_str(loading ? "loading" : "done"))},
      {"loading_blocks",
       Ref::steal(PyLong_FromUnsignedLongLong(prefetch ? response.loading_blocks() : 0))},
      {"missing_blocks", Ref::steal(PyLong_FromUnsignedLongLong(response.missing_blocks()))},
  };
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : items) {
    // A null value means its creation failed with an error set, and it must be caught before it
    // reaches PyDict_SetItemString. That call adds its own reference, so the items array still
    // releases its references normally.
    if (!value || PyDict_SetItemString(dict.get(), key, value.get()) != 0) return nullptr;
  }
  return dict.release();
}

// Runs one call on the client with the interpreter lock released, then
// builds the result from the response. `call(client)` returns the
// operation's Result; `finish(response)` builds the Python value.
template <typename Call, typename Finish>
PyObject* run_call(PyObject* self, Call&& call, Finish&& finish) {
  // The shared borrow is held until this function returns, which covers the wait for the server as
  // well as finish. It keeps the reference to the client below usable while other threads run.
  Instance<Client>* instance = instance_of<Client>(self);
  auto borrow = instance->borrow.try_shared();
  if (!borrow) return nullptr;
  const EngineClient& client = *instance->value.client;
  // The optional lets the result be declared outside the unlocked block without requiring a
  // default constructor. It must outlive that block, because the response is read after the
  // interpreter lock is back.
  std::optional<decltype(call(client))> result;
  {
    // The scope marks exactly where the interpreter lock is released; leaving it takes the lock
    // again. The call must therefore use C++ data alone, and the code that raises errors or builds
    // Python objects has to stay below the closing brace.
    AllowThreads released;
    result.emplace(call(client));
  }
  // Every method passes through this line, so a failed call reads "rpc RPC failed: ..." whichever
  // method was used. The method names given to finish show up just in the missing-status error.
  if (!*result) return rpc_status_error("rpc", result->error()).raise();
  return finish(**result);
}

// Moves the bytes out of the hashes instead of copying them, so the vector's elements must not be
// read afterwards. Order and duplicates are kept, and the argument parser's vector is not needed
// again once the request is filled.
void add_hashes(google::protobuf::RepeatedPtrField<std::string>* field,
                std::vector<ByteString>& hashes) {
  field->Reserve(static_cast<int>(hashes.size()));
  for (ByteString& hash : hashes) field->Add(std::move(hash.bytes));
}

// Appends the whole range in order. The ids are plain integers, so the source vector stays intact,
// unlike the one given to add_hashes.
void add_ids(google::protobuf::RepeatedField<std::int32_t>* field,
             const std::vector<std::int32_t>& ids) {
  field->Add(ids.begin(), ids.end());
}

// ---------------------------------------------------------------------------
// Methods

constexpr std::string_view kLoadParams[] = {"instance_id",    "tp_rank",     "device_id",
                                            "load_state_shm", "layer_names", "block_ids",
                                            "block_hashes"};

// The type list, the structured binding and kLoadParams must keep the same order, since values are
// matched to names by position. The compiler would not notice block_ids swapped with another list
// of the same type.
PyObject* load(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature kSig{"EngineRpcClient.load", kLoadParams, std::size(kLoadParams)};
  auto parsed =
      parse_fastcall<std::string, std::uint32_t, std::int32_t, std::string,
                     std::vector<std::string>, std::vector<std::int32_t>, std::vector<ByteString>>(
          kSig, args, nargs, kwnames);
  // A failed parse leaves its Python error set, so null is returned at once and nothing is sent to
  // the server.
  if (!parsed) return nullptr;
  auto& [instance_id, tp_rank, device_id, load_state_shm, layer_names, block_ids, block_hashes] =
      *parsed;
  kvharbor::LoadRequest request;
  request.set_instance_id(std::move(instance_id));
  request.set_tp_rank(tp_rank);
  request.set_device_id(device_id);
  request.set_load_state_shm(std::move(load_state_shm));
  request.mutable_layer_names()->Reserve(static_cast<int>(layer_names.size()));
  for (std::string& name : layer_names) request.add_layer_names(std::move(name));
  add_ids(request.mutable_block_ids(), block_ids);
  add_hashes(request.mutable_block_hashes(), block_hashes);
  // Capturing the request by reference works because run_call finishes the call before it returns,
  // so the local request outlives its use. A call that merely started the work would need to own
  // the request.
  return run_call(
      self, [&](const EngineClient& c) { return c.load(request); },
      [](kvharbor::LoadResponse& r) { return status_tuple("load", r); });
}

// Three plain arguments and one nested list: the layer names, ids and hashes travel inside the
// saves tuples instead of as separate parameters.
constexpr std::string_view kSaveParams[] = {"instance_id", "tp_rank", "device_id", "saves"};

PyObject* save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature kSig{"EngineRpcClient.save", kSaveParams, std::size(kSaveParams)};
  auto parsed = parse_fastcall<std::string, std::uint32_t, std::int32_t, std::vector<SaveTuple>>(
      kSig, args, nargs, kwnames);
  if (!parsed) return nullptr;
  auto& [instance_id, tp_rank, device_id, saves] = *parsed;
  kvharbor::SaveRequest request;
  request.set_instance_id(std::move(instance_id));
  request.set_tp_rank(tp_rank);
  request.set_device_id(device_id);
  request.mutable_saves()->Reserve(static_cast<int>(saves.size()));
  // Each tuple becomes one SaveLayer in the same order. For example, two tuples naming layers a
  // and b give two entries, and a layer name that occurs twice gives two entries as well, since
  // nothing is merged. An empty list sends a request without layers.
  for (auto& [layer_name, block_ids, block_hashes] : saves) {
    // The request owns the new entry, and the pointer is used just within this iteration to fill
    // it in place.
    kvharbor::SaveLayer* layer = request.add_saves();
    layer->set_layer_name(std::move(layer_name));
    add_ids(layer->mutable_block_ids(), block_ids);
    add_hashes(layer->mutable_block_hashes(), block_hashes);
  }
  return run_call(
      self, [&](const EngineClient& c) { return c.save(request); },
      [](kvharbor::SaveResponse& r) { return status_tuple("save", r); });
}

// Shared by the methods that go through hash_request, so a change to these names alters the
// accepted keywords of query, query_prefetch and unpin together.
constexpr std::string_view kHashParams[] = {"instance_id", "block_hashes"};

// query, query_prefetch and unpin: an instance id and block hashes.
template <typename Request>
std::optional<Request> hash_request(std::string_view name, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  // Not static, unlike the signatures elsewhere. query and query_prefetch use the same
  // instantiation of this template, so a static signature would keep the name of whichever method
  // ran first and report it for the other one too.
  const Signature sig{name, kHashParams, std::size(kHashParams)};
  auto parsed = parse_fastcall<std::string, std::vector<ByteString>>(sig, args, nargs, kwnames);
  if (!parsed) return std::nullopt;
  auto& [instance_id, block_hashes] = *parsed;
  Request request;
  request.set_instance_id(std::move(instance_id));
  add_hashes(request.mutable_block_hashes(), block_hashes);
  return request;
}

// Uses the same request and response types as query_prefetch; the difference lies in which client
// operation is called and in the false flag, which fixes prefetch_state and loading_blocks in the
// result.
PyObject* query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto request =
      hash_request<kvharbor::QueryRequest>("EngineRpcClient.query", args, nargs, kwnames);
  if (!request) return nullptr;
  return run_call(
      self, [&](const EngineClient& c) { return c.query(*request); },
      [](kvharbor::QueryResponse& r) { return query_dict("query", r, /*prefetch=*/false); });
}

// The true flag lets the prefetch fields of the response through to the dictionary. A caller can
// see "loading" from this method, but not from query.
PyObject* query_prefetch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  auto request =
      hash_request<kvharbor::QueryRequest>("EngineRpcClient.query_prefetch", args, nargs, kwnames);
  if (!request) return nullptr;
  return run_call(
      self, [&](const EngineClient& c) { return c.query_prefetch(*request); },
      [](kvharbor::QueryResponse& r) {
        return query_dict("query_prefetch", r, /*prefetch=*/true);
      });
}

// Has its own request type, hence its own instantiation of hash_request, and answers with the (ok,
// message) tuple instead of the query dictionary.
PyObject* unpin(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto request =
      hash_request<kvharbor::UnpinRequest>("EngineRpcClient.unpin", args, nargs, kwnames);
  if (!request) return nullptr;
  return run_call(
      self, [&](const EngineClient& c) { return c.unpin(*request); },
      [](kvharbor::UnpinResponse& r) { return status_tuple("unpin", r); });
}

constexpr std::string_view kRegisterParams[] = {
    "instance_id",     "namespace",       "tp_rank",    "tp_size",       "world_size",
    "device_id",       "num_layers",      "layer_name", "wrapper_bytes", "num_blocks",
    "bytes_per_block", "kv_stride_bytes", "segments"};

PyObject* register_context(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  static const Signature kSig{"EngineRpcClient.register_context", kRegisterParams,
                              std::size(kRegisterParams)};
  // Thirteen types are matched by position to kRegisterParams and to the binding below. Neighbours
  // of equal type, such as tp_rank, tp_size and world_size, can be swapped without a compile
  // error, so the three lists have to be changed together.
  auto parsed =
      parse_fastcall<std::string, std::string, std::uint32_t, std::uint32_t, std::uint32_t,
                     std::int32_t, std::uint32_t, std::string, ByteString, std::uint64_t,
                     std::uint64_t, std::uint64_t, std::uint32_t>(kSig, args, nargs, kwnames);
  if (!parsed) return nullptr;
  auto& [instance_id, ns, tp_rank, tp_size, world_size, device_id, num_layers, layer_name,
         wrapper_bytes, num_blocks, bytes_per_block, kv_stride_bytes, segments] = *parsed;
  kvharbor::RegisterContextRequest request;
  request.set_instance_id(std::move(instance_id));
  // The trailing underscore is protobuf's way round the C++ keyword namespace; for the same reason
  // the local variable is called ns. Python callers still use the keyword namespace.
  request.set_namespace_(std::move(ns));
  request.set_tp_rank(tp_rank);
  request.set_tp_size(tp_size);
  request.set_world_size(world_size);
  request.set_device_id(device_id);
  request.set_num_layers(num_layers);
  request.set_layer_name(std::move(layer_name));
  // Raw bytes, not text: the value arrives as a ByteString and is moved into the request without
  // decoding.
  request.set_wrapper_bytes(std::move(wrapper_bytes.bytes));
  request.set_num_blocks(num_blocks);
  request.set_bytes_per_block(bytes_per_block);
  request.set_kv_stride_bytes(kv_stride_bytes);
  request.set_segments(segments);
  return run_call(
      self, [&](const EngineClient& c) { return c.register_context(request); },
      [](kvharbor::RegisterContextResponse& r) { return status_tuple("register_context", r); });
}

constexpr std::string_view kUnregisterParams[] = {"instance_id"};

PyObject* unregister_context(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  static const Signature kSig{"EngineRpcClient.unregister_context", kUnregisterParams, 1};
  auto parsed = parse_fastcall<std::string>(kSig, args, nargs, kwnames);
  if (!parsed) return nullptr;
  kvharbor::UnregisterRequest request;
  // The parse result is a tuple even for a single parameter, so the id is taken out with std::get
  // before it is moved.
  request.set_instance_id(std::move(std::get<0>(*parsed)));
  return run_call(
      self, [&](const EngineClient& c) { return c.unregister_context(request); },
      [](kvharbor::UnregisterResponse& r) { return status_tuple("unregister_context", r); });
}

// Takes no arguments, so the empty request is built inside the lambda and nothing has to be
// captured. An unreachable server shows up as a raised exception, not as a (False, message) tuple.
PyObject* health(PyObject* self) {
  return run_call(
      self, [](const EngineClient& c) { return c.health(kvharbor::HealthRequest()); },
      [](kvharbor::HealthResponse& r) { return status_tuple("health", r); });
}

// Sends the request to the server and reports its status. The local client object and the shared
// runtime are left as they are.
PyObject* shutdown(PyObject* self) {
  return run_call(
      self, [](const EngineClient& c) { return c.shutdown(kvharbor::ShutdownRequest()); },
      [](kvharbor::ShutdownResponse& r) { return status_tuple("shutdown", r); });
}

// Answers from the stored string without contacting the server, so it does not go through run_call
// and keeps the interpreter lock. When the constructor was given no endpoint, this returns the
// default one.
PyObject* endpoint(PyObject* self) {
  Instance<Client>* instance = instance_of<Client>(self);
  auto borrow = instance->borrow.try_shared();
  if (!borrow) return nullptr;
  return to_str(instance->value.endpoint);
}

// ---------------------------------------------------------------------------
// Construction

// "failed to connect to engine server at <endpoint>: <short cause>".
PendingError transport_connect_error(std::string_view endpoint, const rpc::ConnectError& error) {
  // A failure to connect is reported as KvHarborServiceError whatever its cause, whereas a failed
  // call on a connected client chooses its class by status.
  return new_service_error(
      fmt::format("failed to connect to engine server at {}: {}", endpoint, error.display()));
}

PyObject* new_rpc_client(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view kParams[] = {"endpoint"};
  // The zero goes with the optional type in the parse below: endpoint may be left out.
  static const Signature kSig{"EngineRpcClient", kParams, 0};
  auto parsed = parse_tuple<std::optional<std::string>>(kSig, args, kwargs);
  if (!parsed) return nullptr;
  // The default replaces a missing endpoint alone; a string the caller supplies goes to connect
  // unchanged.
  std::string endpoint = std::get<0>(*parsed).value_or(std::string(rpc::kDefaultEndpoint));
  // Fetched before connecting because connect runs on it. If connecting then fails, the runtime
  // remains and the next constructor call reuses it.
  auto runtime = shared_runtime();
  if (!runtime) {
    return raise(PyExc_RuntimeError,
                 fmt::format("failed to create the async runtime: {}", runtime.error()));
  }
  // The interpreter lock stays held while connecting (at most the connect
  // timeout), as the constructor promises its callers.
  auto client = EngineClient::connect(endpoint, **runtime);
  // Checked before endpoint is moved into the object below, since the message still needs the
  // string.
  if (!client) return transport_connect_error(endpoint, client.error()).raise();
  // The object is created only after a successful connection, so Python code cannot obtain an
  // unconnected client.
  return new_instance(type, Client{std::move(*client), std::move(endpoint)});
}

// CPython keeps pointers into this table, so it needs static storage and the closing null entry.
// The first line of each text, up to the two dashes, becomes the signature that Python's
// inspection tools show. It is separate from the parameter arrays used for parsing, so a renamed
// parameter has to be changed in both places.
PyMethodDef g_methods[] = {
    noargs_method<&endpoint>("endpoint",
                             "endpoint($self)\n--\n\n"
                             "Return the configured endpoint."),
    fastcall_method<&load>(
        "load",
        "load($self, instance_id, tp_rank, device_id, load_state_shm, layer_names, block_ids, "
        "block_hashes)\n--\n\n"
        "Load KV blocks from the engine.\n"
        "\n"
        "Args:\n"
        "    instance_id: Model instance ID\n"
        "    tp_rank: Tensor parallel rank\n"
        "    device_id: CUDA device ID\n"
        "    load_state_shm: Shared memory name for load state sync\n"
        "    layer_names: List of layer names to load\n"
        "    block_ids: GPU block IDs to load into\n"
        "    block_hashes: Content hashes for blocks\n"
        "\n"
        "Returns: (ok: bool, message: str)"),
    fastcall_method<&save>("save",
                           "save($self, instance_id, tp_rank, device_id, saves)\n--\n\n"
                           "Save KV blocks to the engine.\n"
                           "\n"
                           "Args:\n"
                           "    instance_id: Model instance ID\n"
                           "    tp_rank: Tensor parallel rank\n"
                           "    device_id: CUDA device ID\n"
                           "    saves: List of (layer_name, block_ids, block_hashes) tuples\n"
                           "\n"
                           "Returns: (ok: bool, message: str)"),
    fastcall_method<&query>(
        "query",
        "query($self, instance_id, block_hashes)\n--\n\n"
        "Pure memory-only query: check if prefix blocks are in memory cache.\n"
        "\n"
        "This does NOT trigger SSD prefetch or pin blocks. Use `query_prefetch`\n"
        "if you need SSD prefetch support.\n"
        "\n"
        "Args:\n"
        "    instance_id: Model instance ID\n"
        "    block_hashes: List of block hashes to check\n"
        "\n"
        "Returns: dict with keys:\n"
        "    - ok: bool - whether the request succeeded\n"
        "    - message: str - error message if failed\n"
        "    - hit_blocks: int - number of blocks ready in memory cache\n"
        "    - prefetch_state: str - always \"done\"\n"
        "    - loading_blocks: int - always 0\n"
        "    - missing_blocks: int - number of blocks not in memory cache"),
    fastcall_method<&query_prefetch>(
        "query_prefetch",
        "query_prefetch($self, instance_id, block_hashes)\n--\n\n"
        "Query prefix cache hits with SSD prefetch support.\n"
        "\n"
        "Checks memory cache and triggers SSD prefetch for missing blocks.\n"
        "Pins hit blocks for subsequent load operations.\n"
        "\n"
        "Args:\n"
        "    instance_id: Model instance ID\n"
        "    block_hashes: List of block hashes to check\n"
        "\n"
        "Returns: dict with keys:\n"
        "    - ok: bool - whether the request succeeded\n"
        "    - message: str - error message if failed\n"
        "    - hit_blocks: int - number of blocks ready in cache\n"
        "    - prefetch_state: str - one of \"done\", \"loading\"\n"
        "    - loading_blocks: int - number of blocks being prefetched\n"
        "    - missing_blocks: int - number of blocks not found"),
    fastcall_method<&unpin>("unpin",
                            "unpin($self, instance_id, block_hashes)\n--\n\n"
                            "Unpin blocks that were pinned during query.\n"
                            "\n"
                            "This is used when load is cancelled or preempted before consumption.\n"
                            "Call this to release pinned blocks and prevent memory leaks.\n"
                            "\n"
                            "Args:\n"
                            "    instance_id: Model instance ID\n"
                            "    block_hashes: List of block hashes to unpin\n"
                            "\n"
                            "Returns: (ok: bool, message: str)"),
    fastcall_method<&register_context>(
        "register_context",
        "register_context($self, instance_id, namespace, tp_rank, tp_size, world_size, "
        "device_id, num_layers, layer_name, wrapper_bytes, num_blocks, bytes_per_block, "
        "kv_stride_bytes, segments)\n--\n\n"
        "Register a context layer for KV cache operations.\n"
        "\n"
        "Args:\n"
        "    instance_id: Model instance ID\n"
        "    namespace: Namespace for model isolation\n"
        "    tp_rank: Tensor parallel rank\n"
        "    tp_size: Total tensor parallel size\n"
        "    world_size: Total worker count (TP * PP * PCP)\n"
        "    device_id: CUDA device ID\n"
        "    num_layers: Number of model layers\n"
        "    layer_name: Name of this layer\n"
        "    wrapper_bytes: Serialized CUDA tensor wrapper\n"
        "    num_blocks: Number of KV blocks\n"
        "    bytes_per_block: Size of each block in bytes\n"
        "    kv_stride_bytes: Stride between K and V\n"
        "    segments: Number of segments per block\n"
        "\n"
        "Returns: (ok: bool, message: str)"),
    fastcall_method<&unregister_context>("unregister_context",
                                         "unregister_context($self, instance_id)\n--\n\n"
                                         "Unregister a context/instance.\n"
                                         "\n"
                                         "Args:\n"
                                         "    instance_id: Model instance ID to unregister\n"
                                         "\n"
                                         "Returns: (ok: bool, message: str)"),
    noargs_method<&health>("health",
                           "health($self)\n--\n\n"
                           "Check if the engine server is healthy.\n"
                           "\n"
                           "Returns: (ok: bool, message: str)"),
    noargs_method<&shutdown>("shutdown",
                             "shutdown($self)\n--\n\n"
                             "Shutdown the engine server.\n"
                             "\n"
                             "Returns: (ok: bool, message: str)"),
    {nullptr, nullptr, 0, nullptr},
};

constexpr char kDoc[] = "EngineRpcClient(endpoint=None)\n--\n\n";

}  // namespace

std::expected<rpc::RpcRuntime*, std::string> shared_runtime() {
  static std::mutex mu;
  // Never freed: SHARED_RUNTIME lives until the process ends.
  static rpc::RpcRuntime* runtime = nullptr;  // guarded by mu
  // The lock covers the test and the creation together, so two threads that arrive first at the
  // same time still build one runtime; the second waits and then finds the pointer set.
  std::lock_guard lock(mu);
  if (runtime == nullptr) {
    auto built = rpc::RpcRuntime::create(rpc::default_worker_count());
    // The pointer is still null on this path, which is what allows a later call to try again.
    if (!built) return std::unexpected(std::move(built.error()));
    // Ownership leaves the smart pointer here, so no destructor runs at process exit while calls
    // may still be using the runtime.
    runtime = built->release();
  }
  return runtime;
}

PyObject* rpc_client_type() {
  static ObjectCell cell;
  // The lambda runs when the cell has no class yet. The module body takes this function's address
  // in its attribute table, so the class is normally built during import.
  return cell.get_or_make([] {
    return make_class<Client>({"EngineRpcClient", kDoc, g_methods, new_slot<&new_rpc_client>()});
  });
}

}  // namespace kvharbor::python
