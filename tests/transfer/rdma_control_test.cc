#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/transfer/sim_support.h"
#include "transfer/rdma_backend.h"

namespace kvharbor_transfer {
namespace {

using kvharbor_test::eventually;
using kvharbor_test::ScopedEnv;
using kvharbor_test::sim_last_ah;
using kvharbor_test::sim_live;
using kvharbor_test::sim_recvs_posted;
using kvharbor_test::started;
using std::chrono::steady_clock;

constexpr auto kPatience = std::chrono::seconds(10);

ControlMessage reply(std::uint64_t id, const RdmaRuntime& from,
                     std::vector<RegisteredMemoryRegion> regions = {}) {
  return ConnectResp{id, from.address(), RcEndpoint{from.gid, from.lid, 1234, 5},
                     std::move(regions)};
}

// Sends `message` from `from` to `to` and waits for `to` to receive it.
std::optional<ControlMessage> deliver(RdmaRuntime& from, RdmaRuntime& to,
                                      const ControlMessage& message,
                                      std::chrono::milliseconds patience = kPatience) {
  const std::uint64_t id = message_request_id(message);
  to.control->expect_reply(id);
  const auto sent = RdmaBackend::send_control_message(from, to.address(), message);
  EXPECT_TRUE(sent) << (sent ? "" : sent.error().display());
  return to.control->wait_reply(id, steady_clock::now() + patience);
}

TEST(ControlChannelTest, RepliesTravelBetweenTwoRuntimesInOneProcess) {
  auto a = started();
  auto b = started();
  auto ra = a->runtime();
  auto rb = b->runtime();
  const ControlMessage resp = reply(7, *ra, {{0x1000, 4096, 17}, {0x9000, 64, 18}});
  EXPECT_EQ(deliver(*ra, *rb, resp), resp);
  const ControlMessage err =
      ConnectRespErr{9, rb->address(), ConnectRespError::kTooManyRegisteredMemoryRegions};
  EXPECT_EQ(deliver(*rb, *ra, err), err);
  EXPECT_EQ(rb->control->pending_count(), 0u);
  EXPECT_EQ(ra->control->pending_count(), 0u);
}

TEST(ControlChannelTest, ARuntimeCanAddressItself) {
  auto a = started();
  auto ra = a->runtime();
  const ControlMessage resp = reply(3, *ra);
  EXPECT_EQ(deliver(*ra, *ra, resp), resp);
}

TEST(ControlChannelTest, DroppedDatagramsNeverArrive) {
  auto a = started();
  std::shared_ptr<RdmaBackend> b;
  {
    // Counted from the device-list read of b's initialisation on.
    const ScopedEnv drop("KVHARBOR_SIM_UD_DROP", "1,3");
    b = started();
  }
  auto ra = a->runtime();
  auto rb = b->runtime();
  const ControlMessage first = reply(1, *ra);
  EXPECT_FALSE(deliver(*ra, *rb, first, std::chrono::milliseconds(300)));
  EXPECT_EQ(rb->control->pending_count(), 0u);  // the waiter removed its entry
  EXPECT_EQ(deliver(*ra, *rb, first), first);
  EXPECT_FALSE(deliver(*ra, *rb, reply(2, *ra), std::chrono::milliseconds(300)));
  EXPECT_EQ(deliver(*ra, *rb, reply(2, *ra)), reply(2, *ra));
}

TEST(ControlChannelTest, RepliesNobodyAwaitsAreDropped) {
  auto a = started();
  auto b = started();
  auto ra = a->runtime();
  auto rb = b->runtime();
  ASSERT_TRUE(RdmaBackend::send_control_message(*ra, rb->address(), reply(40, *ra)));
  // A later awaited reply shows that the first one has been handled.
  EXPECT_TRUE(deliver(*ra, *rb, reply(41, *ra)));
  EXPECT_EQ(rb->control->pending_count(), 0u);
}

ControlMessage resp_of_payload_size(const RdmaRuntime& from, std::size_t size) {
  return kvharbor_test::connect_resp_of_payload_size(from.address(),
                                                     RcEndpoint{from.gid, from.lid, 1234, 5}, size);
}

TEST(ControlChannelTest, TheSendBufferLimitIs4096Bytes) {
  auto a = started();
  auto b = started();
  auto ra = a->runtime();
  auto rb = b->runtime();
  const ControlMessage fits = resp_of_payload_size(*ra, 4096);
  EXPECT_EQ(deliver(*ra, *rb, fits), fits);
  const ControlMessage too_large = resp_of_payload_size(*ra, 4097);
  const auto sent = RdmaBackend::send_control_message(*ra, rb->address(), too_large);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(), "backend error: control message too large for UD send buffer");
  EXPECT_EQ(deliver(*ra, *rb, reply(5, *ra)), reply(5, *ra));
}

TEST(ControlChannelTest, OneAddressHandlePerPeer) {
  struct Case {
    const char* devices;
    std::uint8_t is_global;
  };
  for (const Case c : {Case{"mlx5_0", 1}, Case{"mlx5_0 p1.link=ib", 0}}) {
    SCOPED_TRACE(c.devices);
    ASSERT_TRUE(kvharbor_test::earlier_runtimes_gone());  // the last round's count no more
    const ScopedEnv devices("KVHARBOR_SIM_RDMA_DEVICES", c.devices);
    auto a = started();
    auto b = started();
    auto c_backend = started();
    auto ra = a->runtime();
    auto rb = b->runtime();
    auto rc = c_backend->runtime();
    const int handles = sim_live("ah");
    ASSERT_TRUE(deliver(*ra, *rb, reply(1, *ra)));
    EXPECT_EQ(sim_live("ah"), handles + 1);
    const ibv_ah_attr attr = sim_last_ah();
    EXPECT_EQ(attr.is_global, c.is_global);
    EXPECT_EQ(attr.grh.hop_limit, 64);
    EXPECT_EQ(attr.grh.sgid_index, ra->gid_index);
    EXPECT_EQ(attr.dlid, rb->lid);
    EXPECT_EQ(attr.port_num, ra->port);
    EXPECT_EQ(std::memcmp(attr.grh.dgid.raw, rb->gid.data(), 16), 0);
    ASSERT_TRUE(deliver(*ra, *rb, reply(2, *ra)));
    EXPECT_EQ(sim_live("ah"), handles + 1);
    ASSERT_TRUE(deliver(*ra, *rc, reply(3, *ra)));
    EXPECT_EQ(sim_live("ah"), handles + 2);
  }
}

TEST(ControlChannelTest, AFailedAddressHandleFailsTheSend) {
  auto a = started();
  auto b = started();
  const ScopedEnv faults("KVHARBOR_SIM_VERBS_FAIL", "ibv_create_ah=ENOMEM");
  const verbs::DeviceList reread(verbs::Library::instance());  // the sim reads its plan here
  const auto sent = RdmaBackend::send_control_message(*a->runtime(), b->runtime()->address(),
                                                      reply(1, *a->runtime()));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(),
            "backend error: ibv_create_ah failed: Cannot allocate memory (os error 12)");
}

TEST(ControlChannelTest, AFailedPostFailsTheSend) {
  auto a = started();
  auto b = started();
  const ScopedEnv faults("KVHARBOR_SIM_VERBS_FAIL", "ibv_post_send=EINVAL");
  const verbs::DeviceList reread(verbs::Library::instance());
  const auto sent = RdmaBackend::send_control_message(*a->runtime(), b->runtime()->address(),
                                                      reply(1, *a->runtime()));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(),
            "backend error: ibv_post_send(UD) failed: Invalid argument (os error 22)");
}

// Sends raw datagrams on the default device's first port.
class RawUdSender {
 public:
  RawUdSender() : lib_(verbs::Library::instance()) {
    auto device = kvharbor_test::DeviceObjects::open(lib_, 16);
    pd_ = device.pd;
    cq_ = device.cq;
    qp_ = device.queue_pair(lib_, IBV_QPT_UD, {16, 16, 1, 1, 0});
    EXPECT_TRUE(RdmaBackend::setup_ud_qp(lib_, qp_.get(), 1));
    buffer_.resize(kUdPayloadBytes);
    mr_ =
        verbs::adopt(lib_.reg_mr(pd_.get(), buffer_.data(), buffer_.size(), IBV_ACCESS_LOCAL_WRITE),
                     lib_.dereg_mr, pd_);
  }

  // Its own address on `device`'s fabric (answers to it find no receive
  // posted and are lost).
  DomainAddress address_beside(const DomainAddress& device) const {
    return DomainAddress::from_parts(device.gid(), 0, qp_->qp_num, kQueueKey);
  }

  void send(const DomainAddress& to, std::span<const std::uint8_t> payload) {
    ibv_ah_attr attr{};
    attr.is_global = 1;
    std::memcpy(attr.grh.dgid.raw, to.gid().data(), 16);
    attr.grh.sgid_index = 1;
    attr.grh.hop_limit = 64;
    attr.port_num = 1;
    auto ah = verbs::adopt(lib_.create_ah(pd_.get(), &attr), lib_.destroy_ah, pd_);
    ASSERT_NE(ah, nullptr);
    if (!payload.empty()) std::memcpy(buffer_.data(), payload.data(), payload.size());
    ASSERT_EQ(kvharbor_test::post_ud_send(
                  qp_.get(), ah.get(), 0, reinterpret_cast<std::uintptr_t>(buffer_.data()),
                  static_cast<std::uint32_t>(payload.size()), mr_->lkey, to.qp_num(), to.qkey()),
              0);
    ibv_wc wc{};
    ASSERT_TRUE(
        kvharbor_test::eventually([&] { return verbs::Library::poll_cq(cq_.get(), 1, &wc) == 1; }));
    ASSERT_EQ(wc.status, IBV_WC_SUCCESS);
  }

 private:
  const verbs::Library& lib_;
  std::shared_ptr<ibv_pd> pd_;
  std::shared_ptr<ibv_cq> cq_;
  std::shared_ptr<ibv_qp> qp_;
  std::vector<std::uint8_t> buffer_;
  std::shared_ptr<ibv_mr> mr_;
};

// More undecodable datagrams than there are receive slots: each is dropped
// without a record, its slot is posted again, and the thread keeps serving.
void send_garbage_then_a_reply() {
  auto b = started();
  auto rb = b->runtime();
  RawUdSender raw;
  std::mt19937_64 rng(5);
  const std::vector<std::uint8_t> valid = control_protocol::encode_message(reply(8, *rb));
  for (int i = 0; i < 100; ++i) {
    std::vector<std::uint8_t> junk(rng() % 64);
    for (auto& x : junk) x = static_cast<std::uint8_t>(rng());
    if (i % 3 == 0)
      junk.assign(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(rng() % valid.size()));
    raw.send(rb->address(), junk);
  }
  rb->control->expect_reply(8);
  raw.send(rb->address(), valid);
  EXPECT_TRUE(rb->control->wait_reply(8, steady_clock::now() + kPatience));
  rb->control->expect_reply(9);
  // A request is answered by the handshake, to the raw sender.
  raw.send(rb->address(), control_protocol::encode_message(
                              ConnectReq{3, raw.address_beside(rb->address()), RcEndpoint{}}));
  raw.send(rb->address(), control_protocol::encode_message(reply(9, *rb)));
  EXPECT_TRUE(rb->control->wait_reply(9, steady_clock::now() + kPatience));
}

TEST(ControlChannelTest, UndecodableDatagramsAreDroppedAndTheirSlotsReposted) {
  send_garbage_then_a_reply();
}

TEST(ControlChannelTest, ReceiveRecordsNameOnlyWhatDecoded) {
  const auto child = kvharbor_test::run_in_fresh_child(
      [] {
        send_garbage_then_a_reply();
        if (::testing::Test::HasFailure()) std::_Exit(1);
      },
      {{"KVHARBOR_LOG", std::nullopt}});
  if (!child) return;
  const auto& result = *child;
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  const std::string& err = result.err;
  std::size_t records = 0;
  for (auto at = err.find("control recv:"); at != std::string::npos;
       at = err.find("control recv:", at + 1)) {
    ++records;
  }
  EXPECT_EQ(records, 3u) << err;
  EXPECT_NE(err.find("control recv: kind=connect_resp, request_id=8, bytes="), std::string::npos);
  EXPECT_NE(err.find("control recv: kind=connect_req, request_id=3, bytes="), std::string::npos);
  EXPECT_NE(err.find("control handle connect_req: request_id=3, peer=DomainAddress(lid=0, qp_num="),
            std::string::npos);
  EXPECT_EQ(err.find(" WARN "), std::string::npos) << err;
}

TEST(ControlChannelTest, SendRecordAndFailedSendCompletion) {
  const auto child = kvharbor_test::run_in_fresh_child(
      [] {
        // On a 1024-byte MTU a large datagram fails on the wire.
        const ScopedEnv devices("KVHARBOR_SIM_RDMA_DEVICES", "mlx5_0 p1.mtu=1024");
        auto a = started();
        auto b = started();
        auto ra = a->runtime();
        auto rb = b->runtime();
        // Which request id makes the message 2000 bytes long depends on the
        // length of the queue-pair numbers in it; the record must name it.
        const ControlMessage large = resp_of_payload_size(*ra, 2000);
        std::printf("request_id=%llu\n",
                    static_cast<unsigned long long>(message_request_id(large)));
        std::fflush(stdout);
        (void)RdmaBackend::send_control_message(*ra, rb->address(), large);
        // The buffer is free again once the failure is seen.
        if (deliver(*ra, *rb, reply(6, *ra)) != reply(6, *ra)) std::_Exit(1);
      },
      {{"KVHARBOR_LOG", std::nullopt}});
  if (!child) return;
  const auto& result = *child;
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  const std::size_t id_at = result.out.find("request_id=");
  ASSERT_NE(id_at, std::string::npos) << result.out;
  const std::string id = result.out.substr(id_at, result.out.find('\n', id_at) - id_at);
  EXPECT_NE(result.err.find("control send: kind=connect_resp, " + id +
                            ", peer=DomainAddress(lid=0, qp_num="),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("WARN kvharbor_transfer::rdma_backend: rdma_control.cc:"),
            std::string::npos);
  EXPECT_NE(result.err.find("ud completion failed: status=1, opcode="), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find(", vendor_err=1\n"), std::string::npos) << result.err;
}

// A receive that fails is posted again: the control thread tells receives
// from sends by the work-request id, since a failed completion's opcode
// is undefined. Here the adapter refuses the receive of slot 0 because its
// buffer was registered anew while the receive was posted, so the key the
// receive carries is gone; the slot goes back with the registration it has
// now.
TEST(ControlChannelTest, AFailedReceiveIsPostedAgain) {
  const auto child = kvharbor_test::run_in_fresh_child(
      [] {
        auto a = started();
        auto b = started();
        auto ra = a->runtime();
        auto rb = b->runtime();
        const std::uint32_t qpn = rb->ud_qp.qp->qp_num;
        if (sim_recvs_posted(qpn) != static_cast<int>(kUdRecvSlots)) std::_Exit(2);
        // Slot 0 was posted first: the next datagram lands there.
        const verbs::Library& lib = verbs::Library::instance();
        UdRecvSlot& slot = rb->recv_slots[0];
        slot.mr = verbs::adopt(
            lib.reg_mr(rb->pd.get(), slot.buffer.get(), kUdRecvSlotBytes, IBV_ACCESS_LOCAL_WRITE),
            lib.dereg_mr, rb->pd);
        if (slot.mr == nullptr) std::_Exit(3);
        if (!RdmaBackend::send_control_message(*ra, rb->address(), reply(1, *ra))) std::_Exit(4);
        // The next one lands in slot 1 and arrives; slot 0's failure was
        // handled before it.
        if (deliver(*ra, *rb, reply(2, *ra)) != reply(2, *ra)) std::_Exit(5);
        if (!eventually([&] { return sim_recvs_posted(qpn) == static_cast<int>(kUdRecvSlots); })) {
          std::_Exit(6);
        }
        if (::testing::Test::HasFailure()) std::_Exit(1);
      },
      {{"KVHARBOR_LOG", std::nullopt}});
  if (!child) return;
  ASSERT_EQ(child->exit_code, 0) << child->err;
  EXPECT_NE(child->err.find(" WARN kvharbor_transfer::rdma_backend: rdma_control.cc:"),
            std::string::npos)
      << child->err;
  EXPECT_NE(child->err.find("ud completion failed: status=4, opcode="), std::string::npos)
      << child->err;
  EXPECT_NE(child->err.find(", vendor_err=4\n"), std::string::npos) << child->err;
}

// The times (ns since the epoch) of the records in `err` that contain `text`.
std::vector<std::int64_t> times_of(const std::string& err, std::string_view text) {
  std::vector<std::int64_t> times;
  std::size_t start = 0;
  while (start < err.size()) {
    const std::size_t end = std::min(err.find('\n', start), err.size());
    const std::string_view line(err.data() + start, end - start);
    if (line.find(text) != std::string_view::npos) times.push_back(std::stoll(std::string(line)));
    start = end + 1;
  }
  return times;
}

// A failing poll of the UD completion queue writes its record and makes
// the loop wait a millisecond before it polls again; once polls succeed
// the loop serves as before.
TEST(ControlChannelTest, APollErrorIsRecordedAndBackedOffFrom) {
  constexpr int kFailures = 20;
  const auto child = kvharbor_test::run_in_fresh_child(
      [] {
        std::shared_ptr<RdmaBackend> a;
        {
          // Polls counted from a's device listing on; its control thread is
          // the only one that polls, and the message it sends itself below
          // needs no poll to be sent.
          const ScopedEnv faults("KVHARBOR_SIM_VERBS_FAIL",
                                 "ibv_poll_cq@1-" + std::to_string(kFailures));
          a = started();
        }
        auto ra = a->runtime();
        if (deliver(*ra, *ra, reply(1, *ra)) != reply(1, *ra)) std::_Exit(2);
        if (::testing::Test::HasFailure()) std::_Exit(1);
      },
      {{"KVHARBOR_LOG", std::nullopt}});
  if (!child) return;
  ASSERT_EQ(child->exit_code, 0) << child->err;
  const auto records = kvharbor_test::records_of(child->err);
  const auto times =
      times_of(child->err, "transfer control loop cq poll error: poll completion queue failed");
  ASSERT_EQ(times.size(), static_cast<std::size_t>(kFailures)) << child->err;
  EXPECT_TRUE(kvharbor_test::has_record(
      records, "WARN", "transfer control loop cq poll error: poll completion queue failed"));
  // Each failure but the last is followed by a sleep of at least 1 ms
  // before the next poll: a lower bound the scheduler cannot undercut.
  EXPECT_GE(times.back() - times.front(), std::int64_t{kFailures - 1} * 1'000'000) << child->err;
}

TEST(ControlChannelTest, ConcurrentSendersShareTheBufferSafely) {
  auto a = started();
  auto b = started();
  auto ra = a->runtime();
  auto rb = b->runtime();
  constexpr int kThreads = 4;
  constexpr int kEach = 40;
  std::vector<ControlMessage> sent;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const std::uint64_t id = static_cast<std::uint64_t>(t * kEach + i + 1);
      sent.push_back(reply(id, *ra, {{id, id * 3, static_cast<std::uint32_t>(id)}}));
      rb->control->expect_reply(id);
    }
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(RdmaBackend::send_control_message(*ra, rb->address(), sent[t * kEach + i]));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  int delivered = 0;
  for (const ControlMessage& m : sent) {
    // A datagram that found no posted receive is lost; one that arrived
    // must be exactly what was sent.
    const auto got = rb->control->wait_reply(message_request_id(m),
                                             steady_clock::now() + std::chrono::milliseconds(200));
    if (!got) continue;
    ++delivered;
    EXPECT_EQ(*got, m);
  }
  EXPECT_GT(delivered, 0);
}

// A sender that finds the buffer still in use waits for the control thread
// to see the earlier send's completion; meanwhile the control thread may
// have to send an answer of its own first.
TEST(ControlChannelTest, ASenderWaitingForTheBufferLetsTheControlThreadAnswer) {
  auto a = started();
  auto b = started();
  auto ra = a->runtime();
  auto rb = b->runtime();
  const ControlMessage request =
      ConnectReq{1, rb->address(), RcEndpoint{rb->gid, rb->lid, 1234, 5}};
  rb->control->expect_reply(1);
  std::expected<void, TransferError> waiting_send;
  std::thread sender;
  a->with_state_ForTesting([&](BackendState&) {
    // a's control thread takes the request up and waits for the backend
    // mutex held here, polling nothing meanwhile.
    EXPECT_TRUE(RdmaBackend::send_control_message(*rb, ra->address(), request));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // So the completion of this send stays unseen, and the next one waits.
    EXPECT_TRUE(RdmaBackend::send_control_message(*ra, rb->address(), reply(2, *ra)));
    sender = std::thread([&] {
      waiting_send = RdmaBackend::send_control_message(*ra, rb->address(), reply(3, *ra));
    });
    kvharbor_test::eventually(
        [&] {
          if (!ra->send_slot.mu.try_lock()) return true;
          ra->send_slot.mu.unlock();
          return false;
        },
        std::chrono::milliseconds(200));
  });
  // The control thread now answers the request, while the sender waits.
  sender.join();
  EXPECT_TRUE(waiting_send) << waiting_send.error().display();
  const auto answer = rb->control->wait_reply(1, steady_clock::now() + kPatience);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(std::holds_alternative<ConnectResp>(*answer));
}

TEST(ControlChannelTest, DatagramsTravelBetweenTwoProcesses) {
  auto a = started();
  auto ra = a->runtime();
  kvharbor_test::PeerProcess peer;
  const std::string peer_hex = peer.read_line();
  const auto peer_address = DomainAddress::from_bytes(kvharbor_test::from_hex(peer_hex));
  ASSERT_TRUE(peer_address) << peer_hex;
  const std::string own_hex = kvharbor_test::to_hex(ra->address().bytes());

  // The peer's reply reaches this process's waiter.
  ra->control->expect_reply(11);
  ASSERT_EQ(peer.command("send " + own_hex + " 11"), "sent");
  const auto got = ra->control->wait_reply(11, steady_clock::now() + kPatience);
  ASSERT_TRUE(got);
  EXPECT_EQ(message_src_ud(*got), *peer_address);
  EXPECT_EQ(*got, (ControlMessage{ConnectResp{11, *peer_address, RcEndpoint{}, {{1, 2, 3}}}}));

  // And this process's reply reaches the peer's.
  ASSERT_EQ(peer.command("expect 12"), "ok");
  ASSERT_TRUE(RdmaBackend::send_control_message(*ra, *peer_address, reply(12, *ra)));
  EXPECT_EQ(peer.command("wait 12"), "reply connect_resp 12 " + own_hex);
}

}  // namespace
}  // namespace kvharbor_transfer
