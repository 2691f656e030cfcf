// Why the validity check after the read suffices
// ===============================================
//
// The ring's tail only grows, and it moves when space is reserved, before
// any write into the reclaimed space is started (core/ssd/ssd_ring.cc). A read
// that finished and then finds its offset still at or above tail therefore
// read bytes that no later write can have touched: any write into its
// space would have been preceded by a tail move past it. A read that finds
// its offset below tail may have raced such a write, and its block is
// dropped: the cache is never handed bytes that could be stale.
//
// The readers share one task receiver behind a mutex: the reader holding
// the mutex waits in recv() for the next task, the others wait for the
// mutex. When the queue closes each of them sees it in turn and ends.
//
// Happens-before: the dispatcher's allocation and task are handed over
// through the task queue, so the reader sees them complete; the shard
// answers the read's one-shot only after the kernel reported the read
// complete, so the reader that receives the reply sees the bytes in the
// block's memory; finish_prefetch then hands the block to the cache under
// the storage lock.

#include "core/ssd/ssd_prefetch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include "core/base/logging.h"
#include "core/base/metrics.h"
#include "core/base/os_error.h"
#include "core/base/thread.h"

namespace kvharbor_core::ssd_cache {

namespace {

constexpr char kTarget[] = "kvharbor_core::ssd_cache";

using Clock = std::chrono::steady_clock;

// Reports each request not handed to a reader, without a block.
void finish_unread(const SsdStorageHandle& handle, PrefetchBatch& batch, std::size_t from) {
  for (std::size_t i = from; i < batch.size(); ++i)
    handle.finish_prefetch(std::move(batch[i].key), nullptr);
}

// The task queue as the readers share it.
struct SharedTasks {
  explicit SharedTasks(channel::Receiver<PrefetchTask> rx) : tasks(std::move(rx)) {}
  std::mutex mu;
  channel::Receiver<PrefetchTask> tasks;  // guarded by mu
  // Set once a reader has seen the queue closed. Relaxed: it only decides
  // whether a discarded read is logged, and orders nothing else.
  std::atomic<bool> draining{false};
};

void handle_outcome(const SsdStorageHandle& handle, PrefetchOutcome outcome, bool draining) {
  const metrics::CoreMetrics& m = metrics::core_metrics();
  m.ssd_prefetch_inflight.add(-1);
  if (outcome.block == nullptr) {
    m.ssd_prefetch_failures.add(1);
  } else if (!handle.is_offset_valid(outcome.offset)) {
    if (!draining) KVH_WARN(kTarget, "SSD prefetch: data overwritten during read, discarding");
    m.ssd_prefetch_failures.add(1);
    outcome.block.reset();
  } else {
    m.ssd_prefetch_success.add(1);
    m.ssd_prefetch_bytes.add(outcome.bytes);
    if (outcome.elapsed_seconds > 0) {
      m.ssd_prefetch_throughput.record(static_cast<double>(outcome.bytes) /
                                       outcome.elapsed_seconds);
    }
  }
  handle.finish_prefetch(std::move(outcome.key), std::move(outcome.block));
}

// One reader: one read at a time until the queue closes.
void read_tasks(const SsdStorageHandle& handle, SharedTasks& shared, UringIoEngine& engine,
                std::uint64_t capacity) {
  const metrics::CoreMetrics& m = metrics::core_metrics();
  while (true) {
    std::optional<PrefetchTask> task;
    {
      std::lock_guard lock(shared.mu);
      task = shared.tasks.recv();
    }
    if (!task) {
      shared.draining.store(true, std::memory_order_relaxed);
      return;
    }
    m.ssd_prefetch_inflight.add(1);
    PrefetchOutcome outcome = execute_prefetch(std::move(*task), engine, capacity);
    handle_outcome(handle, std::move(outcome), shared.draining.load(std::memory_order_relaxed));
  }
}

}  // namespace

std::vector<SlotGroup> group_slots_by_numa(const PrefetchBatch& requests, bool numa_aware) {
  std::vector<SlotGroup> groups;
  for (std::size_t r = 0; r < requests.size(); ++r) {
    const std::vector<SlotMeta>& slots = requests[r].slots;
    for (std::size_t s = 0; s < slots.size(); ++s) {
      std::optional<NumaNode> node;
      if (numa_aware && !slots[s].numa_node.is_unknown()) node = slots[s].numa_node;
      auto group = std::find_if(groups.begin(), groups.end(),
                                [&](const SlotGroup& g) { return g.node == node; });
      if (group == groups.end()) group = groups.insert(groups.end(), SlotGroup{node, {}});
      group->entries.push_back({r, s, slots[s].size});
    }
  }
  return groups;
}

PrefetchOutcome execute_prefetch(PrefetchTask task, UringIoEngine& engine, std::uint64_t capacity) {
  const Clock::time_point started = Clock::now();
  auto outcome = [&](SealedBlockRef block) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    return PrefetchOutcome{std::move(task.key), task.offset, std::move(block), elapsed, task.len};
  };
  const std::uint64_t file_offset = capacity == 0 ? 0 : task.offset % capacity;
  if (capacity == 0 || task.len > capacity - file_offset) {
    KVH_WARN(kTarget, "SSD prefetch: block wraps around ring buffer");
    return outcome(nullptr);
  }

  std::vector<iovec> segments;
  const std::size_t pairs = std::min(task.slots.size(), task.allocs.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    std::byte* k = task.allocs[i].alloc->ptr() + task.allocs[i].offset;
    append_slot_segments(segments, task.slots[i], k, k + task.slots[i].size / 2);
  }
  auto reply = engine.readv_at_async(std::move(segments), file_offset);
  if (!reply) {
    KVH_WARN(kTarget, "SSD prefetch: failed to submit read: {}", reply.error().display());
    return outcome(nullptr);
  }
  const std::optional<IoReply> read = reply->recv();
  if (!read) {
    KVH_WARN(kTarget, "SSD prefetch: read channel closed");
    return outcome(nullptr);
  }
  if (!read->has_value()) {
    KVH_WARN(kTarget, "SSD prefetch: read error: {}", read->error().display());
    return outcome(nullptr);
  }
  if (**read != task.len) {
    KVH_WARN(kTarget, "SSD prefetch: short read {} of {} bytes", **read, task.len);
    return outcome(nullptr);
  }

  std::vector<LayerBlockRef> slots;
  slots.reserve(pairs);
  std::uint64_t footprint = 0;
  for (std::size_t i = 0; i < pairs; ++i) {
    slots.push_back(task.slots[i].make_layer_block(task.allocs[i].alloc, task.allocs[i].offset));
    footprint += task.slots[i].size;
  }
  return outcome(std::make_shared<const SealedBlock>(SealedBlock{{}, std::move(slots), footprint}));
}

bool dispatch_prefetch_batch(const SsdStorageHandle& handle, PrefetchBatch batch,
                             channel::Sender<PrefetchTask>& tasks) {
  const std::vector<SlotGroup> groups = group_slots_by_numa(batch, handle.numa_aware);
  std::vector<std::vector<SlotAlloc>> allocs(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) allocs[i].resize(batch[i].slots.size());

  for (const SlotGroup& group : groups) {
    std::uint64_t total = 0;
    for (const SlotGroup::Entry& entry : group.entries) total += entry.size;
    std::shared_ptr<const PinnedAllocation> alloc = handle.allocate(total, group.node);
    if (alloc == nullptr) {
      KVH_WARN(kTarget,
               "SSD prefetch dispatcher: alloc failed for {} bytes ({} slots) numa={}, failing "
               "entire batch",
               total, group.entries.size(), debug_node(group.node));
      allocs.clear();  // the other groups' memory goes back first
      finish_unread(handle, batch, 0);
      return true;
    }
    std::uint64_t run = 0;
    for (const SlotGroup::Entry& entry : group.entries) {
      allocs[entry.request][entry.slot] = SlotAlloc{alloc, run};
      run += entry.size;
    }
  }

  for (std::size_t i = 0; i < batch.size(); ++i) {
    PrefetchRequest& request = batch[i];
    PrefetchTask task{std::move(request.key),  std::move(request.slots),
                      request.offset,          request.len,
                      request.physical_offset, std::move(allocs[i])};
    if (std::optional<PrefetchTask> refused = tasks.send(std::move(task))) {
      KVH_DEBUG(kTarget, "SSD prefetch dispatcher: worker channel closed");
      handle.finish_prefetch(std::move(refused->key), nullptr);
      finish_unread(handle, batch, i + 1);
      return false;
    }
  }
  return true;
}

void ssd_prefetch_dispatcher(const SsdStorageHandle& handle,
                             channel::Receiver<PrefetchBatch>& queue,
                             channel::Sender<PrefetchTask> tasks) {
  while (std::optional<PrefetchBatch> batch = queue.recv()) {
    if (batch->empty()) continue;
    if (!dispatch_prefetch_batch(handle, std::move(*batch), tasks)) {
      // No reader is left: what is queued already is reported as failed
      // rather than dropped, so that each of its keys is finished.
      while (std::optional<PrefetchBatch> left = queue.try_recv()) finish_unread(handle, *left, 0);
      return;
    }
  }
  KVH_DEBUG(kTarget, "SSD prefetch dispatcher exiting");
}

void ssd_prefetch_worker(std::shared_ptr<const SsdStorageHandle> handle,
                         channel::Receiver<PrefetchTask> tasks,
                         std::shared_ptr<UringIoEngine> engine, std::uint64_t capacity,
                         std::size_t n) {
  auto shared = std::make_shared<SharedTasks>(std::move(tasks));
  std::vector<Thread> readers;
  for (std::size_t i = 1; i < n; ++i) {
    auto reader = Thread::spawn("ssd-read", [handle, shared, engine, capacity] {
      read_tasks(*handle, *shared, *engine, capacity);
    });
    if (!reader) {
      // Fewer readers only lower the number of reads in flight.
      KVH_ERROR(kTarget, "failed to spawn SSD read thread: {}", os_error_text(reader.error()));
      break;
    }
    readers.push_back(std::move(*reader));
  }
  read_tasks(*handle, *shared, *engine, capacity);
  for (Thread& reader : readers) reader.join();
  KVH_DEBUG(kTarget, "SSD prefetch worker exiting");
}

void ssd_prefetch_loop(std::shared_ptr<const SsdStorageHandle> handle,
                       channel::Receiver<PrefetchBatch> queue,
                       std::shared_ptr<UringIoEngine> engine, std::uint64_t capacity,
                       std::size_t prefetch_inflight) {
  const std::size_t n = std::max<std::size_t>(prefetch_inflight, 1);
  auto [task_tx, task_rx] = channel::bounded<PrefetchTask>(n);
  auto worker = Thread::spawn(
      "ssd-read", [handle, tasks = std::move(task_rx), engine, capacity, n]() mutable {
        ssd_prefetch_worker(std::move(handle), std::move(tasks), std::move(engine), capacity, n);
      });
  if (!worker) {
    // The task queue closed with the unstarted body: the dispatcher fails
    // what it is given.
    KVH_ERROR(kTarget, "failed to spawn SSD read thread: {}", os_error_text(worker.error()));
  }
  engine.reset();  // the readers hold it for as long as they read
  ssd_prefetch_dispatcher(*handle, queue, std::move(task_tx));
  if (worker) worker->join();
  KVH_DEBUG(kTarget, "SSD prefetch pipeline exiting");
}

}  // namespace kvharbor_core::ssd_cache
