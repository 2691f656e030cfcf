// The simulated CUDA driver (built as libcuda.so). Device memory is host
// memory: a device address is a host address the process owns, and a copy
// is a real memcpy, run asynchronously in stream order on a thread that
// each stream owns. An event completes once everything queued on its stream
// before it was recorded has run.
//
// Each stream's thread takes operations from the stream's queue under the
// stream's mutex and, after copying, counts them done under the same mutex;
// cuEventSynchronize waits on that count under that mutex, so the copies'
// writes happen-before it returns.
//
// Thread-safety: every entry point may be called from any thread, as with
// the real driver; the current context is per thread.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/cuda_api.h"
#include "sim/cuda/config.h"
#include "sim/cuda/sim_hooks.h"

#define KVH_SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace kvharbor_sim {
namespace {

namespace cu = kvharbor_core::cuda;

struct Context {
  int device;
  // Only counted: nothing else is published through it, so relaxed suffices.
  std::atomic<std::int64_t> retains{0};
};

struct Copy {
  void* dst;
  const void* src;
  std::size_t bytes;
};

class StreamQueue {
 public:
  StreamQueue() : worker_([this] { run(); }) {}

  ~StreamQueue() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    work_.notify_one();
    worker_.join();
  }

  void push(const Copy& copy) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(copy);
      ++queued_;
      // One wake-up per idle period: pushes that come before the worker has
      // run again find it already woken.
      wake = std::exchange(idle_, false);
    }
    if (wake) work_.notify_one();
  }

  // The fence position of everything queued so far.
  std::uint64_t queued() {
    std::lock_guard lock(mu_);
    return queued_;
  }

  void wait_done(std::uint64_t ticket) {
    std::unique_lock lock(mu_);
    ++waiters_;
    done_cv_.wait(lock, [&] { return done_ >= ticket; });
    --waiters_;
  }

 private:
  void run() {
    std::deque<Copy> batch;
    std::unique_lock lock(mu_);
    while (true) {
      while (queue_.empty() && !stopping_) {
        idle_ = true;
        work_.wait(lock);
      }
      idle_ = false;
      if (queue_.empty()) return;  // stopping, and everything queued has run
      batch.swap(queue_);
      lock.unlock();
      for (const Copy& copy : batch) std::memcpy(copy.dst, copy.src, copy.bytes);
      lock.lock();
      done_ += batch.size();
      batch.clear();
      if (waiters_ > 0) done_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_cv_;
  std::deque<Copy> queue_;    // guarded by mu_
  std::uint64_t queued_ = 0;  // guarded by mu_
  std::uint64_t done_ = 0;    // guarded by mu_
  int waiters_ = 0;           // guarded by mu_
  bool idle_ = false;         // guarded by mu_
  bool stopping_ = false;     // guarded by mu_
  std::thread worker_;        // last: starts once the fields above exist
};

}  // namespace
}  // namespace kvharbor_sim

// The handle types the interface declares only by name.
struct CUstream_st {
  kvharbor_sim::StreamQueue queue;
};

struct CUevent_st {
  std::mutex mu;
  std::shared_ptr<CUstream_st> stream;  // guarded by mu; null until recorded
  std::uint64_t ticket = 0;             // guarded by mu
};

namespace kvharbor_sim {
namespace {

struct Driver {
  Driver() : gpus(gpu_count()), contexts(static_cast<std::size_t>(gpus)) {
    for (int d = 0; d < gpus; ++d) contexts[static_cast<std::size_t>(d)].device = d;
  }

  const int gpus;
  std::vector<Context> contexts;
  std::atomic<bool> initialized{false};  // set once by cuInit; nothing hangs on it but itself
  FaultRules faults;
  // Counts for tests, which read them on the thread that queued the copies.
  std::atomic<std::uint64_t> htod_copies{0};
  std::atomic<std::uint64_t> dtoh_copies{0};
  std::atomic<std::uint64_t> copied_bytes{0};

  std::mutex handles_mu;
  // Streams are shared with the events recorded on them, which may outlive
  // the stream's destruction by the caller.
  std::vector<std::shared_ptr<CUstream_st>> streams;  // guarded by handles_mu
  std::unordered_set<CUevent_st*> events;             // guarded by handles_mu
};

Driver& state() {
  static Driver* driver = new Driver();  // lives until the process ends
  return *driver;
}

// Initial-exec: a static TLS slot, so the loader never allocates (and
// later frees) it per thread, as it would for a dlopen'ed library's
// dynamic TLS; ThreadSanitizer cannot see that reuse as ordered.
thread_local CUcontext current_context __attribute__((tls_model("initial-exec"))) = nullptr;

Context* as_context(CUcontext context) {
  Driver& d = state();
  for (Context& c : d.contexts) {
    if (reinterpret_cast<CUcontext>(&c) == context) return &c;
  }
  return nullptr;
}

// Checks shared by every entry point: the fault rules, then initialisation.
std::optional<CUresult> refuse(const char* name, bool needs_init = true) {
  Driver& d = state();
  if (auto code = d.faults.check(name, cu::kErrorUnknown)) return *code;
  if (needs_init && !d.initialized.load(std::memory_order_acquire)) return cu::kErrorNotInitialized;
  return std::nullopt;
}

bool device_ok(CUdevice device) { return device >= 0 && device < state().gpus; }

std::shared_ptr<CUstream_st> find_stream(CUstream stream) {
  Driver& d = state();
  std::lock_guard lock(d.handles_mu);
  for (const auto& s : d.streams) {
    if (s.get() == stream) return s;
  }
  return nullptr;
}

bool event_ok(CUevent event) {
  Driver& d = state();
  std::lock_guard lock(d.handles_mu);
  return d.events.contains(event);
}

CUresult queue_copy(const char* name, void* dst, const void* src, std::size_t bytes,
                    CUstream stream, std::atomic<std::uint64_t>& counter) {
  if (auto refused = refuse(name)) return *refused;
  if (current_context == nullptr) return cu::kErrorInvalidContext;
  if (stream == nullptr || (bytes > 0 && (dst == nullptr || src == nullptr))) {
    return cu::kErrorInvalidValue;
  }
  // Streams are only used by their owner here, so the queue is reached
  // without looking the handle up: the copy path stays as cheap as a push.
  stream->queue.push(Copy{dst, src, bytes});
  Driver& d = state();
  counter.fetch_add(1, std::memory_order_relaxed);
  d.copied_bytes.fetch_add(bytes, std::memory_order_relaxed);
  return cu::kSuccess;
}

struct ErrorText {
  CUresult code;
  const char* text;
};

constexpr ErrorText kErrorTexts[] = {
    {0, "no error"},
    {1, "invalid argument"},
    {2, "out of memory"},
    {3, "initialization error"},
    {100, "no CUDA-capable device is detected"},
    {101, "invalid device ordinal"},
    {201, "invalid device context"},
    {400, "invalid resource handle"},
    {600, "device not ready"},
    {700, "an illegal memory access was encountered"},
    {999, "unknown error"},
};

}  // namespace
}  // namespace kvharbor_sim

using kvharbor_sim::state;
namespace cu = kvharbor_core::cuda;

KVH_SIM_EXPORT CUresult cuInit(unsigned flags) {
  if (auto refused = kvharbor_sim::refuse("cuInit", false)) return *refused;
  if (flags != 0) return cu::kErrorInvalidValue;
  if (state().gpus == 0) return cu::kErrorNoDevice;
  state().initialized.store(true, std::memory_order_release);
  return cu::kSuccess;
}

KVH_SIM_EXPORT CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  if (auto refused = kvharbor_sim::refuse("cuDeviceGet")) return *refused;
  if (device == nullptr) return cu::kErrorInvalidValue;
  if (!kvharbor_sim::device_ok(ordinal)) return cu::kErrorInvalidDevice;
  *device = ordinal;
  return cu::kSuccess;
}

KVH_SIM_EXPORT CUresult cuDevicePrimaryCtxRetain(CUcontext* context, CUdevice device) {
  if (auto refused = kvharbor_sim::refuse("cuDevicePrimaryCtxRetain")) return *refused;
  if (context == nullptr) return cu::kErrorInvalidValue;
  if (!kvharbor_sim::device_ok(device)) return cu::kErrorInvalidDevice;
  kvharbor_sim::Context& c = state().contexts[static_cast<std::size_t>(device)];
  c.retains.fetch_add(1, std::memory_order_relaxed);
  *context = reinterpret_cast<CUcontext>(&c);
  return cu::kSuccess;
}

KVH_SIM_EXPORT CUresult cuDevicePrimaryCtxRelease_v2(CUdevice device) {
  if (auto refused = kvharbor_sim::refuse("cuDevicePrimaryCtxRelease_v2")) return *refused;
  if (!kvharbor_sim::device_ok(device)) return cu::kErrorInvalidDevice;
  kvharbor_sim::Context& c = state().contexts[static_cast<std::size_t>(device)];
  std::int64_t retains = c.retains.load(std::memory_order_relaxed);
  do {
    if (retains == 0) return cu::kErrorInvalidContext;
  } while (!c.retains.compare_exchange_weak(retains, retains - 1, std::memory_order_relaxed));
  return cu::kSuccess;
}

KVH_SIM_EXPORT CUresult cuDeviceGetAttribute(int* value, int attribute, CUdevice device) {
  if (auto refused = kvharbor_sim::refuse("cuDeviceGetAttribute")) return *refused;
  if (value == nullptr) return cu::kErrorInvalidValue;
  if (!kvharbor_sim::device_ok(device)) return cu::kErrorInvalidDevice;
  *value = attribute == cu::kAttributeMemoryPoolsSupported ? 1 : 0;
  return cu::kSuccess;
}

KVH_SIM_EXPORT CUresult cuCtxGetCurrent(CUcontext* context) {
  if (auto refused = kvharbor_sim::refuse("cuCtxGetCurrent")) return *refused;
  if (context == nullptr) return cu::kErrorInvalidValue;
  *context = kvharbor_sim::current_context;
  return cu::kSuccess;
}

KVH_SIM_EXPORT CUresult cuCtxSetCurrent(CUcontext context) {
  if (auto refused = kvharbor_sim::refuse("cuCtxSetCurrent")) return *refused;
  if (context != nullptr) {
    kvharbor_sim::Context* c = kvharbor_sim::as_context(context);
    if (c == nullptr || c->retains.load(std::memory_order_relaxed) == 0) {
      return cu::kErrorInvalidContext;
    }
  }
  kvharbor_sim::current_context = context;
  return cu::kSuccess;
}

KVH_SIM_EXPORT CUresult cuStreamCreate(CUstream* stream, unsigned flags) {
  if (auto refused = kvharbor_sim::refuse("cuStreamCreate")) return *refused;
  if (stream == nullptr || flags > 1) return cu::kErrorInvalidValue;
  if (kvharbor_sim::current_context == nullptr) return cu::kErrorInvalidContext;
  auto created = std::make_shared<CUstream_st>();
  *stream = created.get();
  std::lock_guard lock(state().handles_mu);
  state().streams.push_back(std::move(created));
  return cu::kSuccess;
}

KVH_SIM_EXPORT CUresult cuStreamDestroy_v2(CUstream stream) {
  if (auto refused = kvharbor_sim::refuse("cuStreamDestroy_v2")) return *refused;
  std::shared_ptr<CUstream_st> owned;
  {
    std::lock_guard lock(state().handles_mu);
    auto& streams = state().streams;
    for (auto it = streams.begin(); it != streams.end(); ++it) {
      if (it->get() == stream) {
        owned = std::move(*it);
        streams.erase(it);
        break;
      }
    }
  }
  if (!owned) return cu::kErrorInvalidHandle;
  // The queue drains and its thread ends when the last reference (this
  // one, or an event recorded on the stream) goes.
  return cu::kSuccess;
}

KVH_SIM_EXPORT CUresult cuMemcpyHtoDAsync_v2(CUdeviceptr dst, const void* src, std::size_t bytes,
                                             CUstream stream) {
  return kvharbor_sim::queue_copy("cuMemcpyHtoDAsync_v2", reinterpret_cast<void*>(dst), src, bytes,
                                  stream, state().htod_copies);
}

KVH_SIM_EXPORT CUresult cuMemcpyDtoHAsync_v2(void* dst, CUdeviceptr src, std::size_t bytes,
                                             CUstream stream) {
  return kvharbor_sim::queue_copy("cuMemcpyDtoHAsync_v2", dst, reinterpret_cast<const void*>(src),
                                  bytes, stream, state().dtoh_copies);
}

KVH_SIM_EXPORT CUresult cuEventCreate(CUevent* event, unsigned flags) {
  if (auto refused = kvharbor_sim::refuse("cuEventCreate")) return *refused;
  if (event == nullptr || flags > 0xF) return cu::kErrorInvalidValue;
  if (kvharbor_sim::current_context == nullptr) return cu::kErrorInvalidContext;
  auto* created = new CUevent_st();
  std::lock_guard lock(state().handles_mu);
  state().events.insert(created);
  *event = created;
  return cu::kSuccess;
}

KVH_SIM_EXPORT CUresult cuEventRecord(CUevent event, CUstream stream) {
  if (auto refused = kvharbor_sim::refuse("cuEventRecord")) return *refused;
  if (!kvharbor_sim::event_ok(event)) return cu::kErrorInvalidHandle;
  std::shared_ptr<CUstream_st> target = kvharbor_sim::find_stream(stream);
  if (!target) return cu::kErrorInvalidHandle;
  const std::uint64_t ticket = target->queue.queued();
  std::lock_guard lock(event->mu);
  event->stream = std::move(target);
  event->ticket = ticket;
  return cu::kSuccess;
}

KVH_SIM_EXPORT CUresult cuEventSynchronize(CUevent event) {
  if (auto refused = kvharbor_sim::refuse("cuEventSynchronize")) return *refused;
  if (!kvharbor_sim::event_ok(event)) return cu::kErrorInvalidHandle;
  std::shared_ptr<CUstream_st> stream;
  std::uint64_t ticket;
  {
    std::lock_guard lock(event->mu);
    stream = event->stream;
    ticket = event->ticket;
  }
  if (stream) stream->queue.wait_done(ticket);  // an event never recorded is complete
  return cu::kSuccess;
}

KVH_SIM_EXPORT CUresult cuEventDestroy_v2(CUevent event) {
  if (auto refused = kvharbor_sim::refuse("cuEventDestroy_v2")) return *refused;
  {
    std::lock_guard lock(state().handles_mu);
    if (state().events.erase(event) == 0) return cu::kErrorInvalidHandle;
  }
  delete event;
  return cu::kSuccess;
}

KVH_SIM_EXPORT CUresult cuGetErrorString(CUresult error, const char** text) {
  if (text == nullptr) return cu::kErrorInvalidValue;
  for (const auto& entry : kvharbor_sim::kErrorTexts) {
    if (entry.code == error) {
      *text = entry.text;
      return cu::kSuccess;
    }
  }
  *text = nullptr;
  return cu::kErrorInvalidValue;
}

// Test hooks.

KVH_SIM_EXPORT std::uint64_t kvharbor_sim_htod_copies(void) { return state().htod_copies.load(); }
KVH_SIM_EXPORT std::uint64_t kvharbor_sim_dtoh_copies(void) { return state().dtoh_copies.load(); }
KVH_SIM_EXPORT std::uint64_t kvharbor_sim_copied_bytes(void) { return state().copied_bytes.load(); }

KVH_SIM_EXPORT std::int64_t kvharbor_sim_live_streams(void) {
  std::lock_guard lock(state().handles_mu);
  return static_cast<std::int64_t>(state().streams.size());
}

KVH_SIM_EXPORT std::int64_t kvharbor_sim_live_events(void) {
  std::lock_guard lock(state().handles_mu);
  return static_cast<std::int64_t>(state().events.size());
}

KVH_SIM_EXPORT std::int64_t kvharbor_sim_primary_context_retains(int device) {
  if (!kvharbor_sim::device_ok(device)) return -1;
  return state().contexts[static_cast<std::size_t>(device)].retains.load();
}

KVH_SIM_EXPORT int kvharbor_sim_set_faults(const char* spec) {
  return state().faults.replace(spec != nullptr ? spec : "") ? 0 : -1;
}

KVH_SIM_EXPORT int kvharbor_sim_should_fail(const char* name, int default_code, int* code) {
  const auto failed = state().faults.check(name, default_code);
  if (failed && code != nullptr) *code = *failed;
  return failed ? 1 : 0;
}

KVH_SIM_EXPORT int kvharbor_sim_gpu_count(void) { return state().gpus; }
