/*
 * Drives RdmaBackend against the simulated adapter: initialisation with its failures and its
 * choice of port and GID, re-initialisation, teardown, memory registration and log records.
 * Environment variables set through ScopedEnv describe the devices and the verbs calls that fail,
 * and live object counts show whether anything leaked. Those counts and the control thread count
 * cover the whole process, so tests that compare them first wait for the threads of earlier
 * runtimes to end. Teardown finishes on the control thread, which is why its effects are polled
 * with eventually.
 */
#include "transfer/rdma_backend.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/transfer/sim_support.h"

namespace kvharbor_transfer {
namespace {

using kvharbor_test::eventually;
using kvharbor_test::ScopedEnv;
using kvharbor_test::sim_live;
using kvharbor_test::threads_named;

constexpr const char* kKinds[] = {"context", "pd", "cq", "qp", "mr", "ah"};

// Counts in the order of kKinds, so two snapshots can be compared as vectors and a mismatch points
// to the kind by its position.
std::vector<int> live_objects() {
  std::vector<int> counts;
  for (const char* kind : kKinds) counts.push_back(sim_live(kind));
  return counts;
}

// The backend comes in as a shared_ptr because RdmaBackend::initialize takes the owner itself, not
// a plain reference. The result carries the error whose display text the tests compare.
std::expected<void, TransferError> initialize(const std::shared_ptr<RdmaBackend>& backend,
                                              std::string nic = "mlx5_0",
                                              std::uint16_t port = 5000) {
  return RdmaBackend::initialize(backend, TransferConfig{std::move(nic), port});
}

// Every failure of initialisation, each with the text the caller sees, and
// nothing left behind in the adapter.
TEST(RdmaBackendInitTest, FailureTexts) {
  // In faults, a call name may be followed by @n, which picks the nth call, and by =ERRNO, which
  // sets the error. ibv_modify_qp@2=EIO thus fails the INIT->RTR step with os error 5, while
  // ibv_modify_qp@1 without an errno gives os error 22.
  struct Case {
    const char* devices;  // nullptr: the default device
    const char* faults;
    std::string nic;
    std::uint16_t port;
    std::string text;
  };
  // The checks run in a fixed order: with both an empty name and port 0, the name is reported. A
  // name of blanks counts as empty, yet a name with a leading blank is looked up untrimmed. When
  // the extended device query or the GID table query is not supported, an older call takes over,
  // so those cases make that call fail as well. The numbers after @ depend on how many calls
  // initialisation makes before the failing one, so adding or removing a query there shifts them.
  const std::vector<Case> cases = {
      {nullptr, "", " \t ", 5000, "invalid argument: nic_name is empty"},
      {nullptr, "", "", 0, "invalid argument: nic_name is empty"},
      {nullptr, "", "mlx5_0", 0, "invalid argument: rpc_port must be non-zero"},
      {nullptr, "ibv_get_device_list", "mlx5_0", 5000, "backend error: failed to get device list"},
      {nullptr, "", " mlx5_0", 5000, "rdma device not found:  mlx5_0"},
      {"mlx5_0;mlx5_1", "", "mlx5_2", 5000, "rdma device not found: mlx5_2"},
      {"", "", "mlx5_0", 5000, "rdma device not found: mlx5_0"},
      {nullptr, "ibv_open_device", "mlx5_0", 5000, "backend error: failed to open device"},
      {nullptr, "ibv_alloc_pd", "mlx5_0", 5000, "backend error: failed to alloc protection domain"},
      {nullptr, "ibv_query_device_ex", "mlx5_0", 5000, "backend error: failed to query device"},
      {"mlx5_0 query_device_ex=0", "ibv_query_device", "mlx5_0", 5000,
       "backend error: failed to query device"},
      {nullptr, "ibv_query_gid_table", "mlx5_0", 5000, "backend error: failed to query GID table"},
      {nullptr, "ibv_query_port@1", "mlx5_0", 5000, "backend error: failed to query GID table"},
      {nullptr, "ibv_query_gid_table=EOPNOTSUPP,ibv_query_gid", "mlx5_0", 5000,
       "backend error: failed to query GID table"},
      // Ports 1 and 2 sized (queries 1, 2), then port 1 chosen first (3).
      {"mlx5_0 ports=2 p1.state=down", "ibv_query_port@3", "mlx5_0", 5000,
       "backend error: failed to query port (port_num=1)"},
      {"mlx5_0 ports=2 p1.state=down p2.state=init", "", "mlx5_0", 5000,
       "backend error: no active port found on selected NIC"},
      {"mlx5_0 ports=0", "", "mlx5_0", 5000, "backend error: no active port found on selected NIC"},
      {"mlx5_0 p1.gids=::,::", "ibv_query_gid", "mlx5_0", 5000,
       "backend error: failed to query GID (port_num=1, gid_idex=0)"},
      // Sizing (1), choosing (2), then the LID read (3).
      {nullptr, "ibv_query_port@3=EIO", "mlx5_0", 5000,
       "backend error: query raw port attr failed: Input/output error (os error 5)"},
      {nullptr, "ibv_create_cq", "mlx5_0", 5000,
       "backend error: failed to create completion queue"},
      {nullptr, "ibv_create_qp_ex", "mlx5_0", 5000, "backend error: failed to create queue pair"},
      {nullptr, "ibv_modify_qp@1", "mlx5_0", 5000,
       "backend error: UD QP RESET->INIT failed: Invalid argument (os error 22)"},
      {nullptr, "ibv_modify_qp@2=EIO", "mlx5_0", 5000,
       "backend error: UD QP INIT->RTR failed: Input/output error (os error 5)"},
      {nullptr, "ibv_modify_qp@3", "mlx5_0", 5000,
       "backend error: UD QP RTR->RTS failed: Invalid argument (os error 22)"},
      {nullptr, "ibv_reg_mr@1", "mlx5_0", 5000, "backend error: failed to register memory region"},
      {nullptr, "ibv_reg_mr@65", "mlx5_0", 5000, "backend error: failed to register memory region"},
      {nullptr, "ibv_post_recv@1=EINVAL", "mlx5_0", 5000,
       "backend error: invalid value provided in work request"},
      {nullptr, "ibv_post_recv@37=EFAULT", "mlx5_0", 5000,
       "backend error: invalid value provided in queue pair"},
      {nullptr, "ibv_post_recv@64=ENOMEM", "mlx5_0", 5000,
       "backend error: receive queue is full or not enough resources to complete this operation"},
      {nullptr, "ibv_post_recv@2=EIO", "mlx5_0", 5000, "backend error: post receive failed"},
  };
  // Runtimes of earlier tests are gone once their control threads are.
  ASSERT_TRUE(eventually([] { return threads_named(kvharbor_test::kControlThreadComm) == 0; }));
  // Taken only after the wait above, since a runtime still winding down would be counted here and
  // then vanish during the cases.
  const std::vector<int> baseline = live_objects();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.faults);
    const ScopedEnv devices("KVHARBOR_SIM_RDMA_DEVICES", c.devices != nullptr
                                                             ? std::optional<std::string>(c.devices)
                                                             : std::nullopt);
    const ScopedEnv faults("KVHARBOR_SIM_VERBS_FAIL", c.faults);
    // A new backend for each case, so that no session identifier or configuration can be left from
    // an earlier one.
    auto backend = std::make_shared<RdmaBackend>();
    const auto result = initialize(backend, c.nic, c.port);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.text);
    EXPECT_FALSE(backend->session_id());
    EXPECT_FALSE(backend->config());
    // Compared at once and with the backend still alive: a failed initialisation must release what
    // it built before it returns, and the backend must not hold on to a partial runtime.
    EXPECT_EQ(live_objects(), baseline);
  }
}

TEST(RdmaBackendInitTest, AbsentLibraryFailsToListDevices) {
  // A library name that cannot be loaded. The caller sees the same text as when
  // ibv_get_device_list fails.
  static const verbs::Library absent("libkvharbor-no-such-verbs.so.1");
  auto backend = std::make_shared<RdmaBackend>(absent);
  const auto result = initialize(backend);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "backend error: failed to get device list");
}

TEST(RdmaBackendInitTest, SessionIdBeforeInitialisation) {
  auto backend = std::make_shared<RdmaBackend>();
  const auto id = backend->session_id();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), TransferError::not_initialized());
}

TEST(RdmaBackendInitTest, BuildsTheRuntimeOnTheChosenPortAndGid) {
  // The device description, followed by what the runtime must have picked from it.
  struct Case {
    const char* devices;
    std::uint8_t port;
    std::uint8_t gid_index;
    LinkLayer link;
    ibv_mtu mtu;
    std::uint16_t lid;
    std::uint8_t max_rd_atomic;
  };
  // In the second case port 1 is down, so port 2 is taken, and its GID index 2 is the first that
  // is neither zero nor link-local. With only link-local or only zero GIDs the index is 0.
  // max_rd_atomic is held in 8 bits: 300 gives 44, which is 300 - 256, and 0 is raised to 1.
  const Case cases[] = {
      {"mlx5_0", 1, 1, LinkLayer::kEthernet, IBV_MTU_4096, 0, 16},
      {"mlx5_0 ports=2 p1.state=down p2.gids=::,fe80::1,2001:db8::7 p2.mtu=1024", 2, 2,
       LinkLayer::kEthernet, IBV_MTU_1024, 0, 16},
      {"mlx5_0 p1.gids=fe80::1,fe80::2 max_qp_rd_atom=300", 1, 0, LinkLayer::kEthernet,
       IBV_MTU_4096, 0, 44},
      {"mlx5_0 p1.link=ib p1.lid=9 max_qp_rd_atom=0", 1, 0, LinkLayer::kInfiniBand, IBV_MTU_4096, 9,
       1},
      {"mlx5_0 p1.gids=::,:: p1.link=unspec", 1, 0, LinkLayer::kUnspecified, IBV_MTU_4096, 0, 16},
  };
  for (const Case& c : cases) {
    // The second pass makes the GID table query unsupported, so GIDs are read one by one; the
    // choice must come out the same.
    for (const char* faults : {"", "ibv_query_gid_table=EOPNOTSUPP"}) {
      SCOPED_TRACE(std::string(c.devices) + " / " + faults);
      const ScopedEnv devices("KVHARBOR_SIM_RDMA_DEVICES", c.devices);
      const ScopedEnv fail("KVHARBOR_SIM_VERBS_FAIL", faults);
      auto backend = std::make_shared<RdmaBackend>();
      ASSERT_TRUE(initialize(backend));
      const auto runtime = backend->runtime();
      EXPECT_EQ(runtime->port, c.port);
      EXPECT_EQ(runtime->gid_index, c.gid_index);
      EXPECT_EQ(runtime->link_layer, c.link);
      EXPECT_EQ(runtime->path_mtu, c.mtu);
      EXPECT_EQ(runtime->lid, c.lid);
      EXPECT_EQ(runtime->max_rd_atomic, c.max_rd_atomic);
      EXPECT_EQ(runtime->recv_slots.size(), kUdRecvSlots);
      // The identifier is put together from the runtime: its GID and LID, the number of its UD
      // queue pair and the fixed queue key.
      const DomainAddress id = *backend->session_id();
      EXPECT_EQ(id.gid(), runtime->gid);
      EXPECT_EQ(id.lid(), c.lid);
      EXPECT_EQ(id.qp_num(), runtime->ud_qp.qp->qp_num);
      EXPECT_EQ(id.qkey(), kQueueKey);
      EXPECT_EQ(backend->config()->rpc_port, 5000);
    }
  }
}

TEST(RdmaBackendInitTest, ReinitialisationReplacesEverything) {
  // Lets the later checks for exactly one control thread mean the thread of this backend.
  ASSERT_TRUE(eventually([] { return threads_named(kvharbor_test::kControlThreadComm) == 0; }));
  auto backend = std::make_shared<RdmaBackend>();
  ASSERT_TRUE(initialize(backend, "mlx5_0", 5000));
  const DomainAddress first = *backend->session_id();
  // Held weakly: a shared_ptr here would keep the old runtime alive, and the wait for it to expire
  // would fail.
  std::weak_ptr<RdmaRuntime> old_runtime = backend->runtime();
  std::vector<std::uint8_t> memory(4096);
  const auto base = reinterpret_cast<std::uint64_t>(memory.data());
  ASSERT_TRUE(backend->register_memory(base, memory.size()));
  // Counts the regions the runtime registers for itself plus the one registered above.
  const int mrs_with_registration = sim_live("mr");
  const DomainAddress peer = DomainAddress::from_parts({}, 0, 99, kQueueKey);
  // Plants a session and a snapshot directly, without a handshake, so that re-initialisation has
  // entries to clear. The null members do no harm because no transfer uses this session.
  backend->with_state_ForTesting([&](BackendState& state) {
    state.sessions.emplace(peer, std::make_shared<ActiveSession>(session_hand_off().first, nullptr,
                                                                 nullptr, nullptr, RcEndpoint{}));
    state.snapshots[peer] = {RemoteRegion{1, 2, 3}};
  });
  ASSERT_TRUE(eventually([] { return threads_named(kvharbor_test::kControlThreadComm) == 1; }));

  ASSERT_TRUE(initialize(backend, "mlx5_0", 6000));
  const DomainAddress second = *backend->session_id();
  // NIC, port and GID are the same as before, so the two identifiers differ by the queue pair
  // number.
  EXPECT_NE(first, second);
  EXPECT_EQ(backend->config()->rpc_port, 6000);
  // The tables must be empty as soon as initialize returns, whereas the old runtime may take
  // longer to go.
  backend->with_state_ForTesting([](BackendState& state) {
    EXPECT_TRUE(state.registry.empty());
    EXPECT_TRUE(state.sessions.empty());
    EXPECT_TRUE(state.snapshots.empty());
  });
  // The old runtime goes with its control thread; its registrations with it.
  EXPECT_TRUE(eventually([&] { return old_runtime.expired(); }));
  // Two control threads can overlap for a while, the old one ending after the new one has started.
  EXPECT_TRUE(eventually([] { return threads_named(kvharbor_test::kControlThreadComm) == 1; }));
  // Valid only once the old runtime has expired. The new runtime registers as many regions of its
  // own as the old one did, so the total falls by just the caller's region.
  EXPECT_EQ(sim_live("mr"), mrs_with_registration - 1);
  EXPECT_FALSE(backend->unregister_memory(base));
}

TEST(RdmaBackendInitTest, AFailedReinitialisationChangesNothing) {
  ASSERT_TRUE(eventually([] { return threads_named(kvharbor_test::kControlThreadComm) == 0; }));
  auto backend = std::make_shared<RdmaBackend>();
  ASSERT_TRUE(initialize(backend, "mlx5_0", 5000));
  const DomainAddress first = *backend->session_id();
  std::vector<std::uint8_t> memory(4096);
  const auto base = reinterpret_cast<std::uint64_t>(memory.data());
  ASSERT_TRUE(backend->register_memory(base, memory.size()));
  const std::vector<int> before = live_objects();
  {
    // Fails the second initialisation at its 37th posted receive, when its queue pair already
    // exists and has to be released again. The inner block limits the fault to this one attempt.
    const ScopedEnv faults("KVHARBOR_SIM_VERBS_FAIL", "ibv_post_recv@37");
    ASSERT_FALSE(initialize(backend, "mlx5_0", 6000));
  }
  EXPECT_EQ(*backend->session_id(), first);
  EXPECT_EQ(backend->config()->rpc_port, 5000);
  // Equal counts mean that the partial second runtime is gone and the first is whole, including
  // the caller's registration, which can still be removed below.
  EXPECT_EQ(live_objects(), before);
  EXPECT_TRUE(backend->unregister_memory(base));
}

TEST(RdmaBackendInitTest, DroppingTheBackendEndsItsControlThread) {
  ASSERT_TRUE(eventually([] { return threads_named(kvharbor_test::kControlThreadComm) == 0; }));
  const std::vector<int> baseline = live_objects();
  {
    auto backend = std::make_shared<RdmaBackend>();
    ASSERT_TRUE(initialize(backend));
    // Checked without a wait: the thread must already run under its name when initialize returns.
    EXPECT_EQ(threads_named(kvharbor_test::kControlThreadComm), 1);
  }
  EXPECT_TRUE(eventually([] { return threads_named(kvharbor_test::kControlThreadComm) == 0; }));
  // Polled separately from the thread count, because a finished thread does not by itself show
  // that the verbs objects were released.
  EXPECT_TRUE(eventually([&] { return live_objects() == baseline; }));
}

TEST(RdmaBackendMemoryTest, RegisterAndUnregister) {
  auto backend = std::make_shared<RdmaBackend>();
  std::vector<std::uint8_t> memory(8192);
  const auto base = reinterpret_cast<std::uint64_t>(memory.data());
  // Valid arguments on purpose, so that the missing initialisation is the only thing to report.
  EXPECT_EQ(backend->register_memory(base, 16).error(), TransferError::not_initialized());
  EXPECT_EQ(backend->unregister_memory(base).error(), TransferError::not_initialized());
  ASSERT_TRUE(initialize(backend));
  EXPECT_EQ(backend->register_memory(0, 16).error(),
            TransferError::invalid_argument("ptr must be non-zero"));
  EXPECT_EQ(backend->register_memory(base, 0).error(),
            TransferError::invalid_argument("len must be non-zero"));
  EXPECT_EQ(backend->unregister_memory(0).error(),
            TransferError::invalid_argument("ptr must be non-zero"));
  // The baseline is not zero, as the runtime has registered regions of its own.
  const int mrs = sim_live("mr");
  ASSERT_TRUE(backend->register_memory(base, 4096));
  // The registry is keyed by the start address, so this swaps the 4096-byte region for one of 8192
  // bytes. The old region is deregistered as well, which leaves the count at mrs + 1 and not mrs +
  // 2.
  ASSERT_TRUE(backend->register_memory(base, 8192));  // replaces the first
  EXPECT_EQ(sim_live("mr"), mrs + 1);
  backend->with_state_ForTesting([&](BackendState& state) {
    ASSERT_EQ(state.registry.size(), 1u);
    EXPECT_EQ(state.registry.at(base).len, 8192u);
  });
  // base + 1 lies inside the registered region, but only the exact start address finds an entry.
  EXPECT_EQ(backend->unregister_memory(base + 1).error(),
            TransferError::memory_not_registered(base + 1));
  ASSERT_TRUE(backend->unregister_memory(base));
  // Checked at once: deregistration is complete when unregister_memory returns.
  EXPECT_EQ(sim_live("mr"), mrs);
  {
    const ScopedEnv faults("KVHARBOR_SIM_VERBS_FAIL", "");
    // Memory that is not mapped cannot be registered.
    EXPECT_EQ(backend->register_memory(8, 4096).error(),
              TransferError::backend("failed to register memory region"));
  }
}

// Uses a child process because the records are read from its stderr. The steps inside are ordered
// so that the control loop ends once for each of its two reasons, a dropped runtime and a dropped
// backend state.
TEST(RdmaBackendInitTest, LogRecords) {
  const auto child = kvharbor_test::run_in_fresh_child(
      [] {
        auto backend = std::make_shared<RdmaBackend>();
        // Exit codes 2 and 3 tell which of the two initialisations failed.
        if (!initialize(backend)) std::_Exit(2);
        std::weak_ptr<RdmaRuntime> first = backend->runtime();
        if (!initialize(backend)) std::_Exit(3);
        // Re-initialisation drops the first runtime while the backend lives on, which gives the
        // "runtime dropped" record. Without the waits the child could exit before that record is
        // written.
        eventually([&] { return first.expired(); });
        eventually([] { return threads_named(kvharbor_test::kControlThreadComm) == 1; });
        // With its runtime still held elsewhere, the backend goes first.
        std::shared_ptr<RdmaRuntime> held = backend->runtime();
        // The runtime is still held here, so the loop can only end because the state is gone,
        // which gives the "state dropped" record.
        backend.reset();
        eventually([] { return threads_named(kvharbor_test::kControlThreadComm) == 0; });
        // Released only after the thread has ended; any earlier and the loop might report the
        // runtime instead.
        held.reset();
        // With its only port down, the next initialisation fails and writes the warning.
        const ScopedEnv devices("KVHARBOR_SIM_RDMA_DEVICES", "mlx5_0 p1.state=down");
        (void)initialize(std::make_shared<RdmaBackend>());
      },
      {{"KVHARBOR_LOG", std::nullopt}});
  if (!child) return;
  const auto& result = *child;
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::string& err = result.err;
  // Each text is searched for on its own, so order is not checked. The session_id texts stop
  // before the queue pair number, which varies, while a closing \n pins the end of a record.
  for (const char* text : {
           " INFO kvharbor_transfer::rdma_backend: rdma_backend.cc:",
           "transfer backend initialize: nic=mlx5_0, rpc_port=5000\n",
           "transfer runtime create start: nic=mlx5_0, rpc_port=5000\n",
           "transfer runtime selected port: nic=mlx5_0, port=1, gid_index=1, link_layer=Ethernet, "
           "mtu=Mtu4096, max_rd_atomic=16\n",
           "transfer runtime ready: nic=mlx5_0, session_id=DomainAddress(lid=0, qp_num=",
           "transfer backend initialized: session_id=DomainAddress(lid=0, qp_num=",
           "DEBUG kvharbor_transfer::rdma_backend: rdma_control.cc:",
           "transfer control loop started\n",
           "transfer control loop stopping: runtime dropped\n",
           "transfer control loop stopping: state dropped\n",
           "  WARN kvharbor_transfer::rdma_backend: rdma_runtime.cc:",
           "no active port found on NIC mlx5_0; cannot initialize transfer runtime\n",
       }) {
    EXPECT_NE(err.find(text), std::string::npos) << text << "\n" << err;
  }
}

}  // namespace
}  // namespace kvharbor_transfer
