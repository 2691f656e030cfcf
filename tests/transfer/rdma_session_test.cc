// Sessions and the handshake on the simulated fabric: both sides of the
// handshake in one process and across two, engines that address each
// other at the same moment, lost datagrams, time-outs, replies that are
// not the answer, the snapshot a ConnectResp carries and its size limit.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <future>
#include <latch>
#include <random>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/fixtures.h"
#include "tests/transfer/sim_support.h"
#include "transfer/rdma_backend.h"

namespace kvharbor_transfer {
namespace {

using kvharbor_test::eventually;
using kvharbor_test::Range;
using kvharbor_test::RegisteredBuffer;
using kvharbor_test::ScopedEnv;
using kvharbor_test::sim_live;
using kvharbor_test::started;
using kvharbor_test::write_batch;
using std::chrono::steady_clock;

constexpr std::size_t kBuffer = 64 * 1024;

std::size_t session_count(RdmaBackend& backend) {
  return backend.with_state_ForTesting([](BackendState& state) { return state.sessions.size(); });
}

std::shared_ptr<ActiveSession> session_for(RdmaBackend& backend, const DomainAddress& peer) {
  return backend.with_state_ForTesting([&](BackendState& state) {
    auto it = state.sessions.find(peer);
    return it == state.sessions.end() ? nullptr : it->second;
  });
}

std::optional<std::vector<RemoteRegion>> snapshot_for(RdmaBackend& backend,
                                                      const DomainAddress& peer) {
  return backend.with_state_ForTesting([&](BackendState& state) {
    auto it = state.snapshots.find(peer);
    return it == state.snapshots.end() ? std::nullopt
                                       : std::optional<std::vector<RemoteRegion>>(it->second);
  });
}

DomainAddress id_of(const std::shared_ptr<RdmaBackend>& backend) { return *backend->session_id(); }

// An address on the default device's fabric where nobody listens.
DomainAddress nobody(const RdmaBackend& near) {
  return DomainAddress::from_parts(near.runtime()->gid, 0, 1, kQueueKey);
}

bool same_bytes(const RegisteredBuffer& a, const RegisteredBuffer& b, std::size_t len) {
  return std::memcmp(a.bytes().data(), b.bytes().data(), len) == 0;
}

// Sends `from`'s ConnectReq for the pair at `rc` to `to` by hand and waits
// for the answer; nullopt when none, or not a ConnectResp, came.
std::optional<ConnectResp> ask_connect(RdmaBackend& from, const DomainAddress& to, std::uint64_t id,
                                       const RcEndpoint& rc) {
  const auto runtime = from.runtime();
  runtime->control->expect_reply(id);
  EXPECT_TRUE(
      RdmaBackend::send_control_message(*runtime, to, ConnectReq{id, *from.session_id(), rc}));
  const auto reply =
      runtime->control->wait_reply(id, steady_clock::now() + std::chrono::seconds(10));
  const auto* resp = reply ? std::get_if<ConnectResp>(&*reply) : nullptr;
  return resp != nullptr ? std::optional(*resp) : std::nullopt;
}

// kThreads writers whose first write is released at the same moment, each
// then writing kWrites chunks of kChunk bytes from `local` to `remote`,
// the i-th of writer t at offset (t * kWrites + i) * kChunk. What each
// writer's first failure said, or nothing for a writer whose every write
// moved its chunk.
constexpr std::size_t kThreads = 8, kWrites = 8, kChunk = 512;
constexpr std::size_t kWrittenBytes = kThreads * kWrites * kChunk;

std::vector<std::string> first_writes_at_once(const std::shared_ptr<RdmaBackend>& from,
                                              const DomainAddress& to, std::uint64_t local,
                                              std::uint64_t remote) {
  std::latch go(kThreads);
  std::vector<std::future<std::string>> writers;
  for (std::size_t t = 0; t < kThreads; ++t) {
    writers.push_back(std::async(std::launch::async, [&, t]() -> std::string {
      go.arrive_and_wait();
      for (std::size_t i = 0; i < kWrites; ++i) {
        const std::size_t at = (t * kWrites + i) * kChunk;
        const auto wrote = write_batch(from, to, {{local + at, remote + at, kChunk}});
        if (!wrote) return wrote.error().display();
        if (*wrote != kChunk) return "wrote " + std::to_string(*wrote);
      }
      return {};
    }));
  }
  std::vector<std::string> failures;
  for (auto& writer : writers) failures.push_back(writer.get());
  return failures;
}

TEST(SessionTest, TheFirstWriteMakesOneSessionOnEachSide) {
  auto a = started();
  auto b = started();
  RegisteredBuffer src(*a, kBuffer, 7);
  RegisteredBuffer dst(*b, kBuffer);
  const int qps = sim_live("qp");

  const auto wrote = write_batch(a, id_of(b), {{src.addr(), dst.addr(), kBuffer}});
  ASSERT_TRUE(wrote) << wrote.error().display();
  EXPECT_EQ(*wrote, kBuffer);
  EXPECT_TRUE(same_bytes(src, dst, kBuffer));
  EXPECT_EQ(sim_live("qp"), qps + 2);

  // Each side keeps one session for the other; only the writer learnt the
  // other's memory.
  ASSERT_EQ(session_count(*a), 1u);
  ASSERT_EQ(session_count(*b), 1u);
  const auto active = session_for(*a, id_of(b));
  const auto passive = session_for(*b, id_of(a));
  ASSERT_TRUE(active && passive);
  EXPECT_EQ(active->qp->state, IBV_QPS_RTS);
  EXPECT_EQ(passive->qp->state, IBV_QPS_RTS);
  const auto snapshot = snapshot_for(*a, id_of(b));
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->size(), 1u);
  EXPECT_EQ((*snapshot)[0].start, dst.addr());
  EXPECT_EQ((*snapshot)[0].end, dst.addr() + kBuffer);
  EXPECT_FALSE(snapshot_for(*b, id_of(a)));
  EXPECT_EQ(a->runtime()->control->pending_count(), 0u);

  // Later writes reuse the session.
  src.bytes()[5] ^= 0xFF;
  ASSERT_TRUE(write_batch(a, id_of(b), {{src.addr(), dst.addr(), 16}}));
  EXPECT_EQ(dst.bytes()[5], src.bytes()[5]);
  EXPECT_EQ(sim_live("qp"), qps + 2);
}

TEST(SessionTest, APassiveSessionKnowsNoRemoteMemory) {
  auto a = started();
  auto b = started();
  RegisteredBuffer a_mem(*a, kBuffer, 1);
  RegisteredBuffer b_mem(*b, kBuffer, 2);
  const std::vector<std::uint8_t> before = a_mem.bytes();
  ASSERT_TRUE(write_batch(a, id_of(b), {{a_mem.addr(), b_mem.addr(), 64}}));
  // b holds the session a made, without a's regions: its writes back fail
  // the remote look-up and move nothing.
  const auto back = write_batch(b, id_of(a), {{b_mem.addr(), a_mem.addr(), 64}});
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(),
            TransferError::invalid_argument("remote memory not found in connect snapshot"));
  EXPECT_EQ(a_mem.bytes(), before);
  EXPECT_EQ(session_count(*b), 1u);
}

// Both engines write to each other at once. The first two datagrams (the
// two ConnectReqs) are lost, so both handshakes are under way before
// either request arrives: each side then makes a passive session for the
// other's request and an active one from the other's answer.
TEST(SessionTest, EnginesThatAddressEachOtherAtOnceBothEndWithWorkingSessions) {
  auto a = started();
  std::shared_ptr<RdmaBackend> b;
  {
    const ScopedEnv drop("KVHARBOR_SIM_UD_DROP", "1,2");
    b = started();
  }
  RegisteredBuffer a_src(*a, kBuffer, 3), a_dst(*a, kBuffer);
  RegisteredBuffer b_src(*b, kBuffer, 4), b_dst(*b, kBuffer);
  const int qps = sim_live("qp");
  auto a_writes = std::async(std::launch::async, [&] {
    return write_batch(a, id_of(b), {{a_src.addr(), b_dst.addr(), kBuffer}});
  });
  auto b_writes = std::async(std::launch::async, [&] {
    return write_batch(b, id_of(a), {{b_src.addr(), a_dst.addr(), kBuffer}});
  });
  const auto from_a = a_writes.get();
  const auto from_b = b_writes.get();
  ASSERT_TRUE(from_a) << from_a.error().display();
  ASSERT_TRUE(from_b) << from_b.error().display();
  EXPECT_TRUE(same_bytes(a_src, b_dst, kBuffer));
  EXPECT_TRUE(same_bytes(b_src, a_dst, kBuffer));
  // Each side made a pair for its own request, and at least one side a
  // passive pair for the other's (the other may have found the first
  // side's session stored already when the repeated request came).
  EXPECT_GE(sim_live("qp"), qps + 3);
  EXPECT_LE(sim_live("qp"), qps + 4);
  EXPECT_EQ(session_count(*a), 1u);
  EXPECT_EQ(session_count(*b), 1u);
  EXPECT_TRUE(snapshot_for(*a, id_of(b)));
  EXPECT_TRUE(snapshot_for(*b, id_of(a)));

  // The kept sessions go on working in both directions.
  a_src.bytes()[0] ^= 1;
  b_src.bytes()[0] ^= 1;
  ASSERT_TRUE(write_batch(a, id_of(b), {{a_src.addr(), b_dst.addr(), 8}}));
  ASSERT_TRUE(write_batch(b, id_of(a), {{b_src.addr(), a_dst.addr(), 8}}));
  EXPECT_EQ(b_dst.bytes()[0], a_src.bytes()[0]);
  EXPECT_EQ(a_dst.bytes()[0], b_src.bytes()[0]);
}

TEST(SessionTest, ALostRequestOrAnswerIsSentAgain) {
  struct Case {
    const char* drop;
    const char* what;
  };
  for (const Case c : {Case{"1", "request"}, Case{"2", "answer"}, Case{"1-2", "both"}}) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(kvharbor_test::earlier_runtimes_gone());  // the last round's count no more
    auto a = started();
    std::shared_ptr<RdmaBackend> b;
    {
      const ScopedEnv drop("KVHARBOR_SIM_UD_DROP", c.drop);
      b = started();
    }
    RegisteredBuffer src(*a, 4096, 5), dst(*b, 4096);
    const int qps = sim_live("qp");
    const auto wrote = write_batch(a, id_of(b), {{src.addr(), dst.addr(), 4096}});
    ASSERT_TRUE(wrote) << wrote.error().display();
    EXPECT_TRUE(same_bytes(src, dst, 4096));
    // A repeated request finds the session the first one made.
    EXPECT_EQ(sim_live("qp"), qps + 2);
    EXPECT_EQ(session_count(*b), 1u);
    EXPECT_EQ(a->runtime()->control->pending_count(), 0u);
  }
}

TEST(SessionTest, AFailedPassiveSideIsTriedAgainByTheRepeatedRequest) {
  auto a = started();
  std::shared_ptr<RdmaBackend> b;
  {
    // RC queue pairs: the requester's first, then the passive side's.
    const ScopedEnv fail("KVHARBOR_SIM_VERBS_FAIL", "ibv_create_qp@2");
    b = started();
  }
  RegisteredBuffer src(*a, 4096, 6), dst(*b, 4096);
  const auto wrote = write_batch(a, id_of(b), {{src.addr(), dst.addr(), 4096}});
  ASSERT_TRUE(wrote) << wrote.error().display();
  EXPECT_TRUE(same_bytes(src, dst, 4096));
}

// A peer that never answers: the requester gives up after the time-out and
// releases its queue pair; what its batch holds stays alive until then.
TEST(SessionTest, APeerThatDoesNotAnswerTimesOut) {
  auto a = started();
  auto b = started();
  auto src = std::make_unique<RegisteredBuffer>(*a, 4096, 8);
  const int qps = sim_live("qp");
  const int mrs = sim_live("mr");
  const auto runtime = a->runtime();
  const steady_clock::time_point start = steady_clock::now();
  auto writing = std::async(std::launch::async, [&] {
    return write_batch(a, nobody(*a), {{src->addr(), 0x1000, 64}});
  });
  // The request is pending once its entry is in; its queue pair follows.
  ASSERT_TRUE(eventually(
      [&] { return runtime->control->pending_count() == 1 && sim_live("qp") == qps + 1; }));
  // Unregistered while the batch holds it: released only after the batch.
  ASSERT_TRUE(a->unregister_memory(src->addr()));
  EXPECT_EQ(sim_live("mr"), mrs);
  EXPECT_EQ(sim_live("qp"), qps + 1);

  const auto result = writing.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), TransferError::backend("connect response timeout"));
  EXPECT_GE(steady_clock::now() - start, kConnectTimeout);
  EXPECT_EQ(runtime->control->pending_count(), 0u);
  EXPECT_EQ(session_count(*a), 0u);
  EXPECT_EQ(sim_live("qp"), qps);
  EXPECT_EQ(sim_live("mr"), mrs - 1);

  // A reply after the time-out finds nobody waiting and is dropped.
  const ControlMessage late = ConnectResp{1, nobody(*a), RcEndpoint{}, {}};
  ASSERT_TRUE(RdmaBackend::send_control_message(*b->runtime(), id_of(a), late));
  runtime->control->expect_reply(77);
  ASSERT_TRUE(RdmaBackend::send_control_message(*b->runtime(), id_of(a),
                                                ConnectResp{77, id_of(b), RcEndpoint{}, {}}));
  EXPECT_TRUE(runtime->control->wait_reply(77, steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_EQ(runtime->control->pending_count(), 0u);
}

// Answers the requester waits for that are not a ConnectResp from the
// addressed peer; each fails the handshake and releases its queue pair.
TEST(SessionTest, RepliesThatAreNotTheAnswer) {
  auto a = started();
  auto b = started();
  RegisteredBuffer src(*a, 4096, 9);
  const DomainAddress peer = nobody(*a);
  const RcEndpoint rc{b->runtime()->gid, 0, 4242, 1};
  const std::vector<std::pair<ControlMessage, std::string>> cases = {
      {ConnectResp{0, id_of(b), rc, {}}, "unexpected connect response: "},
      {ConnectRespErr{0, id_of(b), ConnectRespError::kTooManyRegisteredMemoryRegions},
       "unexpected connect response: "},
      {ConnectRespErr{0, peer, ConnectRespError::kTooManyRegisteredMemoryRegions},
       "peer rejected connect request: TooManyRegisteredMemoryRegions"},
  };
  std::uint64_t request_id = 0;
  for (auto [reply, text] : cases) {
    SCOPED_TRACE(text);
    ++request_id;
    std::visit([&](auto& m) { m.request_id = request_id; }, reply);
    const int qps = sim_live("qp");
    const auto runtime = a->runtime();
    auto writing = std::async(std::launch::async, [&] {
      return write_batch(a, peer, {{src.addr(), 0x1000, 64}});
    });
    ASSERT_TRUE(eventually([&] { return runtime->control->pending_count() == 1; }));
    ASSERT_TRUE(RdmaBackend::send_control_message(*b->runtime(), id_of(a), reply));
    const auto result = writing.get();
    ASSERT_FALSE(result);
    const std::string expected = text.ends_with(": ") ? text + message_debug(reply) : text;
    EXPECT_EQ(result.error(), TransferError::backend(expected));
    EXPECT_EQ(runtime->control->pending_count(), 0u);
    EXPECT_EQ(sim_live("qp"), qps);
    EXPECT_EQ(session_count(*a), 0u);
  }
}

TEST(SessionTest, ThePacketSequenceNumberIsTheRequestIdCutTo24Bits) {
  auto a = started();
  auto b = started();
  // The next request id is 2^24 + 5.
  ControlChannelState& control = *a->runtime()->control;
  for (std::uint64_t i = 0; i < (std::uint64_t{1} << 24) + 4; ++i) (void)control.take_counter();
  ASSERT_TRUE(RdmaBackend::ensure_active_session(a->runtime(), a, id_of(b)));
  const auto active = session_for(*a, id_of(b));
  const auto passive = session_for(*b, id_of(a));
  ASSERT_TRUE(active && passive);
  EXPECT_EQ(active->local_endpoint.psn, 5u);
  ibv_qp_attr attr{};
  ibv_qp_init_attr init{};
  ASSERT_EQ(verbs::Library::instance().query_qp(passive->qp.get(), &attr, IBV_QP_RQ_PSN, &init), 0);
  EXPECT_EQ(attr.rq_psn, 5u);
  EXPECT_EQ(attr.dest_qp_num, active->local_endpoint.qp_num);
  // The passive side's own PSN is the counter's value before its increment.
  EXPECT_EQ(passive->local_endpoint.psn, 0u);
}

// A request for the pair the peer's session is connected to is a repeat
// and gets that session; a request for another pair from the same peer
// means the peer connects anew: a new session, connected to that pair,
// takes the table entry, and the one before stays alive, since the peer
// may still write through the pair at its far end.
TEST(SessionTest, ARepeatedRequestGetsTheSessionMadeAndANewPairANewSession) {
  auto a = started();
  auto b = started();
  RegisteredBuffer src(*a, 4096, 11), dst(*b, 4096);
  ASSERT_TRUE(write_batch(a, id_of(b), {{src.addr(), dst.addr(), 4096}}));
  const auto active = session_for(*a, id_of(b));
  ASSERT_TRUE(active && session_for(*b, id_of(a)));
  // Only b holds its session: what becomes of it is b's doing.
  const std::weak_ptr<ActiveSession> passive = session_for(*b, id_of(a));
  const RcEndpoint passive_endpoint = passive.lock()->local_endpoint;
  EXPECT_EQ(passive.lock()->remote_endpoint, active->local_endpoint);
  const auto runtime = a->runtime();
  auto ask = [&](std::uint64_t id, const RcEndpoint& rc) {
    return ask_connect(*a, id_of(b), id, rc);
  };
  const int qps = sim_live("qp");

  const auto repeat = ask(99, active->local_endpoint);
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->rc, passive_endpoint);
  EXPECT_EQ(repeat->src_ud, id_of(b));
  ASSERT_EQ(repeat->remote_memory_regions.size(), 1u);
  EXPECT_EQ(repeat->remote_memory_regions[0].base_ptr, dst.addr());
  EXPECT_EQ(sim_live("qp"), qps);
  EXPECT_EQ(session_for(*b, id_of(a)), passive.lock());

  // A pair of a's in INIT, as a requester's is when it asks.
  auto pair = RdmaBackend::create_rc_qp(*runtime, 100);
  ASSERT_TRUE(pair);
  const auto fresh = ask(100, pair->local_endpoint);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->rc, passive_endpoint);
  EXPECT_EQ(sim_live("qp"), qps + 2);  // a's pair and b's new one
  const auto replacing = session_for(*b, id_of(a));
  ASSERT_TRUE(replacing);
  EXPECT_EQ(replacing->local_endpoint, fresh->rc);
  EXPECT_EQ(replacing->remote_endpoint, pair->local_endpoint);
  EXPECT_EQ(session_count(*b), 1u);
  EXPECT_FALSE(passive.expired());
  // a's session still writes through the pair b no longer has in its table.
  src.bytes()[0] ^= 1;
  ASSERT_TRUE(write_batch(a, id_of(b), {{src.addr(), dst.addr(), 16}}));
  EXPECT_EQ(dst.bytes()[0], src.bytes()[0]);
  // A repeat of the new request gets the new session.
  const auto again = ask(101, pair->local_endpoint);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->rc, fresh->rc);
  EXPECT_EQ(sim_live("qp"), qps + 2);
}

// A peer that connects anew again and again leaves behind the sessions it
// replaced: only the newest kRetiredPerPeer of them stay alive (the peer
// may still write through them), the older ones are released at once, and
// the rest go with the engine.
// Writers on many threads whose first writes to a peer all find no
// session share one handshake: one pair on each side, nothing replaced on
// the peer, and every chunk lands. Handshakes of their own would each make
// the peer replace its session, and the writer could keep one whose far
// end the peer has released.
TEST(SessionTest, ConcurrentFirstWritesToAPeerShareOneHandshake) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto a = started();
    auto b = started();
    RegisteredBuffer src(*a, kWrittenBytes, 40 + round), dst(*b, kWrittenBytes);
    const int qps = sim_live("qp");
    EXPECT_EQ(first_writes_at_once(a, id_of(b), src.addr(), dst.addr()),
              std::vector<std::string>(kThreads));
    EXPECT_TRUE(same_bytes(src, dst, kWrittenBytes));
    EXPECT_EQ(sim_live("qp"), qps + 2);
    EXPECT_EQ(session_count(*a), 1u);
    EXPECT_EQ(b->with_state_ForTesting([&](BackendState& state) { return state.retired.size(); }),
              0u);
    EXPECT_EQ(a->runtime()->control->pending_count(), 0u);
  }
}

TEST(SessionTest, OnlyTheNewestReplacedSessionsOfAPeerAreKept) {
  auto a = started();
  auto b = started();
  RegisteredBuffer src(*a, 4096, 12), dst(*b, 4096);
  ASSERT_TRUE(write_batch(a, id_of(b), {{src.addr(), dst.addr(), 4096}}));
  // b's sessions for a, oldest first: the one of the write, then one per
  // reconnect.
  std::vector<std::weak_ptr<ActiveSession>> made{session_for(*b, id_of(a))};
  std::vector<RcQueuePair> pairs;  // a's pairs, kept so that b's stay connected
  constexpr int kReconnects = 5;
  for (int k = 0; k < kReconnects; ++k) {
    const std::uint64_t id = 200 + static_cast<std::uint64_t>(k);
    auto pair = RdmaBackend::create_rc_qp(*a->runtime(), id);
    ASSERT_TRUE(pair);
    const auto answer = ask_connect(*a, id_of(b), id, pair->local_endpoint);
    ASSERT_TRUE(answer);
    const auto current = session_for(*b, id_of(a));
    ASSERT_TRUE(current);
    EXPECT_EQ(current->local_endpoint, answer->rc);
    made.push_back(current);
    pairs.push_back(std::move(*pair));
  }
  ASSERT_EQ(made.size(), kReconnects + 1u);
  EXPECT_EQ(session_count(*b), 1u);
  std::vector<bool> alive;
  for (const auto& session : made) alive.push_back(!session.expired());
  // The table's entry and the two it replaced last.
  std::vector<bool> expected(made.size(), false);
  for (std::size_t k = made.size() - 1 - kRetiredPerPeer; k < made.size(); ++k) expected[k] = true;
  EXPECT_EQ(alive, expected);
  EXPECT_EQ(
      b->with_state_ForTesting([&](BackendState& state) { return state.retired[id_of(a)].size(); }),
      kRetiredPerPeer);

  const std::weak_ptr<RdmaBackend> engine = b;
  b.reset();
  ASSERT_TRUE(eventually([&] { return engine.expired(); }));
  for (const auto& session : made) EXPECT_TRUE(session.expired());
}

TEST(SessionTest, ManyRegistrationsAreRefusedAsTooManyForOneDatagram) {
  auto a = started();
  auto b = started();
  RegisteredBuffer src(*a, 4096, 12);
  // Disjoint regions whose remote keys do not compress.
  std::vector<std::uint8_t> memory(1000 * 64);
  for (std::size_t i = 0; i < 1000; ++i) {
    ASSERT_TRUE(b->register_memory(reinterpret_cast<std::uint64_t>(memory.data()) + i * 64, 64));
  }
  const auto result =
      write_batch(a, id_of(b), {{src.addr(), reinterpret_cast<std::uint64_t>(memory.data()), 64}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(),
            "backend error: peer rejected connect request: TooManyRegisteredMemoryRegions");
  // The passive side made its session all the same; the requester did not.
  EXPECT_EQ(session_count(*b), 1u);
  EXPECT_EQ(session_count(*a), 0u);
}

// Writers that waited for another's handshake take its failure too,
// rather than each trying again: the peer, whose answer is refused as too
// large, makes one session for this engine and replaces none. Its first
// answer is lost, so the handshake lasts until the repeated request, long
// after every writer has joined it.
TEST(SessionTest, WritersThatWaitedForAHandshakeShareItsFailure) {
  auto a = started();
  std::shared_ptr<RdmaBackend> b;
  {
    const ScopedEnv drop("KVHARBOR_SIM_UD_DROP", "1");
    b = started();
  }
  RegisteredBuffer src(*a, kWrittenBytes, 13);
  std::vector<std::uint8_t> memory(1000 * 64);
  for (std::size_t i = 0; i < 1000; ++i) {
    ASSERT_TRUE(b->register_memory(reinterpret_cast<std::uint64_t>(memory.data()) + i * 64, 64));
  }
  EXPECT_EQ(
      first_writes_at_once(a, id_of(b), src.addr(), reinterpret_cast<std::uint64_t>(memory.data())),
      std::vector<std::string>(
          kThreads,
          "backend error: peer rejected connect request: TooManyRegisteredMemoryRegions"));
  EXPECT_EQ(session_count(*a), 0u);
  EXPECT_EQ(session_count(*b), 1u);
  EXPECT_EQ(b->with_state_ForTesting([&](BackendState& state) { return state.retired.size(); }),
            0u);
  EXPECT_EQ(a->runtime()->control->pending_count(), 0u);
}

TEST(SessionTest, TheAnswerIsRefusedOnlyWhenItDoesNotFitOneDatagram) {
  auto a = started();
  const DomainAddress self = id_of(a);
  const RcEndpoint rc{a->runtime()->gid, 0, 0x123456, 0x654321};
  for (const std::size_t limit : {std::size_t{1024}, std::size_t{2048}, kUdPayloadBytes}) {
    SCOPED_TRACE(limit);
    const ConnectResp fits = kvharbor_test::connect_resp_of_payload_size(self, rc, limit);
    EXPECT_EQ(RdmaBackend::connect_answer(fits, limit), ControlMessage(fits));
    const ConnectResp too_large = kvharbor_test::connect_resp_of_payload_size(self, rc, limit + 1);
    EXPECT_EQ(RdmaBackend::connect_answer(too_large, limit),
              ControlMessage(ConnectRespErr{too_large.request_id, self,
                                            ConnectRespError::kTooManyRegisteredMemoryRegions}));
  }
}

// What one datagram carries: the send buffer's 4096 bytes, and no more
// than the port's active MTU.
TEST(SessionTest, TheDatagramLimitIsTheSmallerOfTheBufferAndTheMtu) {
  for (const auto& [devices, limit] :
       {std::pair{"mlx5_0 p1.mtu=256", 256u}, std::pair{"mlx5_0 p1.mtu=512", 512u},
        std::pair{"mlx5_0 p1.mtu=1024", 1024u}, std::pair{"mlx5_0 p1.mtu=2048", 2048u},
        std::pair{"mlx5_0 p1.mtu=4096", 4096u}}) {
    SCOPED_TRACE(devices);
    const ScopedEnv env("KVHARBOR_SIM_RDMA_DEVICES", devices);
    EXPECT_EQ(started()->runtime()->datagram_limit(), limit);
  }
}

// `count` registrations laid out as a KV cache's layers are: 1 to 16 MiB
// each, scattered over one mapping that is never touched.
class Layers {
 public:
  Layers(RdmaBackend& backend, std::size_t count) : memory_(count * kStride) {
    EXPECT_NE(memory_.data(), nullptr);
    std::mt19937_64 rng(count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t base = reinterpret_cast<std::uint64_t>(memory_.data()) + i * kStride +
                                 (rng() % (kStride / 2 / 4096)) * 4096;
      const std::uint64_t len = (std::uint64_t{1} << 20) + rng() % (15 << 20);
      EXPECT_TRUE(backend.register_memory(base, len));
      if (i == 0) first_ = base;
    }
  }
  std::uint64_t first() const { return first_; }

 private:
  static constexpr std::size_t kStride = 32 << 20;
  kvharbor_test::Untouched memory_;
  std::uint64_t first_ = 0;
};

// On a port whose active MTU is 1024 bytes (RoCE on 1500-byte Ethernet) a
// peer with some dozens of registrations cannot list them in one
// datagram: the writer is told so, as for an answer over 4096 bytes,
// instead of waiting for an answer the wire cannot carry.
TEST(SessionTest, AnAnswerLongerThanThePortsMtuIsRefusedAsTooMany) {
  struct Case {
    const char* devices;
    std::size_t registrations;
    bool refused;
  };
  const Case cases[] = {
      {"mlx5_0 p1.mtu=1024", 10, false},  {"mlx5_0 p1.mtu=1024", 64, true},
      {"mlx5_0 p1.mtu=1024", 100, true},  {"mlx5_0 p1.mtu=1024", 150, true},
      {"mlx5_0 p1.mtu=4096", 150, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.devices) + ", " + std::to_string(c.registrations));
    const ScopedEnv env("KVHARBOR_SIM_RDMA_DEVICES", c.devices);
    auto a = started();
    auto b = started();
    RegisteredBuffer src(*a, 4096, 24);
    const Layers layers(*b, c.registrations);
    // What b would answer, against what one datagram on its port carries.
    const DomainAddress b_id = id_of(b);
    const std::size_t answer = b->with_state_ForTesting([&](BackendState& state) {
      ConnectResp resp{1, b_id, RcEndpoint{}, {}};
      for (const auto& [base, entry] : state.registry) {
        resp.remote_memory_regions.push_back({entry.base, entry.len, entry.mr->rkey});
      }
      return control_protocol::encode_message(resp).size();
    });
    ASSERT_EQ(answer > b->runtime()->datagram_limit(), c.refused) << answer;
    const auto wrote = write_batch(a, id_of(b), {{src.addr(), layers.first(), 64}});
    if (c.refused) {
      ASSERT_FALSE(wrote);
      EXPECT_EQ(wrote.error().display(),
                "backend error: peer rejected connect request: TooManyRegisteredMemoryRegions");
    } else {
      ASSERT_TRUE(wrote) << wrote.error().display();
    }
  }
}

TEST(SessionTest, SnapshotsAreCheckedBeforeTheyAreStored) {
  const DomainAddress peer = DomainAddress::from_parts({}, 0, 42, kQueueKey);
  constexpr std::uint64_t B = 0x10000;
  const std::vector<RemoteRegion> kept = {{1, 2, 3}};
  struct Case {
    const char* name;
    std::vector<RegisteredMemoryRegion> regions;
    std::optional<std::vector<RemoteRegion>> stored;  // nullopt: refused
    const char* error;
  };
  const Case cases[] = {
      {"touching regions",
       {{B, 16, 1}, {B + 16, 16, 2}},
       {{{B, B + 16, 1}, {B + 16, B + 32, 2}}},
       ""},
      {"out of order, stored sorted",
       {{B + 16, 16, 2}, {B, 16, 1}},
       {{{B, B + 16, 1}, {B + 16, B + 32, 2}}},
       ""},
      {"empty", {}, {{}}, ""},
      {"overlapping",
       {{B, 17, 1}, {B + 16, 16, 2}},
       std::nullopt,
       "connect response contains overlapping memory regions"},
      {"same start",
       {{B, 8, 1}, {B, 8, 2}},
       std::nullopt,
       "connect response contains overlapping memory regions"},
      {"zero length among good ones",
       {{B, 16, 1}, {B + 64, 0, 2}},
       std::nullopt,
       "connect response contains zero-length memory region"},
      {"overflow",
       {{UINT64_MAX - 7, 8, 1}},
       std::nullopt,
       "connect response contains memory region overflow"},
      {"up to the last address", {{UINT64_MAX - 8, 8, 1}}, {{{UINT64_MAX - 8, UINT64_MAX, 1}}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackendState state;
    state.snapshots[peer] = kept;
    const auto result = RdmaBackend::cache_remote_memory_snapshot(state, peer, c.regions);
    const std::vector<RemoteRegion>& now = state.snapshots.at(peer);
    auto as_tuples = [](const std::vector<RemoteRegion>& regions) {
      std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>> out;
      for (const RemoteRegion& r : regions) out.emplace_back(r.start, r.end, r.rkey);
      return out;
    };
    if (c.stored) {
      ASSERT_TRUE(result);
      EXPECT_EQ(as_tuples(now), as_tuples(*c.stored));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), TransferError::backend(c.error));
      EXPECT_EQ(as_tuples(now), as_tuples(kept));  // the previous snapshot stays
    }
  }
}

TEST(SessionTest, QueuePairFailures) {
  auto a = started();
  const auto runtime = a->runtime();
  const std::string dgid = [&] {
    char text[64] = {};
    inet_ntop(AF_INET6, runtime->gid.data(), text, sizeof text);
    return std::string(text);
  }();
  struct Case {
    const char* faults;
    bool connect;  // the failure is in connecting, not creating
    std::string text;
  };
  const Case cases[] = {
      {"ibv_create_cq", false, "failed to create completion queue"},
      {"ibv_create_cq@2", false, "failed to create completion queue"},
      {"ibv_create_qp", false, "failed to create queue pair"},
      {"ibv_modify_qp", false,
       "modify queue pair RESET->INIT failed (attr_mask=0x39): Invalid argument (os error 22)"},
      {"ibv_modify_qp@2", true,
       "modify queue pair INIT->RTR failed (attr_mask=0x129181): Invalid argument (os error 22)"},
      {"ibv_modify_qp@2=ENETUNREACH", true,
       "modify queue pair INIT->RTR failed: network unreachable (sgid_index=1, dgid=" + dgid + ")"},
      {"ibv_modify_qp@2=ETIMEDOUT", true,
       "modify queue pair INIT->RTR failed: route resolution timed out (sgid_index=1, dgid=" +
           dgid + ")"},
      {"ibv_modify_qp@3=EIO", true,
       "modify queue pair RTR->RTS failed (attr_mask=0x12e01): Input/output error (os error 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    const int qps = sim_live("qp");
    const int cqs = sim_live("cq");
    {
      const ScopedEnv faults("KVHARBOR_SIM_VERBS_FAIL", c.faults);
      const verbs::DeviceList reread(verbs::Library::instance());  // the sim reads its plan here
      auto pair = RdmaBackend::create_rc_qp(*runtime, 1);
      if (!c.connect) {
        ASSERT_FALSE(pair);
        EXPECT_EQ(pair.error(), TransferError::backend(c.text));
      } else {
        ASSERT_TRUE(pair);
        ActiveSession session(session_hand_off().first, pair->send_cq, pair->recv_cq, pair->qp,
                              pair->local_endpoint);
        const auto connected =
            RdmaBackend::connect_rc_qp(*runtime, session, RcEndpoint{runtime->gid, 0, 1234, 1});
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error(), TransferError::backend(c.text));
      }
    }
    EXPECT_EQ(sim_live("qp"), qps);
    EXPECT_EQ(sim_live("cq"), cqs);
  }
}

TEST(SessionTest, ANewQueuePairIsInInitWithTheRuntimesEndpoint) {
  auto a = started();
  const auto runtime = a->runtime();
  auto pair = RdmaBackend::create_rc_qp(*runtime, (std::uint64_t{1} << 24) + 9);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->qp->state, IBV_QPS_INIT);
  EXPECT_EQ(pair->local_endpoint, (RcEndpoint{runtime->gid, runtime->lid, pair->qp->qp_num, 9}));
  ibv_qp_attr attr{};
  ibv_qp_init_attr init{};
  ASSERT_EQ(verbs::Library::instance().query_qp(pair->qp.get(), &attr, 0, &init), 0);
  EXPECT_EQ(init.qp_type, IBV_QPT_RC);
  EXPECT_EQ(init.cap.max_send_wr, kRcMaxSendWr);
  EXPECT_EQ(init.cap.max_recv_wr, kRcMaxRecvWr);
  EXPECT_EQ(init.sq_sig_all, 0);
  EXPECT_EQ(attr.qp_access_flags,
            IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ);
  EXPECT_EQ(attr.port_num, runtime->port);
}

TEST(SessionTest, ReinitialisationStartsOverWithNewSessions) {
  auto a = started();
  auto b = started();
  RegisteredBuffer dst(*b, 4096);
  {
    RegisteredBuffer src(*a, 4096, 13);
    ASSERT_TRUE(write_batch(a, id_of(b), {{src.addr(), dst.addr(), 4096}}));
  }
  const DomainAddress first = id_of(a);
  ASSERT_TRUE(RdmaBackend::initialize(a, TransferConfig{"mlx5_0", 5001}));
  EXPECT_NE(id_of(a), first);
  EXPECT_EQ(session_count(*a), 0u);
  EXPECT_FALSE(snapshot_for(*a, id_of(b)));
  // Memory is registered again, and the new runtime makes a new session.
  RegisteredBuffer src(*a, 4096, 14);
  ASSERT_TRUE(write_batch(a, id_of(b), {{src.addr(), dst.addr(), 4096}}));
  EXPECT_TRUE(same_bytes(src, dst, 4096));
  EXPECT_EQ(session_count(*b), 2u);  // one per address a has had
}

TEST(SessionTest, HandshakeRecords) {
  const auto child = kvharbor_test::run_in_fresh_child(
      [] {
        auto a = started();
        auto b = started();
        RegisteredBuffer src(*a, 4096, 15), dst(*b, 4096);
        if (!write_batch(a, id_of(b), {{src.addr(), dst.addr(), 4096}})) std::_Exit(2);
        if (!write_batch(a, id_of(b), {{src.addr(), dst.addr(), 16}})) std::_Exit(3);
        // A repeated request from a, and a refusal for c.
        auto runtime = a->runtime();
        (void)RdmaBackend::send_control_message(
            *runtime, id_of(b),
            ConnectReq{50, id_of(a), session_for(*a, id_of(b))->local_endpoint});
        std::vector<std::uint8_t> memory(1000 * 64);
        for (std::size_t i = 0; i < 1000; ++i) {
          (void)b->register_memory(reinterpret_cast<std::uint64_t>(memory.data()) + i * 64, 64);
        }
        auto c = started();
        RegisteredBuffer c_src(*c, 4096, 16);
        if (write_batch(c, id_of(b), {{c_src.addr(), dst.addr(), 16}})) std::_Exit(4);
      },
      {{"KVHARBOR_LOG", "info,kvharbor_transfer=debug"}});
  if (!child) return;
  const auto& result = *child;
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto records = kvharbor_test::records_of(result.err);
  for (const auto& [level, text] : std::vector<std::pair<const char*, const char*>>{
           {"INFO", "active session create: peer=DomainAddress(lid=0, qp_num="},
           {"DEBUG", "control handle connect_req: request_id=1, peer=DomainAddress(lid=0, qp_num="},
           {"INFO", "passive session create: peer=DomainAddress(lid=0, qp_num="},
           {"DEBUG", "remote_lid=0, remote_gid=[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, "},
           {"DEBUG", "rc connect ready: local_qpn="},
           {"DEBUG", "session worker started: local_qpn="},
           {"INFO", "passive session ready: local_qpn="},
           {"INFO", "active session ready: local_qpn="},
           {"DEBUG", "active session reused: peer=DomainAddress(lid=0, qp_num="},
           {"DEBUG", "control handle connect_req: request_id=50, peer="},
           {"DEBUG", "passive session reused: peer=DomainAddress(lid=0, qp_num="},
           {"WARN", "connect_resp too large: request_id=1, peer=DomainAddress(lid=0, qp_num="},
           {"WARN", ", region_count=1001, limit=4096"},
       }) {
    EXPECT_TRUE(kvharbor_test::has_record(records, level, text)) << level << " " << text << "\n"
                                                                 << result.err;
  }
  for (const auto& record : records) {
    if (record.message.find("session") != std::string::npos) {
      EXPECT_EQ(record.target, "kvharbor_transfer::rdma_backend") << record;
    }
  }
}

TEST(SessionTest, AFailedPassiveSideIsLogged) {
  const auto child = kvharbor_test::run_in_fresh_child(
      [] {
        auto a = started();
        std::shared_ptr<RdmaBackend> b;
        {
          const ScopedEnv fail("KVHARBOR_SIM_VERBS_FAIL", "ibv_create_qp@2");
          b = started();
        }
        RegisteredBuffer src(*a, 4096, 17), dst(*b, 4096);
        if (!write_batch(a, id_of(b), {{src.addr(), dst.addr(), 4096}})) std::_Exit(2);
      },
      {{"KVHARBOR_LOG", std::nullopt}});
  if (!child) return;
  ASSERT_EQ(child->exit_code, 0) << child->err;
  EXPECT_TRUE(kvharbor_test::has_record(
      kvharbor_test::records_of(child->err), "WARN",
      "control handle connect_req failed: request_id=1, peer=DomainAddress(lid=0, qp_num="))
      << child->err;
  EXPECT_NE(child->err.find(", error=backend error: failed to create queue pair\n"),
            std::string::npos);
}

// The two-process tests: this process and the control peer, each with a
// transfer engine on the simulated fabric.
class TwoProcessTest : public ::testing::Test {
 protected:
  static std::string hex(const DomainAddress& address) {
    return kvharbor_test::to_hex(address.bytes());
  }
  static DomainAddress address_of(const std::string& hex_text) {
    return *DomainAddress::from_bytes(kvharbor_test::from_hex(hex_text));
  }
  static std::uint64_t buffer_of(const std::string& line) {
    EXPECT_TRUE(line.starts_with("buffer ")) << line;
    return std::stoull(line.substr(7));
  }
  static std::string digest_of(const std::vector<std::uint8_t>& bytes) {
    return "digest " + std::to_string(std::hash<std::string_view>{}(std::string_view(
                           reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  }
};

TEST_F(TwoProcessTest, BatchesOfHundredsOfRangesReachTheOtherProcess) {
  auto a = started();
  kvharbor_test::PeerProcess peer;
  const DomainAddress peer_id = address_of(peer.read_line());
  const std::uint64_t remote = buffer_of(peer.command("buffer 1048576 0"));
  RegisteredBuffer src(*a, 1 << 20, 18);
  const auto ranges = kvharbor_test::strided(src, src, 300, 1024, 2048, 1024);
  std::vector<Range> into_peer;
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    into_peer.push_back({ranges[k].local, remote + k * 1024, 1024});
  }
  const auto wrote = write_batch(a, peer_id, into_peer);
  ASSERT_TRUE(wrote) << wrote.error().display();
  EXPECT_EQ(*wrote, 300u * 1024);
  std::vector<std::uint8_t> expected;
  for (std::size_t k = 0; k < 300; ++k) {
    expected.insert(expected.end(), src.bytes().begin() + k * 2048,
                    src.bytes().begin() + k * 2048 + 1024);
  }
  EXPECT_EQ(peer.command("digest " + std::to_string(remote) + " " + std::to_string(300 * 1024)),
            digest_of(expected));
  // Outside what the peer advertised: refused, nothing written.
  const auto outside = write_batch(a, peer_id, {{src.addr(), remote + (1 << 20) - 8, 16}});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().display(),
            "invalid argument: remote memory not found in connect snapshot");
}

// The peer's answers are lost for as long as the first write waits (the
// peer's first six datagrams: the answers to the request and to its five
// repeats), so that write times out, and the peer keeps a session towards
// a pair the writer has released. The next write connects anew, the peer
// answers the new pair with a new session, and writes go on.
TEST_F(TwoProcessTest, AWriteAfterLostAnswersConnectsAnew) {
  auto a = started();
  kvharbor_test::PeerProcess peer(
      std::vector<kvharbor_test::EnvSetting>{{"KVHARBOR_SIM_UD_DROP", "1-6"}});
  const DomainAddress peer_id = address_of(peer.read_line());
  const std::uint64_t remote = buffer_of(peer.command("buffer 65536 0"));
  RegisteredBuffer src(*a, kBuffer, 23);
  const auto lost = write_batch(a, peer_id, {{src.addr(), remote, 4096}});
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), TransferError::backend("connect response timeout"));
  for (std::size_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    src.bytes()[round] ^= 0xFF;
    const auto wrote = write_batch(a, peer_id, {{src.addr(), remote, 4096}});
    ASSERT_TRUE(wrote) << wrote.error().display();
    const std::vector<std::uint8_t> sent(src.bytes().begin(), src.bytes().begin() + 4096);
    EXPECT_EQ(peer.command("digest " + std::to_string(remote) + " 4096"), digest_of(sent));
  }
}

// The same first writers, towards an engine in another process: one
// handshake, so this process made one pair, and every chunk lands.
TEST_F(TwoProcessTest, ConcurrentFirstWritesToTheOtherProcessAllLand) {
  auto a = started();
  kvharbor_test::PeerProcess peer;
  const DomainAddress peer_id = address_of(peer.read_line());
  const std::uint64_t remote =
      buffer_of(peer.command("buffer " + std::to_string(kWrittenBytes) + " 0"));
  RegisteredBuffer src(*a, kWrittenBytes, 24);
  const int qps = sim_live("qp");
  EXPECT_EQ(first_writes_at_once(a, peer_id, src.addr(), remote),
            std::vector<std::string>(kThreads));
  EXPECT_EQ(peer.command("digest " + std::to_string(remote) + " " + std::to_string(kWrittenBytes)),
            digest_of(src.bytes()));
  EXPECT_EQ(sim_live("qp"), qps + 1);
}

TEST_F(TwoProcessTest, ProcessesThatAddressEachOtherAtOnceBothWrite) {
  // Each process loses its first datagram, its own ConnectReq.
  std::shared_ptr<RdmaBackend> a;
  {
    const ScopedEnv drop("KVHARBOR_SIM_UD_DROP", "1");
    a = started();
  }
  kvharbor_test::PeerProcess peer(
      std::vector<kvharbor_test::EnvSetting>{{"KVHARBOR_SIM_UD_DROP", "1"}});
  const DomainAddress peer_id = address_of(peer.read_line());
  const std::uint64_t peer_src = buffer_of(peer.command("buffer 65536 21"));
  const std::uint64_t peer_dst = buffer_of(peer.command("buffer 65536 0"));
  RegisteredBuffer src(*a, kBuffer, 22), dst(*a, kBuffer);

  peer.send("write " + hex(id_of(a)) + " 16 4096 " + std::to_string(peer_src) + " " +
            std::to_string(dst.addr()));
  std::vector<Range> ranges;
  for (std::size_t k = 0; k < 16; ++k)
    ranges.push_back({src.addr(k * 4096), peer_dst + k * 4096, 4096});
  const auto wrote = write_batch(a, peer_id, ranges);
  ASSERT_TRUE(wrote) << wrote.error().display();
  ASSERT_EQ(peer.read_line(), "wrote 65536");
  // The peer's writes reached dst through this process's adapter thread,
  // under its lock; the peer's word over the pipe orders nothing for the
  // thread checker, so take that lock before dst is read or freed.
  (void)sim_live("mr");
  EXPECT_EQ(peer.command("digest " + std::to_string(peer_dst) + " 65536"), digest_of(src.bytes()));
  EXPECT_EQ(peer.command("digest " + std::to_string(peer_src) + " 65536"), digest_of(dst.bytes()));
}

}  // namespace
}  // namespace kvharbor_transfer
