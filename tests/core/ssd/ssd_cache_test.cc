/*
 * Exercises the SSD tier below the in-memory block cache, from creating its file to writing,
 * prefetching, locking and shutdown. Most tests save blocks through a StorageFixture, wait for the
 * ring to settle, then compare the file or the prefetched blocks with pattern_bytes of a known
 * seed. Tests that need captured log output, a process-wide limit or a second process run their
 * engines in a child and report through its exit code and stderr. Metrics are read with take(),
 * first called after setup to discard what setup recorded. One test replaces the engine's
 * pipelines with its own so that it can watch reads race a wrapping writer.
 */
#include "core/ssd/ssd_cache.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/logging.h"
#include "core/base/metrics.h"
#include "core/base/os_error.h"
#include "core/ssd/ssd_prefetch.h"
#include "core/ssd/ssd_writer.h"
#include "core/storage/storage_engine.h"
#include "tests/support/child_process.h"
#include "tests/support/direct_io_test.h"
#include "tests/support/storage_fixture.h"

namespace kvharbor_core {
namespace {

using kvharbor_test::block_bytes;
using kvharbor_test::direct_io_dir;
using kvharbor_test::file_bytes;
using kvharbor_test::has_record;
using kvharbor_test::metric_total;
using kvharbor_test::pattern_bytes;
using kvharbor_test::records_of;
using kvharbor_test::run_in_child;
using kvharbor_test::ssd_config;
using kvharbor_test::StorageFixture;
using kvharbor_test::TempDir;
using kvharbor_test::wait_until;
namespace fs = std::filesystem;

constexpr std::uint64_t kKiB = 1024, kMiB = 1 << 20;
// Every block of two_slot_batch: a 4 KiB slot, then a split 2 KiB slot.
constexpr std::uint64_t kTwoSlotBlock = 6 * kKiB;

// The directory iterator holds a descriptor of its own while it counts, so the result includes it.
// Each call has the same surplus, which makes the number fit only for comparing one call with
// another.
int open_fds() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The namespace has to equal the one two_slot_batch puts in its RawSaveBatch, or lookups of saved
// blocks would miss.
BlockKey key(const std::string& hash) { return BlockKey{"ns", hash}; }

std::vector<std::string> hashes(int n, const char* prefix = "h") {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("{}{}", prefix, i));
  return out;
}

// A save batch of blocks with two slots each, the way save workers leave
// them in pinned memory: slot 0 contiguous (4 KiB per block), slot 1 split
// (2 KiB per block, its K halves and V halves in two allocations with a
// 1 KiB stride). Block i's bytes in the file's layout are
// pattern_bytes(seed + i, kTwoSlotBlock).
RawSaveBatch two_slot_batch(StorageEngine& engine, const std::vector<std::string>& block_hashes,
                            unsigned seed, NumaNode node = NumaNode(0)) {
  // An engine without NUMA awareness gets the default NumaNode for its allocations, while the
  // batch itself still carries the node that was passed in.
  const std::size_t n = block_hashes.size();
  const NumaNode pool_node = engine.is_numa_aware() ? node : NumaNode();
  auto whole = engine.pinned_allocator().allocate(n * 4 * kKiB, pool_node);
  auto k = engine.pinned_allocator().allocate(n * kKiB, pool_node);
  auto v = engine.pinned_allocator().allocate(n * kKiB, pool_node);
  if (!whole || !k || !v) std::abort();  // the pool is too small for the test
  // For block 1, pattern bytes 0 to 4095 go to whole + 4096, bytes 4096 to 5119 to k + 1024 and
  // bytes 5120 to 6143 to v + 1024. Joined in the order slot 0, K, V they give the block as the
  // file must hold it.
  for (std::size_t i = 0; i < n; ++i) {
    const std::string bytes = pattern_bytes(seed + i, kTwoSlotBlock);
    std::memcpy(whole->ptr() + i * 4 * kKiB, bytes.data(), 4 * kKiB);
    std::memcpy(k->ptr() + i * kKiB, bytes.data() + 4 * kKiB, kKiB);
    std::memcpy(v->ptr() + i * kKiB, bytes.data() + 5 * kKiB, kKiB);
  }
  // The split layer states 2 KiB per block although each of its two pointers covers 1 KiB, and its
  // last field is the stride between blocks. The contiguous layer leaves the second pointer null
  // and the stride 0.
  return RawSaveBatch{
      "ns",
      {RawSaveLayer{block_hashes, 0, 4 * kKiB, nullptr, whole, whole->ptr(), nullptr, 0},
       RawSaveLayer{block_hashes, 1, 2 * kKiB, k, v, k->ptr(), v->ptr(), kKiB}},
      2,
      node};
}

// Evicts every cached block by asking for the whole pool (of `node`).
void evict_all(StorageEngine& engine, std::uint64_t pool_bytes,
               std::optional<NumaNode> node = std::nullopt) {
  // For a NUMA engine the size is that of one node's share: the two-node test asks for 1 MiB on
  // each node of a 2 MiB pool.
  engine.allocate(pool_bytes, node);  // what it gets is dropped at once
}

class SsdCacheTest : public kvharbor_test::DirectIoTest {
 protected:
  std::string path(const std::string& relative) const { return dir_->str() + "/" + relative; }
};

TEST_F(SsdCacheTest, TheFileIsCreatedWithItsDirectoriesTruncatedSizedAndOpenedForDirectIo) {
  const std::string file = path("a/b/c/cache.bin");
  // Only the first directory exists beforehand, so create() has to cope with an existing parent
  // and also make the two levels below it.
  fs::create_directories(path("a"));
  {
    auto made = CacheFile::create(file, 64 * kKiB);
    ASSERT_TRUE(made.has_value()) << made.error().display();
    EXPECT_TRUE(fs::is_directory(path("a/b/c")));
    EXPECT_EQ(fs::file_size(file), 64 * kKiB);
    EXPECT_NE(fcntl((*made)->fd(), F_GETFL) & O_DIRECT, 0);
    // A second descriptor without O_DIRECT is used because direct I/O needs aligned buffers,
    // offsets and lengths, which a nine-byte string literal does not offer.
    const int fd = open(file.c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, "old bytes", 9, 0), 9);
    close(fd);
  }
  // A second start truncates: nothing of the first run is left.
  auto again = CacheFile::create(file, 4 * kKiB);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(fs::file_size(file), 4 * kKiB);
  // Shrinking the file from 64 KiB to 4 KiB would by itself keep the bytes at offset 0. Zeros here
  // show that the old content was discarded and not merely cut to length.
  EXPECT_EQ(file_bytes(file, 0, 9), std::string(9, '\0'));
}

TEST_F(SsdCacheTest, StartUpFailuresAreReturnedAndReleaseWhatWasOpened) {
  dir_->write("plain", "a file, not a directory");
  dir_->mkdir("taken");
  SsdCacheConfig good = ssd_config(*dir_, 64 * kKiB);
  struct Case {
    const char* name;
    SsdCacheConfig config;
    std::string error;
    IoError::Kind kind = IoError::Kind::kOs;
  };
  // Each case starts from a copy of the working configuration and changes one setting, so a
  // failure can only come from that setting.
  auto with = [&](auto change) {
    SsdCacheConfig config = good;
    change(config);
    return config;
  };
  // A directory cannot be made below the regular file "plain", which gives ENOTDIR, and opening
  // the directory "taken" for writing gives EISDIR. A capacity of ~0ull becomes -1 as a signed
  // file length, which the kernel refuses with EINVAL.
  const Case cases[] = {
      {"parent cannot be created", with([&](auto& c) { c.path = path("plain/sub/cache.bin"); }),
       os_error_text(ENOTDIR)},
      {"file cannot be opened", with([&](auto& c) { c.path = path("taken"); }),
       os_error_text(EISDIR)},
      {"length cannot be set", with([](auto& c) { c.capacity_bytes = ~0ull; }),
       os_error_text(EINVAL)},
      {"no write queue", with([](auto& c) { c.write_queue_depth = 0; }),
       "write_queue_depth must be greater than zero", IoError::Kind::kInvalidInput},
      {"no prefetch queue", with([](auto& c) { c.prefetch_queue_depth = 0; }),
       "prefetch_queue_depth must be greater than zero", IoError::Kind::kInvalidInput},
  };
  const int fds_before = open_fds();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tier = StorageEngine::init_ssd_state(c.config);
    ASSERT_FALSE(tier.has_value());
    EXPECT_EQ(tier.error().display(), c.error);
    EXPECT_EQ(tier.error().kind(), c.kind);
    EXPECT_EQ(open_fds(), fds_before);  // the file (and the ring's fd) closed again
  }
  EXPECT_TRUE(kvharbor_test::wait_for_ssd_threads_to_end());
}

TEST_F(SsdCacheTest, TheEngineRunsWithoutTheTierWhenItCannotStart) {
  dir_->mkdir("taken");
  const std::string taken = path("taken"), good = path("ssd/cache.bin");
  // The exit code tells which step failed: 3 is logging, 4 a tier despite the broken path, 5 a
  // missing tier or writer, and 6 an engine without SSD settings that reports a tier or accepts a
  // batch.
  const auto result = run_in_child([&] {
    if (!logging::init_stderr(logging::kDefaultFilter)) _exit(3);
    SsdCacheConfig broken = ssd_config(*dir_, kMiB);
    broken.path = taken;
    {
      StorageFixture without(kMiB, broken);
      if (without.engine().has_ssd_tier()) _exit(4);
    }
    {
      StorageFixture with(kMiB, ssd_config(*dir_, kMiB));
      if (!with.engine().has_ssd_tier() || !with.engine().has_ssd_writer()) _exit(5);
    }
    StorageFixture none(kMiB);
    if (none.engine().has_ssd_tier() || none.engine().offer_ssd_batch({})) _exit(6);
  });
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto records = records_of(result.err);
  EXPECT_TRUE(
      has_record(records, "ERROR", "Failed to initialize SSD cache: Is a directory (os error 21)"))
      << result.err;
  EXPECT_TRUE(has_record(records, "INFO",
                         fmt::format("SSD cache initialized at {} (capacity 1.0 MiB)", good)));
  for (const auto& r : records) {
    if (r.message.starts_with("SSD cache") || r.message.starts_with("Failed to initialize SSD")) {
      EXPECT_EQ(r.target, "kvharbor_core::storage") << r;
    }
  }
}

TEST_F(SsdCacheTest, ASecondEngineOnTheSameFileStartsWithoutTheTier) {
  const SsdCacheConfig config = ssd_config(*dir_, kMiB);
  const std::string locked = fmt::format(
      "Failed to initialize SSD cache: cache file {} is locked by another storage engine",
      config.path);
  // The first engine's blocks, byte for byte, where its ring put them.
  auto first_blocks_intact = [&] {
    // The blocks are expected at offsets 0, 6144 and 12288, as a fresh ring fills from the start
    // of the file. Together with the unchanged length this shows that a refused engine neither
    // truncated nor overwrote the owner's file.
    for (unsigned i = 0; i < 3; ++i) {
      EXPECT_EQ(file_bytes(config.path, i * kTwoSlotBlock, kTwoSlotBlock),
                pattern_bytes(10 + i, kTwoSlotBlock))
          << "block " << i;
    }
    EXPECT_EQ(fs::file_size(config.path), kMiB);
  };
  // The owner of the first engine says when it is up, then runs until the
  // parent closes its end of `link`.
  int link[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, link), 0);
  kvharbor_test::RunningChild owner([&] {
    // The child must drop its copy of the parent's end. While it held one, its own read below
    // would never see end of file, even after the parent had closed.
    close(link[0]);
    if (!logging::init_stderr(logging::kDefaultFilter)) _exit(3);
    {
      StorageFixture first(4 * kMiB, config);
      ASSERT_TRUE(first.engine().has_ssd_tier());
      first.save(two_slot_batch(first.engine(), hashes(3), 10));
      ASSERT_TRUE(first.wait_ssd_settled(3 * kTwoSlotBlock).has_value());
      {
        StorageFixture second(4 * kMiB, config);  // in the same process
        EXPECT_FALSE(second.engine().has_ssd_tier());
      }
      first_blocks_intact();
      char byte = 'r';
      // The byte tells the parent that the blocks are on disk and the lock is held. The read after
      // it returns 0 only when the parent closes its end, so the first engine stays alive while
      // the other process tries the file.
      ASSERT_EQ(write(link[1], &byte, 1), 1);
      ASSERT_EQ(read(link[1], &byte, 1), 0);
      first_blocks_intact();
    }
    // The lock went with the first engine's tier.
    StorageFixture after(kMiB, config);
    EXPECT_TRUE(after.engine().has_ssd_tier());
  });
  // With this copy closed, a child that dies before sending its byte makes the read below return
  // 0, so the assertion fails where it would otherwise wait forever.
  close(link[1]);
  // Closed before the owner is awaited, on every path.
  std::unique_ptr<int, void (*)(int*)> our_end(&link[0], [](int* fd) { close(*fd); });
  char byte;
  ASSERT_EQ(read(link[0], &byte, 1), 1) << "the first engine did not start";

  const auto other = run_in_child([&] {  // in another process
    if (!logging::init_stderr(logging::kDefaultFilter)) _exit(3);
    StorageFixture third(kMiB, config);
    if (third.engine().has_ssd_tier()) _exit(4);
  });
  EXPECT_EQ(other.exit_code, 0) << other.err;
  EXPECT_TRUE(has_record(records_of(other.err), "ERROR", locked)) << other.err;

  // This has to come before finish(): the owner is blocked in its read until this end closes, so
  // waiting for it first would leave both processes waiting on each other.
  our_end.reset();  // the owner goes on
  const auto& result = owner.finish();
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  int refusals = 0;
  for (const auto& r : records_of(result.err)) refusals += r.message == locked;
  EXPECT_EQ(refusals, 1) << result.err;  // the second engine's; the last one got the tier
}

TEST_F(SsdCacheTest, SealedBatchesAreWrittenSlotsBackToBackAndCommitted) {
  auto& log = metrics::RecordingLogForTesting::enable();
  StorageFixture fixture(4 * kMiB, ssd_config(*dir_, kMiB));
  log.take();
  fixture.save(two_slot_batch(fixture.engine(), hashes(3), 10));
  fixture.save(two_slot_batch(fixture.engine(), {"x"}, 20));
  auto ring = fixture.wait_ssd_settled(4 * kTwoSlotBlock);
  ASSERT_TRUE(ring.has_value());

  const std::string file = ssd_config(*dir_, kMiB).path;
  for (std::size_t i = 0; i < 3; ++i) {
    const SsdIndexEntry* entry = ring->find(key(fmt::format("h{}", i)));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->state, SsdIndexEntry::State::kCommitted);
    EXPECT_EQ(entry->len, kTwoSlotBlock);
    EXPECT_EQ(entry->slots, (std::vector<SlotMeta>{{4 * kKiB, NumaNode(0), false},
                                                   {2 * kKiB, NumaNode(0), true}}));
    EXPECT_EQ(file_bytes(file, entry->physical_offset, kTwoSlotBlock),
              pattern_bytes(10 + i, kTwoSlotBlock));
  }
  // The second batch follows the first.
  EXPECT_EQ(ring->find(key("x"))->offset, 3 * kTwoSlotBlock);
  EXPECT_EQ(file_bytes(file, 3 * kTwoSlotBlock, kTwoSlotBlock), pattern_bytes(20, kTwoSlotBlock));

  const auto recorded = log.take();
  EXPECT_EQ(metric_total(recorded, "kvharbor_ssd_write_bytes"), 4 * kTwoSlotBlock);
  EXPECT_EQ(metric_total(recorded, "kvharbor_ssd_write_queue_pending"), 0);  // +3 +1, -3 -1
  EXPECT_EQ(metric_total(recorded, "kvharbor_ssd_write_inflight"), 0);
}

TEST_F(SsdCacheTest, PrefetchedBlocksComeBackIntoTheCacheByteForByte) {
  auto& log = metrics::RecordingLogForTesting::enable();
  StorageFixture fixture(kMiB, ssd_config(*dir_, kMiB));
  StorageEngine& engine = fixture.engine();
  fixture.save(two_slot_batch(engine, hashes(3), 30));
  ASSERT_TRUE(fixture.wait_ssd_settled(3 * kTwoSlotBlock).has_value());
  evict_all(engine, kMiB);
  ASSERT_EQ(engine.cache_size_for_testing(), 0u);
  // Discards the metrics of the save and the eviction, so that the insertions and resident bytes
  // checked below come from the prefetch alone.
  log.take();

  const std::vector<BlockKey> keys{key("h0"), key("h1"), key("h2")};
  // Four keys are requested and three counted, since "unknown" has no entry in the ring. A key
  // without an entry does not stop those after it from being fetched.
  EXPECT_EQ(engine.prefetch_for_testing({key("h0"), key("unknown"), key("h1"), key("h2")}), 3u);
  ASSERT_TRUE(wait_until([&] {
    for (const BlockKey& k : keys)
      if (engine.is_prefetching_for_testing(k)) return false;
    return true;
  }));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SealedBlockRef block = engine.cached_block_for_testing(keys[i]);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(block->slot_numa_nodes.empty());  // rebuilt from the file
    EXPECT_EQ(block->footprint, kTwoSlotBlock);
    EXPECT_TRUE(block->slots[1]->is_split());
    EXPECT_EQ(block_bytes(*block), pattern_bytes(30 + i, kTwoSlotBlock));
  }
  const auto recorded = log.take();
  EXPECT_EQ(metric_total(recorded, "kvharbor_ssd_prefetch_success"), 3);
  EXPECT_EQ(metric_total(recorded, "kvharbor_cache_block_insertions"), 3);
  EXPECT_EQ(metric_total(recorded, "kvharbor_cache_resident_bytes"), 3 * kTwoSlotBlock);
}

TEST_F(SsdCacheTest, PrefetchReadsIntoMemoryOfTheNodeEachBlockCameFrom) {
  // The nodes are described by a temporary directory, so the test does not depend on the machine
  // having two of them.
  const TempDir nodes = kvharbor_test::node_dir_with({0, 1});
  StorageFixture fixture(2 * kMiB, false, {NumaNode(0), NumaNode(1)}, nodes.str(),
                         ssd_config(*dir_, kMiB));
  StorageEngine& engine = fixture.engine();
  fixture.save(two_slot_batch(engine, {"n0"}, 1, NumaNode(0)));
  fixture.save(two_slot_batch(engine, {"n1"}, 2, NumaNode(1)));
  ASSERT_TRUE(fixture.wait_ssd_settled(2 * kTwoSlotBlock).has_value());
  evict_all(engine, kMiB, NumaNode(0));
  evict_all(engine, kMiB, NumaNode(1));
  ASSERT_EQ(engine.prefetch_for_testing({key("n0"), key("n1")}), 2u);
  ASSERT_TRUE(wait_until([&] {
    return !engine.is_prefetching_for_testing(key("n0")) &&
           !engine.is_prefetching_for_testing(key("n1"));
  }));
  const auto& pools = engine.pinned_allocator().node_pools();
  for (const auto& [hash, node] : {std::pair{"n0", 0u}, std::pair{"n1", 1u}}) {
    SealedBlockRef block = engine.cached_block_for_testing(key(hash));
    ASSERT_NE(block, nullptr) << hash;
    // Comparing the pool itself shows where the memory came from. Equal bytes alone would also
    // pass if both blocks had been read into the same node's pool.
    for (const LayerBlockRef& slot : block->slots)
      EXPECT_EQ(slot->allocation->pool(), pools.at(NumaNode(node))) << hash;
    EXPECT_EQ(block_bytes(*block), pattern_bytes(node + 1, kTwoSlotBlock));
  }
}

TEST_F(SsdCacheTest, FailedAndShortWritesRemoveTheirEntries) {
  // The kernel refuses writes past the file-size limit and cuts one that
  // crosses it short: h3 straddles the limit, h4 to h7 lie beyond it.
  const auto result = run_in_child([&] {
    if (!logging::init_stderr(logging::kDefaultFilter)) _exit(3);
    // The default action of SIGXFSZ ends the process. With the signal ignored, a write beyond the
    // limit returns EFBIG, which the writer can handle as a failed write.
    signal(SIGXFSZ, SIG_IGN);
    // The fixture must exist before the limit is set: giving the cache file its 64 KiB length
    // under a 14 KiB limit would fail, and the engine would run without the tier.
    StorageFixture fixture(kMiB, ssd_config(*dir_, 64 * kKiB, 2));
    const rlimit limit{14 * kKiB, RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(4);
    // With 4 KiB blocks, h0 to h2 end at 12288, below the limit of 14336. The write of h3 covers
    // 12288 to 16384 and can store only 2048 bytes. It has to count as failed, because a committed
    // entry promises the whole block.
    fixture.save(fixture.batch(hashes(8), 4 * kKiB));
    auto ring = fixture.wait_ssd_settled(8 * 4 * kKiB);
    if (!ring) _exit(5);
    for (int i = 0; i < 8; ++i) {
      const SsdIndexEntry* entry = ring->find(key(fmt::format("h{}", i)));
      const bool written = entry != nullptr && entry->state == SsdIndexEntry::State::kCommitted;
      // Blocks 0 to 2 must be committed and the rest must not be. The exit code names the first
      // block that breaks this, for example 13 for h3.
      if (written != (i < 3)) _exit(10 + i);
    }
  });
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto records = records_of(result.err);
  // The hash is logged as byte values: 104 and 51 are "h" and "3", the block that was cut short.
  EXPECT_TRUE(
      has_record(records, "WARN",
                 "SSD cache write failed for BlockKey { namespace: \"ns\", hash: [104, 51] }"))
      << result.err;
  int failures = 0;
  for (const auto& r : records) {
    if (r.message.starts_with("SSD cache write failed for")) {
      ++failures;
      EXPECT_EQ(r.target, "kvharbor_core::ssd_cache");
    }
  }
  EXPECT_EQ(failures, 5);
}

TEST_F(SsdCacheTest, AFullWriteQueueDropsTheBatchWithAWarning) {
  const auto result = run_in_child([&] {
    if (!logging::init_stderr(logging::kDefaultFilter)) _exit(3);
    auto& log = metrics::RecordingLogForTesting::enable();
    // One write at a time and room for one batch: while the writer works
    // through a thousand blocks, a second batch fills the queue.
    StorageFixture fixture(16 * kMiB, ssd_config(*dir_, 8 * kMiB, 1, 1, 1));
    StorageEngine& engine = fixture.engine();
    engine.send_insert_command(fixture.batch(hashes(1000, "big"), 4 * kKiB));
    for (const char* hash : {"a", "b", "c"})
      engine.send_insert_command(fixture.batch({hash}, 4 * kKiB));
    fixture.gc(std::chrono::hours(1));
    if (engine.cache_size_for_testing() != 1003) _exit(4);  // dropped batches stay cached
    // How many of the small batches find the queue full depends on how fast the writer takes them,
    // so only a minimum of one drop is required.
    if (metric_total(log.take(), "kvharbor_ssd_write_queue_full") < 1) _exit(5);
  });
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(has_record(records_of(result.err), "WARN", "SSD write queue full, dropping 1 blocks"))
      << result.err;
}

TEST_F(SsdCacheTest, AReadRacingAWrappingWriterNeverReturnsStaleBytes) {
  // The storage engine's own ring and callbacks, driven by pipelines of the
  // test's own so that every finished prefetch can be watched: a writer
  // keeps wrapping a small ring while readers fetch its oldest blocks.
  constexpr std::uint64_t kCapacity = 64 * kKiB, kBlock = 4 * kKiB;
  constexpr int kBlocks = 800;
  SsdCacheConfig config = ssd_config(*dir_, kCapacity);
  StorageFixture fixture(8 * kMiB, config);
  StorageEngine& engine = fixture.engine();
  std::shared_ptr<const SsdStorageHandle> real = StorageEngine::make_ssd_handle(fixture.shared());
  auto [done_tx, done_rx] = channel::unbounded<std::pair<BlockKey, SealedBlockRef>>();
  // Copying the handle keeps the engine's other callbacks and replaces only finish_prefetch. The
  // replacement reports a copy of the key and block before it moves them into the real callback,
  // so the engine still sees each result.
  auto handle = std::make_shared<SsdStorageHandle>(*real);
  handle->finish_prefetch = [real, done_tx](BlockKey key, SealedBlockRef block) mutable {
    done_tx.send({key, block});
    real->finish_prefetch(std::move(key), std::move(block));
  };

  const int fd = open(config.path.c_str(), O_RDWR | O_DIRECT);
  ASSERT_GE(fd, 0);
  auto uring = *UringIoEngine::create(fd, {1, 128, 10, false});
  auto [write_tx, write_rx] = channel::bounded<SsdWriteBatch>(4);
  auto [prefetch_tx, prefetch_rx] = channel::bounded<PrefetchBatch>(4);
  // Both loops own their receivers but use the handle and the ring by reference, so the threads
  // have to be joined before those go away.
  std::thread writer([&, rx = std::move(write_rx)]() mutable {
    ssd_cache::ssd_writer_loop(handle, std::move(rx), uring, 4, kCapacity);
  });
  std::thread reader([&, rx = std::move(prefetch_rx)]() mutable {
    ssd_cache::ssd_prefetch_loop(handle, std::move(rx), uring, kCapacity, 4);
  });

  auto pool = *PinnedMemoryPool::create(kBlocks * kBlock, false, 0);
  std::vector<SealedBlockRef> blocks;  // alive until written
  for (int i = 0; i < kBlocks; ++i)
    blocks.push_back(kvharbor_test::test_block(pool, 1, kBlock, false, i));
  std::atomic<bool> written{false}, reading{false};
  std::thread feeder([&, tx = std::move(write_tx)]() mutable {
    // The ring holds 16 blocks, so blocks 0 to 31 fill it twice. The feeder then stops until the
    // main thread has sent its first prefetch, which leaves the other 768 blocks to overwrite the
    // ring while reads are under way.
    for (int i = 0; i < kBlocks; ++i) {
      // The rest of the blocks wrap the ring while the first reads run.
      if (i == 2 * kCapacity / kBlock) wait_until([&] { return reading.load(); });
      tx.send({{key(fmt::format("{}", i)), blocks[i]}});
    }
    written = true;
  });

  int sent = 0, finished = 0, with_block = 0;
  // Runs only on the test's thread, so its counters need no locking. A null block is a legitimate
  // result while the writer races the read. What must not happen is a block whose bytes differ
  // from the pattern of its own number.
  auto collect = [&] {
    while (auto done = done_rx.try_recv()) {
      ++finished;
      if (done->second != nullptr) {
        ++with_block;
        EXPECT_EQ(block_bytes(*done->second), pattern_bytes(std::stoi(done->first.hash), kBlock))
            << "stale bytes for block " << done->first.hash;
      }
    }
  };
  while (!written) {
    // The oldest committed blocks are the next to be overwritten; the
    // newest are the likeliest to come back.
    std::optional<SsdRingBuffer> ring = engine.ssd_ring_for_testing();
    std::vector<std::pair<BlockKey, const SsdIndexEntry*>> readable;
    // An item of the order is used only if the index still has the key at that offset, the ring
    // still covers the offset and the write is committed. The snapshot may be outdated once the
    // read starts, and that is the race under test.
    for (const auto& [k, offset] : ring->order()) {
      const SsdIndexEntry* entry = ring->find(k);
      if (entry != nullptr && entry->offset == offset && ring->is_offset_valid(offset) &&
          entry->state == SsdIndexEntry::State::kCommitted)
        readable.emplace_back(k, entry);
    }
    PrefetchBatch batch;
    // Even steps take from the old end and odd steps from the new end: with 16 readable blocks the
    // batch holds positions 0, 15, 1 and 14. Stopping at the list's size keeps a short list from
    // giving the same block twice.
    for (std::size_t i = 0; i < readable.size() && batch.size() < 4; ++i) {
      const auto& [k, entry] = readable[i % 2 == 0 ? i / 2 : readable.size() - 1 - i / 2];
      batch.push_back({k, entry->slots, entry->offset, entry->len, entry->physical_offset});
    }
    // Bounds the outstanding reads: a new batch goes out only while fewer than 16 are unanswered,
    // so at most 19 can be pending.
    if (!batch.empty() && sent - finished < 16) {
      sent += static_cast<int>(batch.size());
      prefetch_tx.send(std::move(batch));
      reading = true;
    }
    collect();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  feeder.join();
  // Once the writer has settled nothing overwrites the ring any more: every
  // committed block read from then on comes back, with its own bytes.
  EXPECT_TRUE(fixture.wait_ssd_settled(kBlocks * kBlock).has_value());
  EXPECT_TRUE(wait_until([&] {
    collect();
    return finished == sent;
  }));
  // The totals so far are set aside because the two phases have different rules: a racing read may
  // return nothing, while every read after this point must return its block.
  const int racing_sent = sent, racing_with_block = with_block;
  std::optional<SsdRingBuffer> ring = engine.ssd_ring_for_testing();
  PrefetchBatch quiet;
  // The committed state is not tested here, since no write is pending once the ring has settled.
  // The 16 blocks go out in four batches of four, and the code after the loop sends a remainder if
  // there is one.
  for (const auto& [k, offset] : ring->order()) {
    const SsdIndexEntry* entry = ring->find(k);
    if (entry == nullptr || entry->offset != offset || !ring->is_offset_valid(offset)) continue;
    quiet.push_back({k, entry->slots, entry->offset, entry->len, entry->physical_offset});
    if (quiet.size() == 4) {
      sent += 4;
      prefetch_tx.send(std::exchange(quiet, {}));
    }
  }
  sent += static_cast<int>(quiet.size());
  if (!quiet.empty()) prefetch_tx.send(std::move(quiet));
  EXPECT_TRUE(wait_until([&] {
    collect();
    return finished == sent;
  }));
  { auto closing = std::move(prefetch_tx); }
  // The reader's loop can end because the only prefetch sender was just moved into a scope that
  // closed. The writer's channel closed earlier, when the feeder thread that owned its sender
  // finished.
  reader.join();
  writer.join();
  collect();
  EXPECT_EQ(finished, sent);  // every request reported once
  EXPECT_GT(racing_sent, 0);
  EXPECT_EQ(sent - racing_sent, static_cast<int>(kCapacity / kBlock));  // the whole ring
  EXPECT_EQ(with_block - racing_with_block, sent - racing_sent);
  std::printf("prefetches racing the writer: %d sent, %d returned a block\n", racing_sent,
              racing_with_block);
  // The ring was created on this descriptor, so it is released before the descriptor is closed.
  uring.reset();
  close(fd);
}

TEST_F(SsdCacheTest, DroppingTheEngineWhileWritesAndReadsRunEndsEveryTask) {
  // The ring has room for 64 blocks of 4 KiB. The 160 blocks sent further down wrap it more than
  // twice, so the early blocks can be overwritten while their prefetch runs.
  auto fixture = std::make_unique<StorageFixture>(8 * kMiB, ssd_config(*dir_, 256 * kKiB, 2, 2));
  StorageEngine& engine = fixture->engine();
  fixture->save(fixture->batch(hashes(16, "early"), 4 * kKiB));
  ASSERT_TRUE(fixture->wait_ssd_settled(16 * 4 * kKiB).has_value());
  // Taken while the engine lives and used after it is gone. Holding the handle must not keep the
  // engine alive, or the reset below would not shut it down.
  std::shared_ptr<const SsdStorageHandle> handle =
      StorageEngine::make_ssd_handle(fixture->shared());
  evict_all(engine, 8 * kMiB);
  for (int b = 0; b < 20; ++b)
    engine.send_insert_command(fixture->batch(hashes(8, fmt::format("b{}-", b).c_str()), 4 * kKiB));
  std::vector<BlockKey> early;
  for (const std::string& hash : hashes(16, "early")) early.push_back(key(hash));
  engine.prefetch_for_testing(early);
  fixture.reset();  // waits until every tier thread has ended (or aborts)

  // What the tasks held onto reaches a storage engine that is gone.
  handle->finish_prefetch(key("early0"), nullptr);
  // With the engine gone, queries give the answer that makes a task stop: no valid offset, no
  // memory and no reserved writes. The two callbacks that return nothing simply have to come back.
  EXPECT_FALSE(handle->is_offset_valid(0));
  EXPECT_EQ(handle->allocate(4096, std::nullopt), nullptr);
  EXPECT_TRUE(handle->reserve_writes({}).empty());
  handle->commit_write(key("early0"), 0, true);
}

TEST_F(SsdCacheTest, TheCallbacksReachTheEngineWhileItLives) {
  auto& log = metrics::RecordingLogForTesting::enable();
  StorageFixture fixture(kMiB, ssd_config(*dir_, kMiB));
  StorageEngine& engine = fixture.engine();
  auto handle = StorageEngine::make_ssd_handle(fixture.shared());
  ASSERT_NE(handle, nullptr);
  EXPECT_FALSE(handle->numa_aware);
  EXPECT_EQ(handle->allocate(0, std::nullopt), nullptr);
  EXPECT_NE(handle->allocate(4096, std::nullopt), nullptr);
  // Offset 0 counts as valid in a ring that has not been written to; validity only says that the
  // offset has not been overwritten.
  EXPECT_TRUE(handle->is_offset_valid(0));

  auto pool = *PinnedMemoryPool::create(kMiB, false, 0);
  log.take();
  const SealedBlockRef hot = kvharbor_test::test_block(pool, 1, 4096, false, 1);
  handle->finish_prefetch(key("hot"), hot);
  // The key is cached already: the second block is discarded, uncounted.
  handle->finish_prefetch(key("hot"), kvharbor_test::test_block(pool, 1, 4096, false, 2));
  // This compares pointers, so it shows that the first block itself stayed in the cache. The
  // metrics below agree, with one insertion and 4096 resident bytes where two blocks would give
  // 8192.
  EXPECT_EQ(engine.cached_block_for_testing(key("hot")), hot);
  const auto recorded = log.take();
  EXPECT_EQ(metric_total(recorded, "kvharbor_cache_block_insertions"), 1);
  EXPECT_EQ(metric_total(recorded, "kvharbor_cache_resident_bytes"), 4096);
  // Without a block it only clears the key.
  handle->finish_prefetch(key("none"), nullptr);
  EXPECT_EQ(engine.cached_block_for_testing(key("none")), nullptr);
}

}  // namespace
}  // namespace kvharbor_core
