#include "core/ssd/ssd_writer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/metrics.h"
#include "tests/support/direct_io_test.h"
#include "tests/support/storage_fixture.h"

namespace kvharbor_core::ssd_cache {
namespace {

using kvharbor_test::block_bytes;
using kvharbor_test::direct_io_dir;
using kvharbor_test::file_bytes;
using kvharbor_test::metric_peak;
using kvharbor_test::metric_total;
using kvharbor_test::TempDir;
using kvharbor_test::test_block;

struct Commit {
  BlockKey key;
  std::uint64_t offset;
  bool ok;
  friend bool operator==(const Commit&, const Commit&) = default;
};

// The write pipeline on a real file and io_uring engine, reaching a ring of
// its own through a handle, as the storage engine's would.
class SsdWriterTest : public kvharbor_test::DirectIoTest {
 protected:
  void SetUp() override {
    DirectIoTest::SetUp();
    if (IsSkipped()) return;
    pool_ = *PinnedMemoryPool::create(4 << 20, false, 0);
  }

  void TearDown() override {
    if (loop_.joinable()) finish();
  }

  // Starts the pipeline over a file of `capacity` bytes, or over `fd` in
  // place of the file; with `submit`, the engine's shard submits through it.
  void start(std::uint64_t capacity, std::size_t write_inflight, int fd = -1,
             UringSubmit submit = nullptr) {
    if (fd < 0) {
      path_ = dir_->str() + "/cache.bin";
      file_.reset();  // an open cache file stays locked: the last round's goes first
      auto file = CacheFile::create(path_, capacity);
      ASSERT_TRUE(file.has_value()) << file.error().display();
      file_ = std::move(*file);
      fd = file_->fd();
    }
    const UringConfig config{shards_, 128, 10, false};
    auto engine = submit ? UringIoEngine::create_for_testing(fd, config, std::move(submit))
                         : UringIoEngine::create(fd, config);
    ASSERT_TRUE(engine.has_value());
    ring_.emplace(capacity);
    auto handle = std::make_shared<SsdStorageHandle>();
    handle->reserve_writes = [this](std::vector<std::pair<BlockKey, SealedBlockRef>> blocks) {
      std::lock_guard lock(mu_);
      if (reserve_) return reserve_(std::move(blocks));
      return ring_->reserve(std::move(blocks));
    };
    handle->commit_write = [this](const BlockKey& key, std::uint64_t offset, bool ok) {
      std::lock_guard lock(mu_);
      commits_.push_back({key, offset, ok});
      ring_->commit(key, offset, ok);
    };
    auto [tx, rx] = channel::bounded<SsdWriteBatch>(64);
    queue_.emplace(std::move(tx));
    ended_ = false;
    loop_ = std::thread([this, handle, rx = std::move(rx), engine = std::move(*engine),
                         write_inflight, capacity]() mutable {
      ssd_writer_loop(std::move(handle), std::move(rx), std::move(engine), write_inflight,
                      capacity);
      ended_ = true;
    });
  }

  void send(const std::vector<std::pair<std::string, SealedBlockRef>>& blocks) {
    SsdWriteBatch batch;
    for (const auto& [hash, block] : blocks) batch.emplace_back(BlockKey{"ns", hash}, block);
    queue_->send(std::move(batch));
  }

  // Closes the queue and waits until the pipeline has drained and ended.
  void finish() {
    queue_.reset();
    loop_.join();
  }

  std::shared_ptr<PinnedMemoryPool> pool_;
  std::string path_;
  std::shared_ptr<const CacheFile> file_;
  std::mutex mu_;
  std::optional<SsdRingBuffer> ring_;  // guarded by mu_
  std::vector<Commit> commits_;        // guarded by mu_
  std::function<std::vector<WriteInfo>(std::vector<std::pair<BlockKey, SealedBlockRef>>)> reserve_;
  std::optional<channel::Sender<SsdWriteBatch>> queue_;
  std::thread loop_;
  std::atomic<bool> ended_ = false;  // the loop has returned
  std::size_t shards_ = 1;           // of the engine start() makes
};

// Blocks named k0, k1, ... of 4096 bytes each, each with its own bytes.
std::vector<std::pair<std::string, SealedBlockRef>> numbered_blocks(
    const std::shared_ptr<PinnedMemoryPool>& pool, int from, int count) {
  std::vector<std::pair<std::string, SealedBlockRef>> blocks;
  for (int i = from; i < from + count; ++i)
    blocks.emplace_back(fmt::format("k{}", i), test_block(pool, 1, 4096, false, i));
  return blocks;
}

TEST_F(SsdWriterTest, WritesEachBlockBackToBackAndCommitsInReservationOrder) {
  start(1 << 20, 4);
  const SealedBlockRef a = test_block(pool_, 1, 4096, false, 1);
  const SealedBlockRef b = test_block(pool_, 3, 2048, true, 2);  // split: halves lie apart
  const SealedBlockRef c = test_block(pool_, 2, 1024, false, 3);
  send({{"a", a}, {"b", b}});
  send({{"c", c}});
  finish();  // closing the queue lets every running write finish first

  const std::vector<Commit> expected{
      {{"ns", "a"}, 0, true}, {{"ns", "b"}, 4096, true}, {{"ns", "c"}, 4096 + 6144, true}};
  EXPECT_EQ(commits_, expected);
  EXPECT_EQ(file_bytes(path_, 0, 4096 + 6144 + 2048),
            block_bytes(*a) + block_bytes(*b) + block_bytes(*c));
  EXPECT_EQ(ring_->find({"ns", "b"})->state, SsdIndexEntry::State::kCommitted);
}

TEST_F(SsdWriterTest, KeepsWriteInflightWritesOutstandingAndNoMore) {
  auto& log = metrics::RecordingLogForTesting::enable();
  for (const std::size_t inflight : {0, 1, 2, 4}) {
    SCOPED_TRACE(fmt::format("write_inflight {}", inflight));
    const auto most = static_cast<std::int64_t>(std::max<std::size_t>(inflight, 1));
    // The writes go into a pipe that holds one block: the first fills it,
    // and every later one waits until the test reads, so the pipeline
    // provably runs up against its limit.
    kvharbor_test::Pipe pipe(4096);
    start(1 << 20, inflight, pipe.write_end());
    log.take();
    const int count = static_cast<int>(most) + 2;
    std::vector<std::pair<std::string, SealedBlockRef>> blocks;
    for (int i = 0; i < count; ++i)
      blocks.emplace_back(fmt::format("k{}", i), test_block(pool_, 1, 4096, false, i));
    send(blocks);
    std::vector<metrics::Recording> r;
    const bool reached = kvharbor_test::wait_until([&] {
      for (auto& recording : log.take()) r.push_back(std::move(recording));
      return metric_total(r, "kvharbor_ssd_write_inflight") == most;
    });
    EXPECT_TRUE(reached) << "never " << most << " writes outstanding at once";
    // Waiting writes get room in no fixed order: compare them block by block.
    const std::string written = pipe.read(count * 4096);
    std::multiset<std::string> got, expected;
    for (int i = 0; i < count; ++i) {
      got.insert(written.substr(i * 4096, 4096));
      expected.insert(block_bytes(*blocks[i].second));
    }
    EXPECT_EQ(got, expected);
    finish();
    for (auto& recording : log.take()) r.push_back(std::move(recording));
    EXPECT_EQ(metric_peak(r, "kvharbor_ssd_write_inflight"), most);
    EXPECT_EQ(metric_total(r, "kvharbor_ssd_write_inflight"), 0);
    EXPECT_EQ(metric_total(r, "kvharbor_ssd_write_bytes"), count * 4096);
    EXPECT_EQ(metric_total(r, "kvharbor_ssd_write_queue_pending"), -count);
    ASSERT_EQ(commits_.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(commits_[i].offset, 4096u * i);
      EXPECT_TRUE(commits_[i].ok);
    }
    commits_.clear();
    pool_ = *PinnedMemoryPool::create(4 << 20, false, 0);
  }
}

TEST_F(SsdWriterTest, AFailedWriteIsCommittedAsFailedBeforeTheNextOne) {
  start(1 << 20, 4);
  // The first placement is not sector-aligned: direct I/O refuses it.
  reserve_ = [this](std::vector<std::pair<BlockKey, SealedBlockRef>> blocks) {
    std::vector<WriteInfo> placed = ring_->reserve(std::move(blocks));
    if (!placed.empty()) placed[0].physical_offset += 100;
    return placed;
  };
  const SealedBlockRef bad = test_block(pool_, 1, 4096, false, 1);
  const SealedBlockRef good = test_block(pool_, 1, 4096, false, 2);
  send({{"bad", bad}, {"good", good}});
  finish();
  EXPECT_EQ(commits_,
            (std::vector<Commit>{{{"ns", "bad"}, 0, false}, {{"ns", "good"}, 4096, true}}));
  EXPECT_EQ(ring_->find({"ns", "bad"}), nullptr);
  EXPECT_EQ(ring_->find({"ns", "good"})->state, SsdIndexEntry::State::kCommitted);
}

TEST_F(SsdWriterTest, BlocksGoneFromMemoryAreNotWrittenButStillCounted) {
  auto& log = metrics::RecordingLogForTesting::enable();
  start(1 << 20, 2);
  log.take();
  bool reserved = false;
  reserve_ = [&](std::vector<std::pair<BlockKey, SealedBlockRef>>) {
    reserved = true;
    return std::vector<WriteInfo>{};
  };
  SsdWriteBatch batch{{BlockKey{"ns", "gone"}, test_block(pool_, 1, 4096, false, 1)},
                      {BlockKey{"ns", "also"}, test_block(pool_, 1, 4096, false, 2)}};
  queue_->send(std::move(batch));  // the weak references expire at once
  finish();
  EXPECT_FALSE(reserved);
  EXPECT_TRUE(commits_.empty());
  EXPECT_EQ(metric_total(log.take(), "kvharbor_ssd_write_queue_pending"), -2);
}

TEST_F(SsdWriterTest, AWriteWaitsForAnEarlierWriteIntoTheSameStretchOfTheFile) {
  // Two one-lap batches land on the same file bytes; the second must not
  // be written while the first may still be running, or the first could
  // land last and leave its bytes under the second's committed entry.
  auto& log = metrics::RecordingLogForTesting::enable();
  start(64 << 10, 8);
  log.take();
  const SealedBlockRef first = test_block(pool_, 16, 4096, false, 1);
  const SealedBlockRef second = test_block(pool_, 16, 4096, false, 2);
  send({{"first", first}});
  send({{"second", second}});
  finish();
  EXPECT_EQ(metric_peak(log.take(), "kvharbor_ssd_write_inflight"), 1);
  EXPECT_EQ(file_bytes(path_, 0, 64 << 10), block_bytes(*second));
  EXPECT_EQ(ring_->find({"ns", "first"}), nullptr);  // evicted by the second lap
  EXPECT_EQ(ring_->find({"ns", "second"})->state, SsdIndexEntry::State::kCommitted);
}

struct FailingWrites {
  const char* name;
  std::vector<int> failing;  // block numbers whose placement direct I/O refuses
  std::size_t shards = 1;    // several complete writes on threads of their own
};

class SsdWriterFailureTest : public SsdWriterTest,
                             public ::testing::WithParamInterface<FailingWrites> {};

TEST_P(SsdWriterFailureTest, EveryWriteIsCommittedOnceInStartOrderWhicheverFail) {
  // Four writes at a time over eleven blocks in two batches: the slots of
  // the in-flight ring are reused, and a refused write finishes at once,
  // ahead of the earlier writes still running.
  const std::vector<int>& failing = GetParam().failing;
  shards_ = GetParam().shards;
  start(1 << 20, 4);
  reserve_ = [this, &failing](std::vector<std::pair<BlockKey, SealedBlockRef>> blocks) {
    std::vector<WriteInfo> placed = ring_->reserve(std::move(blocks));
    for (WriteInfo& info : placed) {
      const int number = std::stoi(info.key.hash.substr(1));
      if (std::ranges::count(failing, number) > 0) info.physical_offset += 100;
    }
    return placed;
  };
  const auto first = numbered_blocks(pool_, 0, 6);
  const auto second = numbered_blocks(pool_, 6, 5);
  send(first);
  send(second);
  finish();

  std::vector<Commit> expected;
  for (int i = 0; i < 11; ++i) {
    const bool fails = std::ranges::count(failing, i) > 0;
    expected.push_back({{"ns", fmt::format("k{}", i)}, 4096u * i, !fails});
  }
  EXPECT_EQ(commits_, expected);
  for (int i = 0; i < 11; ++i) {
    const auto& [hash, block] = i < 6 ? first[i] : second[i - 6];
    const SsdIndexEntry* entry = ring_->find({"ns", hash});
    if (std::ranges::count(failing, i) > 0) {
      EXPECT_EQ(entry, nullptr) << hash;
    } else {
      ASSERT_NE(entry, nullptr) << hash;
      EXPECT_EQ(entry->state, SsdIndexEntry::State::kCommitted) << hash;
      EXPECT_EQ(file_bytes(path_, 4096u * i, 4096), block_bytes(*block)) << hash;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, SsdWriterFailureTest,
    ::testing::Values(FailingWrites{"None", {}}, FailingWrites{"TheFirst", {0}},
                      FailingWrites{"OneBehindRunningWrites", {2}},
                      FailingWrites{"SeveralAcrossBothBatches", {1, 3, 7, 8}},
                      FailingWrites{"TheLast", {10}},
                      FailingWrites{"SeveralOnFourShards", {1, 3, 7, 8}, 4},
                      FailingWrites{"All", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SsdWriterTest, WhenTheShardFailsForGoodEveryWriteIsCommittedOnceAsFailed) {
  // The shard's first submit fails: it answers what it holds with the
  // error and stops, and every later hand-over to it is refused.
  auto calls = std::make_shared<std::atomic<int>>(0);
  start(1 << 20, 4, -1, [calls](io_uring&, unsigned) {
    calls->fetch_add(1);
    return -EIO;
  });
  const auto first = numbered_blocks(pool_, 0, 6);  // the queue holds them weakly
  const auto second = numbered_blocks(pool_, 6, 5);
  send(first);
  ASSERT_TRUE(kvharbor_test::wait_until([&] {
    std::lock_guard lock(mu_);
    return commits_.size() == 6;
  }));
  // The shard has stopped by now: this batch is refused at hand-over.
  send(second);
  finish();

  std::vector<Commit> expected;
  for (int i = 0; i < 11; ++i)
    expected.push_back({{"ns", fmt::format("k{}", i)}, 4096u * i, false});
  EXPECT_EQ(commits_, expected);
  EXPECT_EQ(calls->load(), 1) << "an I/O error is no transient refusal";
  for (int i = 0; i < 11; ++i) EXPECT_EQ(ring_->find({"ns", fmt::format("k{}", i)}), nullptr);
}

TEST_F(SsdWriterTest, ClosingTheQueueWhileWritesWaitInTheKernelCommitsEachBeforeTheLoopEnds) {
  auto& log = metrics::RecordingLogForTesting::enable();
  // The pipe holds one block: the first write fills it and the next three
  // wait in the kernel until the test reads; two more wait for room.
  kvharbor_test::Pipe pipe(4096);
  start(1 << 20, 4, pipe.write_end());
  log.take();
  const auto blocks = numbered_blocks(pool_, 0, 6);
  send(blocks);
  std::vector<metrics::Recording> r;
  ASSERT_TRUE(kvharbor_test::wait_until([&] {
    for (auto& recording : log.take()) r.push_back(std::move(recording));
    return metric_total(r, "kvharbor_ssd_write_inflight") == 4;
  }));
  queue_.reset();  // closes the queue with writes in the kernel
  {
    std::lock_guard lock(mu_);
    EXPECT_LE(commits_.size(), 1u) << "a write was committed before its bytes left";
  }
  EXPECT_FALSE(ended_) << "the loop ended with writes in the kernel";
  const std::string written = pipe.read(6 * 4096);
  loop_.join();
  EXPECT_TRUE(ended_);
  ASSERT_EQ(commits_.size(), 6u);
  std::multiset<std::string> got, expected;
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(commits_[i], (Commit{{"ns", fmt::format("k{}", i)}, 4096u * i, true}));
    got.insert(written.substr(i * 4096, 4096));
    expected.insert(block_bytes(*blocks[i].second));
  }
  EXPECT_EQ(got, expected);
  for (auto& recording : log.take()) r.push_back(std::move(recording));
  EXPECT_EQ(metric_total(r, "kvharbor_ssd_write_inflight"), 0);
}

}  // namespace
}  // namespace kvharbor_core::ssd_cache
