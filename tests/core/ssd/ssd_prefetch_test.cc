#include "core/ssd/ssd_prefetch.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/logging.h"
#include "core/base/metrics.h"
#include "tests/support/child_process.h"
#include "tests/support/direct_io_test.h"
#include "tests/support/storage_fixture.h"

namespace kvharbor_core::ssd_cache {
namespace {

using kvharbor_test::block_bytes;
using kvharbor_test::direct_io_dir;
using kvharbor_test::has_record;
using kvharbor_test::metric_peak;
using kvharbor_test::metric_total;
using kvharbor_test::pattern_bytes;
using kvharbor_test::records_of;
using kvharbor_test::run_in_child;
using kvharbor_test::TempDir;

constexpr std::uint64_t kFileSize = 256 << 10;

BlockKey key(const std::string& hash) { return BlockKey{"ns", hash}; }

// A request for a block of `sizes` slots at logical `offset`.
PrefetchRequest request(const std::string& hash, std::uint64_t offset,
                        std::vector<std::uint64_t> sizes, bool split = false,
                        std::vector<NumaNode> nodes = {}) {
  PrefetchRequest r{key(hash), {}, offset, 0, 0};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    r.slots.push_back({sizes[i], i < nodes.size() ? nodes[i] : NumaNode::unknown(), split});
    r.len += sizes[i];
  }
  r.physical_offset = offset % kFileSize;
  return r;
}

struct Finished {
  BlockKey key;
  SealedBlockRef block;
};

// The pipeline's pieces on a real file holding known bytes, with a handle
// whose callbacks the tests steer and watch.
class SsdPrefetchTest : public kvharbor_test::DirectIoTest {
 protected:
  void SetUp() override {
    DirectIoTest::SetUp();
    if (IsSkipped()) return;
    path_ = dir_->str() + "/cache.bin";
    file_ = *CacheFile::create(path_, kFileSize);
    contents_ = pattern_bytes(7, kFileSize);
    const int fd = open(path_.c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, contents_.data(), kFileSize, 0), static_cast<ssize_t>(kFileSize));
    close(fd);
    pool_ = *PinnedMemoryPool::create(4 << 20, false, 0);

    handle_ = std::make_shared<SsdStorageHandle>();
    handle_->allocate = [this](std::uint64_t bytes, std::optional<NumaNode> node) {
      std::lock_guard lock(mu_);
      allocations_.emplace_back(bytes, node);
      if (refused_node_ && node == *refused_node_) return std::shared_ptr<const PinnedAllocation>();
      return PinnedMemoryPool::allocate(pool_, bytes);
    };
    handle_->finish_prefetch = [this](BlockKey key, SealedBlockRef block) {
      std::lock_guard lock(mu_);
      finished_.push_back({std::move(key), std::move(block)});
    };
    handle_->is_offset_valid = [this](std::uint64_t offset) {
      std::lock_guard lock(mu_);
      return !overwritten_.contains(offset);
    };
  }

  // The io_uring engine on the file, started on first use (so that tests
  // that fork start it in the child).
  UringIoEngine& engine() {
    if (engine_ == nullptr) engine_ = *UringIoEngine::create(file_->fd(), {1, 128, 10, false});
    return *engine_;
  }

  // Runs the whole pipeline over `batches`, then closes its queue and waits
  // until it has ended.
  void run_pipeline(std::vector<PrefetchBatch> batches, std::size_t inflight,
                    std::uint64_t capacity = kFileSize) {
    engine();
    auto [tx, rx] = channel::bounded<PrefetchBatch>(4);
    std::thread loop([this, rx = std::move(rx), inflight, capacity]() mutable {
      ssd_prefetch_loop(handle_, std::move(rx), engine_, capacity, inflight);
    });
    for (PrefetchBatch& batch : batches) tx.send(std::move(batch));
    { auto closing = std::move(tx); }
    loop.join();
  }

  // The bytes of the file at logical `offset`.
  std::string file_at(std::uint64_t offset, std::uint64_t len) const {
    return contents_.substr(offset % kFileSize, len);
  }

  std::string path_;
  std::shared_ptr<const CacheFile> file_;
  std::string contents_;
  std::shared_ptr<UringIoEngine> engine_;
  std::shared_ptr<PinnedMemoryPool> pool_;
  std::shared_ptr<SsdStorageHandle> handle_;
  std::mutex mu_;
  std::vector<std::pair<std::uint64_t, std::optional<NumaNode>>> allocations_;  // guarded by mu_
  std::optional<std::optional<NumaNode>> refused_node_;  // the group refused; guarded by mu_
  std::vector<Finished> finished_;                       // guarded by mu_
  std::set<std::uint64_t> overwritten_;                  // guarded by mu_
};

TEST(GroupSlotsByNuma, GroupsByKnownNodesOnlyWhenNumaAware) {
  const PrefetchBatch batch{
      request("a", 0, {1024, 2048}, false, {NumaNode(0), NumaNode(1)}),
      request("b", 4096, {512, 512}, false, {NumaNode(1), NumaNode::unknown()}),
  };
  using Entry = std::tuple<std::size_t, std::size_t, std::uint64_t>;
  auto entries = [](const SlotGroup& g) {
    std::vector<Entry> out;
    for (const auto& e : g.entries) out.emplace_back(e.request, e.slot, e.size);
    return out;
  };
  const std::vector<SlotGroup> aware = group_slots_by_numa(batch, true);
  ASSERT_EQ(aware.size(), 3u);
  EXPECT_EQ(aware[0].node, NumaNode(0));
  EXPECT_EQ(entries(aware[0]), (std::vector<Entry>{{0, 0, 1024}}));
  EXPECT_EQ(aware[1].node, NumaNode(1));
  EXPECT_EQ(entries(aware[1]), (std::vector<Entry>{{0, 1, 2048}, {1, 0, 512}}));
  EXPECT_EQ(aware[2].node, std::nullopt);  // the unknown node has no group of its own
  EXPECT_EQ(entries(aware[2]), (std::vector<Entry>{{1, 1, 512}}));

  const std::vector<SlotGroup> unaware = group_slots_by_numa(batch, false);
  ASSERT_EQ(unaware.size(), 1u);
  EXPECT_EQ(unaware[0].node, std::nullopt);
  EXPECT_EQ(entries(unaware[0]),
            (std::vector<Entry>{{0, 0, 1024}, {0, 1, 2048}, {1, 0, 512}, {1, 1, 512}}));
}

TEST_F(SsdPrefetchTest, DispatchAllocatesOncePerGroupAndLaysSlotsBackToBack) {
  for (const bool numa_aware : {true, false}) {
    SCOPED_TRACE(numa_aware ? "numa aware" : "one pool");
    handle_->numa_aware = numa_aware;
    allocations_.clear();
    auto [tx, rx] = channel::bounded<PrefetchTask>(4);
    PrefetchBatch batch{request("a", 0, {1024, 2048}, false, {NumaNode(0), NumaNode(1)}),
                        request("b", 4096, {512}, false, {NumaNode(1)})};
    ASSERT_TRUE(dispatch_prefetch_batch(*handle_, batch, tx));
    std::optional<PrefetchTask> first = rx.try_recv(), second = rx.try_recv();
    ASSERT_TRUE(first && second);
    const PrefetchTask &a = *first, &b = *second;
    EXPECT_EQ(a.key, key("a"));
    EXPECT_EQ(b.key, key("b"));
    EXPECT_EQ(a.slots, batch[0].slots);
    EXPECT_EQ(b.offset, 4096u);
    if (numa_aware) {
      using Call = std::pair<std::uint64_t, std::optional<NumaNode>>;
      EXPECT_EQ(allocations_, (std::vector<Call>{{1024, NumaNode(0)}, {2560, NumaNode(1)}}));
      EXPECT_EQ(a.allocs[0].offset, 0u);
      EXPECT_EQ(a.allocs[1].offset, 0u);
      EXPECT_EQ(b.allocs[0].alloc, a.allocs[1].alloc);  // node 1's group
      EXPECT_EQ(b.allocs[0].offset, 2048u);
      EXPECT_NE(a.allocs[0].alloc, a.allocs[1].alloc);
    } else {
      EXPECT_EQ(allocations_.size(), 1u);
      EXPECT_EQ(allocations_[0], std::make_pair(std::uint64_t{3584}, std::optional<NumaNode>()));
      EXPECT_EQ(a.allocs[1].offset, 1024u);
      EXPECT_EQ(b.allocs[0].offset, 3072u);
      EXPECT_EQ(b.allocs[0].alloc, a.allocs[0].alloc);
    }
    EXPECT_TRUE(finished_.empty());
  }
}

TEST_F(SsdPrefetchTest, AFailedAllocationFailsTheWholeBatch) {
  handle_->numa_aware = true;
  refused_node_ = NumaNode(1);
  auto [tx, rx] = channel::bounded<PrefetchTask>(4);
  PrefetchBatch batch{request("a", 0, {1024}, false, {NumaNode(0)}),
                      request("b", 4096, {512}, false, {NumaNode(1)}),
                      request("c", 8192, {512}, false, {NumaNode(0)})};
  EXPECT_TRUE(dispatch_prefetch_batch(*handle_, std::move(batch), tx));
  EXPECT_FALSE(rx.try_recv().has_value());
  ASSERT_EQ(finished_.size(), 3u);
  for (const char* hash : {"a", "b", "c"}) {
    const std::size_t i = static_cast<std::size_t>(hash[0] - 'a');
    EXPECT_EQ(finished_[i].key, key(hash));
    EXPECT_EQ(finished_[i].block, nullptr);
  }
  EXPECT_EQ(pool_->usage().first, 0u);  // node 0's allocation went back
}

// The warning of a failed allocation comes with what the batch needed and
// what the pools hold.
TEST_F(SsdPrefetchTest, AFailedAllocationTellsWhatThePoolsHold) {
  const auto result = run_in_child([this] {
    if (!logging::init_stderr(logging::kDefaultFilter)) _exit(3);
    handle_->numa_aware = true;
    refused_node_ = NumaNode(1);
    handle_->pinned_usage = [] { return SsdStorageHandle::PinnedUsage{7168, 8192, 512}; };
    auto [tx, rx] = channel::bounded<PrefetchTask>(4);
    if (!dispatch_prefetch_batch(*handle_,
                                 {request("a", 0, {1024}, false, {NumaNode(1)}),
                                  request("b", 4096, {512}, false, {NumaNode(1)})},
                                 tx)) {
      _exit(4);
    }
  });
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto records = records_of(result.err);
  EXPECT_TRUE(has_record(records, "WARN",
                         "SSD prefetch dispatcher: alloc failed for 1536 bytes (2 slots) "
                         "numa=Some(NumaNode(1)), failing entire batch"))
      << result.err;
  EXPECT_TRUE(has_record(records, "WARN",
                         "SSD prefetch: the batch of 2 blocks needs 1536 bytes; pinned pools hold "
                         "7168 of 8192 bytes, the largest free range is 512 bytes"))
      << result.err;
}

TEST_F(SsdPrefetchTest, AClosedTaskQueueStillFinishesEveryRequest) {
  auto [tx, rx] = channel::bounded<PrefetchTask>(4);
  { auto gone = std::move(rx); }
  EXPECT_FALSE(
      dispatch_prefetch_batch(*handle_, {request("a", 0, {1024}), request("b", 1024, {1024})}, tx));
  ASSERT_EQ(finished_.size(), 2u);
  EXPECT_EQ(finished_[0].key, key("a"));
  EXPECT_EQ(finished_[1].key, key("b"));
  EXPECT_EQ(finished_[1].block, nullptr);
}

TEST_F(SsdPrefetchTest, ExecuteReadsTheBlockIntoItsMemoryAndRebuildsIt) {
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::vector<std::uint64_t> sizes;
    bool split;
  };
  const Case cases[] = {
      {"contiguous slots", 8192, {4096, 2048, 512}, false},
      {"split slots", 16384, {2048, 1024}, true},
      {"second lap", kFileSize + 512, {1024}, false},  // reads file offset 512
      {"last bytes of the file", kFileSize - 1024, {1024}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PrefetchRequest r = request("k", c.offset, c.sizes, c.split);
    auto alloc = PinnedMemoryPool::allocate(pool_, r.len + 512);
    PrefetchTask task{r.key, r.slots, r.offset, r.len, r.physical_offset, {}};
    std::uint64_t run = 512;  // not at the allocation's start
    for (std::uint64_t size : c.sizes) {
      task.allocs.push_back({alloc, run});
      run += size;
    }
    const PrefetchOutcome outcome = execute_prefetch(std::move(task), engine(), kFileSize);
    EXPECT_EQ(outcome.key, key("k"));
    EXPECT_EQ(outcome.offset, c.offset);
    EXPECT_EQ(outcome.bytes, r.len);
    ASSERT_NE(outcome.block, nullptr);
    const SealedBlock& block = *outcome.block;
    EXPECT_TRUE(block.slot_numa_nodes.empty());
    EXPECT_EQ(block.footprint, r.len);
    ASSERT_EQ(block.slots.size(), c.sizes.size());
    EXPECT_EQ(block.slots[0]->k_ptr, alloc->ptr() + 512);
    EXPECT_EQ(block.slots[0]->allocation, alloc);
    if (c.split) {
      EXPECT_EQ(block.slots[0]->v_ptr, block.slots[0]->k_ptr + c.sizes[0] / 2);
    }
    EXPECT_EQ(block_bytes(block), file_at(c.offset, r.len));
  }
}

TEST_F(SsdPrefetchTest, ExecuteFailsWithoutABlockAndSaysWhy) {
  const auto result = run_in_child([this] {
    if (!logging::init_stderr(logging::kDefaultFilter)) _exit(3);
    // Three pages, so that a whole page lies inside for the read the kernel
    // cannot write into.
    auto alloc = PinnedMemoryPool::allocate(pool_, 3 * 4096);
    auto run = [&](PrefetchRequest r, std::uint64_t capacity, std::uint64_t at = 0) {
      PrefetchTask task{r.key, r.slots, r.offset, r.len, r.physical_offset, {}};
      for (const SlotMeta& slot : r.slots) {
        task.allocs.push_back({alloc, at});
        at += slot.size;
      }
      if (execute_prefetch(std::move(task), engine(), capacity).block != nullptr) _exit(4);
    };
    run(request("wraps", kFileSize - 512, {1024}), kFileSize);
    run(request("no capacity", 0, {1024}), 0);
    run(request("no slots", 0, {}), kFileSize);
    run(request("short", kFileSize - 1024, {2048}), kFileSize * 2);  // the file ends first
    // Misaligned direct I/O is no reliable failure: newer kernels serve it
    // through the page cache. A destination the process may not write is.
    const auto start = reinterpret_cast<std::uintptr_t>(alloc->ptr());
    const std::uint64_t page = (4096 - start % 4096) % 4096;
    if (mprotect(alloc->ptr() + page, 4096, PROT_READ) != 0) _exit(5);
    run(request("read-only", 0, {1024}), kFileSize, page);
  });
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto records = records_of(result.err);
  auto warned = [&](const std::string& text) { return has_record(records, "WARN", text); };
  EXPECT_TRUE(warned("SSD prefetch: block wraps around ring buffer")) << result.err;
  EXPECT_TRUE(warned("SSD prefetch: failed to submit read: readv requires at least one iovec"));
  EXPECT_TRUE(warned("SSD prefetch: short read 1024 of 2048 bytes"));
  EXPECT_TRUE(warned("SSD prefetch: read error: Bad address (os error 14)"));
  for (const auto& r : records) {
    if (r.level == "WARN") {
      EXPECT_EQ(r.target, "kvharbor_core::ssd_cache");
    }
  }
}

TEST_F(SsdPrefetchTest, EveryRequestIsFinishedOnceWithItsBlockOrWithout) {
  auto& log = metrics::RecordingLogForTesting::enable();
  log.take();
  // The second block runs past the end of the file as the pipeline knows
  // it: its read comes back short. The fourth's space was reused while it
  // was read.
  overwritten_.insert(12288);
  run_pipeline({{request("a", 0, {4096}), request("b", kFileSize - 1024, {2048}),
                 request("c", 4096, {2048, 2048}, true)},
                {},
                {request("d", 12288, {1024})}},
               2, kFileSize * 2);
  std::map<std::string, SealedBlockRef> by_hash;
  for (const Finished& f : finished_) EXPECT_TRUE(by_hash.emplace(f.key.hash, f.block).second);
  ASSERT_EQ(by_hash.size(), 4u);
  ASSERT_NE(by_hash["a"], nullptr);
  EXPECT_EQ(block_bytes(*by_hash["a"]), file_at(0, 4096));
  EXPECT_EQ(by_hash["b"], nullptr);
  ASSERT_NE(by_hash["c"], nullptr);
  EXPECT_EQ(block_bytes(*by_hash["c"]), file_at(4096, 4096));
  EXPECT_EQ(by_hash["d"], nullptr);
  const auto recorded = log.take();
  EXPECT_EQ(metric_total(recorded, "kvharbor_ssd_prefetch_success"), 2);
  EXPECT_EQ(metric_total(recorded, "kvharbor_ssd_prefetch_failures"), 2);
  EXPECT_EQ(metric_total(recorded, "kvharbor_ssd_prefetch_bytes"), 4096 + 4096);
  EXPECT_EQ(metric_total(recorded, "kvharbor_ssd_prefetch_inflight"), 0);
  EXPECT_EQ(allocations_.size(), 2u);  // one per non-empty batch
}

TEST_F(SsdPrefetchTest, RunsPrefetchInflightReadsAtOnceAndNoMore) {
  auto& log = metrics::RecordingLogForTesting::enable();
  for (const std::size_t inflight : {0, 1, 3}) {
    SCOPED_TRACE(fmt::format("prefetch_inflight {}", inflight));
    const auto most = static_cast<std::int64_t>(std::max<std::size_t>(inflight, 1));
    finished_.clear();
    log.take();
    // The reads come from an empty pipe: each waits until the test writes a
    // block's bytes, so the pipeline provably runs up against its limit.
    kvharbor_test::Pipe pipe(64 << 10);
    auto engine = UringIoEngine::create(pipe.read_end(), {1, 128, 10, false});
    ASSERT_TRUE(engine.has_value());
    auto [tx, rx] = channel::bounded<PrefetchBatch>(4);
    std::thread loop([this, rx = std::move(rx), engine = std::move(*engine), inflight]() mutable {
      ssd_prefetch_loop(handle_, std::move(rx), std::move(engine), kFileSize, inflight);
    });
    constexpr int kBatches = 4, kPerBatch = 8;
    for (int b = 0; b < kBatches; ++b) {
      PrefetchBatch batch;
      for (int i = 0; i < kPerBatch; ++i)
        batch.push_back(request(fmt::format("k{}-{}", b, i), (b * 8 + i) * 4096, {4096}));
      tx.send(std::move(batch));
    }
    std::vector<metrics::Recording> r;
    const bool reached = kvharbor_test::wait_until([&] {
      for (auto& recording : log.take()) r.push_back(std::move(recording));
      return metric_total(r, "kvharbor_ssd_prefetch_inflight") == most;
    });
    EXPECT_TRUE(reached) << "never " << most << " reads at once";
    // One block's bytes per read, each written at once (a pipe keeps a write
    // of one page whole, and a read of one page takes one).
    for (int i = 0; i < kBatches * kPerBatch; ++i) pipe.write(file_at(i * 4096, 4096));
    { auto closing = std::move(tx); }
    loop.join();
    for (auto& recording : log.take()) r.push_back(std::move(recording));
    EXPECT_EQ(finished_.size(), 32u);
    EXPECT_EQ(metric_peak(r, "kvharbor_ssd_prefetch_inflight"), most);
    EXPECT_EQ(metric_total(r, "kvharbor_ssd_prefetch_inflight"), 0);
    EXPECT_EQ(metric_total(r, "kvharbor_ssd_prefetch_success"), 32);
  }
}

TEST_F(SsdPrefetchTest, AnOverwrittenReadIsDiscardedWithAWarning) {
  const auto result = run_in_child([this] {
    if (!logging::init_stderr(logging::kDefaultFilter)) _exit(3);
    overwritten_.insert(0);
    run_pipeline({{request("a", 0, {4096})}}, 1);
    if (finished_.size() != 1 || finished_[0].block != nullptr) _exit(4);
  });
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(has_record(records_of(result.err), "WARN",
                         "SSD prefetch: data overwritten during read, discarding"))
      << result.err;
}

// Many blocks over three laps of the ring, in batches larger than the
// pipeline's reads, some of them split: every block comes back once, with
// the bytes its logical offset has in the file.
TEST_F(SsdPrefetchTest, EveryBlockReadBackIsItsOwnAlsoOnLaterLaps) {
  std::vector<PrefetchBatch> batches(1);
  std::map<std::string, std::uint64_t> offsets;
  for (int i = 0; i < 40; ++i) {
    const std::uint64_t offset = 20480ull * i;  // laps 0 to 3 of a 256 KiB ring
    const std::string hash = fmt::format("k{}", i);
    offsets[hash] = offset;
    if (batches.back().size() == 12) batches.emplace_back();
    batches.back().push_back(i % 3 == 0 ? request(hash, offset, {2048, 2048}, true)
                                        : request(hash, offset, {4096}));
  }
  run_pipeline(std::move(batches), 4);
  std::map<std::string, int> seen;
  for (const Finished& f : finished_) {
    ++seen[f.key.hash];
    ASSERT_NE(f.block, nullptr) << f.key.hash;
    EXPECT_EQ(block_bytes(*f.block), file_at(offsets[f.key.hash], 4096)) << f.key.hash;
  }
  EXPECT_EQ(seen.size(), offsets.size());
  for (const auto& [hash, times] : seen) EXPECT_EQ(times, 1) << hash;
}

// Six reads of a pipe, four at a time, with the prefetch queue closed
// behind them: the blocks arrive as the test writes them. Each case writes
// some blocks, waits until that many reads were handled while the others
// wait in the kernel, then writes the rest: the pipeline ends only after
// each read has finished and been handled. One finished read is handled
// while all others wait: it does not wait for a later one to finish.
TEST_F(SsdPrefetchTest, ReadsThatFinishAreHandledWhileOthersWaitInTheKernel) {
  for (const int first : {4, 1}) {
    SCOPED_TRACE(first);
    auto& log = metrics::RecordingLogForTesting::enable();
    log.take();
    {
      std::lock_guard lock(mu_);
      finished_.clear();
    }
    kvharbor_test::Pipe pipe(64 << 10);
    auto engine = UringIoEngine::create(pipe.read_end(), {1, 128, 10, false});
    ASSERT_TRUE(engine.has_value());
    auto [tx, rx] = channel::bounded<PrefetchBatch>(4);
    std::atomic<bool> ended{false};
    std::thread loop([&, rx = std::move(rx), engine = std::move(*engine)]() mutable {
      ssd_prefetch_loop(handle_, std::move(rx), std::move(engine), kFileSize, 4);
      ended = true;
    });
    PrefetchBatch batch;
    for (int i = 0; i < 6; ++i) batch.push_back(request(fmt::format("k{}", i), i * 4096, {4096}));
    tx.send(std::move(batch));
    { auto closing = std::move(tx); }
    for (int i = 0; i < first; ++i) pipe.write(file_at(i * 4096, 4096));
    std::vector<metrics::Recording> r;
    EXPECT_TRUE(kvharbor_test::wait_until([&] {
      for (auto& recording : log.take()) r.push_back(std::move(recording));
      return metric_total(r, "kvharbor_ssd_prefetch_success") == first &&
             metric_total(r, "kvharbor_ssd_prefetch_inflight") == std::min(6 - first, 4);
    })) << "never "
        << first << " reads handled with the others in the kernel";
    EXPECT_FALSE(ended.load()) << "ended with reads in the kernel";
    for (int i = first; i < 6; ++i) pipe.write(file_at(i * 4096, 4096));
    loop.join();
    std::lock_guard lock(mu_);
    ASSERT_EQ(finished_.size(), 6u);
    for (const Finished& f : finished_) EXPECT_NE(f.block, nullptr) << f.key.hash;
  }
}

}  // namespace
}  // namespace kvharbor_core::ssd_cache
