// The SSD write pipeline: copies newly sealed blocks from pinned memory
// into the cache file. It reserves ring space for each batch the insert
// worker queued, writes each block with one vectored write, and reports
// each outcome through the callback table, which makes the block's index
// entry readable or removes it.
//
// One thread (see core/ssd/ssd_cache.h), the calling one, takes batches and
// hands their writes to the io_uring engine in batches; each write's
// completion, on the shard's thread, commits the finished writes in start
// order, so commits reach the index in reservation order, and starts the
// pending writes that then fit. At most max(write_inflight, 1) writes are
// started and not yet committed at any time, and a write never starts
// while an earlier write into the same stretch of the file (a lap before)
// is still running.
//
// Thread-safety: the loop owns everything it touches; the handle's
// callbacks take the storage lock themselves and may be called from the
// io_uring shard's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/base/channel.h"
#include "core/platform/uring.h"
#include "core/ssd/ssd_cache.h"
#include "core/ssd/ssd_ring.h"

namespace kvharbor_core::ssd_cache {

// A block reserved for writing (the fields of its placement).
using WriteTask = WriteInfo;

// Runs the pipeline until `queue` closes and every write started has been
// committed. `capacity` is the ring's.
void ssd_writer_loop(std::shared_ptr<const SsdStorageHandle> handle,
                     channel::Receiver<SsdWriteBatch> queue, std::shared_ptr<UringIoEngine> engine,
                     std::size_t write_inflight, std::uint64_t capacity);

}  // namespace kvharbor_core::ssd_cache
