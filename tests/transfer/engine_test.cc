#include "transfer/engine.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "tests/support/fixtures.h"
#include "tests/transfer/sim_support.h"

namespace kvharbor_transfer {
namespace {

using kvharbor_test::RegisteredBuffer;

// Entries of a /proc directory of this process.
int entries_of(const char* dir_path) {
  DIR* dir = opendir(dir_path);
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// What a process holds that engines make: the simulated adapter's live
// objects of every kind, threads and descriptors.
struct Holdings {
  std::vector<int> objects;
  int threads = 0;
  int descriptors = 0;

  static Holdings now() {
    Holdings h;
    for (const char* kind : {"context", "pd", "cq", "qp", "mr", "ah"}) {
      h.objects.push_back(kvharbor_test::sim_live(kind));
    }
    h.threads = entries_of("/proc/self/task");
    h.descriptors = entries_of("/proc/self/fd");
    return h;
  }
  // Threads and descriptors of others may come and go meanwhile; none of
  // the engines' may stay.
  bool within(const Holdings& before) const {
    return objects == before.objects && threads <= before.threads &&
           descriptors <= before.descriptors;
  }
  friend std::ostream& operator<<(std::ostream& os, const Holdings& h) {
    os << "objects";
    for (int n : h.objects) os << " " << n;
    return os << ", threads " << h.threads << ", descriptors " << h.descriptors;
  }
};

// Two engines, writes between them, and both dropped. Some rounds have
// both write to each other at once (so that each may keep a session the
// other's table does not hold), some initialise the writer again (so that
// the peer holds sessions for two addresses).
void engines_round(int k) {
  const bool at_once = k % 3 == 1;
  RdmaTransferEngine a, b;
  ASSERT_TRUE(a.initialize("mlx5_0", 5000));
  {
    // Both ConnectReqs are lost, so that both handshakes are under way
    // before either request arrives (drops are counted from here on).
    const kvharbor_test::ScopedEnv drop("KVHARBOR_SIM_UD_DROP", at_once ? "1,2" : "");
    ASSERT_TRUE(b.initialize("mlx5_0", 5001));
  }
  std::vector<std::uint8_t> a_mem(8192, static_cast<std::uint8_t>(k)), b_mem(8192);
  const auto am = reinterpret_cast<std::uint64_t>(a_mem.data());
  const auto bm = reinterpret_cast<std::uint64_t>(b_mem.data());
  ASSERT_TRUE(a.register_memory(am, a_mem.size()));
  ASSERT_TRUE(b.register_memory(bm, b_mem.size()));
  const DomainAddress a_id = *a.get_session_id(), b_id = *b.get_session_id();
  if (at_once) {
    auto back = std::async(std::launch::async,
                           [&] { return b.transfer_sync_write(a_id, bm, am + 4096, 64); });
    EXPECT_TRUE(a.transfer_sync_write(b_id, am, bm + 4096, 64));
    EXPECT_TRUE(back.get());
  } else {
    const auto wrote = a.transfer_sync_write(b_id, am, bm, 4096);
    EXPECT_TRUE(wrote && *wrote == 4096);
  }
  if (k % 3 == 2) {
    ASSERT_TRUE(a.initialize("mlx5_0", 5002));
    ASSERT_TRUE(a.register_memory(am, a_mem.size()));
    EXPECT_TRUE(a.transfer_sync_write(b_id, am, bm, 4096));
  }
}

std::size_t registrations(const RdmaTransferEngine& engine) {
  return engine.backend_ForTesting()->with_state_ForTesting(
      [](BackendState& state) { return state.registry.size(); });
}

TEST(TransferEngineTest, PortAndSessionIdentifierNeedAnInitialisation) {
  RdmaTransferEngine engine;
  EXPECT_EQ(engine.get_rpc_port().error(), TransferError::not_initialized());
  EXPECT_EQ(engine.get_session_id().error().display(), "transfer engine not initialized");
  ASSERT_TRUE(engine.initialize("mlx5_0", 6123));
  EXPECT_EQ(*engine.get_rpc_port(), 6123);
  const DomainAddress id = *engine.get_session_id();
  // A failed re-initialisation keeps what the engine had.
  EXPECT_EQ(engine.initialize("mlx5_9", 7000).error(),
            TransferError::rdma_device_not_found("mlx5_9"));
  EXPECT_EQ(*engine.get_rpc_port(), 6123);
  EXPECT_EQ(*engine.get_session_id(), id);
  ASSERT_TRUE(engine.initialize("mlx5_0", 7000));
  EXPECT_EQ(*engine.get_rpc_port(), 7000);
  EXPECT_NE(*engine.get_session_id(), id);
}

TEST(TransferEngineTest, WithoutTheLibraryInitialisationFailsToListDevices) {
  static const verbs::Library absent("libkvharbor-no-such-verbs.so.1");
  RdmaTransferEngine engine(absent);
  EXPECT_EQ(engine.initialize("mlx5_0", 5000).error().display(),
            "backend error: failed to get device list");
}

TEST(TransferEngineTest, BatchRegistrationStopsAtTheFirstFailure) {
  RdmaTransferEngine engine;
  ASSERT_TRUE(engine.initialize("mlx5_0", 5000));
  std::vector<std::uint8_t> memory(3 * 4096);
  const auto base = reinterpret_cast<std::uint64_t>(memory.data());
  const std::uint64_t two[] = {base, base + 4096};
  const std::size_t one[] = {4096};
  EXPECT_EQ(engine.batch_register_memory(two, one).error(),
            TransferError::batch_length_mismatch(2, 1));
  EXPECT_EQ(registrations(engine), 0u);

  const std::uint64_t ptrs[] = {base, 0, base + 8192};
  const std::size_t lens[] = {4096, 4096, 4096};
  EXPECT_EQ(engine.batch_register_memory(ptrs, lens).error(),
            TransferError::invalid_argument("ptr must be non-zero"));
  EXPECT_EQ(registrations(engine), 1u);  // the first stays, the third is not tried
  EXPECT_TRUE(engine.unregister_memory(base));
  EXPECT_EQ(engine.unregister_memory(base + 8192).error(),
            TransferError::memory_not_registered(base + 8192));
  EXPECT_TRUE(engine.batch_register_memory({}, {}));
}

TEST(TransferEngineTest, WritesReachThePeer) {
  RdmaTransferEngine a, b;
  ASSERT_TRUE(a.initialize("mlx5_0", 5000));
  ASSERT_TRUE(b.initialize("mlx5_0", 5001));
  std::vector<std::uint8_t> src(8192), dst(8192);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 7);
  const auto s = reinterpret_cast<std::uint64_t>(src.data());
  const auto d = reinterpret_cast<std::uint64_t>(dst.data());
  ASSERT_TRUE(a.register_memory(s, src.size()));
  ASSERT_TRUE(b.register_memory(d, dst.size()));
  const DomainAddress peer = *b.get_session_id();
  EXPECT_EQ(*a.transfer_sync_write(peer, s, d, 100), 100u);
  const std::uint64_t local[] = {s + 100, s + 4096};
  const std::uint64_t remote[] = {d + 100, d + 4096};
  const std::size_t lens[] = {3996, 4096};
  EXPECT_EQ(*a.batch_transfer_sync_write(peer, local, remote, lens), 8092u);
  EXPECT_EQ(src, dst);
}

// Dropping an engine ends its session workers and its control thread and
// releases every verbs object and descriptor it made. The first round
// starts what lives as long as the process (the simulated adapter's own
// thread and descriptors); after many more, the process holds what it held
// after the first.
TEST(TransferEngineTest, DroppedEnginesLeaveNothingBehind) {
  engines_round(0);
  const Holdings before = Holdings::now();
  for (int k = 1; k <= 21; ++k) {
    SCOPED_TRACE(k);
    engines_round(k);
  }
  Holdings after;
  EXPECT_TRUE(kvharbor_test::eventually([&] {
    after = Holdings::now();
    return after.within(before);
  })) << "before: "
      << before << "\nafter: " << after;
}

TEST(TransferEngineTest, ListLengthsAreCheckedBeforeAnyTransfer) {
  RdmaTransferEngine engine;  // not initialised: only the lists are looked at
  const DomainAddress peer = DomainAddress::from_parts({}, 0, 5, kQueueKey);
  const std::uint64_t two[] = {1, 2};
  const std::uint64_t three[] = {1, 2, 3};
  const std::size_t one[] = {1};
  EXPECT_EQ(engine.batch_transfer_sync_write(peer, two, three, one).error(),
            TransferError::batch_length_mismatch(2, 3));
  EXPECT_EQ(engine.batch_transfer_sync_write(peer, two, two, one).error(),
            TransferError::batch_length_mismatch(2, 1));
  EXPECT_EQ(engine.batch_transfer_sync_write(peer, {}, {}, {}),
            (std::expected<std::size_t, TransferError>(0)));
  EXPECT_EQ(engine.transfer_sync_write(peer, 1, 2, 3).error(), TransferError::not_initialized());
}

TEST(TransferEngineTest, BatchesLogTheirBandwidth) {
  const auto child = kvharbor_test::run_in_fresh_child(
      [] {
        RdmaTransferEngine a, b;
        if (!a.initialize("mlx5_0", 5000) || !b.initialize("mlx5_0", 5001)) std::_Exit(2);
        std::vector<std::uint8_t> src(4096), dst(4096);
        const auto s = reinterpret_cast<std::uint64_t>(src.data());
        const auto d = reinterpret_cast<std::uint64_t>(dst.data());
        (void)a.register_memory(s, src.size());
        (void)b.register_memory(d, dst.size());
        const DomainAddress peer = *b.get_session_id();
        (void)a.batch_transfer_sync_write(peer, {}, {}, {});
        (void)a.transfer_sync_write(peer, s, d, 64);  // no bandwidth record
        const std::uint64_t local[] = {s, s + 64};
        const std::uint64_t remote[] = {d, d + 64};
        const std::size_t lens[] = {64, 128};
        (void)a.batch_transfer_sync_write(peer, local, remote, lens);
        const std::size_t too_long[] = {64, 8192};
        (void)a.batch_transfer_sync_write(peer, local, remote, too_long);  // fails: no record
      },
      {{"KVHARBOR_LOG", "info,kvharbor_transfer=debug"}});
  if (!child) return;
  ASSERT_EQ(child->exit_code, 0) << child->err;
  std::vector<std::string> messages;
  for (const auto& record : kvharbor_test::records_of(child->err)) {
    if (record.target != kEngineTarget) continue;
    EXPECT_EQ(record.level, "DEBUG");
    messages.push_back(record.message);
  }
  ASSERT_EQ(messages.size(), 2u) << child->err;
  EXPECT_TRUE(messages[0].starts_with(
      "batch_transfer_sync_write e2e bandwidth: bytes=0, chunks=0, elapsed_ms="))
      << messages[0];
  EXPECT_TRUE(messages[1].starts_with(
      "batch_transfer_sync_write e2e bandwidth: bytes=192, chunks=2, elapsed_ms="))
      << messages[1];
  EXPECT_NE(messages[1].find(", bw_gbps="), std::string::npos);
  EXPECT_NE(messages[1].find(", bw_gibps="), std::string::npos);
}

}  // namespace
}  // namespace kvharbor_transfer
