#include "transfer/engine.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/fixtures.h"
#include "tests/transfer/sim_support.h"

namespace kvharbor_transfer {
namespace {

using kvharbor_test::RegisteredBuffer;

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
