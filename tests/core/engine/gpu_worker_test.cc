/*
 * Drives the load and save workers of one GPU against simulated CUDA, with ordinary host memory in
 * the place of device memory. A load task names a shared load state record: the worker copies
 * pinned blocks into the registered region and writes 1 to the record on success or -1 on failure,
 * which the tests wait for. Saves go the other way and answer through a one-shot channel. The
 * tests cover merging of adjacent copies, split K and V layouts, failures at each stage, metrics,
 * and the draining of queued tasks when the pool is destroyed. Since the workers run on their own
 * threads, the tests read results only after the record or the reply has arrived.
 */
#include "core/engine/gpu_worker.h"

#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/logging.h"
#include "core/base/metrics.h"
#include "core/engine/load_state.h"
#include "tests/support/child_process.h"
#include "tests/support/fixtures.h"
#include "tests/support/sim_platform.h"

namespace kvharbor_core {
namespace {

using kvharbor_test::has_record;
using kvharbor_test::records_of;
using kvharbor_test::run_in_child;
using kvharbor_test::ScopedSimFaults;
using kvharbor_test::sim_cuda;

constexpr std::uint64_t kKiB = 1024;

// Waits for the record's final value: 1 for a finished load, -1 for a failed one.
std::int64_t await(const LoadState& record) { return kvharbor_test::await_load_state(record); }

// A "GPU" region (device memory is host memory in the simulated platform)
// and pinned source blocks.
class GpuWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = *PinnedMemoryPool::create(8 << 20, false, 0);
    // Zeroed so that untouched blocks can be told from copied ones. Layouts keep the raw address
    // of this buffer, so it must not be resized once a test has built one.
    gpu_.assign(4 << 20, std::byte{0});
  }

  // Always registers the whole 4 MiB buffer, whatever the block count. With two segments, a stride
  // above the segment size makes the layout split, as with 4 KiB segments and a stride of 1 MiB.
  KVCacheRegistration layout(std::uint64_t num_blocks, std::uint64_t bytes_per_block,
                             std::uint64_t kv_stride, std::uint64_t segments) {
    return *KVCacheRegistration::create(reinterpret_cast<std::uint64_t>(gpu_.data()), gpu_.size(),
                                        num_blocks, bytes_per_block, kv_stride, segments);
  }

  // `count` contiguous slots of `size` bytes in one allocation, slot i filled
  // with byte 'a' + i.
  std::vector<LayerBlockRef> slots(std::size_t count, std::uint64_t size, bool split = false) {
    auto allocation = PinnedMemoryPool::allocate(pool_, count * size);
    std::vector<LayerBlockRef> blocks;
    for (std::size_t i = 0; i < count; ++i) {
      std::memset(allocation->ptr() + i * size, 'a' + static_cast<int>(i), size);
      // The local handle ends with this function, so the bytes stay valid only through the
      // allocation handed to each block.
      blocks.push_back(SlotMeta{size, NumaNode(0), split}.make_layer_block(allocation, i * size));
    }
    return blocks;
  }

  std::byte gpu_at(std::uint64_t offset) const { return gpu_[offset]; }

  std::shared_ptr<PinnedMemoryPool> pool_;
  std::vector<std::byte> gpu_;
};

TEST_F(GpuWorkerTest, LoadsBlocksIntoTheRegionAndReportsDone) {
  auto pool = GpuWorkerPool::spawn(0, NumaNode(0));
  ASSERT_TRUE(pool.has_value());
  auto record = LoadState::create();
  const auto blocks = slots(3, 8 * kKiB);
  // The copy counter is shared by the whole process, so tests compare differences rather than
  // totals.
  const std::uint64_t copies_before = sim_cuda().htod_copies();
  // Each pair is a source block and its target index. With 8 KiB blocks, index 5 lands at byte
  // 40960 of the region.
  LoadTask task{
      {LayerLoadData{
          "l0", {{blocks[0], 5}, {blocks[1], 6}, {blocks[2], 2}}, layout(64, 8 * kKiB, 0, 1)}},
      record->name()};
  ASSERT_TRUE(pool->submit_load(std::move(task)).has_value());
  ASSERT_EQ(await(*record), 1);
  // Blocks 5 and 6 are adjacent on both sides: one copy; block 2 another.
  EXPECT_EQ(sim_cuda().htod_copies() - copies_before, 2u);
  EXPECT_EQ(gpu_at(5 * 8 * kKiB), std::byte{'a'});
  // This is the last byte of block 6, so the merged copy must have covered both blocks to their
  // end.
  EXPECT_EQ(gpu_at(7 * 8 * kKiB - 1), std::byte{'b'});
  EXPECT_EQ(gpu_at(2 * 8 * kKiB + 100), std::byte{'c'});
  // Block 3 follows block 2 directly and must stay zero, which shows that the copy stopped at the
  // block's edge.
  EXPECT_EQ(gpu_at(3 * 8 * kKiB), std::byte{0});
}

TEST_F(GpuWorkerTest, SplitLayersCopyKAndVSeparately) {
  auto pool = GpuWorkerPool::spawn(0, NumaNode(0));
  auto record = LoadState::create();
  // K halves of 4 KiB at block * 4 KiB, V halves 1 MiB further.
  const auto reg = layout(3, 4 * kKiB, 1 << 20, 2);
  ASSERT_TRUE(is_split_layout(reg));
  const auto blocks = slots(3, 8 * kKiB);  // contiguous slots: V follows K
  const std::uint64_t copies_before = sim_cuda().htod_copies();
  ASSERT_TRUE(pool->submit_load({{{"l0", {{blocks[0], 0}, {blocks[1], 1}, {blocks[2], 2}}, reg}},
                                 record->name()})
                  .has_value());
  ASSERT_EQ(await(*record), 1);
  // K sources are 8 KiB apart in pinned memory, so no two K segments join:
  // three K copies and three V copies.
  EXPECT_EQ(sim_cuda().htod_copies() - copies_before, 6u);
  // Slot 0 starts with its K half, which goes to the start of the region.
  EXPECT_EQ(gpu_at(0), std::byte{'a'});
  // Block 1's V half comes from the second 4 KiB of slot 1 and lands one stride plus 4 KiB into
  // the region.
  EXPECT_EQ(gpu_at((1 << 20) + 4 * kKiB), std::byte{'b'});

  // Split slots whose K halves and V halves each lie one after another
  // need one K copy and one V copy.
  auto allocation = PinnedMemoryPool::allocate(pool_, 6 * 4 * kKiB);
  std::vector<LoadBlock> split;
  for (std::size_t i = 0; i < 3; ++i) {
    // All K halves fill the first 12 KiB of the allocation and all V halves the next 12: block 1
    // has K at 4 KiB and V at 16 KiB. Sources and targets are then both adjacent, which is what
    // lets the copies join.
    std::byte* k = allocation->ptr() + i * 4 * kKiB;
    std::byte* v = allocation->ptr() + (3 + i) * 4 * kKiB;
    std::memset(k, 'k', 4 * kKiB);
    std::memset(v, 'v', 4 * kKiB);
    // The size is that of both halves together. The allocation is given twice, once for each half,
    // because K and V could come from different ones.
    split.push_back(
        {std::make_shared<const LayerBlock>(LayerBlock{k, allocation, v, 8 * kKiB, allocation}),
         i});
  }
  auto second = LoadState::create();
  const std::uint64_t before = sim_cuda().htod_copies();
  // The same pool serves this second task, with a fresh record so that its result cannot be
  // mistaken for the first one's.
  ASSERT_TRUE(pool->submit_load({{{"l0", split, reg}}, second->name()}).has_value());
  ASSERT_EQ(await(*second), 1);
  EXPECT_EQ(sim_cuda().htod_copies() - before, 2u);
  EXPECT_EQ(gpu_at((1 << 20) + 2 * 4 * kKiB), std::byte{'v'});
}

// Two segments alone do not make a layout split. With a stride equal to the segment size, V
// directly follows K and the block is handled as one span of 8 KiB.
TEST_F(GpuWorkerTest, AContiguousLayerCopiesWholeBlocks) {
  auto pool = GpuWorkerPool::spawn(0, NumaNode(0));
  auto record = LoadState::create();
  const auto reg = layout(4, 4 * kKiB, 4 * kKiB, 2);  // stride not above the block: contiguous
  EXPECT_FALSE(is_split_layout(reg));
  const auto blocks = slots(1, 8 * kKiB);
  ASSERT_TRUE(pool->submit_load({{{"l0", {{blocks[0], 1}}, reg}}, record->name()}).has_value());
  ASSERT_EQ(await(*record), 1);
  EXPECT_EQ(gpu_at(4 * kKiB), std::byte{'a'});
  EXPECT_EQ(gpu_at(12 * kKiB - 1), std::byte{'a'});  // block_size_bytes = 8 KiB from offset 4 KiB
}

TEST_F(GpuWorkerTest, FailedTasksWriteMinusOneAndAreCounted) {
  const auto result = run_in_child(
      [&] {
        ASSERT_TRUE(logging::init_stderr(logging::kDefaultFilter).has_value());
        // Turned on before the pool is spawned, so that nothing its workers record is missed.
        auto& log = metrics::RecordingLogForTesting::enable();
        auto pool = GpuWorkerPool::spawn(0, NumaNode(0));
        const auto reg = layout(2, 8 * kKiB, 0, 1);
        const auto big = slots(1, 8 * kKiB);
        const auto small = slots(1, 4 * kKiB);
        // Block 600 lies past the region; a 4 KiB source is smaller than the copy.
        for (std::vector<LoadBlock> blocks :
             {std::vector<LoadBlock>{{big[0], 600}}, std::vector<LoadBlock>{{small[0], 0}}}) {
          auto record = LoadState::create();
          ASSERT_TRUE(pool->submit_load({{{"l0", blocks, reg}}, record->name()}).has_value());
          EXPECT_EQ(await(*record), -1);
        }
        // A record that does not exist: counted and logged, nothing written.
        ASSERT_TRUE(
            pool->submit_load({{{"l0", {{big[0], 0}}, reg}}, "harbor_load_gone"}).has_value());
        // An empty task queued last serves as a barrier: once it is done, the worker has dealt
        // with the missing record too. Otherwise the log could be read before that failure was
        // counted.
        auto barrier = LoadState::create();
        ASSERT_TRUE(pool->submit_load({{}, barrier->name()}).has_value());
        EXPECT_EQ(await(*barrier), 1);
        std::int64_t failures = 0;
        // The three failures are the block past the region, the short source and the record that
        // could not be attached. The barrier itself must not count.
        for (const auto& r : log.take()) {
          if (r.instrument == "kvharbor_load_failures")
            failures += std::get<std::uint64_t>(r.value);
        }
        EXPECT_EQ(failures, 3);
      },
      {{logging::kFilterEnvVar, std::nullopt}});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto records = records_of(result.err);
  // Block 600 of 8192 bytes starts at 600 * 8192 = 4915200, beyond the 4 MiB limit of 4194304. The
  // limit checked here is the region's size, not the registered block count.
  EXPECT_TRUE(has_record(records, "ERROR",
                         "Load task failed: device=0 error=Storage(\"Block 600 segment 0 exceeds "
                         "registered memory (offset 4915200, size 8192, limit 4194304)\")"));
  EXPECT_TRUE(has_record(records, "ERROR",
                         "Load task failed: device=0 error=Storage(\"Block 0 source holds 4096 "
                         "bytes, fewer than the 8192 bytes to copy\")"));
  EXPECT_TRUE(has_record(records, "ERROR",
                         "Failed to attach to LoadState: device=0 shm=harbor_load_gone "
                         "error=OpenShmem(MapOpenFailed(2))"));
  // The text stops before the measured time, which differs from run to run. This record comes from
  // the barrier task.
  EXPECT_TRUE(
      has_record(records, "INFO", "Load task completed: layers=0 blocks=0 bytes=0 elapsed_ms="));
  EXPECT_TRUE(has_record(records, "INFO", "Load worker initialized: device=0 device_id=0"));
}

TEST_F(GpuWorkerTest, ACopyOrFenceFailureFailsTheTaskAndTheWorkerGoesOn) {
  auto pool = GpuWorkerPool::spawn(0, NumaNode(0));
  const auto blocks = slots(2, 8 * kKiB);
  const auto reg = layout(8, 8 * kKiB, 0, 1);
  // The three calls are the stages of a load: queuing a copy, recording the fence behind it and
  // waiting for that fence.
  for (const char* fault : {"cuMemcpyHtoDAsync_v2", "cuEventRecord", "cuEventSynchronize"}) {
    // The guard has to live until the record is settled, since the worker makes these calls on its
    // own thread some time after the submit returns.
    ScopedSimFaults faults(fault);
    auto record = LoadState::create();
    ASSERT_TRUE(pool->submit_load({{{"l0", {{blocks[0], 0}, {blocks[1], 3}}, reg}}, record->name()})
                    .has_value());
    EXPECT_EQ(await(*record), -1) << fault;
  }
  // With the faults gone the same worker must succeed, so a failed task may not leave it stopped
  // or its stream unusable.
  auto record = LoadState::create();
  ASSERT_TRUE(pool->submit_load({{{"l0", {{blocks[0], 0}}, reg}}, record->name()}).has_value());
  EXPECT_EQ(await(*record), 1);
}

TEST_F(GpuWorkerTest, WorkersThatCannotStartFailWhatWasQueuedAndRefuseMore) {
  const auto result = run_in_child(
      [&] {
        ASSERT_TRUE(logging::init_stderr(logging::kDefaultFilter).has_value());
        // Stream creation fails inside the worker threads, so spawn itself still succeeds and the
        // failure shows only in later submits and in the log.
        ScopedSimFaults faults("cuStreamCreate");
        auto pool = GpuWorkerPool::spawn(0, NumaNode(0));
        ASSERT_TRUE(pool.has_value());
        auto record = LoadState::create();
        // This submit races the worker's exit. Either it is refused, or the task was queued in
        // time and must be failed with -1 so that its waiter does not hang.
        const auto submitted = pool->submit_load({{}, record->name()});
        if (submitted) {
          EXPECT_EQ(await(*record), -1);  // queued before the worker gave up
        }
        // The save path has the same race, but its waiter is released by the reply being dropped,
        // which recv() shows as an empty result.
        auto [reply, answer] = channel::oneshot<std::expected<void, EngineError>>();
        if (pool->submit_save_for_testing({{}, std::move(reply)}).has_value()) {
          EXPECT_FALSE(answer.recv().has_value());  // queued: its reply closes unanswered
        }
        // Once both threads have ended there is no race left, and every further submit must be
        // refused.
        EXPECT_TRUE(kvharbor_test::wait_until_no_thread_named("gpu0-load"));
        EXPECT_TRUE(kvharbor_test::wait_until_no_thread_named("gpu0-save"));
        const auto refused = pool->submit_load({{}, record->name()});
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().display(),
                  "storage error: Load worker channel closed for device 0");
        auto [late, unanswered] = channel::oneshot<std::expected<void, EngineError>>();
        const auto refused_save = pool->submit_save_for_testing({{}, std::move(late)});
        ASSERT_FALSE(refused_save.has_value());
        EXPECT_EQ(refused_save.error().display(),
                  "storage error: Save worker channel closed for device 0");
      },
      {{logging::kFilterEnvVar, std::nullopt}});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto records = records_of(result.err);
  // The expected text is cut off after the error's name, so the rest of the driver error is not
  // pinned.
  for (const char* worker : {"Load", "Save"}) {
    EXPECT_TRUE(has_record(records, "ERROR",
                           fmt::format("{} worker failed: device=0 error=CudaInit(\"Failed to "
                                       "create CUDA stream: DriverError(CUDA_ERROR_UNKNOWN",
                                       worker)))
        << worker;
  }
  EXPECT_FALSE(has_record(records, "INFO", "Save worker initialized"));
}

TEST_F(GpuWorkerTest, LoadMetricsFollowTheFirstLayersBlocks) {
  auto pool = GpuWorkerPool::spawn(0, NumaNode(0));
  ASSERT_TRUE(pool.has_value());
  auto& log = metrics::RecordingLogForTesting::enable();
  const auto blocks = slots(2, 8 * kKiB);
  const auto reg = layout(8, 8 * kKiB, 0, 1);
  struct Case {
    const char* what;
    // The byte count follows the first layer only: two blocks of 8 KiB give 16384, while an empty
    // first layer gives 0 even though the second layer copies a block.
    std::vector<LayerLoadData> layers;
    std::int64_t bytes;  // recorded on kvharbor_load_bytes; 0: no load metric at all
  };
  const Case cases[] = {
      {"two blocks", {{"l0", {{blocks[0], 0}, {blocks[1], 4}}, reg}}, 2 * 8 * kKiB},
      // Later layers' blocks are copied but not counted.
      {"a first layer without blocks", {{"l0", {}, reg}, {"l1", {{blocks[0], 2}}, reg}}, 0},
      {"no layers", {}, 0},
  };
  for (const Case& c : cases) {
    // Clears what the previous case left, so that each case sees just its own records.
    log.take();
    auto record = LoadState::create();
    ASSERT_TRUE(pool->submit_load({c.layers, record->name()}).has_value()) << c.what;
    ASSERT_EQ(await(*record), 1) << c.what;
    std::int64_t bytes = 0;
    std::vector<double> durations;
    // Reading the log right after the wait relies on the worker recording its metrics before it
    // writes 1 to the record.
    for (const auto& r : log.take()) {
      if (r.instrument == "kvharbor_load_bytes") bytes += std::get<std::uint64_t>(r.value);
      if (r.instrument == "kvharbor_load_duration") durations.push_back(std::get<double>(r.value));
      EXPECT_NE(r.instrument, "kvharbor_load_failures") << c.what;
    }
    EXPECT_EQ(bytes, c.bytes) << c.what;
    // A duration is recorded exactly once when bytes were counted and not at all otherwise.
    ASSERT_EQ(durations.size(), c.bytes != 0 ? 1u : 0u) << c.what;
    if (!durations.empty()) {
      EXPECT_GE(durations[0], 0.0) << c.what;
    }
  }
  EXPECT_EQ(gpu_at(2 * 8 * kKiB), std::byte{'a'});  // the uncounted layer was copied
}

TEST_F(GpuWorkerTest, SavesCopyFromTheRegionAndReply) {
  auto pool = GpuWorkerPool::spawn(0, NumaNode(0));
  for (std::size_t i = 0; i < gpu_.size(); ++i) gpu_[i] = std::byte(i / (4 * kKiB));
  auto allocation = PinnedMemoryPool::allocate(pool_, 16 * kKiB);
  std::byte* k = allocation->ptr();
  std::byte* v = allocation->ptr() + 8 * kKiB;
  const auto reg = layout(4, 4 * kKiB, 1 << 20, 2);
  auto [reply, answer] = channel::oneshot<std::expected<void, EngineError>>();
  // A save block lists the V target, the block index and the K target, in that order.
  ASSERT_TRUE(pool->submit_save_for_testing({{{{{v, 2, k}}, reg}}, std::move(reply)}).has_value());
  const auto outcome = answer.recv();
  // The outer value is empty if the reply was dropped without an answer. The inner one is the
  // save's own result.
  ASSERT_TRUE(outcome.has_value() && outcome->has_value());
  EXPECT_EQ(k[0], std::byte(2));                                    // block 2's K segment
  EXPECT_EQ(v[0], std::byte(((1 << 20) + 8 * kKiB) / (4 * kKiB)));  // its V segment

  // Stays in force to the end of the test, so the second save is certain to meet it.
  ScopedSimFaults faults("cuMemcpyDtoHAsync_v2");
  auto [reply2, answer2] = channel::oneshot<std::expected<void, EngineError>>();
  ASSERT_TRUE(
      pool->submit_save_for_testing({{{{{nullptr, 0, k}}, reg}}, std::move(reply2)}).has_value());
  const auto failed = answer2.recv();
  ASSERT_TRUE(failed.has_value() && !failed->has_value());
  EXPECT_EQ(failed->error().display(),
            "storage error: K batch copy failed: cuMemcpyDtoHAsync failed: CUDA_ERROR_UNKNOWN");
}

TEST_F(GpuWorkerTest, DroppingThePoolRunsEveryQueuedTaskFirst) {
  // Kept outside the inner scope so that the records outlive the pool and can be read after it is
  // gone.
  std::vector<std::expected<LoadState, LoadStateError>> records;
  const auto blocks = slots(1, 8 * kKiB);
  const auto reg = layout(8, 8 * kKiB, 0, 1);
  {
    auto pool = GpuWorkerPool::spawn(0, NumaNode(0));
    for (int i = 0; i < 20; ++i) {
      records.push_back(LoadState::create());
      // The layout has 8 blocks, so the 20 tasks wrap around: task 9 writes block 1.
      ASSERT_TRUE(pool->submit_load({{{"l0", {{blocks[0], static_cast<std::size_t>(i % 8)}}, reg}},
                                     records.back()->name()})
                      .has_value());
    }
  }
  // The pool was destroyed without waiting for any task, so a 1 in every record shows that its
  // destructor finished the queue instead of dropping it.
  for (const auto& r : records) EXPECT_EQ(await(*r), 1);
}

}  // namespace
}  // namespace kvharbor_core
