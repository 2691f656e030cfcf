// The simulated CUDA driver (built as libcuda.so), written from what the
// engine expects of a GPU. Where it behaves as a real device does, a test
// can tell right from wrong; where it only guesses, the guess is named here
// with what a real device does.
//
// - Device memory is host memory: a device address is any host address the
//   process owns, and a copy is a real memcpy. (A real device copies by DMA
//   between host memory and its own memory; a bad device address faults
//   the context instead of corrupting host memory.)
// - Each stream owns a thread, named "cudasim-stream" (never a name of the
//   thread that created the stream), that runs the stream's operations one
//   after another in queue order. (A real driver runs streams on copy
//   engines; copies of different streams may overlap, and the driver's own
//   threads are not one per stream.)
// - An event fences at its record point: it completes once every operation
//   queued on its stream before cuEventRecord has run, whatever was queued
//   after it. (As documented for real events.)
// - cuStreamDestroy_v2 returns at once; what is queued on the stream still
//   runs to its end, and the stream is released after. (As documented.)
// - The flags of cuStreamCreate and cuEventCreate are checked as the real
//   driver checks them and recorded in the call trace, but change nothing
//   else: a real blocking stream (flags 0) also waits for the legacy default
//   stream, and a real event with timing (flags without 2) records
//   timestamps; the simulation has no default stream and no clock.
// - cuDeviceGetAttribute answers 1 for attribute 115 (memory pools
//   supported) and 0 for every other attribute. (A real device answers each
//   from its properties.)
// - The GPU count and the fault rules are read from the environment again
//   at every cuInit, so each test and each forked child sees the settings
//   it set. (A real driver finds its devices once per process.)
// - cuGetErrorString knows the texts of the codes the simulation returns.
//
// The call trace records, per process, each call that passes flags, an
// attribute or a size (sim/cuda/sim_hooks.h lists them), so that tests can
// check the values the engine passes.
//
// Memory ordering: a stream's thread counts each operation done (an atomic
// read-modify-write after the copy) and cuEventSynchronize waits for that
// count under the stream's mutex, so the copies' writes happen-before it
// returns.
//
// Thread-safety: every entry point may be called from any thread, as with
// the real driver; the current context is per thread.
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/platform/cuda_api.h"
#include "sim/cuda/config.h"
#include "sim/cuda/sim_hooks.h"

#define KVH_SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace kvharbor_sim {
namespace {

namespace cu = kvharbor_core::cuda;

constexpr char kStreamThreadName[] = "cudasim-stream";

struct Context {
  // Only counted: nothing else is published through it, so relaxed suffices.
  std::atomic<std::int64_t> retains{0};
};

struct Copy {
  void* dst;
  const void* src;
  std::size_t bytes;
};

// Lets tests hold the operations of every stream: each operation passes the
// gate before it runs.
class Gate {
 public:
  // Negative: open; otherwise the number of operations that may still pass.
  void set(std::int64_t passes) {
    {
      std::lock_guard lock(mu_);
      passes_.store(passes, std::memory_order_release);
    }
    cv_.notify_all();
  }

  void pass() {
    // The common case (open) takes no lock; a test that holds the gate
    // sets it before it queues what it wants held. The acquire pairs with
    // the release in set(): what the test did before it opened the gate
    // happens before an operation that found the gate open.
    if (passes_.load(std::memory_order_acquire) < 0) return;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return passes_.load(std::memory_order_relaxed) != 0; });
    if (passes_.load(std::memory_order_relaxed) > 0) {
      passes_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<std::int64_t> passes_{-1};  // written under mu_; read without it on the open path
};

// A bounded record of traced calls, numbered from 0 for the process.
class Trace {
 public:
  void append(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
    if (entries_.size() > kKept) entries_.pop_front();
    ++count_;
  }

  std::uint64_t count() {
    std::lock_guard lock(mu_);
    return count_;
  }

  // The entries numbered `from` and later that are still kept, one per line.
  std::string since(std::uint64_t from) {
    std::lock_guard lock(mu_);
    const std::uint64_t first = count_ - entries_.size();
    std::string text;
    for (std::uint64_t n = std::max(from, first); n < count_; ++n) {
      text += entries_[n - first];
      text += '\n';
    }
    return text;
  }

 private:
  static constexpr std::size_t kKept = 4096;
  std::mutex mu_;
  std::deque<std::string> entries_;  // guarded by mu_; the last kKept entries
  std::uint64_t count_ = 0;          // guarded by mu_; entries ever appended
};

// A stream's queue and the thread that runs it. The thread holds the queue
// until it has run everything queued before close(), then lets it go.
class StreamQueue {
 public:
  // Starts the stream's thread; null when the thread cannot start.
  static std::shared_ptr<StreamQueue> start(Gate& gate);

  void push(const Copy& copy) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(copy);
      ++queued_;
      // One wake-up per idle period: pushes that come before the thread has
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

  // Returns once the first `ticket` operations have run.
  void wait_done(std::uint64_t ticket) {
    std::unique_lock lock(mu_);
    if (done_.load() >= ticket) return;
    const auto mine = waiting_.insert(ticket);
    wake_at_.store(*waiting_.begin());
    done_cv_.wait(lock, [&] { return done_.load() >= ticket; });
    waiting_.erase(mine);
    wake_at_.store(waiting_.empty() ? kNobody : *waiting_.begin());
  }

  // Nothing more will be queued: the thread ends once the queue is empty.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    work_.notify_one();
  }

 private:
  static constexpr std::uint64_t kNobody = std::numeric_limits<std::uint64_t>::max();

  explicit StreamQueue(Gate& gate) : gate_(gate) {}

  void run() {
    std::deque<Copy> batch;
    std::unique_lock lock(mu_);
    while (true) {
      while (queue_.empty() && !closed_) {
        idle_ = true;
        work_.wait(lock);
      }
      idle_ = false;
      if (queue_.empty()) return;  // closed, and everything queued has run
      batch.swap(queue_);
      lock.unlock();
      for (const Copy& copy : batch) {
        gate_.pass();
        std::memcpy(copy.dst, copy.src, copy.bytes);
        // Sequentially consistent with wait_done's store of wake_at_ and its
        // load of done_: either the waiter sees this count, or this sees its
        // ticket and wakes it under the mutex.
        const std::uint64_t done = done_.fetch_add(1) + 1;
        if (done >= wake_at_.load()) {
          std::lock_guard woken(mu_);
          done_cv_.notify_all();
        }
      }
      batch.clear();
      lock.lock();
    }
  }

  Gate& gate_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_cv_;
  std::deque<Copy> queue_;                       // guarded by mu_
  std::uint64_t queued_ = 0;                     // guarded by mu_
  std::multiset<std::uint64_t> waiting_;         // guarded by mu_; tickets waited for
  bool idle_ = false;                            // guarded by mu_
  bool closed_ = false;                          // guarded by mu_
  std::atomic<std::uint64_t> done_{0};           // operations run; written by the thread only
  std::atomic<std::uint64_t> wake_at_{kNobody};  // smallest ticket waited for; written under mu_
};

std::shared_ptr<StreamQueue> StreamQueue::start(Gate& gate) {
  std::shared_ptr<StreamQueue> queue(new StreamQueue(gate));
  // The thread is named before the stream is handed out: until then it
  // still carries the creating thread's name.
  std::promise<void> named;
  std::future<void> started = named.get_future();
  try {
    std::thread([queue, named = std::move(named)]() mutable {
      pthread_setname_np(pthread_self(), kStreamThreadName);
      named.set_value();
      queue->run();
      queue.reset();  // the stream is released here when no event holds it
    }).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  started.wait();
  return queue;
}

}  // namespace
}  // namespace kvharbor_sim

// The handle types the interface declares only by name.
struct CUstream_st {
  std::shared_ptr<kvharbor_sim::StreamQueue> queue;
};

struct CUevent_st {
  std::mutex mu;
  std::shared_ptr<kvharbor_sim::StreamQueue> stream;  // guarded by mu; null until recorded
  std::uint64_t ticket = 0;                           // guarded by mu
};

namespace kvharbor_sim {
namespace {

struct Driver {
  Driver() { reload_settings(); }

  // Takes the GPU count and the fault rules from the environment again.
  void reload_settings() {
    {
      std::lock_guard lock(settings_mu);
      std::string text = gpus_text();
      if (!gpus_read || text != gpus_seen) {
        gpus.store(parse_gpu_count(text), std::memory_order_relaxed);
        gpus_seen = std::move(text);
        gpus_read = true;
      }
    }
    faults.reload_from_environment();
  }

  // The device count: only read and replaced as a whole, so relaxed suffices.
  std::atomic<int> gpus{0};
  std::mutex settings_mu;
  std::string gpus_seen;   // guarded by settings_mu; the text gpus was taken from
  bool gpus_read = false;  // guarded by settings_mu
  std::array<Context, kMaxGpus> contexts;
  std::atomic<bool> initialized{false};  // set once by cuInit; nothing hangs on it but itself
  FaultRules faults;
  Gate gate;
  Trace trace;
  // Counts for tests, which read them on the thread that queued the copies.
  std::atomic<std::uint64_t> htod_copies{0};
  std::atomic<std::uint64_t> dtoh_copies{0};
  std::atomic<std::uint64_t> copied_bytes{0};

  std::mutex handles_mu;
  std::unordered_map<CUstream_st*, std::unique_ptr<CUstream_st>> streams;  // guarded by handles_mu
  std::unordered_set<CUevent_st*> events;                                  // guarded by handles_mu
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
  auto& contexts = state().contexts;
  const auto first = reinterpret_cast<std::uintptr_t>(contexts.data());
  const auto at = reinterpret_cast<std::uintptr_t>(context);
  if (at < first || (at - first) % sizeof(Context) != 0) return nullptr;
  const std::size_t index = (at - first) / sizeof(Context);
  return index < contexts.size() ? &contexts[index] : nullptr;
}

// Checks shared by every entry point: the fault rules, then initialisation.
std::optional<CUresult> refuse(const char* name, bool needs_init = true) {
  Driver& d = state();
  if (auto code = d.faults.check(name, cu::kErrorUnknown)) return *code;
  if (needs_init && !d.initialized.load(std::memory_order_acquire)) return cu::kErrorNotInitialized;
  return std::nullopt;
}

bool device_ok(CUdevice device) {
  return device >= 0 && device < state().gpus.load(std::memory_order_relaxed);
}

// A device a context can be released on: one the driver offers now, or one
// whose context is still retained from when it did.
Context* releasable(CUdevice device) {
  if (device < 0 || device >= kMaxGpus) return nullptr;
  Context& c = state().contexts[static_cast<std::size_t>(device)];
  if (!device_ok(device) && c.retains.load(std::memory_order_relaxed) == 0) return nullptr;
  return &c;
}

std::shared_ptr<StreamQueue> find_stream(CUstream stream) {
  Driver& d = state();
  std::lock_guard lock(d.handles_mu);
  const auto it = d.streams.find(stream);
  return it != d.streams.end() ? it->second->queue : nullptr;
}

bool event_ok(CUevent event) {
  Driver& d = state();
  std::lock_guard lock(d.handles_mu);
  return d.events.contains(event);
}

void trace(const std::string& entry) { state().trace.append(entry); }

CUresult queue_copy(const char* name, void* dst, const void* src, std::size_t bytes,
                    CUstream stream, std::atomic<std::uint64_t>& counter) {
  if (auto refused = refuse(name)) return *refused;
  if (current_context == nullptr) return cu::kErrorInvalidContext;
  if (stream == nullptr || (bytes > 0 && (dst == nullptr || src == nullptr))) {
    return cu::kErrorInvalidValue;
  }
  // Streams are only used by their owner here, so the queue is reached
  // without looking the handle up: the copy path stays as cheap as a push.
  stream->queue->push(Copy{dst, src, bytes});
  Driver& d = state();
  counter.fetch_add(1, std::memory_order_relaxed);
  d.copied_bytes.fetch_add(bytes, std::memory_order_relaxed);
  return cu::kSuccess;
}

// The flags the real driver accepts.
constexpr unsigned kStreamFlags = 0x1;  // CU_STREAM_NON_BLOCKING
constexpr unsigned kEventBlockingSync = 0x1, kEventDisableTiming = 0x2, kEventInterprocess = 0x4;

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
using kvharbor_sim::trace;
namespace cu = kvharbor_core::cuda;

KVH_SIM_EXPORT CUresult cuInit(unsigned flags) {
  state().reload_settings();
  if (auto refused = kvharbor_sim::refuse("cuInit", false)) return *refused;
  trace("cuInit flags=" + std::to_string(flags));
  if (flags != 0) return cu::kErrorInvalidValue;
  if (state().gpus.load(std::memory_order_relaxed) == 0) return cu::kErrorNoDevice;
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
  kvharbor_sim::Context* c = kvharbor_sim::releasable(device);
  if (c == nullptr) return cu::kErrorInvalidDevice;
  std::int64_t retains = c->retains.load(std::memory_order_relaxed);
  do {
    if (retains == 0) return cu::kErrorInvalidContext;
  } while (!c->retains.compare_exchange_weak(retains, retains - 1, std::memory_order_relaxed));
  return cu::kSuccess;
}

KVH_SIM_EXPORT CUresult cuDeviceGetAttribute(int* value, int attribute, CUdevice device) {
  if (auto refused = kvharbor_sim::refuse("cuDeviceGetAttribute")) return *refused;
  trace("cuDeviceGetAttribute attribute=" + std::to_string(attribute) +
        " device=" + std::to_string(device));
  if (value == nullptr) return cu::kErrorInvalidValue;
  if (!kvharbor_sim::device_ok(device)) return cu::kErrorInvalidDevice;
  *value = attribute == 115 ? 1 : 0;  // CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED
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
  trace("cuStreamCreate flags=" + std::to_string(flags));
  if (stream == nullptr || (flags & ~kvharbor_sim::kStreamFlags) != 0) {
    return cu::kErrorInvalidValue;
  }
  if (kvharbor_sim::current_context == nullptr) return cu::kErrorInvalidContext;
  auto queue = kvharbor_sim::StreamQueue::start(state().gate);
  if (!queue) return cu::kErrorOutOfMemory;
  auto created = std::make_unique<CUstream_st>(CUstream_st{std::move(queue)});
  *stream = created.get();
  std::lock_guard lock(state().handles_mu);
  state().streams.emplace(created.get(), std::move(created));
  return cu::kSuccess;
}

KVH_SIM_EXPORT CUresult cuStreamDestroy_v2(CUstream stream) {
  if (auto refused = kvharbor_sim::refuse("cuStreamDestroy_v2")) return *refused;
  std::unique_ptr<CUstream_st> owned;
  {
    std::lock_guard lock(state().handles_mu);
    const auto it = state().streams.find(stream);
    if (it == state().streams.end()) return cu::kErrorInvalidHandle;
    owned = std::move(it->second);
    state().streams.erase(it);
  }
  // Returns at once: the stream's thread runs what is queued, then ends and
  // lets the queue go (events recorded on it may hold it longer).
  owned->queue->close();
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
  using kvharbor_sim::kEventBlockingSync, kvharbor_sim::kEventDisableTiming,
      kvharbor_sim::kEventInterprocess;
  if (auto refused = kvharbor_sim::refuse("cuEventCreate")) return *refused;
  trace("cuEventCreate flags=" + std::to_string(flags));
  constexpr unsigned kKnown = kEventBlockingSync | kEventDisableTiming | kEventInterprocess;
  // An interprocess event must have timing disabled.
  if (event == nullptr || (flags & ~kKnown) != 0 ||
      ((flags & kEventInterprocess) != 0 && (flags & kEventDisableTiming) == 0)) {
    return cu::kErrorInvalidValue;
  }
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
  std::shared_ptr<kvharbor_sim::StreamQueue> target = kvharbor_sim::find_stream(stream);
  if (!target) return cu::kErrorInvalidHandle;
  const std::uint64_t ticket = target->queued();
  std::lock_guard lock(event->mu);
  event->stream = std::move(target);
  event->ticket = ticket;
  return cu::kSuccess;
}

KVH_SIM_EXPORT CUresult cuEventSynchronize(CUevent event) {
  if (auto refused = kvharbor_sim::refuse("cuEventSynchronize")) return *refused;
  if (!kvharbor_sim::event_ok(event)) return cu::kErrorInvalidHandle;
  std::shared_ptr<kvharbor_sim::StreamQueue> stream;
  std::uint64_t ticket;
  {
    std::lock_guard lock(event->mu);
    stream = event->stream;
    ticket = event->ticket;
  }
  if (stream) stream->wait_done(ticket);  // an event never recorded is complete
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
  if (device < 0 || device >= kvharbor_sim::kMaxGpus) return -1;
  return state().contexts[static_cast<std::size_t>(device)].retains.load();
}

KVH_SIM_EXPORT void kvharbor_sim_hold_streams(std::int64_t operations) {
  state().gate.set(operations);
}

KVH_SIM_EXPORT int kvharbor_sim_set_faults(const char* spec) {
  return state().faults.replace(spec != nullptr ? spec : "") ? 0 : -1;
}

KVH_SIM_EXPORT int kvharbor_sim_should_fail(const char* name, int default_code, int* code) {
  const auto failed = state().faults.check(name, default_code);
  if (failed && code != nullptr) *code = *failed;
  return failed ? 1 : 0;
}

KVH_SIM_EXPORT int kvharbor_sim_gpu_count(void) {
  return state().gpus.load(std::memory_order_relaxed);
}

KVH_SIM_EXPORT void kvharbor_sim_reload_settings(void) { state().reload_settings(); }

KVH_SIM_EXPORT void kvharbor_sim_trace_append(const char* entry) {
  state().trace.append(entry != nullptr ? entry : "");
}

KVH_SIM_EXPORT std::uint64_t kvharbor_sim_trace_count(void) { return state().trace.count(); }

KVH_SIM_EXPORT std::size_t kvharbor_sim_trace_read(std::uint64_t from, char* buffer,
                                                   std::size_t capacity) {
  const std::string text = state().trace.since(from);
  if (buffer != nullptr && capacity > 0) {
    const std::size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return text.size();
}
