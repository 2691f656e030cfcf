// One thread and the shard's completions
// ======================================
//
// The writer thread takes batches, reserves their ring space and queues
// the placements in `pending_`; it starts what the bound allows and hands
// those writes to the io_uring engine in one batch. Each write lives in a
// slot of a ring of max_inflight WriteOps, in start order, from its start
// until its commit: the ring's length is the in-flight count, and it
// counts a write that finished but waits behind an earlier one, so at most
// max_inflight writes are started and not yet committed. Counting a
// finished write until its commit costs little depth here: it waits only
// behind an earlier write still running, and the completion that ends
// that one commits both. (Measured at depth 16 with 64 KiB writes: a bound
// on unfinished writes alone kept no more requests at the device, within
// the spread of the runs.)
//
// A write's completion runs on the io_uring shard's thread. It marks its
// slot finished and, unless another thread is committing already, commits
// every finished write at the head of the ring, in start order, and then
// starts the pending writes that now fit, handed to its own shard from
// its own thread (the shard keeps them in its list, so this never waits
// for room and cannot stall the shard). No thread hop lies between a write
// finishing and the next one starting, and the writer thread is woken only
// when it waits: for room while pending is not empty, or for the last
// commit at shutdown. A completion leaves that wake-up to the shard
// (UringIoEngine::defer), which gives it once the writes the completions
// started are in the kernel: the woken writer, often put on the shard's
// own core, then cannot hold them back.
//
// Committing one thread at a time: `committing_` marks that some thread is
// in the commit loop; a completion that finds it set only marks its slot,
// and the committer looks at the head again under the mutex before it
// clears the mark, so no finished write is left behind. Commits therefore
// reach the index strictly in start order, also with several shards.
//
// The same ring keeps writes into one stretch of the file apart: a write
// at [o, o + len) reuses the file space of logical offsets below
// o + len - capacity, a lap earlier. If an earlier write there were still
// running, the two could land in either order and the later entry could be
// committed over the earlier block's bytes. Since the offsets ascend in
// start order, a write starts only once the oldest uncommitted write lies
// at or above that bound.
//
// Happens-before: the shard calls a write's completion only after the
// kernel reported it; the placement reaches the starter and the slot
// reaches the committer under `mu_`; a commit is made before its slot is
// released under `mu_`, so a write that depends on it (the lap bound)
// starts after it. The writer thread leaves only after the last committer
// has cleared its mark under `mu_` and touches the slots no more, and
// after a deferred wake-up has run.

#include "core/ssd/ssd_writer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/base/logging.h"
#include "core/base/metrics.h"

namespace kvharbor_core::ssd_cache {

namespace {

constexpr char kTarget[] = "kvharbor_core::ssd_cache";

using Clock = std::chrono::steady_clock;

class SsdWriter;

// One write slot: the placement written and its request to the engine.
struct WriteOp final : UringOp {
  void complete(IoReply reply) override;

  SsdWriter* writer = nullptr;
  std::optional<WriteTask> task;  // from its start until its commit
  std::vector<iovec> iovecs;      // keeps its capacity from write to write
  Clock::time_point started;
  double elapsed_seconds = 0;
  std::size_t shard = 0;  // the engine's shard that serves it
  bool ok = false;
  bool finished = false;  // guarded by SsdWriter::mu_
};

class SsdWriter {
 public:
  SsdWriter(const SsdStorageHandle& handle, std::shared_ptr<UringIoEngine> engine,
            std::size_t max_inflight, std::uint64_t capacity)
      : handle_(handle),
        engine_(std::move(engine)),
        max_inflight_(max_inflight),
        capacity_(capacity),
        ops_(max_inflight) {
    for (WriteOp& op : ops_) op.writer = this;
    deferred_wake_.writer = this;
    writer_starting_.reserve(max_inflight);
    committer_starting_.reserve(max_inflight);
  }

  // Reserves the batch's space and starts its writes; returns once every
  // write of the batch has started.
  void write(SsdWriteBatch batch);
  // Returns once every write started has been committed.
  void drain();

  // On the shard's thread (or the writer's, for a refused write).
  void finished(WriteOp& op);

 private:
  // True when the front of pending may start now.
  bool can_start_locked() const {
    if (pending_.empty() || count_ == max_inflight_) return false;
    if (count_ == 0) return true;
    const std::uint64_t end = pending_.front().offset + pending_.front().len;
    const std::uint64_t reclaimed_below = end > capacity_ ? end - capacity_ : 0;
    return ops_[head_].task->offset >= reclaimed_below;
  }
  // Moves the pending writes that may start now into ring slots, appending
  // them to `out`; with `shard`, only while they go to that shard.
  void take_locked(std::vector<UringOp*>& out, std::optional<std::size_t> shard);
  // Hands the taken writes (WriteOps) over; those refused are finished as
  // failed.
  void start(std::span<UringOp* const> ops);
  // Commits the finished writes at the head of the ring and starts what
  // then fits, until no finished write is left at the head.
  void commit_loop(std::unique_lock<std::mutex>& lock, std::optional<std::size_t> shard);
  void commit(WriteOp& op);
  // The writer is needed when it waits and has something to do now: start
  // pending writes a committer could not hand to its shard, receive the
  // next batch, or end.
  bool writer_needed_locked() const {
    return writer_waiting_ && (pending_.empty() || can_start_locked());
  }

  // The writer's wake-up a completion leaves to the shard.
  struct DeferredWake final : UringDeferred {
    void run() override;
    SsdWriter* writer = nullptr;
  };
  friend DeferredWake;

  const SsdStorageHandle& handle_;
  const std::shared_ptr<UringIoEngine> engine_;
  const std::size_t max_inflight_;
  const std::uint64_t capacity_;
  std::mutex mu_;
  std::condition_variable writer_ready_;  // room for pending, or the last commit made
  std::vector<WriteOp> ops_;              // a ring in start order; fixed: the addresses stay
  std::size_t head_ = 0;                  // oldest uncommitted; guarded by mu_
  std::size_t count_ = 0;                 // started and not yet committed; guarded by mu_
  std::deque<WriteTask> pending_;         // reserved, not yet started; guarded by mu_
  bool committing_ = false;               // a thread is in commit_loop; guarded by mu_
  bool writer_waiting_ = false;           // guarded by mu_
  bool wake_deferred_ = false;            // deferred_wake_ waits to run; guarded by mu_
  DeferredWake deferred_wake_;            // handed to the shard only while wake_deferred_
  // Kept from call to call so that no write allocates: the first is the
  // writer thread's own, the second the committer's (one at a time).
  std::vector<UringOp*> writer_starting_;
  std::vector<UringOp*> committer_starting_;
};

void WriteOp::complete(IoReply reply) {
  elapsed_seconds = std::chrono::duration<double>(Clock::now() - started).count();
  // Only a write of the whole block counts: a short count would leave part
  // of the entry's stretch unwritten.
  ok = reply.has_value() && *reply == task->len;
  task->block.reset();  // its pinned memory may go now
  writer->finished(*this);
}

void SsdWriter::take_locked(std::vector<UringOp*>& out, std::optional<std::size_t> shard) {
  while (can_start_locked()) {
    if (shard && engine_->shard_for(pending_.front().physical_offset) != *shard) return;
    WriteOp& op = ops_[(head_ + count_) % max_inflight_];
    op.task = std::move(pending_.front());
    pending_.pop_front();
    op.finished = false;
    ++count_;
    out.push_back(&op);
  }
}

void SsdWriter::start(std::span<UringOp* const> ops) {
  if (ops.empty()) return;
  const metrics::CoreMetrics& m = metrics::core_metrics();
  m.ssd_write_inflight.add(static_cast<std::int64_t>(ops.size()));
  for (UringOp* request : ops) {
    auto* op = static_cast<WriteOp*>(request);
    const WriteTask& task = *op->task;
    op->started = Clock::now();
    op->iovecs.clear();
    const std::size_t pairs = std::min(task.slots.size(), task.block->slots.size());
    for (std::size_t i = 0; i < pairs; ++i) {
      const LayerBlock& slot = *task.block->slots[i];
      append_slot_segments(op->iovecs, task.slots[i], slot.k_ptr, slot.v_ptr);
    }
    op->kind = UringOp::Kind::kWrite;
    op->segments = op->iovecs.data();
    op->segment_count = op->iovecs.size();
    op->offset = task.physical_offset;
    op->shard = engine_->shard_for(op->offset);
  }
  auto handed = engine_->submit_batch(ops);
  if (handed) return;
  KVH_DEBUG(kTarget, "SSD write refused by the io_uring engine: {}",
            handed.error().error.display());
  // A refused write ends as a failed one, in its place in the order.
  for (UringOp* op : ops.subspan(handed.error().handed)) {
    op->complete(std::unexpected(handed.error().error));
  }
}

void SsdWriter::finished(WriteOp& op) {
  {
    std::unique_lock lock(mu_);
    op.finished = true;
    if (committing_) return;  // that thread looks at the head again before it stops
    commit_loop(lock, op.shard);
    if (wake_deferred_ || !writer_needed_locked()) return;
    wake_deferred_ = true;
  }
  // Outside the lock, which the wake-up takes; the writer does not leave
  // before it has run.
  UringIoEngine::defer(deferred_wake_);
}

void SsdWriter::DeferredWake::run() {
  std::lock_guard lock(writer->mu_);
  writer->wake_deferred_ = false;
  if (!writer->writer_needed_locked()) return;
  writer->writer_waiting_ = false;
  writer->writer_ready_.notify_one();  // under mu_: the writer cannot leave before this
}

void SsdWriter::commit_loop(std::unique_lock<std::mutex>& lock, std::optional<std::size_t> shard) {
  committing_ = true;
  std::vector<UringOp*>& next = committer_starting_;
  while (true) {
    // Only the committer moves the head: these slots stay put unlocked.
    std::size_t done = 0;
    while (done < count_ && ops_[(head_ + done) % max_inflight_].finished) ++done;
    if (done == 0) break;
    const std::size_t first = head_;
    lock.unlock();
    for (std::size_t i = 0; i < done; ++i) commit(ops_[(first + i) % max_inflight_]);
    lock.lock();
    head_ = (head_ + done) % max_inflight_;
    count_ -= done;
    take_locked(next, shard);
    if (next.empty()) continue;
    lock.unlock();
    start(next);  // a refused write comes back finished, for this loop to commit
    next.clear();
    lock.lock();
  }
  committing_ = false;
}

void SsdWriter::commit(WriteOp& op) {
  const metrics::CoreMetrics& m = metrics::core_metrics();
  WriteTask& task = *op.task;
  m.ssd_write_inflight.add(-1);
  handle_.commit_write(task.key, task.offset, op.ok);
  if (op.ok) {
    m.ssd_write_bytes.add(task.len);
    if (op.elapsed_seconds > 0) {
      m.ssd_write_throughput.record(static_cast<double>(task.len) / op.elapsed_seconds);
    }
  } else {
    KVH_WARN(kTarget, "SSD cache write failed for {}", task.key.debug());
  }
  op.task.reset();
}

void SsdWriter::write(SsdWriteBatch batch) {
  metrics::core_metrics().ssd_write_queue_pending.add(-static_cast<std::int64_t>(batch.size()));
  std::vector<std::pair<BlockKey, SealedBlockRef>> blocks;
  blocks.reserve(batch.size());
  for (auto& [key, weak] : batch) {
    if (SealedBlockRef block = weak.lock()) blocks.emplace_back(std::move(key), std::move(block));
  }
  if (blocks.empty()) return;
  std::vector<WriteInfo> placed = handle_.reserve_writes(std::move(blocks));
  std::vector<UringOp*>& starting = writer_starting_;
  std::unique_lock lock(mu_);
  for (WriteInfo& info : placed) pending_.push_back(std::move(info));
  while (!pending_.empty()) {
    take_locked(starting, std::nullopt);
    if (starting.empty()) {
      writer_waiting_ = true;
      writer_ready_.wait(lock, [&] { return !writer_waiting_; });
      continue;
    }
    lock.unlock();
    start(starting);
    starting.clear();
    lock.lock();
  }
}

void SsdWriter::drain() {
  std::unique_lock lock(mu_);
  while (count_ > 0 || committing_ || wake_deferred_) {
    writer_waiting_ = true;
    writer_ready_.wait(lock, [&] { return !writer_waiting_; });
  }
}

}  // namespace

void ssd_writer_loop(std::shared_ptr<const SsdStorageHandle> handle,
                     channel::Receiver<SsdWriteBatch> queue, std::shared_ptr<UringIoEngine> engine,
                     std::size_t write_inflight, std::uint64_t capacity) {
  SsdWriter writer(*handle, std::move(engine), std::max<std::size_t>(write_inflight, 1), capacity);
  while (std::optional<SsdWriteBatch> batch = queue.recv()) writer.write(std::move(*batch));
  writer.drain();  // every write started has been committed
  KVH_DEBUG(kTarget, "SSD writer task exiting");
}

}  // namespace kvharbor_core::ssd_cache
