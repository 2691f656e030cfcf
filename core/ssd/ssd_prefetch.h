// The SSD prefetch pipeline: brings blocks that live only in the cache
// file back into pinned memory and hands them to the block cache.
//
// For each batch from the prefetch queue the dispatcher allocates pinned
// memory, one allocation per NUMA group of the batch, and hands out one
// task per block; the worker reads each block with one vectored read,
// checks that the ring has not reclaimed the block's space meanwhile,
// rebuilds the SealedBlock and reports every request exactly once through
// the handle's finish_prefetch, with the block or, on any failure, without.
//
// Threads (see core/ssd/ssd_cache.h): ssd_prefetch_loop runs the dispatcher on
// the calling thread and one "ssd-read" worker. The worker waits on one
// mailbox for both tasks (at most n = max(prefetch_inflight, 1) queued) and
// finished reads, hands reads to the io_uring engine in batches, and handles
// finished reads in the order they arrive. A finished read's completion, on the
// io_uring shard's thread, starts the next queued task itself (beyond n/2 in
// one sweep of completions, the work it leaves the shard does, on the same
// thread), so no thread hop lies between one read ending and the next
// beginning. At most n reads are in the kernel; up to n more may have finished
// and wait for the worker; n tasks wait in the queue and the dispatcher holds
// the rest of one batch.
//
// Thread-safety: the functions own what they are given; the handle's
// callbacks take the storage lock themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/base/channel.h"
#include "core/blocks/block.h"
#include "core/blocks/block_key.h"
#include "core/blocks/pinned_pool.h"
#include "core/platform/numa.h"
#include "core/platform/uring.h"
#include "core/ssd/ssd_cache.h"

namespace kvharbor_core::ssd_cache {

// The pinned memory of one slot being read back.
struct SlotAlloc {
  std::shared_ptr<const PinnedAllocation> alloc;  // shared by the slots of one group
  std::uint64_t offset;                           // of the slot inside it
};

// One block to read: its request and the memory of each slot.
struct PrefetchTask {
  BlockKey key;
  std::vector<SlotMeta> slots;
  std::uint64_t offset;  // logical
  std::uint64_t len;
  std::uint64_t physical_offset;  // recorded at reservation; reads use offset mod capacity
  std::vector<SlotAlloc> allocs;  // one per slot, in slot order
};

// The slots of a batch that share one allocation: those of one node, or
// those without a node.
struct SlotGroup {
  struct Entry {
    std::size_t request;
    std::size_t slot;
    std::uint64_t size;
  };
  std::optional<NumaNode> node;
  std::vector<Entry> entries;  // request order, then slot order
};

// Groups by each slot's node when `numa_aware` and the node is known, else
// into the group without a node. Groups come in order of first appearance.
std::vector<SlotGroup> group_slots_by_numa(const PrefetchBatch& requests, bool numa_aware);

struct PrefetchOutcome {
  BlockKey key;
  std::uint64_t offset;  // the request's logical offset
  SealedBlockRef block;  // null on any failure
  double elapsed_seconds;
  std::uint64_t bytes;  // the request's len
};

// Reads one block at offset mod capacity and rebuilds it in its memory.
PrefetchOutcome execute_prefetch(PrefetchTask task, UringIoEngine& engine, std::uint64_t capacity);

class PrefetchMailbox;

// The dispatcher's end of the worker's task queue; dropping it closes the
// queue. Internally synchronized.
class PrefetchTaskSender {
 public:
  explicit PrefetchTaskSender(std::shared_ptr<PrefetchMailbox> mailbox);
  PrefetchTaskSender(PrefetchTaskSender&&) noexcept = default;
  PrefetchTaskSender& operator=(PrefetchTaskSender&&) = delete;
  PrefetchTaskSender(const PrefetchTaskSender&) = delete;
  PrefetchTaskSender& operator=(const PrefetchTaskSender&) = delete;
  ~PrefetchTaskSender();

  // Queues `task`, waiting while n tasks are queued (woken once half of the
  // queue is free). Hands the task back when the worker is gone.
  std::optional<PrefetchTask> send(PrefetchTask task) const;

 private:
  std::shared_ptr<PrefetchMailbox> mailbox_;  // null once moved from
};

// Allocates for one non-empty batch and sends its tasks, waiting for room.
// A failed allocation finishes every request of the batch without a block.
// Returns false when the task queue is closed; the requests not handed out
// are then finished without a block. `Tasks` is PrefetchTaskSender or a
// channel::Sender<PrefetchTask>.
template <typename Tasks>
bool dispatch_prefetch_batch(const SsdStorageHandle& handle, PrefetchBatch batch, Tasks& tasks);

// Dispatches batches until the prefetch queue closes (or the task queue
// does); dropping `tasks` on return closes the task queue.
void ssd_prefetch_dispatcher(const SsdStorageHandle& handle,
                             channel::Receiver<PrefetchBatch>& queue, PrefetchTaskSender tasks);

// The worker's mailbox for `n` reads in the kernel and `n` queued tasks.
std::shared_ptr<PrefetchMailbox> make_prefetch_mailbox(std::shared_ptr<UringIoEngine> engine,
                                                       std::uint64_t capacity, std::size_t n);

// Runs the worker on the calling thread until the task queue has closed
// and every read has been handled.
void ssd_prefetch_worker(const SsdStorageHandle& handle, PrefetchMailbox& mailbox);

// The whole pipeline; returns after the dispatcher and the worker ended.
void ssd_prefetch_loop(std::shared_ptr<const SsdStorageHandle> handle,
                       channel::Receiver<PrefetchBatch> queue,
                       std::shared_ptr<UringIoEngine> engine, std::uint64_t capacity,
                       std::size_t prefetch_inflight);

}  // namespace kvharbor_core::ssd_cache
