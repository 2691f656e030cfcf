/*
 * Tests the engine from layer registration to the finished load. Registering a layer creates its
 * instance and GPU context on first use. A batch load then resolves instance, device and layers,
 * consumes one pin for each hash, and hands the copies to the GPU worker, which reports through a
 * shared load state record. A refusal before that hand-over is returned to the caller and also
 * written to the record as -1, provided the record could be attached. Later tests run the engine
 * on made-up NUMA topologies, mostly in child processes so that settings and logs stay apart.
 */
#include "core/engine/harbor_engine.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/logging.h"
#include "core/engine/load_state.h"
#include "tests/support/child_process.h"
#include "tests/support/fixtures.h"
#include "tests/support/sim_platform.h"

namespace kvharbor_core {
namespace {

using kvharbor_test::await_load_state;
using kvharbor_test::has_record;
using kvharbor_test::records_of;
using kvharbor_test::run_in_child;
using kvharbor_test::sim_cuda;

constexpr std::uint64_t kBlock = 4096;  // bytes per block (and per slot: one segment)

// Throws if the failure holds an alternative other than EngineError, so a test also fails when the
// kind of failure is wrong.
std::string text_of(const EngineFailure& failure) {
  return std::get<EngineError>(failure).display();
}

// An engine with a small pool, and a fake GPU region of 16 blocks per layer.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = HarborEngine::create({.capacity_bytes = 8 << 20, .numa_sources = {}});
    ASSERT_TRUE(made.has_value()) << made.error().message;
    engine_ = std::move(*made);
    // Room for four layers of 16 blocks, 256 KiB in all, zeroed so that a block nobody wrote is
    // recognisable.
    gpu_.assign(4 * 16 * kBlock, std::byte{0});
  }

  // Layers lie one after another: layer 1 starts 16 * 4096 = 65536 bytes into the buffer.
  std::uint64_t region(int layer) {
    return reinterpret_cast<std::uint64_t>(gpu_.data()) + layer * 16 * kBlock;
  }

  // Returns the outcome instead of checking it, so that tests can also use it for registrations
  // that must be refused.
  std::expected<void, EngineFailure> add_layer(const std::string& name, int layer_index,
                                               std::uint64_t num_layers = 2,
                                               std::uint64_t tp_size = 1,
                                               const std::string& instance = "i0",
                                               const std::string& ns = "ns") {
    return engine_->register_context_layer(instance, ns, 0, name, region(layer_index), 16 * kBlock,
                                           16, kBlock, 0, 1, 0, tp_size, 1, num_layers);
  }

  // A sealed block with one slot per layer (two layers, tp 1), each slot
  // filled with `fill` + slot, pinned once for a load by "i0".
  SealedBlockRef pinned_block(const std::string& hash, char fill, int pins = 1) {
    // Both slots share one allocation of two blocks, slot 1 starting 4096 bytes in.
    auto allocation = engine_->storage().pinned_allocator().allocate(2 * kBlock, NumaNode());
    InflightBlock block(2);
    for (std::size_t slot = 0; slot < 2; ++slot) {
      // With fill 'a', slot 0 holds 'a' and slot 1 holds 'b', so a load that reads the wrong
      // layer's slot shows up in the copied byte.
      std::memset(allocation->ptr() + slot * kBlock, fill + static_cast<int>(slot), kBlock);
      block.fill_slot(
          slot, SlotMeta{kBlock, NumaNode(0), false}.make_layer_block(allocation, slot * kBlock),
          NumaNode(0));
    }
    // Sealing consumes the block being filled, hence the move. After that it is shared as const.
    auto sealed = std::make_shared<const SealedBlock>(std::move(block).seal());
    // A load uses up one pin for each hash, so a test that loads the same hash several times has
    // to ask for as many pins.
    for (int i = 0; i < pins; ++i)
      engine_->storage().place_load_pin_for_testing("i0", {"ns", hash}, sealed);
    return sealed;
  }

  std::expected<void, EngineError> load(const LoadState& record, std::vector<std::string> layers,
                                        std::vector<std::int32_t> ids,
                                        std::vector<std::string> hashes, std::uint64_t tp_rank = 0,
                                        std::int32_t device = 0,
                                        const std::string& instance = "i0") {
    return engine_->batch_load_kv_blocks_multi_layer(instance, tp_rank, device, record.name(),
                                                     layers, ids, hashes);
  }

  // Blocks are filled evenly, so a single byte inside one is enough to tell where its content came
  // from.
  std::byte gpu(int layer, std::uint64_t block) const {
    return gpu_[layer * 16 * kBlock + block * kBlock + 7];
  }

  std::unique_ptr<HarborEngine> engine_;
  std::vector<std::byte> gpu_;
};

// The first call has both a negative device and a null pointer, and only the device may be
// reported. The second mends the device, so the pointer is reported next.
TEST_F(EngineTest, RegistrationChecksComeInOrder) {
  auto r =
      engine_->register_context_layer("i0", "ns", -1, "l0", 0, 0, 16, kBlock, 0, 1, 0, 1, 1, 2);
  EXPECT_EQ(text_of(r.error()), "invalid argument: device_id must be >= 0");
  r = engine_->register_context_layer("i0", "ns", 0, "l0", 0, 0, 16, kBlock, 0, 1, 0, 1, 1, 2);
  EXPECT_EQ(text_of(r.error()), "invalid argument: layer l0: data_ptr must not be null");
  r = add_layer("l0", 0, /*num_layers=*/0);
  EXPECT_EQ(text_of(r.error()),
            "invalid argument: num_layers, tp_size, and world_size must be > 0");
  EXPECT_EQ(engine_->get_instance("i0").error().display(), "instance i0 not found");  // none made
}

TEST_F(EngineTest, AnInstanceKeepsItsShapeAndFirstNamespace) {
  ASSERT_TRUE(add_layer("l0", 0).has_value());
  // Layer count, tp size and world size are fixed by the first registration. A later one that
  // differs is refused, even for a new layer name.
  EXPECT_EQ(text_of(add_layer("l1", 1, 2, /*tp_size=*/2).error()),
            "topology mismatch: instance i0 exists with layers=2, tp=1, world=1; requested "
            "layers=2, tp=2, world=1");
  // Another namespace is no error: the layer is accepted and the instance keeps the namespace it
  // was made with.
  ASSERT_TRUE(add_layer("l1", 1, 2, 1, "i0", "other").has_value());
  EXPECT_EQ((*engine_->get_instance("i0"))->namespace_(), "ns");

  ASSERT_TRUE(engine_->unregister_instance("i0").has_value());
  // Removal is not repeatable: the second attempt finds no instance and says so.
  EXPECT_EQ(engine_->unregister_instance("i0").error().display(), "instance i0 not found");
}

TEST_F(EngineTest, LoadsCopyEachLayersSlotIntoTheRequestedBlocks) {
  ASSERT_TRUE(add_layer("l0", 0).has_value());
  ASSERT_TRUE(add_layer("l1", 1).has_value());
  // Block "a" holds 'a' and 'b' in its two slots, and block "b" holds 'p' and 'q', so all four
  // copied bytes differ.
  pinned_block("a", 'a');
  pinned_block("b", 'p');
  auto record = LoadState::create();
  // Ids and hashes are paired by position: "a" goes to block 3 and "b" to block 9, in both layers.
  ASSERT_TRUE(load(*record, {"l0", "l1"}, {3, 9}, {"a", "b"}).has_value());
  ASSERT_EQ(await_load_state(*record), 1);
  EXPECT_EQ(gpu(0, 3), std::byte{'a'});  // layer 0 reads slot 0
  EXPECT_EQ(gpu(1, 3), std::byte{'b'});  // layer 1 reads slot 1
  EXPECT_EQ(gpu(0, 9), std::byte{'p'});
  EXPECT_EQ(gpu(1, 9), std::byte{'q'});
  // The neighbour of block 3 stays zero, so the copy did not run over its block.
  EXPECT_EQ(gpu(0, 4), std::byte{0});
}

TEST_F(EngineTest, UnpairedHashesConsumePinsAndNegativeIdsSkipBlocks) {
  ASSERT_TRUE(add_layer("l0", 0).has_value());
  pinned_block("a", 'a');
  pinned_block("b", 'b');
  pinned_block("c", 'c');
  auto record = LoadState::create();
  // Hash "a" meets the id -1 and is not copied, "b" goes to block 5, and "c" has no id at all.
  // None of this is an error.
  ASSERT_TRUE(load(*record, {"l0"}, {-1, 5}, {"a", "b", "c"}).has_value());
  ASSERT_EQ(await_load_state(*record), 1);
  EXPECT_EQ(gpu(0, 5), std::byte{'b'});
  // Block 0 in particular shows that -1 is skipped rather than clamped to the first block, and
  // block 15 that it does not count from the end.
  for (int id : {0, 1, 15}) EXPECT_EQ(gpu(0, id), std::byte{0});
  // Every hash's pin was consumed, paired or not.
  auto again = LoadState::create();
  // Although "c" was never copied, its only pin is gone, so loading it again fails. The failure
  // reaches both the caller and the record.
  EXPECT_EQ(load(*again, {"l0"}, {0}, {"c"}).error().display(),
            "storage error: missing pinned KV block at index 0 (namespace=ns, hash_len=1)");
  EXPECT_EQ(again->get(), -1);
}

TEST_F(EngineTest, ALayerNamedTwiceIsCopiedTwice) {
  ASSERT_TRUE(add_layer("l0", 0).has_value());
  pinned_block("a", 'a');
  auto record = LoadState::create();
  const std::uint64_t before = sim_cuda().htod_copies();
  ASSERT_TRUE(load(*record, {"l0", "l0"}, {2}, {"a"}).has_value());
  ASSERT_EQ(await_load_state(*record), 1);
  // Both copies have the same source and target, and the count shows that they are neither dropped
  // as duplicates nor joined.
  EXPECT_EQ(sim_cuda().htod_copies() - before, 2u);
}

TEST_F(EngineTest, NothingToLoadCompletesAtOnce) {
  ASSERT_TRUE(add_layer("l0", 0).has_value());
  // An empty block list must complete both with a layer named and with none. Nothing reaches a
  // worker that could write the record later, so the call has to do it.
  for (std::vector<std::string> layers :
       {std::vector<std::string>{"l0"}, std::vector<std::string>{}}) {
    auto record = LoadState::create();
    ASSERT_TRUE(load(*record, layers, {}, {}).has_value());
    EXPECT_EQ(record->get(), 1);  // written before the call returned
  }
}

// A batch load finds its instance and device without taking a reference:
// loads racing the registration and removal of their instance must each
// see it whole (registered with its device, or being made without it yet)
// or not at all, and its removal must wait for them.
TEST_F(EngineTest, LoadsRacingTheRemovalOfTheirInstanceSeeItWholeOrNotAtAll) {
  // The flag only stops the loops and carries no data, so the loaders can read it relaxed.
  std::atomic<bool> done{false};
  std::atomic<int> loaded{0}, unexpected{0};
  std::vector<std::thread> loaders;
  for (int t = 0; t < 4; ++t) {
    loaders.emplace_back([&] {
      auto record = LoadState::create();
      while (!done.load(std::memory_order_relaxed)) {
        // With no layers and no hashes the load needs no pins. It exercises just the lookup of
        // instance and device, over and over.
        const auto r = load(*record, {}, {}, {});
        if (r) {
          // An instance is made before its device is added, so a load may find it without device
          // 0. That error and the missing instance are the two expected refusals.
          ++loaded;
        } else if (r.error().display() != "instance i0 not found" &&
                   r.error().display() != "device 0 not found in instance i0") {
          ++unexpected;
        }
      }
    });
  }
  // Every round registers the instance anew and removes it while the loaders keep running.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(add_layer("l0", 0).has_value());
    // Once, until the loaders found it: then they surely race its removal.
    while (i == 0 && loaded.load() == 0) std::this_thread::yield();
    // Has to return success even with loads in progress, and only after they have let go of the
    // instance.
    ASSERT_TRUE(engine_->unregister_instance("i0").has_value());
  }
  done = true;
  // The loaders use the engine and this function's counters, so they must have ended before the
  // final check and before the fixture is torn down.
  for (std::thread& t : loaders) t.join();
  EXPECT_EQ(unexpected.load(), 0);
}

TEST_F(EngineTest, ErrorsBeforeTheHandOverWriteMinusOne) {
  // The instance is declared with a single layer, so its only valid layer id is 0.
  ASSERT_TRUE(add_layer("l0", 0, /*num_layers=*/1).has_value());
  ASSERT_TRUE(add_layer("l1", 1, 1).has_value());  // a second name: id 1, beyond 1 layer
  struct Case {
    std::vector<std::string> layers;
    std::uint64_t tp_rank;
    std::int32_t device;
    std::string instance;
    std::string error;
  };
  // Ids and hashes stay empty in every row, so the errors come from the lookups and range checks
  // and not from missing pins. The layer list is empty in the first two rows, which shows that
  // instance and device are checked even when no layer is asked for.
  const Case cases[] = {
      {{}, 0, 0, "i9", "instance i9 not found"},
      {{}, 0, 3, "i0", "device 3 not found in instance i0"},
      {{"nope"}, 0, 0, "i0", "invalid argument: layer nope unknown for instance i0"},
      {{"l1"}, 0, 0, "i0", "invalid argument: layer_id 1 out of range (1 layers)"},
      {{"l0"}, 1, 0, "i0", "invalid argument: tp_rank 1 out of range (tp_size 1)"},
  };
  for (const Case& c : cases) {
    auto record = LoadState::create();
    const auto loaded = load(*record, c.layers, {}, {}, c.tp_rank, c.device, c.instance);
    ASSERT_FALSE(loaded.has_value()) << c.error;
    EXPECT_EQ(loaded.error().display(), c.error);
    // Read without waiting: the -1 has to be there when the call returns, since no worker will
    // ever write to this record.
    EXPECT_EQ(record->get(), -1) << c.error;
  }
}

TEST_F(EngineTest, ARecordThatCannotBeAttachedIsReportedAndNothingLogged) {
  const auto result = run_in_child(
      [&] {
        ASSERT_TRUE(logging::init_stderr(logging::kDefaultFilter).has_value());
        // No record exists under this name, so there is nowhere to write -1. The caller learns of
        // it from the return value alone, and no log record is made.
        const auto failed =
            engine_->batch_load_kv_blocks_multi_layer("i0", 0, 0, "harbor_load_gone", {}, {}, {});
        EXPECT_EQ(
            failed.error().display(),
            "storage error: LoadState: failed to open shared memory: Opening the shared memory "
            "failed, os error 2");
        // Here the record can be attached but the instance is unknown, which is the one failure
        // that gets logged.
        auto record = LoadState::create();
        EXPECT_FALSE(load(*record, {}, {}, {}, 0, 0, "i9").has_value());
      },
      {{logging::kFilterEnvVar, std::nullopt}});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto records = records_of(result.err);
  ASSERT_EQ(records.size(), 1u) << result.err;  // only the unknown instance's record
  EXPECT_EQ(records[0].message,
            "batch_load_kv_blocks_multi_layer pre-submit error: InstanceMissing(\"i9\")");
}

// Registers a layer on device 0 of a two-node host whose nvidia-smi
// reports `gpu_numa` as GPU 0's node, then unregisters the instance. The
// child prints the registration's error text (empty on success).
kvharbor_test::ChildResult register_on_two_node_host(const std::string& gpu_numa) {
  const auto nodes = kvharbor_test::node_dir_with({0, 1});
  return run_in_child(
      [&] {
        ASSERT_TRUE(logging::init_stderr(logging::kDefaultFilter).has_value());
        auto engine = HarborEngine::create(
            {.capacity_bytes = 8 << 20, .numa_sources = {.node_dir = nodes.str()}});
        ASSERT_TRUE(engine.has_value());
        // Outlives the registration, which takes only the raw address. The 16 blocks use 64 KiB of
        // this 1 MiB.
        std::vector<std::byte> gpu(1 << 20);
        const auto r = (*engine)->register_context_layer(
            "i0", "ns", 0, "l0", reinterpret_cast<std::uint64_t>(gpu.data()), gpu.size(), 16,
            kBlock, 0, 1, 0, 1, 1, 1);
        // The error goes to stdout and the log to stderr, so the parent can compare one exactly
        // and search the other.
        if (!r) std::printf("%s", text_of(r.error()).c_str());
        EXPECT_TRUE((*engine)->unregister_instance("i0").has_value());  // made either way
      },
      {{logging::kFilterEnvVar, std::nullopt}, {"KVHARBOR_SIM_GPU_NUMA", gpu_numa}});
}

// The instance knows two layers, but each device has only one of them: l0 on device 0 and l1 on
// device 1.
TEST(EngineDevices, ALayerKnownToTheInstanceButNotToTheDeviceIsRefused) {
  const auto result = run_in_child(
      [] {
        // Made here: a child of a process with threads must not start any.
        auto engine = HarborEngine::create({.capacity_bytes = 8 << 20, .numa_sources = {}});
        ASSERT_TRUE(engine.has_value());
        std::vector<std::byte> gpu(2 * 16 * kBlock);
        for (std::int32_t device : {0, 1}) {
          ASSERT_TRUE((*engine)
                          ->register_context_layer(
                              "i0", "ns", device, fmt::format("l{}", device),
                              reinterpret_cast<std::uint64_t>(gpu.data()) + device * 16 * kBlock,
                              16 * kBlock, 16, kBlock, 0, 1, 0, 1, 1, 2)
                          .has_value());
        }
        auto record = LoadState::create();
        // Device 0 has l0 but not l1. One unusable layer is enough to refuse the whole load, and
        // the record gets -1.
        const auto loaded = (*engine)->batch_load_kv_blocks_multi_layer("i0", 0, 0, record->name(),
                                                                        {"l0", "l1"}, {}, {});
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error().display(),
                  "invalid argument: layer l1 not registered on device 0");
        EXPECT_EQ(record->get(), -1);
      },
      {{"KVHARBOR_SIM_GPUS", "2"}});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

TEST(EngineNuma, UnknownGpuAffinityWithPerNodePoolsRefusesTheLayerButKeepsTheInstance) {
  // A reported node of -1 means that the affinity is unknown. Two nodes in the directory turn on
  // per-node pools, and then the layer cannot be placed.
  const auto result = register_on_two_node_host("-1");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            "invalid argument: NUMA-aware allocation is enabled, but GPU 0 NUMA affinity is "
            "unknown. Please ensure nvidia-smi is available and GPU NUMA topology is "
            "detectable, or disable NUMA-aware allocation.");
  const auto records = records_of(result.err);
  EXPECT_TRUE(
      has_record(records, "INFO", "Auto-enabling NUMA-aware memory allocation for 2 nodes"));
  // The removal succeeds after the refusal, so the failed registration left an instance behind
  // that still has to be unregistered.
  EXPECT_TRUE(has_record(records, "INFO", "Unregistered instance: i0"));
}

TEST(EngineNuma, AKnownGpuNodeRegistersOnThatNode) {
  const auto result = register_on_two_node_host("1");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // Empty output means that the registration returned no error.
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(has_record(records_of(result.err), "INFO",
                         "Initialized GPU context: device_id=0, numa_node=NUMA1"));
}

// The CPUs thread `tid` may run on, ascending.
std::vector<std::size_t> affinity_of(pid_t tid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Linux takes a thread id here, so a single worker can be asked about. On failure the list is
  // empty, which can never equal the one CPU expected below.
  if (sched_getaffinity(tid, sizeof set, &set) != 0) return {};
  std::vector<std::size_t> cpus;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

TEST(EngineNuma, TheWorkersBindToTheirNodeAsTheEnginesNodeDirectoryListsIt) {
  const std::vector<std::size_t> allowed = kvharbor_test::allowed_cpus();
  ASSERT_FALSE(allowed.empty());
  // Taken from the CPUs this process may use, because binding to one outside that set would fail.
  const std::size_t cpu = allowed.back();
  // What binding by the host's own directory would give: its node 0's CPUs
  // (as far as this process may use them), or every CPU when that fails.
  std::vector<std::size_t> by_host = allowed;
  if (auto host = numa::read_cpu_topology_from_sysfs(); host && host->contains(0)) {
    std::vector<std::size_t> usable;
    // Works only on two ascending lists, so the node's CPUs and the allowed ones both have to be
    // sorted.
    std::ranges::set_intersection(host->at(0), allowed, std::back_inserter(usable));
    if (!usable.empty()) by_host = usable;
  }
  // If the host's own node 0 also came down to this single CPU, the test could not tell which
  // directory the workers had read, so it is skipped.
  if (by_host == std::vector<std::size_t>{cpu}) {
    GTEST_SKIP() << "the host's own node directory binds to CPU " << cpu << " alone as well";
  }
  kvharbor_test::TempDir nodes;
  // The made-up directory has only node 0, with this one CPU in its list.
  nodes.write("node0/cpulist", std::to_string(cpu) + "\n");
  // Workers of earlier tests (in this process) end on their own.
  ASSERT_TRUE(kvharbor_test::wait_until_no_thread_named("gpu0-load"));
  ASSERT_TRUE(kvharbor_test::wait_until_no_thread_named("gpu0-save"));
  auto engine =
      HarborEngine::create({.capacity_bytes = 8 << 20, .numa_sources = {.node_dir = nodes.str()}});
  ASSERT_TRUE(engine.has_value()) << engine.error().message;
  std::vector<std::byte> gpu(16 * kBlock);
  ASSERT_TRUE((*engine)
                  ->register_context_layer("i0", "ns", 0, "l0",
                                           reinterpret_cast<std::uint64_t>(gpu.data()), gpu.size(),
                                           16, kBlock, 0, 1, 0, 1, 1, 1)
                  .has_value());
  // Once each worker has served a task, it has bound itself.
  const GpuWorkerPool& pool = (*(*engine)->get_instance("i0"))->get_gpu(0)->worker_pool();
  auto record = LoadState::create();
  // An empty task copies nothing. It is sent only to learn that the load worker has finished
  // starting up.
  ASSERT_TRUE(pool.submit_load({{}, record->name()}).has_value());
  ASSERT_EQ(await_load_state(*record), 1);
  // The save worker is a thread of its own, so it needs its own task and reply before its binding
  // can be checked.
  auto [reply, answer] = channel::oneshot<std::expected<void, EngineError>>();
  ASSERT_TRUE(pool.submit_save_for_testing({{}, std::move(reply)}).has_value());
  ASSERT_TRUE(answer.recv().has_value());
  for (const char* name : {"gpu0-load", "gpu0-save"}) {
    // Threads are looked up by name across the whole process. A leftover worker from an earlier
    // test would make two matches, hence the waits before the engine was made.
    const std::vector<pid_t> threads = kvharbor_test::thread_ids_named(name);
    ASSERT_EQ(threads.size(), 1u) << name;
    // Exactly the CPU from the made-up directory: a wider set would mean that the worker was not
    // bound, or was bound by the host's own listing.
    EXPECT_EQ(affinity_of(threads[0]), std::vector<std::size_t>{cpu}) << name;
  }
}

}  // namespace
}  // namespace kvharbor_core
