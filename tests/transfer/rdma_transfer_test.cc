// Batched RDMA transfers: the session worker's posting and polling against
// a send queue the test drives, and whole batches on the simulated fabric
// with every check, their texts and what reaches the peer's memory.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <numeric>

#include "tests/support/child_process.h"
#include "tests/support/fixtures.h"
#include "tests/transfer/sim_support.h"
#include "transfer/rdma_backend.h"

namespace kvharbor_transfer {
namespace {

using kvharbor_test::Range;
using kvharbor_test::RegisteredBuffer;
using kvharbor_test::sim_live;
using kvharbor_test::started;
using kvharbor_test::write_batch;

// A send queue and its completion queue driven by the test: posts are
// recorded; completions exist only for what was posted and come out when
// polled, `per_poll` at a time, in posting order.
class FakeSendQueue {
 public:
  struct Post {
    std::vector<ibv_send_wr> wrs;  // copies; `next` and `sg_list` point into the caller's
    std::vector<ibv_sge> sges;
    std::size_t polls_before = 0;
    std::size_t outstanding_after = 0;
  };

  FakeSendQueue() {
    context_.ops.post_send = &post;
    context_.ops.poll_cq = &poll;
    qp_.context = &context_;
    cq_.context = &context_;
    current_ = this;
  }
  ~FakeSendQueue() { current_ = nullptr; }
  FakeSendQueue(const FakeSendQueue&) = delete;
  FakeSendQueue& operator=(const FakeSendQueue&) = delete;

  ActiveSession& session() { return session_; }

  std::vector<Post> posts;
  std::size_t polls = 0;
  std::size_t max_outstanding = 0;
  int per_poll = 8;
  // The post call (0-based) that is refused with `refuse_error`, the
  // requests before index `refuse_at_wr` of its chain being taken.
  std::optional<std::size_t> refuse_post;
  std::size_t refuse_at_wr = 0;
  int refuse_error = ENOMEM;
  bool poll_fails = false;
  std::map<std::uint64_t, ibv_wc> failing;  // wr_id -> the completion it ends with, once
  std::deque<std::uint64_t> extra;          // completions of nothing posted, delivered first

  std::size_t outstanding() const { return pending_.size(); }

 private:
  static int post(ibv_qp*, ibv_send_wr* wr, ibv_send_wr** bad) {
    FakeSendQueue& self = *current_;
    Post record;
    record.polls_before = self.polls;
    for (ibv_send_wr* w = wr; w != nullptr; w = w->next) {
      record.wrs.push_back(*w);
      record.sges.push_back(*w->sg_list);
    }
    const std::size_t call = self.posts.size();
    std::size_t taken = record.wrs.size();
    int rc = 0;
    if (self.refuse_post == call) {
      taken = self.refuse_at_wr;
      ibv_send_wr* refused = wr;
      for (std::size_t i = 0; i < taken; ++i) refused = refused->next;
      *bad = refused;
      rc = self.refuse_error;
    }
    for (std::size_t i = 0; i < taken; ++i) self.pending_.push_back(record.wrs[i].wr_id);
    self.max_outstanding = std::max(self.max_outstanding, self.pending_.size());
    record.outstanding_after = self.pending_.size();
    self.posts.push_back(std::move(record));
    return rc;
  }

  static int poll(ibv_cq*, int num_entries, ibv_wc* wc) {
    FakeSendQueue& self = *current_;
    ++self.polls;
    if (self.poll_fails) return -1;
    int n = 0;
    while (n < num_entries && !self.extra.empty()) {
      wc[n] = ibv_wc{};
      wc[n++].wr_id = self.extra.front();
      self.extra.pop_front();
    }
    int produced = 0;
    while (n < num_entries && produced < self.per_poll && !self.pending_.empty()) {
      const std::uint64_t id = self.pending_.front();
      self.pending_.pop_front();
      ibv_wc done{};
      done.wr_id = id;
      done.status = IBV_WC_SUCCESS;
      done.opcode = IBV_WC_RDMA_WRITE;
      if (auto it = self.failing.find(id); it != self.failing.end()) {
        done = it->second;
        self.failing.erase(it);
      }
      wc[n++] = done;
      ++produced;
    }
    return n;
  }

  static inline FakeSendQueue* current_ = nullptr;
  ibv_context context_{};
  ibv_qp qp_{};
  ibv_cq cq_{};
  ActiveSession session_{session_hand_off().first, std::shared_ptr<ibv_cq>(&cq_, [](ibv_cq*) {}),
                         nullptr, std::shared_ptr<ibv_qp>(&qp_, [](ibv_qp*) {}), RcEndpoint{}};
  std::deque<std::uint64_t> pending_;
};

// Ops of the given lengths over a fake registration; op k's local range
// starts at 0x10000 + k * 0x1000 and its remote one at 0x900000 + k * 0x1000.
RdmaBatch ops_of(const std::vector<std::uint64_t>& lens) {
  static ibv_mr mr = [] {
    ibv_mr m{};
    m.lkey = 0xABC;
    return m;
  }();
  RdmaBatch batch;
  batch.regions.push_back(std::shared_ptr<ibv_mr>(&mr, [](ibv_mr*) {}));
  for (std::size_t k = 0; k < lens.size(); ++k) {
    batch.ops.push_back({0x10000 + k * 0x1000, 0x900000 + k * 0x1000, lens[k], mr.lkey,
                         static_cast<std::uint32_t>(0x500 + k)});
  }
  return batch;
}

std::vector<std::uint64_t> wr_ids_of(const FakeSendQueue& queue) {
  std::vector<std::uint64_t> ids;
  for (const auto& post : queue.posts) {
    for (const auto& wr : post.wrs) ids.push_back(wr.wr_id);
  }
  return ids;
}

std::vector<std::size_t> chain_sizes(const FakeSendQueue& queue) {
  std::vector<std::size_t> sizes;
  for (const auto& post : queue.posts) sizes.push_back(post.wrs.size());
  return sizes;
}

TEST(SessionWorkerTest, PostsShortSignalledChainsWithAtMost96InFlight) {
  FakeSendQueue queue;
  SendQueueState state;
  std::vector<std::uint64_t> lens(200);
  std::iota(lens.begin(), lens.end(), 1);
  const auto result = RdmaBackend::execute_batch_rdma(queue.session(), state,
                                                      SessionBatch(ops_of(lens), kOpRdmaWrite));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, 200u * 201 / 2);
  EXPECT_EQ(state.unfinished, 0u);
  EXPECT_EQ(queue.outstanding(), 0u);

  // 24 chains of 4 before the first poll, then top-ups as completions come.
  ASSERT_GE(queue.posts.size(), 25u);
  for (std::size_t i = 0; i < 24; ++i) {
    EXPECT_EQ(queue.posts[i].wrs.size(), 4u) << i;
    EXPECT_EQ(queue.posts[i].polls_before, 0u) << i;
  }
  EXPECT_GT(queue.posts[24].polls_before, 0u);
  EXPECT_EQ(queue.max_outstanding, kMaxInFlight);
  for (const auto& post : queue.posts) EXPECT_LE(post.wrs.size(), kMaxChain);

  std::vector<std::uint64_t> expected(200);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(wr_ids_of(queue), expected);
  const RdmaBatch ops_batch = ops_of(lens);
  const auto& ops = ops_batch.ops;
  for (const auto& post : queue.posts) {
    for (std::size_t k = 0; k < post.wrs.size(); ++k) {
      const ibv_send_wr& wr = post.wrs[k];
      const RdmaOp& op = ops[wr.wr_id - 1];
      EXPECT_EQ(wr.send_flags, IBV_SEND_SIGNALED);
      EXPECT_EQ(wr.opcode, IBV_WR_RDMA_WRITE);
      EXPECT_EQ(wr.num_sge, 1);
      EXPECT_EQ(wr.next == nullptr, k + 1 == post.wrs.size());
      EXPECT_EQ(wr.wr.rdma.remote_addr, op.remote_addr);
      EXPECT_EQ(wr.wr.rdma.rkey, op.rkey);
      EXPECT_EQ(post.sges[k].addr, op.local_addr);
      EXPECT_EQ(post.sges[k].length, op.len);
      EXPECT_EQ(post.sges[k].lkey, 0xABCu);
    }
  }
}

TEST(SessionWorkerTest, FiveOpsPostAChainOfFourAndOneBeforePolling) {
  FakeSendQueue queue;
  SendQueueState state;
  const auto result = RdmaBackend::execute_batch_rdma(queue.session(), state,
                                                      SessionBatch(ops_of({1, 2, 3, 4, 5}), 0));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 15u);
  EXPECT_EQ(chain_sizes(queue), (std::vector<std::size_t>{4, 1}));
  EXPECT_EQ(queue.posts[1].polls_before, 0u);
}

TEST(SessionWorkerTest, AnEmptyBatchMovesNothing) {
  FakeSendQueue queue;
  SendQueueState state;
  EXPECT_EQ(RdmaBackend::execute_batch_rdma(queue.session(), state, SessionBatch()),
            BatchResult(0));
  EXPECT_TRUE(queue.posts.empty());
}

// What a failed batch left in flight is taken off the queue before the next
// batch posts: its completions, numbered like the next batch's own, never
// count for it.
TEST(SessionWorkerTest, ALengthBeyond32BitsEndsTheBatchAfterTheChainsBeforeIt) {
  FakeSendQueue queue;
  queue.per_poll = 0;  // nothing completes while the first batch runs
  SendQueueState state;
  std::vector<std::uint64_t> lens(12, 1);
  lens[9] = std::uint64_t{1} << 32;
  const auto failed =
      RdmaBackend::execute_batch_rdma(queue.session(), state, SessionBatch(ops_of(lens), 0));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), TransferError::invalid_argument("len exceeds RDMA SGE length limit"));
  EXPECT_EQ(chain_sizes(queue), (std::vector<std::size_t>{4, 4}));
  EXPECT_EQ(state.unfinished, 8u);

  queue.per_poll = 3;
  const auto next = RdmaBackend::execute_batch_rdma(queue.session(), state,
                                                    SessionBatch(ops_of({100, 200, 300}), 0));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 600u);
  EXPECT_EQ(state.unfinished, 0u);
  EXPECT_EQ(queue.outstanding(), 0u);
  EXPECT_EQ(queue.posts.back().wrs.front().wr_id, 1u);
  // A length of exactly 2^32 - 1 still fits.
  EXPECT_EQ(RdmaBackend::execute_batch_rdma(queue.session(), state,
                                            SessionBatch(ops_of({UINT32_MAX}), 0)),
            BatchResult(UINT32_MAX));
}

TEST(SessionWorkerTest, ARefusedPostFailsWithTheOpcodesName) {
  struct Case {
    std::uint32_t opcode;
    const char* name;
  };
  for (const Case c :
       {Case{kOpRdmaWrite, "RDMA_WRITE"}, Case{kOpRdmaRead, "RDMA_READ"}, Case{9, "UNKNOWN"}}) {
    SCOPED_TRACE(c.name);
    FakeSendQueue queue;
    queue.per_poll = 0;
    queue.refuse_post = 1;
    queue.refuse_at_wr = 2;
    SendQueueState state;
    const auto result = RdmaBackend::execute_batch_rdma(
        queue.session(), state, SessionBatch(ops_of(std::vector<std::uint64_t>(10, 8)), c.opcode));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), std::string("backend error: ibv_post_send(") + c.name +
                                            " chain) failed: Cannot allocate memory (os error 12)");
    // The first chain and the two requests taken before the refused one.
    EXPECT_EQ(state.unfinished, 6u);
    EXPECT_EQ(queue.outstanding(), 6u);
  }
}

TEST(SessionWorkerTest, AFailedCompletionEndsTheBatch) {
  FakeSendQueue queue;
  queue.per_poll = 2;
  queue.extra = {0, 999};  // completions of nothing in this batch: ignored
  ibv_wc failure{};
  failure.wr_id = 3;
  failure.status = IBV_WC_REM_ACCESS_ERR;
  failure.opcode = IBV_WC_RDMA_WRITE;
  failure.vendor_err = 0x13;
  queue.failing[3] = failure;
  SendQueueState state;
  const auto result = RdmaBackend::execute_batch_rdma(
      queue.session(), state, SessionBatch(ops_of(std::vector<std::uint64_t>(6, 8)), 0));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            TransferError::backend("send completion failed: status=10, opcode=1, vendor_err=19"));
  // Work requests 3 and 4 came out in the failing pass; 5 and 6 are left.
  EXPECT_EQ(state.unfinished, 2u);
  EXPECT_EQ(queue.outstanding(), 2u);
}

TEST(SessionWorkerTest, APollFailureEndsTheBatch) {
  FakeSendQueue queue;
  queue.poll_fails = true;
  SendQueueState state;
  const auto result =
      RdmaBackend::execute_batch_rdma(queue.session(), state, SessionBatch(ops_of({8, 8}), 0));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            TransferError::backend("poll send CQ failed: poll completion queue failed"));
  EXPECT_EQ(state.unfinished, 2u);
}

// Two engines in this process with memory registered on both sides, a
// session from a to b made by a first write.
class BatchTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kSize = 256 * 1024;

  void SetUp() override {
    ASSERT_TRUE(write_batch(a, peer, {{src.addr(), dst.addr(), 1}}));
    dst.bytes()[0] = 0;
  }

  std::shared_ptr<RdmaBackend> a = started();
  std::shared_ptr<RdmaBackend> b = started();
  DomainAddress peer = *b->session_id();
  RegisteredBuffer src{*a, kSize, 31};
  RegisteredBuffer dst{*b, kSize};
};

TEST_F(BatchTest, HundredsOfScatteredRangesLandWhereTheyWereSent) {
  // 500 ranges of 256 bytes, from every other slot of src into the slots of
  // dst in reverse order.
  std::vector<Range> ranges;
  for (std::size_t k = 0; k < 500; ++k) {
    ranges.push_back({src.addr(2 * k * 256), dst.addr((499 - k) * 256), 256});
  }
  const auto wrote = write_batch(a, peer, ranges);
  ASSERT_TRUE(wrote) << wrote.error().display();
  EXPECT_EQ(*wrote, 500u * 256);
  for (std::size_t k = 0; k < 500; ++k) {
    ASSERT_EQ(
        std::memcmp(dst.bytes().data() + (499 - k) * 256, src.bytes().data() + 2 * k * 256, 256), 0)
        << k;
  }
  EXPECT_TRUE(std::all_of(dst.bytes().begin() + 500 * 256, dst.bytes().end(),
                          [](std::uint8_t x) { return x == 0; }));
}

// Every check of a batch, in the order they run; a refused batch writes
// nothing.
TEST_F(BatchTest, EveryCheckAndItsText) {
  // The peer's second region touches the end of its first one.
  RegisteredBuffer pair(*b, 8192);
  ASSERT_TRUE(b->unregister_memory(pair.addr()));
  ASSERT_TRUE(b->register_memory(pair.addr(), 4096));
  ASSERT_TRUE(b->register_memory(pair.addr(4096), 4096));
  // A fresh engine learns both at its handshake.
  auto c = started();
  RegisteredBuffer c_src(*c, kSize, 32);
  ASSERT_TRUE(write_batch(c, peer, {{c_src.addr(), pair.addr(), 1}}));
  pair.bytes()[0] = 0;

  const auto remote_missing =
      TransferError::invalid_argument("remote memory not found in connect snapshot");
  const std::uint64_t s = c_src.addr();
  const std::uint64_t d = pair.addr();
  struct Case {
    const char* name;
    std::vector<std::uint64_t> local, remote, lens;
    std::optional<TransferError> error;  // nullopt: the batch goes through
  };
  const Case cases[] = {
      {"lists 3, 2, 3", {s, s, s}, {d, d}, {1, 1, 1}, TransferError::batch_length_mismatch(3, 2)},
      {"lists 3, 3, 2", {s, s, s}, {d, d, d}, {1, 1}, TransferError::batch_length_mismatch(3, 2)},
      {"local 0",
       {s, 0},
       {d, d},
       {1, 1},
       TransferError::invalid_argument("local_ptr must be non-zero")},
      {"remote 0",
       {s, s},
       {d, 0},
       {1, 1},
       TransferError::invalid_argument("remote_ptr must be non-zero")},
      {"len 0", {s, s}, {d, d}, {1, 0}, TransferError::invalid_argument("len must be non-zero")},
      {"local checks come before remote ones",
       {s, s + kSize},
       {d - 8, d},
       {1, 1},
       TransferError::memory_not_registered(s + kSize)},
      {"local range to its registration's end", {s + kSize - 16}, {d}, {16}, std::nullopt},
      {"local range one byte more",
       {s + kSize - 16},
       {d},
       {17},
       TransferError::memory_not_registered(s + kSize - 16)},
      {"local range overflowing", {s}, {d}, {UINT64_MAX}, TransferError::memory_not_registered(s)},
      {"unregistered local memory",
       {0x1000},
       {d},
       {8},
       TransferError::memory_not_registered(0x1000)},
      {"remote range to its region's end", {s}, {d + 4096 - 32}, {32}, std::nullopt},
      {"remote range into the touching region", {s}, {d + 4096 - 32}, {33}, remote_missing},
      {"remote range in the second region", {s}, {d + 4096}, {4096}, std::nullopt},
      {"remote range below every region", {s}, {0x1000}, {8}, remote_missing},
      {"remote range past the last region", {s}, {d + 8192 - 4}, {8}, remote_missing},
      {"remote range overflowing", {s}, {UINT64_MAX - 2}, {8}, remote_missing},
  };
  for (const Case& c_case : cases) {
    SCOPED_TRACE(c_case.name);
    const std::vector<std::uint8_t> before = pair.bytes();
    const auto result = RdmaBackend::batch_transfer_sync(c, kOpRdmaWrite, peer.bytes(),
                                                         c_case.local, c_case.remote, c_case.lens);
    if (!c_case.error) {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(*result, std::accumulate(c_case.lens.begin(), c_case.lens.end(), 0ull));
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), *c_case.error);
    EXPECT_EQ(pair.bytes(), before);
  }
}

TEST_F(BatchTest, TheSessionIdentifierAndAnEmptyBatchComeFirst) {
  const std::uint64_t one[] = {src.addr()};
  const std::vector<std::uint8_t> short_id(peer.bytes().begin(), peer.bytes().end() - 1);
  auto unstarted = std::make_shared<RdmaBackend>();
  EXPECT_EQ(RdmaBackend::batch_transfer_sync(a, 0, short_id, one, {}, {}).error(),
            TransferError::invalid_argument("session_id has invalid DomainAddress bytes"));
  EXPECT_EQ(RdmaBackend::batch_transfer_sync(unstarted, 0, peer.bytes(), {}, {}, {}),
            BatchResult(0));
  EXPECT_EQ(RdmaBackend::batch_transfer_sync(unstarted, 0, peer.bytes(), one, one, one).error(),
            TransferError::not_initialized());
}

// A failed completion leaves the queue pair in error: the batch fails with
// the completion's status, and the next write to that peer connects anew
// (the peer makes a new session for the new pair), learning what the peer
// has registered by then.
TEST_F(BatchTest, AfterAnErrorCompletionTheNextWriteConnectsAnew) {
  auto session = [&] {
    return a->with_state_ForTesting([&](BackendState& state) { return state.sessions.at(peer); });
  };
  const auto failed = session();
  // b lets go of its region after a learnt it: the write is refused there.
  ASSERT_TRUE(b->unregister_memory(dst.addr()));
  const auto refused = write_batch(a, peer, {{src.addr(), dst.addr(), 64}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            TransferError::backend("send completion failed: status=10, opcode=127, vendor_err=19"));
  EXPECT_TRUE(
      std::all_of(dst.bytes().begin(), dst.bytes().end(), [](std::uint8_t x) { return x == 0; }));
  ASSERT_TRUE(b->register_memory(dst.addr(), kSize));
  const auto wrote =
      write_batch(a, peer, {{src.addr(), dst.addr(), 64}, {src.addr(64), dst.addr(64), 64}});
  ASSERT_TRUE(wrote) << wrote.error().display();
  EXPECT_EQ(*wrote, 128u);
  EXPECT_EQ(std::memcmp(src.bytes().data(), dst.bytes().data(), 128), 0);
  EXPECT_NE(session(), failed);
  EXPECT_EQ(a->with_state_ForTesting([](BackendState& state) { return state.sessions.size(); }),
            1u);
}

// Writers on many threads, all to one peer (one session, whose worker
// takes their batches one at a time) and spread over two peers (two
// sessions, whose workers run side by side): every batch lands whole and
// reports its own byte count.
TEST_F(BatchTest, ManyThreadsShareOneSessionOrSeveral) {
  constexpr std::size_t kThreads = 8, kEach = 20, kChunk = 1024;
  auto c = started();
  RegisteredBuffer c_dst(*c, kSize);
  // The session to c is made before the writers start, as the fixture made
  // the one to b.
  ASSERT_TRUE(write_batch(a, *c->session_id(), {{src.addr(), c_dst.addr(), 1}}));
  struct Target {
    DomainAddress peer;
    RegisteredBuffer* dst;
  };
  const std::vector<std::vector<Target>> layouts = {
      {{peer, &dst}},
      {{peer, &dst}, {*c->session_id(), &c_dst}},
  };
  for (const auto& targets : layouts) {
    SCOPED_TRACE(targets.size());
    for (const Target& target : targets) std::ranges::fill(target.dst->bytes(), 0);
    std::vector<std::future<bool>> writers;
    for (std::size_t t = 0; t < kThreads; ++t) {
      writers.push_back(std::async(std::launch::async, [&, t] {
        const Target& target = targets[t % targets.size()];
        bool ok = true;
        for (std::size_t i = 0; i < kEach; ++i) {
          const std::size_t at = (t * kEach + i) * kChunk;
          ok = ok && write_batch(a, target.peer, {{src.addr(at), target.dst->addr(at), kChunk}}) ==
                         std::expected<std::uint64_t, TransferError>(kChunk);
        }
        return ok;
      }));
    }
    for (auto& writer : writers) EXPECT_TRUE(writer.get());
    for (std::size_t t = 0; t < kThreads; ++t) {
      const std::size_t at = t * kEach * kChunk;
      EXPECT_EQ(std::memcmp(src.bytes().data() + at,
                            targets[t % targets.size()].dst->bytes().data() + at, kEach * kChunk),
                0)
          << t;
    }
  }
}

TEST_F(BatchTest, RegistrationsLiveUntilTheirLastHolderLetsGo) {
  const int mrs = sim_live("mr");
  // Registering a base again replaces the registration.
  ASSERT_TRUE(a->register_memory(src.addr(), 4096));
  EXPECT_EQ(sim_live("mr"), mrs);
  EXPECT_EQ(write_batch(a, peer, {{src.addr(4096), dst.addr(), 1}}).error(),
            TransferError::memory_not_registered(src.addr(4096)));
  // Only the base names a registration.
  EXPECT_EQ(a->unregister_memory(src.addr(1)).error(),
            TransferError::memory_not_registered(src.addr(1)));
  // A registration in the backend's table is the adapter's until it goes.
  ASSERT_TRUE(a->unregister_memory(src.addr()));
  EXPECT_EQ(sim_live("mr"), mrs - 1);
  EXPECT_EQ(write_batch(a, peer, {{src.addr(), dst.addr(), 1}}).error(),
            TransferError::memory_not_registered(src.addr()));
}

// The hand-off to a session's worker, with this test as the worker:
// requesters on many threads each get their own batch's result back,
// their batches arrive in the order each submitted them, a batch whose
// reply the worker drops fails as dropped, and once the worker is gone
// every batch fails as disconnected.
TEST(SessionHandOffTest, ResultsReachTheirOwnRequesterInOrderAndFailuresAreNamed) {
  auto [sender, commands] = session_hand_off();
  ActiveSession session(std::move(sender), nullptr, nullptr, nullptr, RcEndpoint{});
  // A batch is told apart by the length of its one op: thread * 1000 + i.
  auto batch_of = [](std::uint64_t len) {
    RdmaBatch batch;
    batch.ops.push_back({1, 1, len, 0, 0});
    return batch;
  };
  constexpr std::uint64_t kThreads = 6, kEach = 200;
  std::vector<std::future<bool>> requesters;
  for (std::uint64_t t = 0; t < kThreads; ++t) {
    requesters.push_back(std::async(std::launch::async, [&, t] {
      bool ok = true;
      for (std::uint64_t i = 0; i < kEach; ++i) {
        const std::uint64_t len = t * 1000 + i;
        ok = ok && RdmaBackend::submit_session_batch(session, batch_of(len), kOpRdmaWrite) ==
                       BatchResult(len * 2);
      }
      return ok;
    }));
  }
  std::vector<std::int64_t> last(kThreads, -1);
  for (std::uint64_t n = 0; n < kThreads * kEach; ++n) {
    auto command = commands.recv_spinning(kHandOffSpin);
    ASSERT_TRUE(command);
    ASSERT_EQ(command->request.count, 1u);
    const std::uint64_t len = command->request.op(0).len;
    const std::uint64_t t = len / 1000;
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(static_cast<std::int64_t>(len % 1000), last[t] + 1) << "out of order";
    last[t] = static_cast<std::int64_t>(len % 1000);
    EXPECT_FALSE(std::move(command->reply).send({len * 2, nullptr}).has_value());
  }
  for (auto& requester : requesters) EXPECT_TRUE(requester.get());

  auto dropped = std::async(std::launch::async, [&] {
    return RdmaBackend::submit_session_batch(session, batch_of(7), kOpRdmaWrite);
  });
  { auto command = commands.recv_spinning(kHandOffSpin); }  // taken, never answered
  EXPECT_EQ(
      dropped.get(),
      BatchResult(std::unexpected(TransferError::backend("session worker dropped completion"))));

  { auto gone = std::move(commands); }
  EXPECT_EQ(
      RdmaBackend::submit_session_batch(session, batch_of(8), kOpRdmaWrite),
      BatchResult(std::unexpected(TransferError::backend("session worker channel disconnected"))));
}

TEST(BatchRecordsTest, ASuccessfulBatchLogsItsProfile) {
  const auto child = kvharbor_test::run_in_fresh_child(
      [] {
        auto a = started();
        auto b = started();
        RegisteredBuffer src(*a, 8192, 33), dst(*b, 8192);
        if (!write_batch(a, *b->session_id(), kvharbor_test::strided(src, dst, 3, 100, 100, 200)))
          std::_Exit(2);
        (void)write_batch(a, *b->session_id(), {{src.addr(), dst.addr(), 9000}});
      },
      {{"KVHARBOR_LOG", "info,kvharbor_transfer=debug"}});
  if (!child) return;
  ASSERT_EQ(child->exit_code, 0) << child->err;
  const auto records = kvharbor_test::records_of(child->err);
  std::vector<kvharbor_test::LogRecord> profiles;
  for (const auto& record : records) {
    if (record.message.starts_with("batch_transfer_sync_")) profiles.push_back(record);
  }
  ASSERT_EQ(profiles.size(), 1u) << child->err;  // the failed batch logs none
  EXPECT_EQ(profiles[0].level, "DEBUG");
  EXPECT_EQ(profiles[0].target, "kvharbor_transfer::rdma_backend");
  const std::string& m = profiles[0].message;
  EXPECT_TRUE(m.starts_with("batch_transfer_sync_write profile: peer=DomainAddress(lid=0, qp_num="))
      << m;
  EXPECT_NE(m.find(", bytes=300, chunks=3, local_lookup_ms="), std::string::npos) << m;
  EXPECT_NE(m.find(", remote_cache_hits=3, submit_wait_ms="), std::string::npos) << m;
  // Milliseconds with exactly three decimals.
  const auto at = m.find("total_ms=");
  ASSERT_NE(at, std::string::npos);
  const std::string total = m.substr(at + 9);
  ASSERT_NE(total.find('.'), std::string::npos);
  EXPECT_EQ(total.size() - total.find('.') - 1, 3u) << total;
}

}  // namespace
}  // namespace kvharbor_transfer
