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
// The mailbox
// ===========
//
// One mutex guards the worker's whole state: the queued tasks (a ring of n),
// the read slots (2n ReadOps, each free, in the kernel, or finished and
// waiting for the worker), the finished list in arrival order and the count
// of reads in the kernel. Three parties take it, each briefly and never
// across I/O: the dispatcher to queue a task, the worker to take finished
// reads and start queued tasks, and a read's completion on the io_uring
// shard's thread to post itself and, while fewer than n reads are in the
// kernel, to start the next queued task there and then. Such a start hands
// the read to the engine from the shard's own thread, which keeps it in the
// shard's list: it never waits, so a full queue cannot stall the shard.
//
// Slots and the bound: a task becomes a read only with a free slot and
// fewer than n reads in the kernel, so at most n reads are in the kernel;
// the other n slots let reads go on while the worker handles the ones that
// finished. A slot and its memory come back once the worker has handled it.
// No read allocates: slots, the ring and the lists are sized at the start.
//
// Wake-ups are kept few: the worker is told only when it waits, and by the
// completions at most once per sweep of the shard's completion queue, and a
// dispatcher waiting for room only once half of the queue is free. A
// completion does not wake the worker itself: it leaves the wake-up to the
// shard (UringIoEngine::defer), which gives it after submitting the reads
// the completions started, so the woken worker, often put on the shard's
// own core, cannot hold those reads back; the reads of one sweep reach the
// worker together, and none waits for a later read to finish. Until the
// deferred work has run the worker does not end. A waker notifies while it
// holds the mutex, so the worker cannot see the pipeline finished and free
// the mailbox while a completion or the deferred work still touches it.
//
// Two groups in the kernel: the block layer merges reads of adjacent
// blocks that reach it in one submission into one device request. Were
// all n reads to end together and be replaced together, they would merge
// into one request again, and the device would idle from each request's end
// until the next one is built, time after time. So the completions between
// two runs of the deferred work start at most n/2 reads themselves; the
// deferred work, which runs after the shard has submitted those, starts
// the rest, and the shard submits them on their own. The reads then reach
// the device as at least two requests, one of which runs while the other
// is replaced.
//
// Happens-before: the dispatcher's allocation and task reach the starter
// through the mutex; the shard calls a read's completion only after the
// kernel reported it complete, and the completion posts it under the mutex,
// so the worker that takes it sees the bytes in the block's memory;
// finish_prefetch then hands the block to the cache under the storage lock.

#include "core/ssd/ssd_prefetch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <utility>

#include "core/base/logging.h"
#include "core/base/metrics.h"
#include "core/base/os_error.h"
#include "core/base/thread.h"

namespace kvharbor_core::ssd_cache {

namespace {

constexpr char kTarget[] = "kvharbor_core::ssd_cache";

using Clock = std::chrono::steady_clock;

// Reports each request not handed to the worker, without a block.
void finish_unread(const SsdStorageHandle& handle, PrefetchBatch& batch, std::size_t from) {
  for (std::size_t i = from; i < batch.size(); ++i)
    handle.finish_prefetch(std::move(batch[i].key), nullptr);
}

// After a failed allocation: what the batch needed and what the pools
// hold, so that a user can tell how large the pools must be.
void log_pool_figures(const SsdStorageHandle& handle, const PrefetchBatch& batch) {
  if (!handle.pinned_usage) return;
  std::uint64_t needed = 0;
  for (const PrefetchRequest& request : batch) needed += request.len;
  const SsdStorageHandle::PinnedUsage usage = handle.pinned_usage();
  KVH_WARN(kTarget,
           "SSD prefetch: the batch of {} blocks needs {} bytes; pinned pools hold {} of {} bytes, "
           "the largest free range is {} bytes",
           batch.size(), needed, usage.used, usage.capacity, usage.largest_free);
}

void handle_outcome(const SsdStorageHandle& handle, PrefetchOutcome outcome, bool draining) {
  const metrics::CoreMetrics& m = metrics::core_metrics();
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

// The file offset of the task's block, or nothing (and the warning) when
// the block would run past the end of the file.
std::optional<std::uint64_t> file_offset_of(const PrefetchTask& task, std::uint64_t capacity) {
  const std::uint64_t file_offset = capacity == 0 ? 0 : task.offset % capacity;
  if (capacity == 0 || task.len > capacity - file_offset) {
    KVH_WARN(kTarget, "SSD prefetch: block wraps around ring buffer");
    return std::nullopt;
  }
  return file_offset;
}

// The segments of the task's slots in its memory, in file order.
void build_segments(const PrefetchTask& task, std::vector<iovec>& segments) {
  segments.clear();
  const std::size_t pairs = std::min(task.slots.size(), task.allocs.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    std::byte* k = task.allocs[i].alloc->ptr() + task.allocs[i].offset;
    append_slot_segments(segments, task.slots[i], k, k + task.slots[i].size / 2);
  }
}

// The block rebuilt in the task's memory after a read that gave `reply`,
// or null (and the warning) when the read failed or was short.
SealedBlockRef rebuilt_block(const PrefetchTask& task, const IoReply& reply) {
  if (!reply) {
    KVH_WARN(kTarget, "SSD prefetch: read error: {}", reply.error().display());
    return nullptr;
  }
  if (*reply != task.len) {
    KVH_WARN(kTarget, "SSD prefetch: short read {} of {} bytes", *reply, task.len);
    return nullptr;
  }
  const std::size_t pairs = std::min(task.slots.size(), task.allocs.size());
  std::vector<LayerBlockRef> slots;
  slots.reserve(pairs);
  std::uint64_t footprint = 0;
  for (std::size_t i = 0; i < pairs; ++i) {
    slots.push_back(task.slots[i].make_layer_block(task.allocs[i].alloc, task.allocs[i].offset));
    footprint += task.slots[i].size;
  }
  return std::make_shared<const SealedBlock>(SealedBlock{{}, std::move(slots), footprint});
}

double seconds_since(Clock::time_point started) {
  return std::chrono::duration<double>(Clock::now() - started).count();
}

}  // namespace

// One read slot of the worker: the task it reads and its request to the
// io_uring engine. Owned by the mailbox; in use from its start until the
// worker has handled its outcome.
struct ReadOp final : UringOp {
  void complete(IoReply outcome) override;

  PrefetchMailbox* mailbox = nullptr;
  std::optional<PrefetchTask> task;
  std::vector<iovec> iovecs;  // keeps its capacity from read to read
  Clock::time_point started;
  IoReply reply = 0;
  bool failed = false;  // never reached the kernel (logged at the start)
};

class PrefetchMailbox {
 public:
  PrefetchMailbox(std::shared_ptr<UringIoEngine> engine, std::uint64_t capacity, std::size_t n)
      : n_(n), engine_(std::move(engine)), capacity_(capacity), queued_(n), ops_(2 * n) {
    free_.reserve(ops_.size());
    finished_.reserve(ops_.size());
    for (ReadOp& op : ops_) {
      op.mailbox = this;
      free_.push_back(&op);
    }
    settle_.mailbox = this;
    settling_.reserve(n);
  }

  // The dispatcher's side.
  std::optional<PrefetchTask> send(PrefetchTask task) {
    std::unique_lock lock(mu_);
    while (count_ == n_ && !worker_gone_) {
      sender_waiting_ = true;
      room_.wait(lock);
    }
    sender_waiting_ = false;
    if (worker_gone_) return task;
    queued_[(head_ + count_) % n_] = std::move(task);
    ++count_;
    if (can_start_locked()) wake_worker_locked();
    return std::nullopt;
  }
  void close_tasks() {
    std::lock_guard lock(mu_);
    tasks_closed_ = true;
    wake_worker_locked();
  }
  // No worker will run: sends fail from now on.
  void abandon() {
    std::lock_guard lock(mu_);
    worker_gone_ = true;
    room_.notify_all();
  }

  void run(const SsdStorageHandle& handle);
  // On the io_uring shard's thread: a read left the kernel.
  void completed(ReadOp& op);

 private:
  bool can_start_locked() const { return count_ > 0 && in_kernel_ < n_ && !free_.empty(); }
  void wake_worker_locked() {
    if (!worker_waiting_) return;
    worker_waiting_ = false;
    worker_ready_.notify_one();
  }
  void wake_sender_locked() {
    if (sender_waiting_ && count_ <= n_ / 2) {
      sender_waiting_ = false;
      room_.notify_one();
    }
  }
  // Moves the next queued task into a free slot, counted in the kernel.
  ReadOp* take_task_locked() {
    ReadOp* op = free_.back();
    free_.pop_back();
    op->task = std::move(queued_[head_]);
    queued_[head_].reset();
    head_ = (head_ + 1) % n_;
    --count_;
    ++in_kernel_;
    return op;
  }
  // Prepares and hands over the taken reads; those that cannot go are
  // posted as failed. Without the lock.
  void start(std::span<UringOp*> ops);
  void post_failed(std::span<UringOp*> ops);
  // Hands a read that left the kernel (or never reached it) to the worker.
  void post_locked(ReadOp& op);
  // Finished reads to handle, or the end to see.
  bool worker_has_news_locked() const { return !finished_.empty() || in_kernel_ == 0; }
  std::size_t half() const { return std::max<std::size_t>(n_ / 2, 1); }
  // On the shard's thread, once it has submitted what completions started:
  // starts the tasks they left and wakes the worker if it is needed.
  void settle();

  // The work completions leave to the shard: settle().
  struct Settle final : UringDeferred {
    void run() override { mailbox->settle(); }
    PrefetchMailbox* mailbox = nullptr;
  };

  const std::size_t n_;
  const std::shared_ptr<UringIoEngine> engine_;
  const std::uint64_t capacity_;
  std::mutex mu_;
  std::condition_variable worker_ready_;             // finished reads, startable tasks, or the end
  std::condition_variable room_;                     // half the queue free, or the worker gone
  std::vector<std::optional<PrefetchTask>> queued_;  // a ring of n; guarded by mu_
  std::size_t head_ = 0;                             // guarded by mu_
  std::size_t count_ = 0;                            // tasks queued; guarded by mu_
  std::vector<ReadOp> ops_;                          // fixed: the slots' addresses stay
  std::vector<ReadOp*> free_;                        // guarded by mu_
  std::vector<ReadOp*> finished_;                    // arrival order; guarded by mu_
  std::size_t in_kernel_ = 0;                        // taken and not yet finished; guarded by mu_
  bool tasks_closed_ = false;                        // guarded by mu_
  bool worker_gone_ = false;                         // guarded by mu_
  bool worker_waiting_ = false;                      // guarded by mu_
  bool sender_waiting_ = false;                      // guarded by mu_
  std::size_t started_by_completions_ = 0;           // since settle() last ran; guarded by mu_
  bool settle_deferred_ = false;                     // settle_ waits to run; guarded by mu_
  Settle settle_;                   // handed to the shard only while settle_deferred_
  std::vector<UringOp*> settling_;  // settle()'s reads to start; the shard's thread only
};

void ReadOp::complete(IoReply outcome) {
  reply = std::move(outcome);
  mailbox->completed(*this);
}

void PrefetchMailbox::start(std::span<UringOp*> ops) {
  const metrics::CoreMetrics& m = metrics::core_metrics();
  std::size_t ready = 0;  // ops[0, ready) go to the engine; the others failed already
  for (std::size_t i = 0; i < ops.size(); ++i) {
    ReadOp& op = static_cast<ReadOp&>(*ops[i]);
    op.started = Clock::now();
    op.failed = false;
    const std::optional<std::uint64_t> file_offset = file_offset_of(*op.task, capacity_);
    if (!file_offset) {
      op.failed = true;
      continue;
    }
    build_segments(*op.task, op.iovecs);
    op.kind = UringOp::Kind::kRead;
    op.segments = op.iovecs.data();
    op.segment_count = op.iovecs.size();
    op.offset = *file_offset;
    std::swap(ops[ready++], ops[i]);
  }
  m.ssd_prefetch_inflight.add(static_cast<std::int64_t>(ready));
  std::span<UringOp*> refused = ops.subspan(ready);
  if (ready > 0) {
    if (auto handed = engine_->submit_batch(ops.first(ready)); !handed) {
      KVH_WARN(kTarget, "SSD prefetch: failed to submit read: {}", handed.error().error.display());
      const std::size_t left = ready - handed.error().handed;
      m.ssd_prefetch_inflight.add(-static_cast<std::int64_t>(left));
      for (UringOp* op : ops.subspan(handed.error().handed, left)) {
        static_cast<ReadOp*>(op)->failed = true;
      }
      refused = ops.subspan(handed.error().handed);
    }
  }
  post_failed(refused);
}

void PrefetchMailbox::post_failed(std::span<UringOp*> ops) {
  if (ops.empty()) return;
  std::lock_guard lock(mu_);
  for (UringOp* op : ops) post_locked(static_cast<ReadOp&>(*op));
  wake_worker_locked();
}

void PrefetchMailbox::completed(ReadOp& op) {
  metrics::core_metrics().ssd_prefetch_inflight.add(-1);
  UringOp* next = nullptr;
  bool defer = false;
  {
    std::lock_guard lock(mu_);
    // This read still counts as in the kernel until it is posted below.
    if (started_by_completions_ < half() && count_ > 0 && in_kernel_ - 1 < n_ && !free_.empty()) {
      next = take_task_locked();
      ++started_by_completions_;
    }
    post_locked(op);
    defer = !settle_deferred_ && (worker_waiting_ || can_start_locked());
    settle_deferred_ = settle_deferred_ || defer;
  }
  // Both outside the lock, which start() and settle() take. The worker does
  // not end before either: the next read counts as in the kernel from its
  // taking, and the deferred work holds the worker until it has run.
  if (next != nullptr) start(std::span(&next, 1));
  if (defer) UringIoEngine::defer(settle_);
}

void PrefetchMailbox::post_locked(ReadOp& op) {
  finished_.push_back(&op);
  --in_kernel_;
}

void PrefetchMailbox::settle() {
  {
    std::lock_guard lock(mu_);
    started_by_completions_ = 0;
    while (can_start_locked()) settling_.push_back(take_task_locked());
  }
  if (!settling_.empty()) {
    start(settling_);
    settling_.clear();
  }
  std::lock_guard lock(mu_);
  settle_deferred_ = false;
  if (worker_has_news_locked()) wake_worker_locked();
}

void PrefetchMailbox::run(const SsdStorageHandle& handle) {
  std::vector<UringOp*> starting;  // reads to start, as the engine takes them
  std::vector<ReadOp*> handling;
  bool draining = false;  // overwritten reads are then not worth a warning
  starting.reserve(n_);
  handling.reserve(ops_.size());
  std::unique_lock lock(mu_);
  while (true) {
    while (can_start_locked()) starting.push_back(take_task_locked());
    handling.swap(finished_);
    if (starting.empty() && handling.empty()) {
      // Nothing to handle, room for a task and none coming: from here on
      // the worker only drains what is in the kernel.
      if (tasks_closed_ && count_ == 0 && in_kernel_ < n_) draining = true;
      if (tasks_closed_ && count_ == 0 && in_kernel_ == 0 && !settle_deferred_) break;
      worker_waiting_ = true;
      worker_ready_.wait(lock);
      worker_waiting_ = false;
      continue;
    }
    wake_sender_locked();
    lock.unlock();
    start(starting);
    starting.clear();
    for (ReadOp* op : handling) {
      PrefetchTask& task = *op->task;
      SealedBlockRef block = op->failed ? nullptr : rebuilt_block(task, op->reply);
      handle_outcome(handle,
                     PrefetchOutcome{std::move(task.key), task.offset, std::move(block),
                                     seconds_since(op->started), task.len},
                     draining);
      op->task.reset();  // its share of the batch's memory goes
    }
    lock.lock();
    for (ReadOp* op : handling) free_.push_back(op);
    handling.clear();
  }
  lock.unlock();
  KVH_DEBUG(kTarget, "SSD prefetch worker exiting");
}

PrefetchTaskSender::PrefetchTaskSender(std::shared_ptr<PrefetchMailbox> mailbox)
    : mailbox_(std::move(mailbox)) {}

PrefetchTaskSender::~PrefetchTaskSender() {
  if (mailbox_) mailbox_->close_tasks();
}

std::optional<PrefetchTask> PrefetchTaskSender::send(PrefetchTask task) const {
  return mailbox_->send(std::move(task));
}

std::shared_ptr<PrefetchMailbox> make_prefetch_mailbox(std::shared_ptr<UringIoEngine> engine,
                                                       std::uint64_t capacity, std::size_t n) {
  return std::make_shared<PrefetchMailbox>(std::move(engine), capacity,
                                           std::max<std::size_t>(n, 1));
}

void ssd_prefetch_worker(const SsdStorageHandle& handle, PrefetchMailbox& mailbox) {
  mailbox.run(handle);
}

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
    return PrefetchOutcome{std::move(task.key), task.offset, std::move(block),
                           seconds_since(started), task.len};
  };
  const std::optional<std::uint64_t> file_offset = file_offset_of(task, capacity);
  if (!file_offset) return outcome(nullptr);
  std::vector<iovec> segments;
  build_segments(task, segments);
  auto reply = engine.readv_at_async(std::move(segments), *file_offset);
  if (!reply) {
    KVH_WARN(kTarget, "SSD prefetch: failed to submit read: {}", reply.error().display());
    return outcome(nullptr);
  }
  const std::optional<IoReply> read = reply->recv();
  if (!read) {
    KVH_WARN(kTarget, "SSD prefetch: read channel closed");
    return outcome(nullptr);
  }
  SealedBlockRef block = rebuilt_block(task, *read);
  return outcome(std::move(block));
}

template <typename Tasks>
bool dispatch_prefetch_batch(const SsdStorageHandle& handle, PrefetchBatch batch, Tasks& tasks) {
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
      log_pool_figures(handle, batch);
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

template bool dispatch_prefetch_batch(const SsdStorageHandle&, PrefetchBatch, PrefetchTaskSender&);
template bool dispatch_prefetch_batch(const SsdStorageHandle&, PrefetchBatch,
                                      channel::Sender<PrefetchTask>&);

void ssd_prefetch_dispatcher(const SsdStorageHandle& handle,
                             channel::Receiver<PrefetchBatch>& queue, PrefetchTaskSender tasks) {
  while (std::optional<PrefetchBatch> batch = queue.recv()) {
    if (batch->empty()) continue;
    if (!dispatch_prefetch_batch(handle, std::move(*batch), tasks)) {
      // No worker is left: what is queued already is reported as failed
      // rather than dropped, so that each of its keys is finished.
      while (std::optional<PrefetchBatch> left = queue.try_recv()) finish_unread(handle, *left, 0);
      return;
    }
  }
  KVH_DEBUG(kTarget, "SSD prefetch dispatcher exiting");
}

void ssd_prefetch_loop(std::shared_ptr<const SsdStorageHandle> handle,
                       channel::Receiver<PrefetchBatch> queue,
                       std::shared_ptr<UringIoEngine> engine, std::uint64_t capacity,
                       std::size_t prefetch_inflight) {
  std::shared_ptr<PrefetchMailbox> mailbox =
      make_prefetch_mailbox(std::move(engine), capacity, prefetch_inflight);
  auto worker =
      Thread::spawn("ssd-read", [handle, mailbox] { ssd_prefetch_worker(*handle, *mailbox); });
  if (!worker) {
    // The dispatcher fails what it is given.
    KVH_ERROR(kTarget, "failed to spawn SSD read thread: {}", os_error_text(worker.error()));
    mailbox->abandon();
  }
  ssd_prefetch_dispatcher(*handle, queue, PrefetchTaskSender(mailbox));
  if (worker) worker->join();
  KVH_DEBUG(kTarget, "SSD prefetch pipeline exiting");
}

}  // namespace kvharbor_core::ssd_cache
