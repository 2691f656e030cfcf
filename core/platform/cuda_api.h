// The C interface of the CUDA driver and runtime libraries as far as the
// engine uses it: the handle types, the constants passed, the result codes
// named in texts, and the signature of each entry point. This is exactly
// what a library standing in for CUDA must export (see sim/), and all that
// core/platform/cuda.cc looks up.
//
// Thread-safety: declarations only.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Driver API.
typedef int CUresult;
typedef int CUdevice;
typedef unsigned long long CUdeviceptr;
typedef struct CUctx_st* CUcontext;
typedef struct CUstream_st* CUstream;
typedef struct CUevent_st* CUevent;

// Runtime API.
typedef int cudaError_t;

}  // extern "C"

namespace kvharbor_core::cuda {

// Driver result codes.
inline constexpr CUresult kSuccess = 0;
inline constexpr CUresult kErrorInvalidValue = 1;
inline constexpr CUresult kErrorOutOfMemory = 2;
inline constexpr CUresult kErrorNotInitialized = 3;
inline constexpr CUresult kErrorNoDevice = 100;
inline constexpr CUresult kErrorInvalidDevice = 101;
inline constexpr CUresult kErrorInvalidContext = 201;
inline constexpr CUresult kErrorInvalidHandle = 400;
inline constexpr CUresult kErrorNotReady = 600;
inline constexpr CUresult kErrorUnknown = 999;

// Runtime result codes.
inline constexpr cudaError_t kRtSuccess = 0;
inline constexpr cudaError_t kRtErrorInvalidValue = 1;
inline constexpr cudaError_t kRtErrorMemoryAllocation = 2;
inline constexpr cudaError_t kRtErrorNoDevice = 100;
inline constexpr cudaError_t kRtErrorHostMemoryAlreadyRegistered = 712;
inline constexpr cudaError_t kRtErrorHostMemoryNotRegistered = 713;

// Flags and attributes the engine passes.
inline constexpr unsigned kStreamNonBlocking = 1;           // cuStreamCreate
inline constexpr unsigned kEventDisableTiming = 2;          // cuEventCreate
inline constexpr int kAttributeMemoryPoolsSupported = 115;  // cuDeviceGetAttribute
inline constexpr unsigned kHostAllocWriteCombined = 4;      // cudaHostAlloc
inline constexpr unsigned kHostRegisterDefault = 0;         // cudaHostRegister

// Entry point signatures, each named as the library exports it.
namespace fn {
using cuInit = CUresult(unsigned flags);
using cuDeviceGet = CUresult(CUdevice* device, int ordinal);
using cuDevicePrimaryCtxRetain = CUresult(CUcontext* context, CUdevice device);
using cuDevicePrimaryCtxRelease_v2 = CUresult(CUdevice device);
using cuDeviceGetAttribute = CUresult(int* value, int attribute, CUdevice device);
using cuCtxGetCurrent = CUresult(CUcontext* context);
using cuCtxSetCurrent = CUresult(CUcontext context);
using cuStreamCreate = CUresult(CUstream* stream, unsigned flags);
using cuStreamDestroy_v2 = CUresult(CUstream stream);
using cuMemcpyHtoDAsync_v2 = CUresult(CUdeviceptr dst, const void* src, std::size_t bytes,
                                      CUstream stream);
using cuMemcpyDtoHAsync_v2 = CUresult(void* dst, CUdeviceptr src, std::size_t bytes,
                                      CUstream stream);
using cuEventCreate = CUresult(CUevent* event, unsigned flags);
using cuEventRecord = CUresult(CUevent event, CUstream stream);
using cuEventSynchronize = CUresult(CUevent event);
using cuEventDestroy_v2 = CUresult(CUevent event);
using cuGetErrorString = CUresult(CUresult error, const char** text);

using cudaHostAlloc = cudaError_t(void** ptr, std::size_t bytes, unsigned flags);
using cudaFreeHost = cudaError_t(void* ptr);
using cudaHostRegister = cudaError_t(void* ptr, std::size_t bytes, unsigned flags);
using cudaHostUnregister = cudaError_t(void* ptr);
}  // namespace fn

}  // namespace kvharbor_core::cuda
