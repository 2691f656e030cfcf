// How the two threads share the in-flight bound
// ==============================================
//
// The starting thread keeps the logical offsets of the writes it started,
// oldest first; the commit thread handles the writes strictly in that
// order and tells the starting thread after each one over `handled`. A
// write counts as in flight from its start until its commit has been made,
// also while its reply waits behind an earlier write's, so the starting
// thread waits for `handled` whenever max_inflight writes are out.
//
// The same list keeps writes into one stretch of the file apart: a write
// at [o, o + len) reuses the file space of logical offsets below
// o + len - capacity, a lap earlier. If an earlier write there were still
// running, the two could land in either order and the later entry could be
// committed over the earlier block's bytes. Since the offsets are
// ascending, waiting until the oldest unhandled write lies at or above
// that bound is enough.
//
// Happens-before: a started write travels to the commit thread over a
// channel, which orders the task's hand-over before its commit; the
// `handled` message is sent after the commit, so the starting thread sees
// the commit made before it starts a write that depends on it.

#include "core/ssd/ssd_writer.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/logging.h"
#include "core/base/metrics.h"
#include "core/base/os_error.h"
#include "core/base/thread.h"

namespace kvharbor_core::ssd_cache {

namespace {

constexpr char kTarget[] = "kvharbor_core::ssd_cache";

using Clock = std::chrono::steady_clock;

// A write handed to the io_uring engine (or refused by it).
struct StartedWrite {
  WriteTask task;  // holds the block until the write has finished
  Clock::time_point started;
  std::expected<channel::OneShotReceiver<IoReply>, IoError> reply;
};

StartedWrite start_write(WriteTask task, UringIoEngine& engine) {
  const Clock::time_point started = Clock::now();
  std::vector<iovec> segments;
  const std::size_t pairs = std::min(task.slots.size(), task.block->slots.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    const LayerBlock& slot = *task.block->slots[i];
    append_slot_segments(segments, task.slots[i], slot.k_ptr, slot.v_ptr);
  }
  auto reply = engine.writev_at_async(std::move(segments), task.physical_offset);
  return StartedWrite{std::move(task), started, std::move(reply)};
}

struct WriteOutcome {
  BlockKey key;
  std::uint64_t offset;  // logical, of the placement written
  bool ok;
  double elapsed_seconds;
  std::uint64_t bytes;
};

// Waits for the write's reply. Only a write of the whole block counts: a
// short count would leave part of the entry's stretch unwritten.
WriteOutcome finish_write(StartedWrite write) {
  bool ok = false;
  if (write.reply) {
    // No value: the reply channel closed ("writev recv failed").
    const std::optional<IoReply> reply = write.reply->recv();
    ok = reply && reply->has_value() && **reply == write.task.len;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - write.started).count();
  write.task.block.reset();  // its pinned memory may go now
  return WriteOutcome{std::move(write.task.key), write.task.offset, ok, elapsed, write.task.len};
}

// The commit thread: handles every started write in start order.
void commit_writes(const SsdStorageHandle& handle, channel::Receiver<StartedWrite> started,
                   channel::Sender<char> handled) {
  const metrics::CoreMetrics& m = metrics::core_metrics();
  while (std::optional<StartedWrite> write = started.recv()) {
    const WriteOutcome outcome = finish_write(std::move(*write));
    m.ssd_write_inflight.add(-1);
    handle.commit_write(outcome.key, outcome.offset, outcome.ok);
    if (outcome.ok) {
      m.ssd_write_bytes.add(outcome.bytes);
      if (outcome.elapsed_seconds > 0) {
        m.ssd_write_throughput.record(static_cast<double>(outcome.bytes) / outcome.elapsed_seconds);
      }
    } else {
      KVH_WARN(kTarget, "SSD cache write failed for {}", outcome.key.debug());
    }
    handled.send(1);
  }
}

// The starting side; returns when `queue` closes, closing `started`.
void start_writes(const SsdStorageHandle& handle, channel::Receiver<SsdWriteBatch>& queue,
                  UringIoEngine& engine, std::size_t max_inflight, std::uint64_t capacity,
                  channel::Sender<StartedWrite> started, channel::Receiver<char>& handled) {
  const metrics::CoreMetrics& m = metrics::core_metrics();
  std::deque<std::uint64_t> inflight;  // logical offsets, oldest first
  auto wait_for_one = [&] {
    handled.recv();  // the commit thread answers every write it was sent
    inflight.pop_front();
  };
  while (std::optional<SsdWriteBatch> batch = queue.recv()) {
    m.ssd_write_queue_pending.add(-static_cast<std::int64_t>(batch->size()));
    std::vector<std::pair<BlockKey, SealedBlockRef>> blocks;
    blocks.reserve(batch->size());
    for (auto& [key, weak] : *batch) {
      if (SealedBlockRef block = weak.lock()) blocks.emplace_back(std::move(key), std::move(block));
    }
    if (blocks.empty()) continue;
    for (WriteTask& task : handle.reserve_writes(std::move(blocks))) {
      while (handled.try_recv()) inflight.pop_front();
      const std::uint64_t end = task.offset + task.len;
      const std::uint64_t reclaimed_below = end > capacity ? end - capacity : 0;
      while (!inflight.empty() &&
             (inflight.size() >= max_inflight || inflight.front() < reclaimed_below)) {
        wait_for_one();
      }
      inflight.push_back(task.offset);
      m.ssd_write_inflight.add(1);
      started.send(start_write(std::move(task), engine));
    }
  }
}

}  // namespace

void ssd_writer_loop(std::shared_ptr<const SsdStorageHandle> handle,
                     channel::Receiver<SsdWriteBatch> queue, std::shared_ptr<UringIoEngine> engine,
                     std::size_t write_inflight, std::uint64_t capacity) {
  const std::size_t max_inflight = std::max<std::size_t>(write_inflight, 1);
  auto [started_tx, started_rx] = channel::unbounded<StartedWrite>();
  auto [handled_tx, handled_rx] = channel::unbounded<char>();
  auto committer = Thread::spawn("ssd-commit", [handle, started = std::move(started_rx),
                                                handled = std::move(handled_tx)]() mutable {
    commit_writes(*handle, std::move(started), std::move(handled));
  });
  if (!committer) {
    KVH_ERROR(kTarget, "failed to spawn SSD commit thread: {}", os_error_text(committer.error()));
    return;
  }
  start_writes(*handle, queue, *engine, max_inflight, capacity, std::move(started_tx), handled_rx);
  committer->join();  // every write started has been committed
  KVH_DEBUG(kTarget, "SSD writer task exiting");
}

}  // namespace kvharbor_core::ssd_cache
