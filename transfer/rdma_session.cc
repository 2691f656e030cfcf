// Sessions and their handshake.
//
// A session is one RC queue pair to one peer. The writer that first
// addresses a peer runs the active handshake on its own thread: it makes a
// queue pair in INIT, sends a ConnectReq carrying that pair's endpoint over
// the UD control channel and waits (up to kConnectTimeout) for the answer,
// sending the same request again every kConnectRetryInterval, since
// datagrams may be lost. The peer's control thread runs the passive side:
// a request for the pair its session is already connected to (a repeat)
// gets that session; any other request means the peer is connecting a new
// pair (its first, or one in place of a pair that failed or whose answer
// it never saw), and gets a new session connected to it, which takes the
// table entry. Either way the answer carries the endpoint and the regions
// this side registered, which the writer keeps as the peer's snapshot after
// connecting its own pair.
//
// Writers that address the peer while its handshake runs wait for it and
// take its outcome: a handshake each would make the peer replace its
// session once per writer, and the one this side kept could be among
// those the peer no longer keeps.
//
// No failure is permanent while the peer lives: a handshake that failed
// leaves nothing stored, and a session whose queue pair failed is replaced
// by the next write, which connects anew; the peer's passive side then
// sees a new pair and follows.
//
// When two engines address each other at the same moment, each makes a
// passive session for the other's request and an active one from the
// other's answer. Each keeps one in its table, and the pair it does not
// keep may be the far end of the session the other side kept: such
// sessions are retired, not released (a few per peer, see
// kRetiredPerPeer), and go with the backend.
//
// Replies meet their requester in the runtime's ControlChannelState: the
// requester enters its request id before the first send, the control thread
// stores an answer only under an id that is present, and the requester
// removes the entry when it takes the answer or gives up. No two of the
// backend mutex, the pending-reply mutex and a queue pair's mutex are ever
// held together; none of them is held while a datagram is sent or a queue
// pair made or moved, and no session is released with the backend mutex
// held (its worker is joined then).
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/base/format.h"
#include "core/base/logging.h"
#include "core/base/os_error.h"
#include "transfer/rdma_backend.h"

namespace kvharbor_transfer {

namespace {

using std::chrono::steady_clock;

constexpr int kRcAccess = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;
constexpr int kInitMask = IBV_QP_STATE | IBV_QP_ACCESS_FLAGS | IBV_QP_PKEY_INDEX | IBV_QP_PORT;
constexpr int kRtrMask = IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_RQ_PSN |
                         IBV_QP_MIN_RNR_TIMER | IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_DEST_QPN;
constexpr int kRtsMask = IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY |
                         IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC;
static_assert(kInitMask == 0x39 && kRtrMask == 0x129181 && kRtsMask == 0x12E01);

std::unexpected<TransferError> backend_error(std::string text) {
  return std::unexpected(TransferError::backend(std::move(text)));
}

std::string gid_text(const Gid& gid) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, gid.data(), text, sizeof text);
  return text;
}

// What a failed ibv_modify_qp of `transition` reports. `dgid` is the
// destination of a transition that sets an address vector.
std::string modify_failure(std::string_view transition, int mask, int rc,
                           const RdmaRuntime& runtime, const Gid* dgid) {
  if (rc <= 0) return "modify queue pair failed";
  if (dgid != nullptr && (rc == ENETUNREACH || rc == EHOSTUNREACH)) {
    return fmt::format("modify queue pair {} failed: network unreachable (sgid_index={}, dgid={})",
                       transition, runtime.gid_index, gid_text(*dgid));
  }
  if (dgid != nullptr && rc == ETIMEDOUT) {
    return fmt::format(
        "modify queue pair {} failed: route resolution timed out (sgid_index={}, dgid={})",
        transition, runtime.gid_index, gid_text(*dgid));
  }
  return fmt::format("modify queue pair {} failed (attr_mask={:#x}): {}", transition, mask,
                     kvharbor_core::os_error_text(rc));
}

// A session around `pair`, and the receiving end its worker will read.
std::pair<std::shared_ptr<ActiveSession>, SessionInbox> make_session(RcQueuePair pair) {
  auto [sender, receiver] = session_hand_off();
  // Not make_shared: requesters copy the pointer at every batch, and its
  // counts would share a line with what the worker reads.
  std::shared_ptr<ActiveSession> session(
      new ActiveSession(std::move(sender), std::move(pair.send_cq), std::move(pair.recv_cq),
                        std::move(pair.qp), pair.local_endpoint));
  return {std::move(session), std::move(receiver)};
}

using Sessions = std::vector<std::shared_ptr<ActiveSession>>;

bool usable(const ActiveSession& session) {
  return !session.broken.load(std::memory_order_relaxed);
}

// REQUIRES: the backend mutex held. Keeps `session`, which is not (or no
// longer) in the table, among the peer's retired ones; a broken one, or
// the oldest beyond kRetiredPerPeer, goes to `released` instead, to be let
// go once the mutex is.
void retire(BackendState& state, const DomainAddress& peer, std::shared_ptr<ActiveSession> session,
            Sessions& released) {
  if (!usable(*session)) {
    released.push_back(std::move(session));
    return;
  }
  auto& kept = state.retired[peer];
  kept.push_back(std::move(session));
  while (kept.size() > kRetiredPerPeer) {
    released.push_back(std::move(kept.front()));
    kept.pop_front();
  }
}

// REQUIRES: the backend mutex held. The session kept for `peer` after an
// active handshake made `made`: the table's entry when it is usable (the
// passive side stored it meanwhile, for the peer's own request; `made` is
// retired, the peer may use it), else `made`, stored in place of a broken
// one. A runtime that initialisation has replaced meanwhile stores
// nothing in the new runtime's table.
std::shared_ptr<ActiveSession> keep_active(BackendState& state, const RdmaRuntime& runtime,
                                           const DomainAddress& peer,
                                           std::shared_ptr<ActiveSession> made,
                                           Sessions& released) {
  if (state.runtime.get() != &runtime) return made;
  const auto [it, inserted] = state.sessions.try_emplace(peer, made);
  if (inserted) return made;
  if (!usable(*it->second)) {
    released.push_back(std::exchange(it->second, made));
    return made;
  }
  retire(state, peer, std::move(made), released);
  return it->second;
}

// REQUIRES: the backend mutex held. Stores `made`, which the passive side
// connected to the queue pair of the peer's request, in place of what the
// table held for the peer (retired): a peer that sends a request for a
// new pair has let go of the one it had.
void keep_passive(BackendState& state, const RdmaRuntime& runtime, const DomainAddress& peer,
                  const std::shared_ptr<ActiveSession>& made, Sessions& released) {
  if (state.runtime.get() != &runtime) return;
  const auto [it, inserted] = state.sessions.try_emplace(peer, made);
  if (!inserted) retire(state, peer, std::exchange(it->second, made), released);
}

std::uint32_t local_qpn(const ActiveSession& session) { return session.local_endpoint.qp_num; }

}  // namespace

namespace {

struct OpcodeNames {
  std::string_view name;  // in profile records
  std::string_view verb;  // in post failures
};

OpcodeNames names_of(std::uint32_t opcode) {
  switch (opcode) {
    case kOpRdmaWrite:
      return {"write", "RDMA_WRITE"};
    case kOpRdmaRead:
      return {"read", "RDMA_READ"};
    default:
      return {"unknown", "UNKNOWN"};
  }
}

}  // namespace

std::string_view opcode_name(std::uint32_t opcode) { return names_of(opcode).name; }
std::string_view opcode_verb_name(std::uint32_t opcode) { return names_of(opcode).verb; }

std::expected<RcQueuePair, TransferError> RdmaBackend::create_rc_qp(const RdmaRuntime& runtime,
                                                                    std::uint64_t psn) {
  const verbs::Library& lib = *runtime.lib;
  ibv_context* context = runtime.context.get();
  auto make_cq = [&] {
    return verbs::adopt(lib.create_cq(context, kRcCqEntries, nullptr, nullptr, 0), lib.destroy_cq,
                        runtime.context);
  };
  auto send_cq = make_cq();
  if (send_cq == nullptr) return backend_error("failed to create completion queue");
  auto recv_cq = make_cq();
  if (recv_cq == nullptr) return backend_error("failed to create completion queue");

  ibv_qp_init_attr init{};
  init.send_cq = send_cq.get();
  init.recv_cq = recv_cq.get();
  init.srq = nullptr;
  init.cap.max_send_wr = kRcMaxSendWr;
  init.cap.max_recv_wr = kRcMaxRecvWr;
  init.cap.max_send_sge = 1;
  init.cap.max_recv_sge = 1;
  init.cap.max_inline_data = 0;
  init.qp_type = IBV_QPT_RC;
  init.sq_sig_all = 0;
  // The queue pair holds its completion queues, so they outlive it.
  auto qp = verbs::adopt(lib.create_qp(runtime.pd.get(), &init), lib.destroy_qp, runtime.pd,
                         send_cq, recv_cq);
  if (qp == nullptr) return backend_error("failed to create queue pair");

  ibv_qp_attr attr{};
  attr.qp_state = IBV_QPS_INIT;
  attr.pkey_index = 0;
  attr.port_num = runtime.port;
  attr.qp_access_flags = kRcAccess;
  if (const int rc = lib.modify_qp(qp.get(), &attr, kInitMask); rc != 0) {
    return backend_error(modify_failure("RESET->INIT", kInitMask, rc, runtime, nullptr));
  }
  const RcEndpoint endpoint{runtime.gid, runtime.lid, qp->qp_num,
                            static_cast<std::uint32_t>(psn & 0xFFFFFF)};
  return RcQueuePair{std::move(qp), std::move(send_cq), std::move(recv_cq), endpoint};
}

std::expected<void, TransferError> RdmaBackend::connect_rc_qp(const RdmaRuntime& runtime,
                                                              ActiveSession& session,
                                                              const RcEndpoint& remote) {
  KVH_DEBUG(kRdmaBackendTarget,
            "rc connect start: local_qpn={}, remote_qpn={}, remote_lid={}, remote_gid={}",
            local_qpn(session), remote.qp_num, remote.lid, gid_debug(remote.gid));
  const verbs::Library& lib = *runtime.lib;
  {
    std::lock_guard lock(session.qp_mu);
    ibv_qp_attr rtr{};
    rtr.qp_state = IBV_QPS_RTR;
    rtr.path_mtu = runtime.path_mtu;
    rtr.dest_qp_num = remote.qp_num;
    rtr.rq_psn = remote.psn;
    rtr.max_dest_rd_atomic = runtime.max_rd_atomic;
    rtr.min_rnr_timer = 12;
    // Always global, whatever the link layer: the GID names the peer.
    rtr.ah_attr.is_global = 1;
    std::memcpy(rtr.ah_attr.grh.dgid.raw, remote.gid.data(), remote.gid.size());
    rtr.ah_attr.grh.flow_label = 0;
    rtr.ah_attr.grh.sgid_index = runtime.gid_index;
    rtr.ah_attr.grh.hop_limit = 64;
    rtr.ah_attr.grh.traffic_class = 0;
    rtr.ah_attr.dlid = remote.lid;
    rtr.ah_attr.sl = 0;
    rtr.ah_attr.src_path_bits = 0;
    rtr.ah_attr.static_rate = 0;
    rtr.ah_attr.port_num = runtime.port;
    if (const int rc = lib.modify_qp(session.qp.get(), &rtr, kRtrMask); rc != 0) {
      return backend_error(modify_failure("INIT->RTR", kRtrMask, rc, runtime, &remote.gid));
    }
    ibv_qp_attr rts{};
    rts.qp_state = IBV_QPS_RTS;
    rts.sq_psn = session.local_endpoint.psn;
    rts.timeout = 14;
    rts.retry_cnt = 7;
    rts.rnr_retry = 7;
    rts.max_rd_atomic = runtime.max_rd_atomic;
    if (const int rc = lib.modify_qp(session.qp.get(), &rts, kRtsMask); rc != 0) {
      return backend_error(modify_failure("RTR->RTS", kRtsMask, rc, runtime, nullptr));
    }
  }
  session.remote_endpoint = remote;
  KVH_DEBUG(kRdmaBackendTarget, "rc connect ready: local_qpn={}, remote_qpn={}", local_qpn(session),
            remote.qp_num);
  return {};
}

SessionOutcome RdmaBackend::ensure_active_session(const std::shared_ptr<RdmaRuntime>& runtime,
                                                  const std::shared_ptr<RdmaBackend>& backend,
                                                  const DomainAddress& peer) {
  std::shared_ptr<ActiveHandshake> mine;
  {
    std::unique_lock lock(backend->mu_);
    BackendState& state = backend->state_;
    const bool debug =
        kvharbor_core::logging::enabled(kvharbor_core::logging::Level::kDebug, kRdmaBackendTarget);
    if (auto reused = reusable_session(state, peer, debug)) return reused;
    const auto [running, first] = state.handshakes.try_emplace(peer);
    if (!first) {
      // Another writer is connecting to the peer: its outcome is ours. The
      // outcome is set under the mutex, so what the handshake made is seen.
      const std::shared_ptr<ActiveHandshake> theirs = running->second;
      backend->handshake_done_.wait(lock, [&] { return theirs->outcome.has_value(); });
      return *theirs->outcome;
    }
    running->second = mine = std::make_shared<ActiveHandshake>();
  }
  SessionOutcome outcome = run_active_handshake(runtime, backend, peer);
  {
    std::lock_guard lock(backend->mu_);
    // Initialisation may have cleared the table, and a writer for the new
    // runtime may have entered a handshake of its own meanwhile.
    if (auto it = backend->state_.handshakes.find(peer);
        it != backend->state_.handshakes.end() && it->second == mine) {
      backend->state_.handshakes.erase(it);
    }
    mine->outcome = outcome;
  }
  backend->handshake_done_.notify_all();
  return outcome;
}

std::shared_ptr<ActiveSession> RdmaBackend::reusable_session(const BackendState& state,
                                                             const DomainAddress& peer,
                                                             bool debug) {
  const auto it = state.sessions.find(peer);
  if (it == state.sessions.end() || !usable(*it->second)) return nullptr;
  if (debug) KVH_DEBUG(kRdmaBackendTarget, "active session reused: peer={}", peer);
  return it->second;
}

SessionOutcome RdmaBackend::run_active_handshake(const std::shared_ptr<RdmaRuntime>& runtime,
                                                 const std::shared_ptr<RdmaBackend>& backend,
                                                 const DomainAddress& peer) {
  // No session, or one whose queue pair failed: a new pair, and the peer
  // makes a new one of its own for it.
  KVH_INFO(kRdmaBackendTarget, "active session create: peer={}", peer);

  ControlChannelState& control = *runtime->control;
  const std::uint64_t request_id = control.take_counter() + 1;
  control.expect_reply(request_id);
  auto pair = create_rc_qp(*runtime, request_id);
  if (!pair) {
    control.forget(request_id);
    return std::unexpected(pair.error());
  }
  // Until its worker starts, the session is released with this frame.
  auto [session, commands] = make_session(std::move(*pair));

  const ControlMessage request =
      ConnectReq{request_id, runtime->address(), session->local_endpoint};
  if (auto sent = send_control_message(*runtime, peer, request); !sent) {
    control.forget(request_id);
    return std::unexpected(sent.error());
  }
  const auto deadline = steady_clock::now() + kConnectTimeout;
  auto resend_at = steady_clock::now() + kConnectRetryInterval;
  std::optional<ControlMessage> reply;
  while (!(reply = control.take_reply(request_id, std::min(resend_at, deadline)))) {
    if (steady_clock::now() >= deadline) {
      control.forget(request_id);
      return backend_error("connect response timeout");
    }
    // The same request again: a peer that already answered it answers with
    // the session it made then. A failed repeat leaves the wait as it was.
    (void)send_control_message(*runtime, peer, request);
    resend_at += kConnectRetryInterval;
  }

  const auto* resp = std::get_if<ConnectResp>(&*reply);
  if (const auto* rejected = std::get_if<ConnectRespErr>(&*reply);
      rejected != nullptr && rejected->src_ud == peer) {
    return backend_error(fmt::format("peer rejected connect request: {}",
                                     connect_resp_error_debug(rejected->error)));
  }
  if (resp == nullptr || resp->src_ud != peer) {
    return backend_error(fmt::format("unexpected connect response: {}", message_debug(*reply)));
  }

  if (auto connected = connect_rc_qp(*runtime, *session, resp->rc); !connected) {
    return std::unexpected(connected.error());
  }
  spawn_session_worker(*session, std::move(commands));

  Sessions released;  // let go after the mutex
  std::lock_guard lock(backend->mu_);
  BackendState& state = backend->state_;
  if (state.runtime == runtime) {
    if (auto cached = cache_remote_memory_snapshot(state, peer, resp->remote_memory_regions);
        !cached) {
      // The peer stored a session towards this pair: keep it alive.
      retire(state, peer, std::move(session), released);
      return std::unexpected(cached.error());
    }
  }
  std::shared_ptr<ActiveSession> kept =
      keep_active(state, *runtime, peer, std::move(session), released);
  KVH_INFO(kRdmaBackendTarget, "active session ready: local_qpn={}, peer={}", local_qpn(*kept),
           peer);
  return kept;
}

std::expected<void, TransferError> RdmaBackend::cache_remote_memory_snapshot(
    BackendState& state, const DomainAddress& peer,
    std::span<const RegisteredMemoryRegion> regions) {
  std::vector<RemoteRegion> snapshot;
  snapshot.reserve(regions.size());
  for (const RegisteredMemoryRegion& region : regions) {
    if (region.len == 0)
      return backend_error("connect response contains zero-length memory region");
    std::uint64_t end = 0;
    if (__builtin_add_overflow(region.base_ptr, region.len, &end)) {
      return backend_error("connect response contains memory region overflow");
    }
    snapshot.push_back({region.base_ptr, end, region.rkey});
  }
  std::sort(snapshot.begin(), snapshot.end(),
            [](const RemoteRegion& a, const RemoteRegion& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < snapshot.size(); ++i) {
    if (snapshot[i].start < snapshot[i - 1].end) {
      return backend_error("connect response contains overlapping memory regions");
    }
  }
  state.snapshots.insert_or_assign(peer, std::move(snapshot));
  return {};
}

ControlMessage RdmaBackend::connect_answer(ConnectResp resp, std::size_t limit) {
  if (control_protocol::encode_message(resp).size() <= limit) return resp;
  return ConnectRespErr{resp.request_id, resp.src_ud,
                        ConnectRespError::kTooManyRegisteredMemoryRegions};
}

namespace {

// The passive side's new session for the requester of `request`: made,
// connected to the requester's endpoint, its worker started, and stored
// by `keep`.
std::expected<std::shared_ptr<ActiveSession>, TransferError> passive_session(
    RdmaRuntime& runtime, const ConnectReq& request,
    const std::function<void(const std::shared_ptr<ActiveSession>&)>& keep) {
  auto pair = RdmaBackend::create_rc_qp(runtime, runtime.control->take_counter());
  if (!pair) return std::unexpected(pair.error());
  auto [session, commands] = make_session(std::move(*pair));
  if (auto connected = RdmaBackend::connect_rc_qp(runtime, *session, request.rc); !connected) {
    return std::unexpected(connected.error());
  }
  RdmaBackend::spawn_session_worker(*session, std::move(commands));
  keep(session);
  KVH_INFO(kRdmaBackendTarget, "passive session ready: local_qpn={}, peer={}", local_qpn(*session),
           request.src_ud);
  return session;
}

}  // namespace

void RdmaBackend::handle_control_message(RdmaRuntime& runtime, RdmaBackend& backend,
                                         ControlMessage message) {
  const auto* request = std::get_if<ConnectReq>(&message);
  if (request == nullptr) {
    // A reply: for the requester that awaits it, if any; it checks the
    // sender and the content itself.
    runtime.control->deliver_reply(std::move(message));
    return;
  }
  const DomainAddress& peer = request->src_ud;
  KVH_DEBUG(kRdmaBackendTarget, "control handle connect_req: request_id={}, peer={}",
            request->request_id, peer);

  // A request for the pair the held session is connected to is a repeat
  // (its answer was lost or is on its way); any other means the peer let
  // go of that pair, or never had it, and connects a new one.
  std::shared_ptr<ActiveSession> session;
  {
    std::lock_guard lock(backend.mu_);
    if (auto it = backend.state_.sessions.find(peer); it != backend.state_.sessions.end() &&
                                                      usable(*it->second) &&
                                                      it->second->remote_endpoint == request->rc) {
      session = it->second;
    }
  }
  if (session != nullptr) {
    KVH_DEBUG(kRdmaBackendTarget, "passive session reused: peer={}", peer);
  } else {
    KVH_INFO(kRdmaBackendTarget, "passive session create: peer={}", peer);
    auto made =
        passive_session(runtime, *request, [&](const std::shared_ptr<ActiveSession>& fresh) {
          Sessions released;  // let go after the mutex
          std::lock_guard lock(backend.mu_);
          keep_passive(backend.state_, runtime, peer, fresh, released);
        });
    if (!made) {
      KVH_WARN(kRdmaBackendTarget,
               "control handle connect_req failed: request_id={}, peer={}, error={}",
               request->request_id, peer, made.error());
      return;
    }
    session = std::move(*made);
  }

  // Only what this engine registered is advertised, in base order.
  std::vector<RegisteredMemoryRegion> regions;
  {
    std::lock_guard lock(backend.mu_);
    regions.reserve(backend.state_.registry.size());
    for (const auto& [base, entry] : backend.state_.registry) {
      regions.push_back({entry.base, entry.len, entry.mr->rkey});
    }
  }
  const std::size_t region_count = regions.size();
  const std::size_t limit = runtime.datagram_limit();
  const ControlMessage answer =
      connect_answer(ConnectResp{request->request_id, runtime.address(), session->local_endpoint,
                                 std::move(regions)},
                     limit);
  if (std::holds_alternative<ConnectRespErr>(answer)) {
    KVH_WARN(kRdmaBackendTarget,
             "connect_resp too large: request_id={}, peer={}, region_count={}, limit={}",
             request->request_id, peer, region_count, limit);
    (void)send_control_message(runtime, peer, answer);
    return;
  }
  if (auto sent = send_control_message(runtime, peer, answer); !sent) {
    KVH_WARN(kRdmaBackendTarget,
             "control handle connect_req send failed: request_id={}, peer={}, error={}",
             request->request_id, peer, sent.error());
  }
}

}  // namespace kvharbor_transfer
