/*
 * Loads the CUDA driver and runtime libraries with dlopen, resolves their entry points into tables
 * of function pointers, and wraps the calls so that result codes come back as error values.
 * Control starts at driver() or runtime(), each of which loads its library once and keeps the
 * outcome, success or failure, for the process. From a Driver, open_context() gives a
 * PrimaryContext, which creates Streams, which record Events. Streams and events hold a copy of
 * the context, so its shared State is released after the last of them. Work that depends on the
 * current context needs bind() first; some methods call it themselves and the copies do not.
 */
#include "core/platform/cuda.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/base/format.h"

namespace kvharbor_core::cuda {
namespace {

struct CodeName {
  int code;
  std::string_view name;
};

constexpr CodeName kDriverErrors[] = {
    {0, "CUDA_SUCCESS"},
    {1, "CUDA_ERROR_INVALID_VALUE"},
    {2, "CUDA_ERROR_OUT_OF_MEMORY"},
    {3, "CUDA_ERROR_NOT_INITIALIZED"},
    {4, "CUDA_ERROR_DEINITIALIZED"},
    {5, "CUDA_ERROR_PROFILER_DISABLED"},
    {6, "CUDA_ERROR_PROFILER_NOT_INITIALIZED"},
    {7, "CUDA_ERROR_PROFILER_ALREADY_STARTED"},
    {8, "CUDA_ERROR_PROFILER_ALREADY_STOPPED"},
    {34, "CUDA_ERROR_STUB_LIBRARY"},
    {46, "CUDA_ERROR_DEVICE_UNAVAILABLE"},
    {100, "CUDA_ERROR_NO_DEVICE"},
    {101, "CUDA_ERROR_INVALID_DEVICE"},
    {102, "CUDA_ERROR_DEVICE_NOT_LICENSED"},
    {200, "CUDA_ERROR_INVALID_IMAGE"},
    {201, "CUDA_ERROR_INVALID_CONTEXT"},
    {202, "CUDA_ERROR_CONTEXT_ALREADY_CURRENT"},
    {205, "CUDA_ERROR_MAP_FAILED"},
    {206, "CUDA_ERROR_UNMAP_FAILED"},
    {207, "CUDA_ERROR_ARRAY_IS_MAPPED"},
    {208, "CUDA_ERROR_ALREADY_MAPPED"},
    {209, "CUDA_ERROR_NO_BINARY_FOR_GPU"},
    {210, "CUDA_ERROR_ALREADY_ACQUIRED"},
    {211, "CUDA_ERROR_NOT_MAPPED"},
    {212, "CUDA_ERROR_NOT_MAPPED_AS_ARRAY"},
    {213, "CUDA_ERROR_NOT_MAPPED_AS_POINTER"},
    {214, "CUDA_ERROR_ECC_UNCORRECTABLE"},
    {215, "CUDA_ERROR_UNSUPPORTED_LIMIT"},
    {216, "CUDA_ERROR_CONTEXT_ALREADY_IN_USE"},
    {217, "CUDA_ERROR_PEER_ACCESS_UNSUPPORTED"},
    {218, "CUDA_ERROR_INVALID_PTX"},
    {219, "CUDA_ERROR_INVALID_GRAPHICS_CONTEXT"},
    {220, "CUDA_ERROR_NVLINK_UNCORRECTABLE"},
    {221, "CUDA_ERROR_JIT_COMPILER_NOT_FOUND"},
    {222, "CUDA_ERROR_UNSUPPORTED_PTX_VERSION"},
    {223, "CUDA_ERROR_JIT_COMPILATION_DISABLED"},
    {224, "CUDA_ERROR_UNSUPPORTED_EXEC_AFFINITY"},
    {300, "CUDA_ERROR_INVALID_SOURCE"},
    {301, "CUDA_ERROR_FILE_NOT_FOUND"},
    {302, "CUDA_ERROR_SHARED_OBJECT_SYMBOL_NOT_FOUND"},
    {303, "CUDA_ERROR_SHARED_OBJECT_INIT_FAILED"},
    {304, "CUDA_ERROR_OPERATING_SYSTEM"},
    {400, "CUDA_ERROR_INVALID_HANDLE"},
    {401, "CUDA_ERROR_ILLEGAL_STATE"},
    {500, "CUDA_ERROR_NOT_FOUND"},
    {600, "CUDA_ERROR_NOT_READY"},
    {700, "CUDA_ERROR_ILLEGAL_ADDRESS"},
    {701, "CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES"},
    {702, "CUDA_ERROR_LAUNCH_TIMEOUT"},
    {703, "CUDA_ERROR_LAUNCH_INCOMPATIBLE_TEXTURING"},
    {704, "CUDA_ERROR_PEER_ACCESS_ALREADY_ENABLED"},
    {705, "CUDA_ERROR_PEER_ACCESS_NOT_ENABLED"},
    {708, "CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE"},
    {709, "CUDA_ERROR_CONTEXT_IS_DESTROYED"},
    {710, "CUDA_ERROR_ASSERT"},
    {711, "CUDA_ERROR_TOO_MANY_PEERS"},
    {712, "CUDA_ERROR_HOST_MEMORY_ALREADY_REGISTERED"},
    {713, "CUDA_ERROR_HOST_MEMORY_NOT_REGISTERED"},
    {714, "CUDA_ERROR_HARDWARE_STACK_ERROR"},
    {715, "CUDA_ERROR_ILLEGAL_INSTRUCTION"},
    {716, "CUDA_ERROR_MISALIGNED_ADDRESS"},
    {717, "CUDA_ERROR_INVALID_ADDRESS_SPACE"},
    {718, "CUDA_ERROR_INVALID_PC"},
    {719, "CUDA_ERROR_LAUNCH_FAILED"},
    {720, "CUDA_ERROR_COOPERATIVE_LAUNCH_TOO_LARGE"},
    {800, "CUDA_ERROR_NOT_PERMITTED"},
    {801, "CUDA_ERROR_NOT_SUPPORTED"},
    {802, "CUDA_ERROR_SYSTEM_NOT_READY"},
    {803, "CUDA_ERROR_SYSTEM_DRIVER_MISMATCH"},
    {804, "CUDA_ERROR_COMPAT_NOT_SUPPORTED_ON_DEVICE"},
    {900, "CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED"},
    {901, "CUDA_ERROR_STREAM_CAPTURE_INVALIDATED"},
    {902, "CUDA_ERROR_STREAM_CAPTURE_MERGE"},
    {903, "CUDA_ERROR_STREAM_CAPTURE_UNMATCHED"},
    {904, "CUDA_ERROR_STREAM_CAPTURE_UNJOINED"},
    {905, "CUDA_ERROR_STREAM_CAPTURE_ISOLATION"},
    {906, "CUDA_ERROR_STREAM_CAPTURE_IMPLICIT"},
    {907, "CUDA_ERROR_CAPTURED_EVENT"},
    {908, "CUDA_ERROR_STREAM_CAPTURE_WRONG_THREAD"},
    {909, "CUDA_ERROR_TIMEOUT"},
    {910, "CUDA_ERROR_GRAPH_EXEC_UPDATE_FAILURE"},
    {999, "CUDA_ERROR_UNKNOWN"},
};

// Kept apart from the driver table because the two libraries name the same number differently: 2
// is CUDA_ERROR_OUT_OF_MEMORY there and cudaErrorMemoryAllocation here.
constexpr CodeName kRuntimeErrors[] = {
    {0, "cudaSuccess"},
    {1, "cudaErrorInvalidValue"},
    {2, "cudaErrorMemoryAllocation"},
    {3, "cudaErrorInitializationError"},
    {4, "cudaErrorCudartUnloading"},
    {34, "cudaErrorStubLibrary"},
    {35, "cudaErrorInsufficientDriver"},
    {46, "cudaErrorDevicesUnavailable"},
    {100, "cudaErrorNoDevice"},
    {101, "cudaErrorInvalidDevice"},
    {400, "cudaErrorInvalidResourceHandle"},
    {700, "cudaErrorIllegalAddress"},
    {712, "cudaErrorHostMemoryAlreadyRegistered"},
    {713, "cudaErrorHostMemoryNotRegistered"},
    {800, "cudaErrorNotPermitted"},
    {801, "cudaErrorNotSupported"},
    {999, "cudaErrorUnknown"},
};

// Scans the table from the front, so the entries need no particular order. Code 1 in the runtime
// table gives "cudaErrorInvalidValue"; code 5 has no entry there and gives "cudaError_t(5)".
std::string code_name(std::span<const CodeName> table, int code, std::string_view type) {
  const auto it = std::find_if(table.begin(), table.end(),
                               [code](const CodeName& entry) { return entry.code == code; });
  return it != table.end() ? std::string(it->name) : fmt::format("{}({})", type, code);
}

// The name patterns the CUDA installations give their libraries.
constexpr std::array<std::string_view, 14> kFileNamePatterns = {
    "lib{}.so",         "lib{}64.so",    "lib{}64_12.so", "lib{}64_124.so",   "lib{}64_124_0.so",
    "lib{}64_120_4.so", "lib{}64_10.so", "lib{}64_11.so", "lib{}64_120_0.so", "lib{}64_9.so",
    "lib{}.so.12",      "lib{}.so.11",   "lib{}.so.10",   "lib{}.so.1"};

// Looks `name` up in `handle` into `slot`; the first miss is kept in `missing`.
template <typename F>
void resolve(void* handle, const char* name, F*& slot, std::optional<Fatal>& missing) {
  // After the first miss the remaining slots stay null. That is harmless only because the callers
  // drop the whole table once `missing` is set.
  if (missing) return;
  // Clears any older loader error, so that the message read below belongs to this lookup.
  dlerror();
  slot = reinterpret_cast<F*>(dlsym(handle, name));
  if (slot == nullptr) {
    // The loader has no message when the symbol exists but its value is null; the symbol's name is
    // reported then.
    const char* message = dlerror();
    missing =
        Fatal{fmt::format("Expected symbol in library: {}", message != nullptr ? message : name)};
  }
}

}  // namespace

std::string driver_error_name(CUresult code) { return code_name(kDriverErrors, code, "CUresult"); }

std::string runtime_error_name(cudaError_t code) {
  return code_name(kRuntimeErrors, code, "cudaError_t");
}

std::string DriverError::display() const { return driver_error_name(code_); }

std::string DriverError::debug() const {
  // Without driver text the second field is left out altogether, so the form is
  // "DriverError(CUresult(5000))" rather than one with an empty pair of quotes.
  if (description_.empty()) return fmt::format("DriverError({})", display());
  return fmt::format("DriverError({}, {})", display(), debug_quote(description_));
}

std::string RuntimeError::display() const { return runtime_error_name(code_); }

// ---------------------------------------------------------------------------
// Loading

std::vector<std::string> library_file_names(std::string_view base) {
  std::vector<std::string> names;
  names.reserve(kFileNamePatterns.size());
  for (std::string_view pattern : kFileNamePatterns) {
    // The pattern is a loop variable, not a compile-time constant, so fmt checks it only at run
    // time and would throw on a malformed one. Each pattern needs exactly one {}: "lib{}64.so"
    // with base "cuda" gives "libcuda64.so".
    names.push_back(fmt::format(fmt::runtime(pattern), base));
  }
  return names;
}

std::expected<void*, Fatal> open_first_library(std::string_view what,
                                               std::span<const std::string_view> base_names) {
  std::vector<std::string> tried;
  for (std::string_view base : base_names) {
    for (std::string& name : library_file_names(base)) {
      // RTLD_NOW binds every symbol at load, so a library whose own dependencies cannot be met
      // fails here and the next name gets its turn, instead of failing at a later call. RTLD_LOCAL
      // keeps its symbols out of the lookups of other libraries; ours go through the returned
      // handle.
      if (void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
      tried.push_back(std::move(name));
    }
  }
  // Reached when every pattern of every base name failed. Two base names give 28 names in the
  // message, in the order they were tried; the loader's reason for each is not kept.
  return std::unexpected(Fatal{fmt::format("Unable to load the {} library ({}); tried: {}", what,
                                           fmt::join(base_names, ", "), fmt::join(tried, ", "))});
}

std::expected<Driver, Fatal> Driver::from_library(void* handle) {
  DriverApi api{};
  std::optional<Fatal> missing;
// One token serves as both the symbol to look up and the DriverApi or RuntimeApi field to fill, so
// a field must be spelled exactly like the exported symbol, its _v2 suffix included. The macro
// expects locals called handle, api and missing, and from_library of both classes uses it.
#define KVH_RESOLVE(name) resolve(handle, #name, api.name, missing)
  KVH_RESOLVE(cuInit);
  KVH_RESOLVE(cuDeviceGet);
  KVH_RESOLVE(cuDevicePrimaryCtxRetain);
  KVH_RESOLVE(cuDevicePrimaryCtxRelease_v2);
  KVH_RESOLVE(cuDeviceGetAttribute);
  KVH_RESOLVE(cuCtxGetCurrent);
  KVH_RESOLVE(cuCtxSetCurrent);
  KVH_RESOLVE(cuStreamCreate);
  KVH_RESOLVE(cuStreamDestroy_v2);
  KVH_RESOLVE(cuMemcpyHtoDAsync_v2);
  KVH_RESOLVE(cuMemcpyDtoHAsync_v2);
  KVH_RESOLVE(cuEventCreate);
  KVH_RESOLVE(cuEventRecord);
  KVH_RESOLVE(cuEventSynchronize);
  KVH_RESOLVE(cuEventDestroy_v2);
  KVH_RESOLVE(cuGetErrorString);
  // Checked once after all lookups, so a Driver never exists with an unresolved entry point and
  // the methods can call through the table without null checks.
  if (missing) return std::unexpected(std::move(*missing));
  return Driver(api);
}

std::expected<Runtime, Fatal> Runtime::from_library(void* handle) {
  RuntimeApi api{};
  std::optional<Fatal> missing;
  KVH_RESOLVE(cudaHostAlloc);
  KVH_RESOLVE(cudaFreeHost);
  KVH_RESOLVE(cudaHostRegister);
  KVH_RESOLVE(cudaHostUnregister);
#undef KVH_RESOLVE
  if (missing) return std::unexpected(std::move(*missing));
  return Runtime(api);
}

// The loaded libraries are never released: detached worker threads may
// still call into them while the process exits.
std::expected<const Driver*, Fatal> driver() {
  // The static's initializer runs once, even with concurrent callers. The result lives on the heap
  // and is never deleted, so no destructor runs at exit and the Driver pointer kept in each
  // PrimaryContext::State stays valid.
  static const auto* loaded =
      new std::expected<Driver, Fatal>([]() -> std::expected<Driver, Fatal> {
        constexpr std::string_view kBaseNames[] = {"cuda", "nvcuda"};
        auto library = open_first_library("CUDA driver", kBaseNames);
        if (!library) return std::unexpected(std::move(library.error()));
        return Driver::from_library(*library);
      }());
  // The error is copied, not moved, because the stored one must serve later calls too.
  if (!*loaded) return std::unexpected(loaded->error());
  return &**loaded;
}

// Same scheme as driver(), with a separate static: a process can have a working driver while the
// runtime failed to load, or the reverse.
std::expected<const Runtime*, Fatal> runtime() {
  static const auto* loaded =
      new std::expected<Runtime, Fatal>([]() -> std::expected<Runtime, Fatal> {
        constexpr std::string_view kBaseNames[] = {"cudart"};
        auto library = open_first_library("CUDA runtime", kBaseNames);
        if (!library) return std::unexpected(std::move(library.error()));
        return Runtime::from_library(*library);
      }());
  if (!*loaded) return std::unexpected(loaded->error());
  return &**loaded;
}

// ---------------------------------------------------------------------------
// Driver

std::expected<void, DriverError> Driver::check(CUresult code) const {
  if (code == kSuccess) return {};
  return std::unexpected(error(code));
}

// Calls cuGetErrorString directly and compares its result by hand. Going through check() would
// recurse, since check() builds its failure with this method. If the lookup fails or yields no
// text, the error keeps its code with an empty description.
DriverError Driver::error(CUresult code) const {
  const char* text = nullptr;
  if (api_.cuGetErrorString(code, &text) != kSuccess || text == nullptr)
    return DriverError(code, "");
  return DriverError(code, text);
}

// Owns one retain of the device's primary context, taken by open_context() just before
// construction. Copies of PrimaryContext share it through a shared_ptr, so the matching release
// runs once, when the last reference goes.
struct PrimaryContext::State {
  State(const Driver* driver, int device_id, CUdevice device, CUcontext context)
      : driver(driver), device_id(device_id), device(device), context(context) {}
  // A copied State would release the same retain a second time.
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // The release takes the device, not the context, which is why State keeps both. A destructor
  // cannot return the result, so it is dropped.
  ~State() { (void)driver->api().cuDevicePrimaryCtxRelease_v2(device); }

  // Borrowed: the Driver must outlive every context, stream and event made from it. The one
  // returned by driver() does, as it is never deleted.
  const Driver* driver;
  int device_id;
  CUdevice device;
  CUcontext context;
};

std::expected<PrimaryContext, DriverError> Driver::open_context(int device_id) const {
  // The driver refuses other calls until it is initialized, so this comes first on each open.
  // Failures up to and including the retain return with nothing to undo.
  if (auto ok = check(api_.cuInit(0)); !ok) return std::unexpected(std::move(ok.error()));
  CUdevice device;
  if (auto ok = check(api_.cuDeviceGet(&device, device_id)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  CUcontext context;
  // Retaining does not make the context current on this thread; bind() does that later.
  if (auto ok = check(api_.cuDevicePrimaryCtxRetain(&context, device)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // From here the retained context is released by the holder, also when the
  // attribute query below fails.
  PrimaryContext holder(
      std::make_shared<const PrimaryContext::State>(this, device_id, device, context));
  // A device that cannot answer its memory-pool attribute is not usable for
  // stream-ordered work; find that out at open, not at the first copy.
  int memory_pools = 0;
  // Only the result of the query decides: the value written to memory_pools is not looked at, so a
  // device that answers 0 still opens.
  if (auto ok =
          check(api_.cuDeviceGetAttribute(&memory_pools, kAttributeMemoryPoolsSupported, device));
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return holder;
}

// ---------------------------------------------------------------------------
// Runtime

namespace {

// The runtime counterpart of Driver::check(). It asks the library for no text, since a
// RuntimeError carries just the code.
std::expected<void, RuntimeError> check_runtime(cudaError_t code) {
  if (code == kRtSuccess) return {};
  return std::unexpected(RuntimeError(code));
}

}  // namespace

// On success the caller owns the memory and has to give it back through free_host(); nothing here
// tracks it.
std::expected<void*, RuntimeError> Runtime::host_alloc(std::size_t bytes, unsigned flags) const {
  void* ptr = nullptr;
  if (auto ok = check_runtime(api_.cudaHostAlloc(&ptr, bytes, flags)); !ok) {
    return std::unexpected(ok.error());
  }
  return ptr;
}

std::expected<void, RuntimeError> Runtime::free_host(void* ptr) const {
  return check_runtime(api_.cudaFreeHost(ptr));
}

// Page-locks memory the caller already has, without taking ownership. It should be passed to
// host_unregister() before it is freed, and not to free_host(), which is for pointers from
// host_alloc().
std::expected<void, RuntimeError> Runtime::host_register(void* ptr, std::size_t bytes,
                                                         unsigned flags) const {
  return check_runtime(api_.cudaHostRegister(ptr, bytes, flags));
}

std::expected<void, RuntimeError> Runtime::host_unregister(void* ptr) const {
  return check_runtime(api_.cudaHostUnregister(ptr));
}

// ---------------------------------------------------------------------------
// Contexts, streams, events

int PrimaryContext::device_id() const { return state_->device_id; }
// A borrowed handle, valid while some PrimaryContext, Stream or Event still shares the state. Like
// the other accessors it dereferences state_, so it must not be called on a moved-from
// PrimaryContext.
CUcontext PrimaryContext::raw() const { return state_->context; }
const Driver& PrimaryContext::driver() const { return *state_->driver; }

std::expected<void, DriverError> PrimaryContext::bind() const {
  const DriverApi& api = driver().api();
  CUcontext current = nullptr;
  // Two cases leave here: the query failed, and `ok` carries its error, or the context is already
  // current, and `ok` is an empty success. A thread with no current context reads null and goes on
  // to the set below.
  if (auto ok = driver().check(api.cuCtxGetCurrent(&current)); !ok || current == state_->context) {
    return ok;
  }
  // The context stays current after the return; the thread's earlier one is not restored.
  return driver().check(api.cuCtxSetCurrent(state_->context));
}

std::expected<Stream, DriverError> PrimaryContext::create_stream() const {
  // cuStreamCreate makes the stream in whatever context is current on the calling thread, so
  // without the bind it could fail or land in another context.
  if (auto bound = bind(); !bound) return std::unexpected(std::move(bound.error()));
  CUstream stream;
  if (auto ok = driver().check(driver().api().cuStreamCreate(&stream, kStreamNonBlocking)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // The stream gets its own copy of this handle, so it may outlive the PrimaryContext it was
  // created from.
  return Stream(*this, stream);
}

// Goes straight to the driver. create_stream() and record_event() leave the context current on the
// thread that called them, so copies made there afterwards meet the requirement as long as nothing
// switches the context in between.
std::expected<void, DriverError> Stream::copy_to_device(DevicePtr dst, const void* src,
                                                        std::size_t bytes) const {
  const Driver& driver = handle_.driver();
  return driver.check(driver.api().cuMemcpyHtoDAsync_v2(dst, src, bytes, handle_.get()));
}

// Here the driver writes to host memory after the call has returned: record an event after this
// copy and synchronize on it before reading or freeing dst.
std::expected<void, DriverError> Stream::copy_from_device(void* dst, DevicePtr src,
                                                          std::size_t bytes) const {
  const Driver& driver = handle_.driver();
  return driver.check(driver.api().cuMemcpyDtoHAsync_v2(dst, src, bytes, handle_.get()));
}

std::expected<Event, DriverError> Stream::record_event() const {
  // The event has to be created in the stream's own context, since recording an event from a
  // different one is an error.
  if (auto bound = context().bind(); !bound) return std::unexpected(std::move(bound.error()));
  const Driver& driver = handle_.driver();
  CUevent raw;
  if (auto created = driver.check(driver.api().cuEventCreate(&raw, kEventDisableTiming));
      !created) {
    return std::unexpected(std::move(created.error()));
  }
  Event event(context(), raw);  // destroys the event if the record fails
  if (auto recorded = driver.check(driver.api().cuEventRecord(raw, handle_.get())); !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  // Moving an Event empties its source handle, so the driver's event is destroyed once, by
  // whichever holder ends up with it.
  return event;
}

// Blocks the calling thread. With copy A queued, then the event recorded, then copy B queued, this
// waits for A but says nothing about B. Stream has no wait of its own, so this is how a caller
// learns that a copy is done.
std::expected<void, DriverError> Event::synchronize() const {
  const Driver& driver = handle_.driver();
  return driver.check(driver.api().cuEventSynchronize(handle_.get()));
}

}  // namespace kvharbor_core::cuda
