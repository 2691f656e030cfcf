// The SSD write pipeline: copies newly sealed blocks from pinned memory
// into the cache file. It reserves ring space for each batch the insert
// worker queued, writes each block with one vectored write, and reports
// each outcome through the callback table, which makes the block's index
// entry readable or removes it.
//
// It runs on two threads (see core/ssd/ssd_cache.h): the calling thread takes
// batches and starts writes; an "ssd-commit" thread awaits the replies in
// start order and commits them, so commits reach the index in reservation
// order. At most max(write_inflight, 1) writes are started and not yet
// committed at any time, and a write never starts while an earlier write
// into the same stretch of the file (a lap before) is still running.
//
// Thread-safety: the loop owns everything it touches; the handle's
// callbacks take the storage lock themselves.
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
