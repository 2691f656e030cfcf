// The simulated adapter itself: what the sessions and the RDMA data path
// will rely on behaves as an adapter does (queue-pair state machine, RDMA
// writes checked against the remote key, access rights and bounds, error
// and flush completions), and its environment settings parse as documented.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <numeric>
#include <thread>

#include "sim/verbs/config.h"
#include "tests/transfer/sim_support.h"
#include "transfer/rdma_backend.h"
#include "transfer/verbs.h"

namespace kvharbor_transfer {
namespace {

using kvharbor_test::eventually;

// Local write comes with remote write because a region asking for remote write alone is refused
// (RegistrationAndObjectRules expects EINVAL). The same flags serve a queue pair and a region, two
// separate gates: a test of one refusal narrows one of them and leaves the other open.
constexpr int kAllAccess =
    IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;

// Whether `opcode` is what some operation's completion reports; tested
// also by its receive bit, as verbs allow.
bool names_an_operation(int opcode) {
  // IBV_WC_SEND is 0, so an opcode left zeroed also counts as naming an operation. The tests that
  // expect false after a failure thus require the adapter to store a value outside the range and
  // without the receive bit.
  return (opcode >= IBV_WC_SEND && opcode <= IBV_WC_ATOMIC_WRITE) || (opcode & IBV_WC_RECV) != 0;
}

// One end of an RC connection on the default device.
struct RcEnd {
  // Leaves the queue pair in RESET. Each end opens its own context, domain and completion queue,
  // so one end's completions never show up in the other's polls. `cqe` is a parameter so that a
  // test can make the completion queue too small on purpose.
  explicit RcEnd(const verbs::Library& lib, int cqe = 128) : lib(lib) {
    auto device = kvharbor_test::DeviceObjects::open(lib, cqe);
    context = device.context;
    pd = device.pd;
    cq = device.cq;
    // Eight send requests, four receives, one segment each, nothing inline. The send depth of 8 is
    // what SendQueueDepthIsEnforced overruns with nine, and it bounds the length of a WriteChain.
    qp = device.queue_pair(lib, IBV_QPT_RC, {8, 4, 1, 1, 0});
    // One MiB of zeros; tests take a byte that is still 0 as proof that nothing was written there.
    // Regions are registered by address, so the vector must not be resized afterwards.
    memory.resize(1 << 20);
  }

  // Returns the error number instead of asserting, so that callers decide what a refusal means.
  // The partition key index stays 0 from the initialiser, but its mask bit is still required.
  int to_init(int access = kAllAccess) {
    ibv_qp_attr attr{};
    attr.qp_state = IBV_QPS_INIT;
    attr.port_num = 1;
    attr.qp_access_flags = access;
    return lib.modify_qp(qp.get(), &attr,
                         IBV_QP_STATE | IBV_QP_ACCESS_FLAGS | IBV_QP_PKEY_INDEX | IBV_QP_PORT);
  }

  // Only builds the attributes, so that a test can spoil one field before applying them. `rq_psn`
  // must equal the send number with which `peer` enters RTS, or `peer`'s writes end in exhausted
  // retries.
  ibv_qp_attr rtr_attr(const RcEnd& peer, std::uint32_t rq_psn) const {
    ibv_qp_attr attr{};
    attr.qp_state = IBV_QPS_RTR;
    attr.path_mtu = IBV_MTU_4096;
    attr.dest_qp_num = peer.qp->qp_num;
    attr.rq_psn = rq_psn;
    attr.max_dest_rd_atomic = 1;
    attr.min_rnr_timer = 12;
    attr.ah_attr.is_global = 1;
    ibv_gid gid{};
    // The destination is read from the peer's context, at port 1 and index 1. The source index set
    // below is the same one on this end's own port.
    lib.query_gid(peer.context.get(), 1, 1, &gid);
    attr.ah_attr.grh.dgid = gid;
    attr.ah_attr.grh.sgid_index = 1;
    attr.ah_attr.grh.hop_limit = 64;
    attr.ah_attr.port_num = 1;
    return attr;
  }
  // The full set that an RC pair needs for INIT to RTR. StateMachineChecks takes the address
  // vector out of it and expects EINVAL.
  static constexpr int kRtrMask = IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_RQ_PSN |
                                  IBV_QP_MIN_RNR_TIMER | IBV_QP_MAX_DEST_RD_ATOMIC |
                                  IBV_QP_DEST_QPN;
  static constexpr int kRtsMask = IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT |
                                  IBV_QP_RNR_RETRY | IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC;

  // `sq_psn` numbers this end's first packet and has to match the `rq_psn` given to the far end.
  // An end that only receives writes need not come this far; RTR is enough for it.
  int to_rts(std::uint32_t sq_psn) {
    ibv_qp_attr attr{};
    attr.qp_state = IBV_QPS_RTS;
    attr.sq_psn = sq_psn;
    attr.timeout = 14;
    attr.retry_cnt = 7;
    attr.rnr_retry = 7;
    attr.max_rd_atomic = 1;
    return lib.modify_qp(qp.get(), &attr, kRtsMask);
  }

  // Brings this end to RTS towards `peer`; `psn` is what both ends start from.
  void connect(const RcEnd& peer, int access = kAllAccess, std::uint32_t psn = 5,
               std::uint32_t peer_psn = 9) {
    // The steps must run in this order, as RESET cannot go straight to RTR. The two ends mirror
    // their numbers: with a at (5, 9) and b at (9, 5), a sends from 5 and b expects 5. A failing
    // ASSERT leaves only this function, not the calling test.
    ASSERT_EQ(to_init(access), 0);
    ibv_qp_attr rtr = rtr_attr(peer, peer_psn);
    ASSERT_EQ(lib.modify_qp(qp.get(), &rtr, kRtrMask), 0);
    ASSERT_EQ(to_rts(psn), 0);
  }

  // The domain is handed over along with the region because a domain with a live region cannot be
  // deallocated (EBUSY).
  std::shared_ptr<ibv_mr> reg(void* addr, std::size_t len, int access = kAllAccess) {
    return verbs::adopt(lib.reg_mr(pd.get(), addr, len, access), lib.dereg_mr, pd);
  }

  // `offset` moves the local side only; `remote_addr` is absolute. A return of 0 says that the
  // request was queued, not that it worked: the outcome comes as a completion. Request and segment
  // may live on the stack, since verbs let both be reused once the post has returned.
  int write(std::uint64_t wr_id, const ibv_mr& local, std::uint64_t offset, std::uint32_t len,
            std::uint64_t remote_addr, std::uint32_t rkey) {
    ibv_sge sge{reinterpret_cast<std::uintptr_t>(local.addr) + offset, len, local.lkey};
    ibv_send_wr wr{};
    wr.wr_id = wr_id;
    wr.sg_list = &sge;
    wr.num_sge = 1;
    wr.opcode = IBV_WR_RDMA_WRITE;
    // The queue pair is created without signalling all sends, so a successful write would leave no
    // completion without this flag.
    wr.send_flags = IBV_SEND_SIGNALED;
    wr.wr.rdma.remote_addr = remote_addr;
    wr.wr.rdma.rkey = rkey;
    ibv_send_wr* bad = nullptr;
    return verbs::Library::post_send(qp.get(), &wr, &bad);
  }

  // Polls for up to 10 seconds, the default of `eventually`. If nothing arrives the test is marked
  // failed and the zeroed entry is returned, so the checks that follow in the caller still run.
  ibv_wc next_completion() {
    ibv_wc wc{};
    EXPECT_TRUE(eventually([&] { return verbs::Library::poll_cq(cq.get(), 1, &wc) == 1; }));
    return wc;
  }

  // Asks the adapter instead of remembering the last transition, because a failed request moves
  // the pair to ERR without any modify_qp call.
  ibv_qp_state state() const {
    ibv_qp_attr attr{};
    ibv_qp_init_attr init{};
    lib.query_qp(qp.get(), &attr, IBV_QP_STATE, &init);
    return attr.qp_state;
  }

  const verbs::Library& lib;
  std::shared_ptr<ibv_context> context;
  std::shared_ptr<ibv_pd> pd;
  std::shared_ptr<ibv_cq> cq;
  std::shared_ptr<ibv_qp> qp;
  std::vector<std::uint8_t> memory;
};

// A chain of `count` signalled writes of 1 KiB: write i (wr_id i + 1)
// takes KiB i of `local` (registered by the sender) to KiB i of `to`'s
// memory under the key `rkey_of(i)`.
struct WriteChain {
  WriteChain(const ibv_mr& local, const RcEnd& to, std::size_t count,
             const std::function<std::uint32_t(std::size_t)>& rkey_of)
      : sges(count), wrs(count) {
    // Both vectors get their full size up front, since the requests hold pointers to the segments
    // and to each other; growing either would leave those pointers dangling. A copied chain would
    // still point into the original.
    for (std::size_t i = 0; i < count; ++i) {
      // Write 2, for example, reads bytes 2048 to 3071 of `local` and goes to the same offsets at
      // the far end, so `local` must cover at least `count` KiB.
      sges[i] = {reinterpret_cast<std::uintptr_t>(local.addr) + i * 1024, 1024, local.lkey};
      wrs[i].wr_id = i + 1;
      wrs[i].sg_list = &sges[i];
      wrs[i].num_sge = 1;
      wrs[i].opcode = IBV_WR_RDMA_WRITE;
      wrs[i].send_flags = IBV_SEND_SIGNALED;
      wrs[i].wr.rdma.remote_addr = reinterpret_cast<std::uintptr_t>(to.memory.data()) + i * 1024;
      // Asking per request lets a test give a single write of the chain a wrong key while its
      // neighbours stay valid.
      wrs[i].wr.rdma.rkey = rkey_of(i);
      wrs[i].next = i + 1 < count ? &wrs[i + 1] : nullptr;
    }
  }
  // Posts the whole chain on `from`'s queue pair in one call.
  int post(const RcEnd& from) {
    // The chain has to fit the free part of the send queue, eight requests on a fresh RcEnd;
    // callers assert that the result is 0.
    ibv_send_wr* bad = nullptr;
    return verbs::Library::post_send(from.qp.get(), wrs.data(), &bad);
  }

  std::vector<ibv_sge> sges;
  std::vector<ibv_send_wr> wrs;
};

// Both ends start in RESET, and each test picks how far to bring them: connect_both for a working
// connection, or single steps where the transitions or mismatched ends are the subject.
class SimRcTest : public ::testing::Test {
 protected:
  // `b_access` narrows only b's queue pair; b's region keeps full access. Just the first 4096
  // bytes of b's memory are registered, so an address past the region still points at valid memory
  // and only the key's bounds can refuse it.
  void connect_both(int b_access = kAllAccess) {
    a.connect(b, kAllAccess, 5, 9);
    b.connect(a, b_access, 9, 5);
    // Since 31 is odd, the pattern runs through all 256 byte values before repeating (0, 31, 62,
    // up to 248, then 23). Data that lands a few bytes off therefore does not compare equal.
    for (std::size_t i = 0; i < a.memory.size(); ++i)
      a.memory[i] = static_cast<std::uint8_t>(i * 31);
    a_mr = a.reg(a.memory.data(), a.memory.size());
    b_mr = b.reg(b.memory.data(), 4096);
  }
  std::uint64_t b_addr(std::uint64_t offset = 0) const {
    return reinterpret_cast<std::uintptr_t>(b.memory.data()) + offset;
  }

  // Declared before the two ends, whose initialisers use it.
  const verbs::Library& lib = verbs::Library::instance();
  RcEnd a{lib};
  RcEnd b{lib};
  // Declared after the ends and so destroyed before them: the regions are deregistered while the
  // memory they cover still exists.
  std::shared_ptr<ibv_mr> a_mr, b_mr;
};

// A refused transition leaves the pair in its state, so the cases run one after another on the
// same pair, and the accepted call that follows them shows that no refusal did harm.
TEST_F(SimRcTest, StateMachineChecks) {
  ibv_qp_attr attr{};
  attr.qp_state = IBV_QPS_RTR;
  EXPECT_EQ(lib.modify_qp(a.qp.get(), &attr, IBV_QP_STATE), EINVAL);  // RESET -> RTR
  attr.qp_state = IBV_QPS_INIT;
  attr.port_num = 1;
  EXPECT_EQ(lib.modify_qp(a.qp.get(), &attr, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT),
            EINVAL)
      << "access flags are required";
  EXPECT_EQ(lib.modify_qp(
                a.qp.get(), &attr,
                IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS | IBV_QP_QKEY),
            EINVAL)
      << "a queue key is no RC attribute";
  attr.port_num = 2;
  EXPECT_EQ(lib.modify_qp(a.qp.get(), &attr,
                          IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS),
            EINVAL)
      << "no port 2";
  ASSERT_EQ(a.to_init(), 0);
  // In INIT the post call itself returns the error and no completion follows; in ERR a post is
  // accepted and completes flushed. Key 1 is arbitrary, as the request never gets far enough to
  // have it checked.
  EXPECT_EQ(a.write(1, *a.reg(a.memory.data(), 64), 0, 8, b_addr(), 1), EINVAL) << "post in INIT";

  ibv_qp_attr rtr = a.rtr_attr(b, 0);
  EXPECT_EQ(lib.modify_qp(a.qp.get(), &rtr, RcEnd::kRtrMask & ~IBV_QP_AV), EINVAL);
  // Addressing by LID belongs to InfiniBand, while this port is Ethernet, where a destination is
  // given by GID in the global header.
  rtr.ah_attr.is_global = 0;
  rtr.ah_attr.dlid = 1;
  EXPECT_EQ(lib.modify_qp(a.qp.get(), &rtr, RcEnd::kRtrMask), EINVAL) << "RoCE needs a GRH";
  // Fresh attributes for each case keep exactly one thing wrong at a time; without this the
  // missing header of the case before would cause the refusal.
  rtr = a.rtr_attr(b, 0);
  rtr.ah_attr.grh.sgid_index = 7;
  EXPECT_EQ(lib.modify_qp(a.qp.get(), &rtr, RcEnd::kRtrMask), EINVAL) << "no GID 7";
  rtr = a.rtr_attr(b, 0);
  rtr.max_dest_rd_atomic = 17;
  EXPECT_EQ(lib.modify_qp(a.qp.get(), &rtr, RcEnd::kRtrMask), EINVAL) << "above max_qp_rd_atom";
  rtr = a.rtr_attr(b, 0);
  ASSERT_EQ(lib.modify_qp(a.qp.get(), &rtr, RcEnd::kRtrMask), 0);
  EXPECT_EQ(a.state(), IBV_QPS_RTR);
  ibv_qp_attr rts{};
  rts.qp_state = IBV_QPS_RTS;
  EXPECT_EQ(lib.modify_qp(a.qp.get(), &rts, IBV_QP_STATE | IBV_QP_SQ_PSN), EINVAL)
      << "timeouts and retries are required";
  ASSERT_EQ(a.to_rts(0), 0);
  // `attr` still holds port 2 from above, but the mask names only the state, so the other fields
  // are not looked at and the refusal is about the transition.
  attr.qp_state = IBV_QPS_RTR;
  EXPECT_EQ(lib.modify_qp(a.qp.get(), &attr, IBV_QP_STATE), EINVAL);  // no way back
  attr.qp_state = IBV_QPS_RESET;
  EXPECT_EQ(lib.modify_qp(a.qp.get(), &attr, IBV_QP_STATE), 0);
}

TEST_F(SimRcTest, WritesLandOnlyAfterTheChecks) {
  // The first write ends exactly at the region's end: 96 + 4000 = 4096. Its source offset of 100
  // differs from the target offset, so mixing up the two would show in the comparison.
  connect_both();
  // Within bounds, up to the region's last byte, and across segments.
  ASSERT_EQ(a.write(1, *a_mr, 100, 4000, b_addr(96), b_mr->rkey), 0);
  ibv_wc wc = a.next_completion();
  EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
  EXPECT_EQ(wc.opcode, IBV_WC_RDMA_WRITE);
  EXPECT_EQ(wc.wr_id, 1u);
  EXPECT_EQ(std::memcmp(b.memory.data() + 96, a.memory.data() + 100, 4000), 0);
  // A second registration over the same memory, with a key of its own, as b_mr covers only 4096
  // bytes. At a path MTU of 4096, 1 MiB makes 256 segments.
  auto big = b.reg(b.memory.data(), b.memory.size());
  ASSERT_EQ(a.write(2, *a_mr, 0, 1 << 20, b_addr(), big->rkey), 0);
  EXPECT_EQ(a.next_completion().status, IBV_WC_SUCCESS);
  EXPECT_EQ(a.memory, b.memory);
}

TEST_F(SimRcTest, WritesThatReachAResponderStillInInitLandOnceItIsReady) {
  // a is ready before b: what a sends meanwhile waits (as a requester's
  // retries would) until b reaches RTR.
  a.connect(b, kAllAccess, 5, 9);
  // b stops in INIT, so `connect` cannot be used for it; a is already in RTS and may post.
  ASSERT_EQ(b.to_init(), 0);
  a.memory.assign(a.memory.size(), 0x5A);
  a_mr = a.reg(a.memory.data(), a.memory.size());
  b_mr = b.reg(b.memory.data(), 4096);
  ASSERT_EQ(a.write(1, *a_mr, 0, 64, b_addr(), b_mr->rkey), 0);
  ibv_wc wc{};
  // That nothing happens can only be watched for a while. The pause gives an adapter that answers
  // too early the time to do so; a correct one passes whatever its length.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(verbs::Library::poll_cq(a.cq.get(), 1, &wc), 0);
  EXPECT_EQ(b.memory[0], 0);
  // The expected number 5 is the one a started sending from. b goes only to RTR, which is enough
  // for a responder.
  ibv_qp_attr rtr = b.rtr_attr(a, 5);
  ASSERT_EQ(lib.modify_qp(b.qp.get(), &rtr, RcEnd::kRtrMask), 0);
  EXPECT_EQ(a.next_completion().status, IBV_WC_SUCCESS);
  EXPECT_EQ(b.memory[63], 0x5A);
}

TEST_F(SimRcTest, RemoteChecksFailWithRemoteAccessErrors) {
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::uint32_t len;
    bool bad_rkey;
    int region_access;
  };
  // In the first case 1 + 4096 = 4097 passes the 4096-byte region by one. The other two stay
  // within bounds, so the key or the region's access is the sole reason for the refusal.
  const Case cases[] = {
      {"one byte beyond the region", 1, 4096, false, kAllAccess},
      {"unknown rkey", 0, 16, true, kAllAccess},
      {"region without remote write", 0, 16, false, IBV_ACCESS_LOCAL_WRITE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pair for each case, because the failure leaves x in ERR.
    RcEnd x(lib), y(lib);
    x.connect(y, kAllAccess, 5, 9);
    y.connect(x, kAllAccess, 9, 5);
    auto local = x.reg(x.memory.data(), x.memory.size());
    // The source must differ from the zeros at the far end, or the later check that nothing was
    // written there would prove nothing.
    std::fill(x.memory.begin(), x.memory.end(), 0xAB);
    auto remote = y.reg(y.memory.data(), 4096, c.region_access);
    ASSERT_EQ(
        x.write(1, *local, 0, c.len, reinterpret_cast<std::uintptr_t>(y.memory.data()) + c.offset,
                c.bad_rkey ? remote->rkey ^ 0x5A5A : remote->rkey),
        0);
    // Posted without waiting for the first write's outcome: whether it is queued before or after
    // that failure, it has to come back flushed.
    ASSERT_EQ(
        x.write(2, *local, 0, 8, reinterpret_cast<std::uintptr_t>(y.memory.data()), remote->rkey),
        0);
    const ibv_wc failed = x.next_completion();
    EXPECT_EQ(failed.wr_id, 1u);
    EXPECT_EQ(failed.status, IBV_WC_REM_ACCESS_ERR);
    EXPECT_NE(failed.vendor_err, 0u);
    EXPECT_FALSE(names_an_operation(failed.opcode)) << failed.opcode;
    const ibv_wc flushed = x.next_completion();
    EXPECT_EQ(flushed.wr_id, 2u);
    EXPECT_EQ(flushed.status, IBV_WC_WR_FLUSH_ERR);
    EXPECT_FALSE(names_an_operation(flushed.opcode)) << flushed.opcode;
    EXPECT_EQ(x.state(), IBV_QPS_ERR);
    EXPECT_TRUE(
        std::all_of(y.memory.begin(), y.memory.end(), [](std::uint8_t v) { return v == 0; }));
    // Later requests complete flushed, too.
    ASSERT_EQ(
        x.write(3, *local, 0, 8, reinterpret_cast<std::uintptr_t>(y.memory.data()), remote->rkey),
        0);
    // The post was accepted although the pair is in ERR; the failure shows only in the completion.
    EXPECT_EQ(x.next_completion().status, IBV_WC_WR_FLUSH_ERR);
  }
}

TEST_F(SimRcTest, WritesAboveTheMaximumMessageSizeFailLocally) {
  connect_both();
  ibv_port_attr port{};
  ASSERT_EQ(lib.query_port(a.context.get(), 1, &port), 0);
  // Kept in 64 bits for the sums below. The maximum is 2147483648, and one more still fits the
  // 32-bit length of a segment, so the cast does not cut it.
  const std::uint64_t max = port.max_msg_sz;
  ASSERT_EQ(max, std::uint64_t{1} << 31);
  // Mapped but untouched, so 2 GiB cost no memory. The extra 4096 bytes keep a write of max + 1
  // inside the local region, leaving its length as the only thing wrong. Declared before the
  // regions over it, the mapping outlives them.
  kvharbor_test::Untouched big(max + 4096);
  ASSERT_NE(big.data(), nullptr);
  auto local = a.reg(big.data(), max + 4096);
  ASSERT_NE(local, nullptr);
  // At the maximum the request goes out (and is refused by the far end's
  // key check, before any byte is copied); one byte more never leaves.
  ASSERT_EQ(a.write(1, *local, 0, static_cast<std::uint32_t>(max), b_addr(), b_mr->rkey ^ 1), 0);
  // Only the far end can report a remote access error, so this status proves that a request of
  // exactly the maximum size was sent.
  EXPECT_EQ(a.next_completion().status, IBV_WC_REM_ACCESS_ERR);
  RcEnd x(lib), y(lib);
  x.connect(y, kAllAccess, 5, 9);
  y.connect(x, kAllAccess, 9, 5);
  auto x_local = x.reg(big.data(), max + 4096);
  auto y_mr = y.reg(y.memory.data(), y.memory.size());
  ASSERT_EQ(x.write(2, *x_local, 0, static_cast<std::uint32_t>(max + 1),
                    reinterpret_cast<std::uintptr_t>(y.memory.data()), y_mr->rkey),
            0);
  const ibv_wc failed = x.next_completion();
  EXPECT_EQ(failed.wr_id, 2u);
  EXPECT_EQ(failed.status, IBV_WC_LOC_LEN_ERR);
  EXPECT_FALSE(names_an_operation(failed.opcode)) << failed.opcode;
  EXPECT_EQ(x.state(), IBV_QPS_ERR);
  EXPECT_TRUE(std::all_of(y.memory.begin(), y.memory.end(), [](std::uint8_t v) { return v == 0; }));
}

// Data moves without the adapter's lock, so the host may deregister the
// target region meanwhile: as with a NIC, deregistering waits for the DMA
// that uses the region, and the write completes as it was accepted.
TEST_F(SimRcTest, DeregisteringARegionWaitsForTheWriteIntoIt) {
  connect_both();
  // 128 MiB keep the copy busy long enough for the test to see it in progress.
  constexpr std::size_t kBig = std::size_t{128} << 20;
  std::vector<std::uint8_t> from(kBig, 0x5A), into(kBig, 0);
  auto source = a.reg(from.data(), kBig);
  // Held as a plain pointer, because the test deregisters it by hand and a second release by an
  // owner must not follow.
  ibv_mr* target = lib.reg_mr(b.pd.get(), into.data(), kBig, kAllAccess);
  ASSERT_NE(target, nullptr);
  ASSERT_EQ(a.write(7, *source, 0, static_cast<std::uint32_t>(kBig),
                    reinterpret_cast<std::uintptr_t>(into.data()), target->rkey),
            0);
  // The copy is under way once the write pins what it touches.
  ASSERT_TRUE(eventually([] { return kvharbor_test::sim_pinned() > 0; }, std::chrono::seconds(30)));
  ASSERT_EQ(lib.dereg_mr(target), 0);
  // Returned only after the write was done with the region.
  ibv_wc wc{};
  // One poll without waiting, on purpose: the completion has to be in the queue by the time
  // dereg_mr returns.
  ASSERT_EQ(verbs::Library::poll_cq(a.cq.get(), 1, &wc), 1);
  EXPECT_EQ(wc.wr_id, 7u);
  EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
  EXPECT_EQ(kvharbor_test::sim_pinned(), 0);
  EXPECT_EQ(into.front(), 0x5A);
  EXPECT_EQ(into.back(), 0x5A);
}

TEST_F(SimRcTest, ResponderWithoutRemoteWriteRefuses) {
  // b's region still permits remote writes; the refusal comes from the access flags of b's queue
  // pair alone.
  connect_both(IBV_ACCESS_LOCAL_WRITE);
  ASSERT_EQ(a.write(1, *a_mr, 0, 16, b_addr(), b_mr->rkey), 0);
  EXPECT_EQ(a.next_completion().status, IBV_WC_REM_ACCESS_ERR);
}

TEST_F(SimRcTest, LocalKeyIsChecked) {
  connect_both();
  // A copy of the descriptor: changing its key alters what the request carries, not the
  // registration, which a_mr still owns.
  ibv_mr fake = *a_mr;
  fake.lkey ^= 0x77;
  ASSERT_EQ(a.write(1, fake, 0, 16, b_addr(), b_mr->rkey), 0);
  EXPECT_EQ(a.next_completion().status, IBV_WC_LOC_PROT_ERR);
}

TEST_F(SimRcTest, UnreachableOrMismatchedPeersExhaustRetries) {
  // The far end expects another packet sequence number.
  a.connect(b, kAllAccess, 5, 9);
  // a sends from 5 while b expects 6. The status is the one for exhausted retries, not an access
  // error: the requester sees a peer that does not answer.
  b.connect(a, kAllAccess, 9, 6);
  a_mr = a.reg(a.memory.data(), 64);
  b_mr = b.reg(b.memory.data(), 64);
  ASSERT_EQ(a.write(1, *a_mr, 0, 16, b_addr(), b_mr->rkey), 0);
  EXPECT_EQ(a.next_completion().status, IBV_WC_RETRY_EXC_ERR);
  // The far end is gone.
  RcEnd x(lib), y(lib);
  x.connect(y);
  auto local = x.reg(x.memory.data(), 64);
  // Only after `connect`, which needs the number of y's queue pair. The address and key of the
  // write below are arbitrary, as no responder is left to check them.
  y.qp.reset();
  ASSERT_EQ(x.write(1, *local, 0, 16, 4096, 1), 0);
  EXPECT_EQ(x.next_completion().status, IBV_WC_RETRY_EXC_ERR);
}

// Requests posted together move together, but each meets the responder's
// checks on its own: one that is refused stops the run there, what was
// before it lands and completes, what follows it is flushed unwritten.
TEST_F(SimRcTest, ARefusedRequestInAChainStopsTheWritesAfterIt) {
  connect_both();
  // Four writes of 1 KiB fill b's 4096-byte region exactly, and only the second carries a wrong
  // key. Writes 3 and 4 would be valid by themselves, so their flush is due to the failure before
  // them.
  WriteChain chain(*a_mr, b, 4,
                   [&](std::size_t i) { return i == 1 ? b_mr->rkey ^ 0x5A5A : b_mr->rkey; });
  ASSERT_EQ(chain.post(a), 0);
  const ibv_wc_status expected[] = {IBV_WC_SUCCESS, IBV_WC_REM_ACCESS_ERR, IBV_WC_WR_FLUSH_ERR,
                                    IBV_WC_WR_FLUSH_ERR};
  for (std::uint64_t id = 1; id <= 4; ++id) {
    const ibv_wc wc = a.next_completion();
    EXPECT_EQ(wc.wr_id, id);
    EXPECT_EQ(wc.status, expected[id - 1]);
  }
  EXPECT_EQ(std::memcmp(b.memory.data(), a.memory.data(), 1024), 0);
  // KiB 1 belongs to the refused write, KiB 2 and 3 to the flushed ones.
  EXPECT_TRUE(std::all_of(b.memory.begin() + 1024, b.memory.begin() + 4096,
                          [](std::uint8_t v) { return v == 0; }));
}

TEST_F(SimRcTest, SendQueueDepthIsEnforced) {
  connect_both();
  // Nothing answers while the adapter's lock is taken by nobody else, so
  // post faster than completions arrive by filling the queue in one call.
  std::vector<ibv_sge> sges(
      9, ibv_sge{reinterpret_cast<std::uintptr_t>(a.memory.data()), 8, a_mr->lkey});
  // One more than the send queue holds. The requests are unsignalled, and all write the same 8
  // bytes, as only their number matters.
  std::vector<ibv_send_wr> wrs(9);
  for (std::size_t i = 0; i < wrs.size(); ++i) {
    wrs[i].wr_id = i;
    wrs[i].sg_list = &sges[i];
    wrs[i].num_sge = 1;
    wrs[i].opcode = IBV_WR_RDMA_WRITE;
    wrs[i].wr.rdma.remote_addr = b_addr();
    wrs[i].wr.rdma.rkey = b_mr->rkey;
    wrs[i].next = i + 1 < wrs.size() ? &wrs[i + 1] : nullptr;
  }
  ibv_send_wr* bad = nullptr;
  // A chain is taken up to the first request that does not fit: the first eight are queued, and
  // `bad` points at the ninth, index 8.
  EXPECT_EQ(verbs::Library::post_send(a.qp.get(), wrs.data(), &bad), ENOMEM);
  EXPECT_EQ(bad, &wrs[8]);
}

// Writes posted together move in one go, and their completions reach the
// queue together: in order, and, when they are more than it holds, with
// the queue in error from the first that found it full, as a completion
// queue overrun leaves it on a NIC.
TEST(SimVerbsTest, CompletionsOfWritesMovedTogetherArriveInOrderOrOverrunTheQueue) {
  const verbs::Library& lib = verbs::Library::instance();
  // Eight entries hold all completions of the chain; three do not. Only a's queue is resized, as
  // the writes complete there.
  for (const int cqe : {8, 3}) {
    SCOPED_TRACE(cqe);
    RcEnd a(lib, cqe), b(lib);
    a.connect(b, kAllAccess, 5, 9);
    b.connect(a, kAllAccess, 9, 5);
    // The uint8_t start value makes the count wrap at 256, giving 1 to 255, then 0, over and over.
    std::iota(a.memory.begin(), a.memory.begin() + 8 * 1024, std::uint8_t{1});
    const auto a_mr = a.reg(a.memory.data(), a.memory.size());
    const auto b_mr = b.reg(b.memory.data(), 8 * 1024);
    WriteChain chain(*a_mr, b, 8, [&](std::size_t) { return b_mr->rkey; });
    ASSERT_EQ(chain.post(a), 0);
    if (cqe >= 8) {
      for (std::uint64_t id = 1; id <= 8; ++id) {
        const ibv_wc wc = a.next_completion();
        EXPECT_EQ(wc.wr_id, id);
        EXPECT_EQ(wc.status, IBV_WC_SUCCESS);
      }
    } else {
      ibv_wc wc{};
      // A result of -1 reports the queue's error. Good entries polled before it are passed over;
      // only the error ends the wait.
      EXPECT_TRUE(eventually([&] { return verbs::Library::poll_cq(a.cq.get(), 1, &wc) == -1; }));
    }
    // Checked for both sizes: an overrun costs completions, not the data, which has landed all the
    // same.
    EXPECT_EQ(std::memcmp(b.memory.data(), a.memory.data(), 8 * 1024), 0);
  }
}

// A zero-cost adapter answers a write inside ibv_post_send and copies
// nothing, but only after the checks every write meets: each failure of
// the usual adapter is its failure too, and leaves the pair in error.
// Contexts opened once the setting is gone copy again.
TEST(SimVerbsTest, AZeroCostAdapterCompletesWritesAtOnceAfterTheSameChecks) {
  const verbs::Library& lib = verbs::Library::instance();
  struct Case {
    const char* name;
    std::uint64_t offset;  // into the responder's region of 4096 bytes
    std::uint32_t len;
    // XORed into the keys, so 0 leaves a key as it is.
    std::uint32_t rkey_flip, lkey_flip;
    int region_access;
    std::uint32_t responder_psn;  // what the responder expects; 5 is right
    ibv_wc_status status;
  };
  const Case cases[] = {
      {"within the region, to its last byte", 96, 4000, 0, 0, kAllAccess, 5, IBV_WC_SUCCESS},
      {"one byte beyond the region", 1, 4096, 0, 0, kAllAccess, 5, IBV_WC_REM_ACCESS_ERR},
      {"unknown rkey", 0, 16, 0x5A5A, 0, kAllAccess, 5, IBV_WC_REM_ACCESS_ERR},
      {"region without remote write", 0, 16, 0, 0, IBV_ACCESS_LOCAL_WRITE, 5,
       IBV_WC_REM_ACCESS_ERR},
      {"unknown lkey", 0, 16, 0, 0x77, kAllAccess, 5, IBV_WC_LOC_PROT_ERR},
      {"another packet sequence number", 0, 16, 0, 0, kAllAccess, 6, IBV_WC_RETRY_EXC_ERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the ends are created, because a context takes the setting as it opens. It is
    // declared first in the loop body, so it is undone last, after the pair of this case is gone.
    const kvharbor_test::ScopedEnv zero_cost(kvharbor_sim::kZeroCostEnvVar, "1");
    RcEnd x(lib), y(lib);
    x.connect(y, kAllAccess, 5, 9);
    y.connect(x, kAllAccess, 9, c.responder_psn);
    std::fill(x.memory.begin(), x.memory.end(), 0xAB);
    auto local = x.reg(x.memory.data(), x.memory.size());
    auto remote = y.reg(y.memory.data(), 4096, c.region_access);
    ibv_mr source = *local;
    source.lkey ^= c.lkey_flip;
    const auto into = reinterpret_cast<std::uintptr_t>(y.memory.data());
    // Four writes in a row, as a batch posts a chain: each is answered
    // before its post returns, the first failure fails the rest.
    for (std::uint64_t id = 1; id <= 4; ++id) {
      ASSERT_EQ(x.write(id, source, 0, c.len, into + c.offset, remote->rkey ^ c.rkey_flip), 0);
      ibv_wc wc{};
      // A single poll without waiting, which shows that the write was answered before its post
      // returned. It also empties the queue for the next round.
      ASSERT_EQ(verbs::Library::poll_cq(x.cq.get(), 1, &wc), 1);
      EXPECT_EQ(wc.wr_id, id);
      // In a failing case write 1 gets the case's own status and writes 2 to 4 are flushed; in the
      // good case all four succeed.
      EXPECT_EQ(wc.status, id == 1                      ? c.status
                           : c.status == IBV_WC_SUCCESS ? IBV_WC_SUCCESS
                                                        : IBV_WC_WR_FLUSH_ERR);
    }
    EXPECT_EQ(x.state(), c.status == IBV_WC_SUCCESS ? IBV_QPS_RTS : IBV_QPS_ERR);
    // Holds for the successful case too: the write is checked and completed, but no byte is
    // copied.
    EXPECT_TRUE(
        std::all_of(y.memory.begin(), y.memory.end(), [](std::uint8_t v) { return v == 0; }));
  }
  // Opened after the loop has restored the environment, so the write below must really move its 64
  // bytes.
  RcEnd x(lib), y(lib);
  x.connect(y, kAllAccess, 5, 9);
  y.connect(x, kAllAccess, 9, 5);
  std::fill(x.memory.begin(), x.memory.end(), 0xAB);
  auto local = x.reg(x.memory.data(), x.memory.size());
  auto remote = y.reg(y.memory.data(), 4096);
  ASSERT_EQ(
      x.write(1, *local, 0, 64, reinterpret_cast<std::uintptr_t>(y.memory.data()), remote->rkey),
      0);
  EXPECT_EQ(x.next_completion().status, IBV_WC_SUCCESS);
  EXPECT_EQ(y.memory[63], 0xAB);
}

TEST(SimVerbsTest, RegistrationAndObjectRules) {
  const verbs::Library& lib = verbs::Library::instance();
  RcEnd a(lib);
  // reg_mr reports failure by a null result plus errno, unlike modify_qp, which returns the error
  // number.
  errno = 0;
  // Address 4096 is taken as memory the process does not have mapped.
  EXPECT_EQ(lib.reg_mr(a.pd.get(), reinterpret_cast<void*>(4096), 4096, IBV_ACCESS_LOCAL_WRITE),
            nullptr);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(lib.reg_mr(a.pd.get(), a.memory.data(), 64, IBV_ACCESS_REMOTE_WRITE), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(lib.reg_mr(a.pd.get(), a.memory.data(), 0, IBV_ACCESS_LOCAL_WRITE), nullptr);
  auto mr = a.reg(a.memory.data(), 64);
  // A refused release leaves the object valid, so the owners in `a` can still free it in the right
  // order at the end. The queue pair created on the same queue is what makes destroy_cq busy.
  EXPECT_EQ(lib.dealloc_pd(a.pd.get()), EBUSY);
  EXPECT_EQ(lib.destroy_cq(a.cq.get()), EBUSY);
  ibv_ah_attr ah{};
  ah.port_num = 1;
  ah.dlid = 3;
  EXPECT_EQ(lib.create_ah(a.pd.get(), &ah), nullptr) << "RoCE address without a GRH";
  EXPECT_EQ(errno, EINVAL);
}

TEST(SimVerbsTest, UdDeliveryRules) {
  const verbs::Library& lib = verbs::Library::instance();
  const auto device = kvharbor_test::DeviceObjects::open(lib, 64);
  const auto& [context, pd, cq] = device;
  // A UD pair takes a queue key where an RC pair takes access flags, and it needs no peer: RTR
  // wants the state alone, RTS just the send number as well. The checks are EXPECTs because ASSERT
  // cannot be used in a function that returns a value.
  auto make_qp = [&](std::uint32_t qkey) {
    auto qp = device.queue_pair(lib, IBV_QPT_UD, {8, 8, 1, 1, 0});
    ibv_qp_attr attr{};
    attr.qp_state = IBV_QPS_INIT;
    attr.port_num = 1;
    attr.qkey = qkey;
    EXPECT_EQ(lib.modify_qp(qp.get(), &attr,
                            IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_QKEY),
              0);
    attr.qp_state = IBV_QPS_RTR;
    EXPECT_EQ(lib.modify_qp(qp.get(), &attr, IBV_QP_STATE), 0);
    attr.qp_state = IBV_QPS_RTS;
    EXPECT_EQ(lib.modify_qp(qp.get(), &attr, IBV_QP_STATE | IBV_QP_SQ_PSN), 0);
    return qp;
  };
  auto sender = make_qp(1);
  // What counts is the receiver's key: a datagram must carry 77 to be delivered to this pair.
  auto receiver = make_qp(77);
  // The lower half receives, the upper half from offset 4096 holds what is sent.
  std::vector<std::uint8_t> memory(8192, 0);
  auto mr = verbs::adopt(lib.reg_mr(pd.get(), memory.data(), memory.size(), IBV_ACCESS_LOCAL_WRITE),
                         lib.dereg_mr, pd);
  // The destination is the device's own GID, so the datagrams come back to the receiver on the
  // same device.
  ibv_ah_attr ah_attr{};
  ah_attr.is_global = 1;
  lib.query_gid(context.get(), 1, 1, &ah_attr.grh.dgid);
  ah_attr.grh.sgid_index = 1;
  ah_attr.port_num = 1;
  auto ah = verbs::adopt(lib.create_ah(pd.get(), &ah_attr), lib.destroy_ah, pd);
  auto send = [&](std::uint32_t qkey, std::uint32_t len) {
    // Sends carry id 100 and receives id 7, which tells them apart on the completion queue that
    // both pairs share.
    EXPECT_EQ(kvharbor_test::post_ud_send(sender.get(), ah.get(), 100,
                                          reinterpret_cast<std::uintptr_t>(memory.data() + 4096),
                                          len, mr->lkey, receiver->qp_num, qkey),
              0);
  };
  auto poll = [&] {
    ibv_wc wc{};
    EXPECT_TRUE(eventually([&] { return verbs::Library::poll_cq(cq.get(), 1, &wc) == 1; }));
    return wc;
  };
  auto post_recv = [&](std::uint32_t len) {
    ibv_sge sge{reinterpret_cast<std::uintptr_t>(memory.data()), len, mr->lkey};
    ibv_recv_wr wr{};
    wr.wr_id = 7;
    wr.sg_list = &sge;
    wr.num_sge = 1;
    ibv_recv_wr* bad = nullptr;
    EXPECT_EQ(verbs::Library::post_recv(receiver.get(), &wr, &bad), 0);
  };
  std::iota(memory.begin() + 4096, memory.end(), 0);
  // No receive posted, or the wrong queue key: the datagram is lost.
  send(77, 100);
  // UD is unacknowledged, so the sender sees success even though the datagram was lost.
  EXPECT_EQ(poll().status, IBV_WC_SUCCESS);
  // 4136 is the 40-byte header area plus a full 4096-byte payload. The 100-byte payloads sent here
  // fill only 140 bytes and so do not reach the source data in the upper half.
  post_recv(4136);
  send(78, 100);
  // The send's completion; the wrong key 78 leaves the posted receive unconsumed, and the good
  // send further down uses it.
  EXPECT_EQ(poll().wr_id, 100u);
  // Longer than the port's MTU: fails on the sender's side.
  send(77, 4097);
  // The 4097 bytes would also run one byte past the registered memory, yet the length error is
  // what is expected, so length is judged before the local key. The sender stays usable, as the
  // next send shows.
  EXPECT_EQ(poll().status, IBV_WC_LOC_LEN_ERR);
  send(77, 100);
  ibv_wc first = poll(), second = poll();
  // The two completions may come in either order. The opcode may be used to tell them apart here
  // because both are expected to succeed.
  const ibv_wc& recv = first.opcode == IBV_WC_RECV ? first : second;
  EXPECT_EQ(recv.status, IBV_WC_SUCCESS);
  EXPECT_EQ(recv.wr_id, 7u);
  // 40 bytes of header area plus the 100 of payload; the payload itself starts at offset 40,
  // whether or not a header was written before it.
  EXPECT_EQ(recv.byte_len, 140u);
  EXPECT_EQ(recv.src_qp, sender->qp_num);
  EXPECT_EQ(std::memcmp(memory.data() + 40, memory.data() + 4096, 100), 0);
  // A receive buffer too small for header and payload.
  post_recv(100);
  send(77, 100);
  first = poll();
  second = poll();
  // A failed completion's opcode means nothing: the work-request id tells.
  const ibv_wc& failed = first.wr_id == 7 ? first : second;
  // The buffer of 100 bytes is 40 short of the 140 needed. The error is reported on the receive,
  // not on the send.
  EXPECT_EQ(failed.status, IBV_WC_LOC_LEN_ERR);
  EXPECT_FALSE(names_an_operation(failed.opcode)) << failed.opcode;
}

TEST(SimVerbsTest, UdSendsLongerThanThePortsMtuFailOnTheSendersSide) {
  for (const auto& [devices, mtu] : {std::pair{"mlx5_0 p1.mtu=1024", 1024u},
                                     std::pair{"mlx5_0 p1.mtu=2048", 2048u},
                                     {"mlx5_0", 4096u}}) {
    SCOPED_TRACE(devices);
    // Set before the device is opened, so that the context created below has this MTU.
    const kvharbor_test::ScopedEnv env("KVHARBOR_SIM_RDMA_DEVICES", devices);
    const verbs::Library& lib = verbs::Library::instance();
    const auto device = kvharbor_test::DeviceObjects::open(lib, 16);
    auto qp = device.queue_pair(lib, IBV_QPT_UD, {8, 8, 1, 1, 0});
    ASSERT_TRUE(RdmaBackend::setup_ud_qp(lib, qp.get(), 1));
    // One byte longer than the MTU, so that the failing send still lies within its region and only
    // its length is wrong.
    std::vector<std::uint8_t> memory(mtu + 1);
    auto mr = verbs::adopt(
        lib.reg_mr(device.pd.get(), memory.data(), memory.size(), IBV_ACCESS_LOCAL_WRITE),
        lib.dereg_mr, device.pd);
    ibv_ah_attr ah_attr{};
    ah_attr.is_global = 1;
    lib.query_gid(device.context.get(), 1, 1, &ah_attr.grh.dgid);
    ah_attr.grh.sgid_index = 1;
    ah_attr.port_num = 1;
    auto ah = verbs::adopt(lib.create_ah(device.pd.get(), &ah_attr), lib.destroy_ah, device.pd);
    // The length doubles as the work-request id, which ties each completion to its case. With an
    // MTU of 1024, a send of 1024 succeeds and one of 1025 fails.
    for (const auto& [len, status] :
         {std::pair{mtu, IBV_WC_SUCCESS}, std::pair{mtu + 1, IBV_WC_LOC_LEN_ERR}}) {
      // To itself, where no receive is posted.
      ASSERT_EQ(kvharbor_test::post_ud_send(qp.get(), ah.get(), len,
                                            reinterpret_cast<std::uintptr_t>(memory.data()), len,
                                            mr->lkey, qp->qp_num, kQueueKey),
                0);
      ibv_wc wc{};
      ASSERT_TRUE(
          eventually([&] { return verbs::Library::poll_cq(device.cq.get(), 1, &wc) == 1; }));
      EXPECT_EQ(wc.wr_id, len);
      EXPECT_EQ(wc.status, status) << len;
    }
  }
}

TEST(SimConfigTest, Devices) {
  // Semicolons separate devices and spaces their settings; a prefix such as `p2.` addresses one
  // port, counted from 1, while the parsed vector counts from 0.
  const auto devices = kvharbor_sim::parse_devices(
      "a0 ports=2 max_qp_rd_atom=300 p1.state=down p2.link=ib p2.lid=9 p2.mtu=1024;b1 "
      "p1.gids=::,fe80::1 query_device_ex=0");
  ASSERT_TRUE(devices) << devices.error();
  ASSERT_EQ(devices->size(), 2u);
  const auto& a = (*devices)[0];
  EXPECT_EQ(a.name, "a0");
  // 300 does not fit in a byte, so this also shows that the value is not narrowed (it would read
  // 44).
  EXPECT_EQ(a.max_qp_rd_atom, 300);
  ASSERT_EQ(a.ports.size(), 2u);
  EXPECT_EQ(a.ports[0].state, IBV_PORT_DOWN);
  EXPECT_EQ(a.ports[0].link_layer, IBV_LINK_LAYER_ETHERNET);
  // The default GIDs depend on the link: two for an Ethernet port, one for an InfiniBand port.
  EXPECT_EQ(a.ports[0].gids.size(), 2u);
  EXPECT_EQ(a.ports[1].link_layer, IBV_LINK_LAYER_INFINIBAND);
  EXPECT_EQ(a.ports[1].lid, 9);
  EXPECT_EQ(a.ports[1].mtu, IBV_MTU_1024);
  EXPECT_EQ(a.ports[1].gids.size(), 1u);
  const auto& b = (*devices)[1];
  EXPECT_FALSE(b.query_device_ex);
  // Both GIDs come from the given list, in its order: `::` is all zeros, and fe80::1 is stored
  // with its leading byte first.
  ASSERT_EQ(b.ports[0].gids.size(), 2u);
  EXPECT_EQ(b.ports[0].gids[0], kvharbor_sim::RawGid{});
  EXPECT_EQ(b.ports[0].gids[1][0], 0xfe);
  EXPECT_TRUE(kvharbor_sim::parse_devices("")->empty());
  // One mistake each. `p2.state` is well formed but names a port that a0 does not have unless
  // `ports=2` comes with it, as in the text above.
  for (const char* bad : {"a0 ports=9", "a0 p2.state=down", "a0 p1.mtu=100", "a0 p1.gids=zz",
                          "a0 bogus", "a0 color=red", ";"}) {
    EXPECT_FALSE(kvharbor_sim::parse_devices(bad)) << bad;
  }
}

TEST(SimConfigTest, FaultsAndDrops) {
  // Each entry is a function name, then optionally `@` with the calls that fail and `=` with the
  // error, by name or by number. `@37` is one call, `@3-5` includes both ends, `@2-` has no upper
  // end, and no `@` means all calls.
  const auto faults = kvharbor_sim::parse_faults(
      "ibv_open_device, ibv_post_recv@37=ENOMEM,ibv_poll_cq@3-5,x@2-=22");
  ASSERT_TRUE(faults) << faults.error();
  ASSERT_EQ(faults->size(), 4u);
  EXPECT_TRUE((*faults)[0].calls.contains(1000));
  EXPECT_EQ((*faults)[1].error, ENOMEM);
  EXPECT_TRUE((*faults)[1].calls.contains(37));
  EXPECT_FALSE((*faults)[1].calls.contains(38));
  EXPECT_TRUE((*faults)[2].calls.contains(5));
  EXPECT_FALSE((*faults)[2].calls.contains(2));
  EXPECT_EQ((*faults)[3].error, 22);
  EXPECT_TRUE((*faults)[3].calls.contains(99));
  // Calls count from 1, so 0 is refused; the others are a range that runs backwards, an unknown
  // error name and a missing function name.
  for (const char* bad : {"x@0", "x@5-3", "x=EWHAT", "@3"})
    EXPECT_FALSE(kvharbor_sim::parse_faults(bad)) << bad;
  const auto drops = kvharbor_sim::parse_drops("1,4-6");
  ASSERT_TRUE(drops);
  // Each item of the list becomes a range of its own, so index 1 is 4-6, with its upper end
  // included.
  EXPECT_TRUE((*drops)[1].contains(6));
  EXPECT_TRUE(kvharbor_sim::parse_drops("all")->at(0).contains(12345));
}

}  // namespace
}  // namespace kvharbor_transfer
