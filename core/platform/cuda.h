// The CUDA seam: the one place that knows how CUDA is reached. The driver
// and the runtime libraries are loaded at run time, on first use, by the
// file names the CUDA installations use (the first that opens serves), and
// stay loaded until the process ends. Tests put the stand-ins of sim/ first
// on the loader's search path; nothing here knows about them.
//
// Resources are held by RAII holders: a PrimaryContext (shared: the
// device's primary context is released when the last copy goes), a Stream
// and an Event (each owned by one holder, destroyed when it goes; both keep
// their context alive). Release failures are ignored.
//
// Errors are values: DriverError shows as the code's name
// ("CUDA_ERROR_INVALID_VALUE"), its debug form adds the driver's own text;
// RuntimeError shows as the code's name ("cudaErrorMemoryAllocation").
// A library that cannot be loaded, or lacks an entry point, is a Fatal.
//
// Thread-safety: the loaded Driver and Runtime are immutable and usable
// from any thread. A PrimaryContext may be copied to and used from any
// thread. A Stream or Event is used by one thread at a time; the thread
// that queues copies on a stream must have the stream's context current
// (PrimaryContext::bind).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/fatal.h"
#include "core/platform/cuda_api.h"

namespace kvharbor_core::cuda {

using DevicePtr = CUdeviceptr;

// "CUDA_ERROR_INVALID_VALUE"; a code the table lacks is "CUresult(<n>)".
std::string driver_error_name(CUresult code);
// "cudaErrorMemoryAllocation"; a code the table lacks is "cudaError_t(<n>)".
std::string runtime_error_name(cudaError_t code);

class DriverError {
 public:
  // `description` is the driver's text for the code (cuGetErrorString), or
  // empty when it has none.
  DriverError(CUresult code, std::string description)
      : code_(code), description_(std::move(description)) {}

  CUresult code() const { return code_; }
  const std::string& description() const { return description_; }

  // "CUDA_ERROR_INVALID_VALUE".
  std::string display() const;
  // The whole error: "DriverError(CUDA_ERROR_INVALID_VALUE, \"invalid argument\")".
  std::string debug() const;

 private:
  CUresult code_;
  std::string description_;
};

class RuntimeError {
 public:
  explicit RuntimeError(cudaError_t code) : code_(code) {}
  cudaError_t code() const { return code_; }
  // "cudaErrorMemoryAllocation", in both forms.
  std::string display() const;
  std::string debug() const { return display(); }

 private:
  cudaError_t code_;
};

class Stream;
class Event;
class PrimaryContext;

// The entry points of the driver library.
struct DriverApi {
  fn::cuInit* cuInit;
  fn::cuDeviceGet* cuDeviceGet;
  fn::cuDevicePrimaryCtxRetain* cuDevicePrimaryCtxRetain;
  fn::cuDevicePrimaryCtxRelease_v2* cuDevicePrimaryCtxRelease_v2;
  fn::cuDeviceGetAttribute* cuDeviceGetAttribute;
  fn::cuCtxGetCurrent* cuCtxGetCurrent;
  fn::cuCtxSetCurrent* cuCtxSetCurrent;
  fn::cuStreamCreate* cuStreamCreate;
  fn::cuStreamDestroy_v2* cuStreamDestroy_v2;
  fn::cuMemcpyHtoDAsync_v2* cuMemcpyHtoDAsync_v2;
  fn::cuMemcpyDtoHAsync_v2* cuMemcpyDtoHAsync_v2;
  fn::cuEventCreate* cuEventCreate;
  fn::cuEventRecord* cuEventRecord;
  fn::cuEventSynchronize* cuEventSynchronize;
  fn::cuEventDestroy_v2* cuEventDestroy_v2;
  fn::cuGetErrorString* cuGetErrorString;
};

// The entry points of the runtime library.
struct RuntimeApi {
  fn::cudaHostAlloc* cudaHostAlloc;
  fn::cudaFreeHost* cudaFreeHost;
  fn::cudaHostRegister* cudaHostRegister;
  fn::cudaHostUnregister* cudaHostUnregister;
};

// The loaded driver.
class Driver {
 public:
  // Looks every entry point up in an opened library. A missing one is the
  // fatal error "Expected symbol in library: " and the loader's message.
  static std::expected<Driver, Fatal> from_library(void* handle);

  // Opens device `device_id`'s primary context: cuInit(0), cuDeviceGet,
  // cuDevicePrimaryCtxRetain, and the device's memory-pool attribute.
  std::expected<PrimaryContext, DriverError> open_context(int device_id) const;

  // The error value of a result code, with the driver's text for it.
  DriverError error(CUresult code) const;
  // Nothing for CUDA_SUCCESS, else error(code).
  std::expected<void, DriverError> check(CUresult code) const;

  const DriverApi& api() const { return api_; }

 private:
  explicit Driver(DriverApi api) : api_(api) {}
  DriverApi api_;
};

// The loaded runtime: page-locked host memory.
class Runtime {
 public:
  static std::expected<Runtime, Fatal> from_library(void* handle);

  // cudaHostAlloc(out, bytes, flags).
  std::expected<void*, RuntimeError> host_alloc(std::size_t bytes, unsigned flags) const;
  // cudaFreeHost.
  std::expected<void, RuntimeError> free_host(void* ptr) const;
  // cudaHostRegister(ptr, bytes, flags).
  std::expected<void, RuntimeError> host_register(void* ptr, std::size_t bytes,
                                                  unsigned flags) const;
  // cudaHostUnregister.
  std::expected<void, RuntimeError> host_unregister(void* ptr) const;

 private:
  explicit Runtime(RuntimeApi api) : api_(api) {}
  RuntimeApi api_;
};

// The process's driver and runtime, loaded on the first call (concurrent
// first calls wait for the one that loads). A failure is fatal, and every
// later call returns the same failure.
std::expected<const Driver*, Fatal> driver();
std::expected<const Runtime*, Fatal> runtime();

// The file names tried for a base name N, in order: libN.so, libN64.so, ...
// libN.so.1.
std::vector<std::string> library_file_names(std::string_view base);

// Opens the first library that opens among library_file_names of each base
// name in turn; none opening is the fatal error naming `what` ("CUDA
// driver") and every name tried. The handle stays open for the process.
std::expected<void*, Fatal> open_first_library(std::string_view what,
                                               std::span<const std::string_view> base_names);

namespace detail {
template <typename Handle, auto Destroy>
class ContextBound;
}  // namespace detail

// A device's primary context, shared by every copy of this handle.
class PrimaryContext {
 public:
  int device_id() const;
  CUcontext raw() const;

  // Makes this context current on the calling thread unless it already is.
  std::expected<void, DriverError> bind() const;

  // Binds, then creates a non-blocking stream.
  std::expected<Stream, DriverError> create_stream() const;

 private:
  friend class Driver;
  friend class Stream;
  friend class Event;
  template <typename Handle, auto Destroy>
  friend class detail::ContextBound;
  struct State;
  explicit PrimaryContext(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  const Driver& driver() const;

  std::shared_ptr<const State> state_;
};

namespace detail {

// A driver handle made in a context: it keeps the context alive and is
// destroyed with the driver's `Destroy` entry point (the context bound
// first, failures ignored) when dropped. Move-only.
template <typename Handle, auto Destroy>
class ContextBound {
 public:
  ContextBound(PrimaryContext context, Handle handle)
      : context_(std::move(context)), handle_(handle) {}
  ContextBound(ContextBound&& other) noexcept
      : context_(std::move(other.context_)), handle_(std::exchange(other.handle_, nullptr)) {}
  ContextBound& operator=(ContextBound&& other) noexcept {
    if (this != &other) {
      ContextBound dropped(std::move(*this));
      context_ = std::move(other.context_);
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~ContextBound() {
    if (handle_ == nullptr) return;
    (void)context_.bind();
    (void)(context_.driver().api().*Destroy)(handle_);
  }

  const PrimaryContext& context() const { return context_; }
  const Driver& driver() const { return context_.driver(); }
  Handle get() const { return handle_; }

 private:
  PrimaryContext context_;
  Handle handle_;
};

}  // namespace detail

// A non-blocking stream: copies queued on it run in order, asynchronously.
class Stream {
 public:
  CUstream raw() const { return handle_.get(); }
  const PrimaryContext& context() const { return handle_.context(); }

  // Queues a copy (cuMemcpyHtoDAsync_v2 / cuMemcpyDtoHAsync_v2); it is not
  // done when this returns. Does not bind: REQUIRES the stream's context is
  // current on the calling thread. The host memory must stay valid (and for
  // device-to-host unread) until a fence recorded after the copy returned.
  std::expected<void, DriverError> copy_to_device(DevicePtr dst, const void* src,
                                                  std::size_t bytes) const;
  std::expected<void, DriverError> copy_from_device(void* dst, DevicePtr src,
                                                    std::size_t bytes) const;

  // Binds, creates an event without timing and records it on this stream:
  // the fence for everything queued so far.
  std::expected<Event, DriverError> record_event() const;

 private:
  friend class PrimaryContext;
  Stream(PrimaryContext context, CUstream stream) : handle_(std::move(context), stream) {}

  detail::ContextBound<CUstream, &DriverApi::cuStreamDestroy_v2> handle_;
};

// A recorded event.
class Event {
 public:
  // Returns once every copy queued on the stream before the record has
  // finished. Happens-before: the copies' writes happen-before the return.
  std::expected<void, DriverError> synchronize() const;

 private:
  friend class Stream;
  Event(PrimaryContext context, CUevent event) : handle_(std::move(context), event) {}

  detail::ContextBound<CUevent, &DriverApi::cuEventDestroy_v2> handle_;
};

}  // namespace kvharbor_core::cuda
