// RdmaBackend: the shared state behind one transfer engine: the
// configuration, the local memory registrations, the session table, the
// peers' memory snapshots and the current runtime, plus the operations on
// them: initialisation and the session identifier (rdma_backend.cc,
// rdma_runtime.cc), the UD control channel (rdma_control.cc), sessions and
// their handshakes (rdma_session.cc), memory registration and batched RDMA
// transfers with their session workers (rdma_transfer.cc).
//
// Held by std::shared_ptr: the facade owns it. Each runtime's control
// thread owns neither the backend nor its runtime: it uses the backend one
// poll pass at a time through the backend's PassGate, and ends at its first
// pass after either is going (see rdma_control.cc). Dropping the backend
// releases everything it made: its sessions end their workers, its runtime
// ends its control thread, and every verbs object goes with its last
// holder.
//
// Thread-safety: internally synchronized. mu_ guards the state and is held
// only for short look-ups and updates (and for ibv_reg_mr), never across a
// queue pair's creation or transition, a send or a wait. The backend mutex,
// a queue pair's mutex and a control channel's pending-reply mutex are
// never held together. At most one active handshake per peer runs at a
// time: writers that find one under way wait on handshake_done_ (with mu_,
// released while they wait) for its outcome.
#pragma once

#include <infiniband/verbs.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "transfer/control_protocol.h"
#include "transfer/domain_address.h"
#include "transfer/error.h"
#include "transfer/rdma_runtime.h"
#include "transfer/rdma_session.h"
#include "transfer/verbs.h"

namespace kvharbor_transfer {

struct TransferConfig {
  std::string nic_name;  // exactly as the caller gave it
  std::uint16_t rpc_port = 0;
};

// One local registration: the region (shared with batches that use it), its
// base address and length.
struct LocalRegistration {
  std::shared_ptr<ibv_mr> mr;
  std::uint64_t base = 0;
  std::uint64_t len = 0;
};

// A region a peer advertised: [start, end) and its remote key.
struct RemoteRegion {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint32_t rkey = 0;
};

// Local registrations by base address. Bases are unique; ranges of
// different entries may overlap.
using LocalMemoryRegistry = std::map<std::uint64_t, LocalRegistration>;
// Per peer, the regions it advertised at the handshake, sorted by start.
using RemoteMemorySnapshot = std::unordered_map<DomainAddress, std::vector<RemoteRegion>>;

// Per peer, sessions that are not in the table but may still be the far
// end of the session the peer keeps for this engine, newest last.
using RetiredSessions =
    std::unordered_map<DomainAddress, std::deque<std::shared_ptr<ActiveSession>>>;
// How many retired sessions are kept per peer. Two engines that connect to
// each other at once leave one on each side that the other may use; a peer
// that connects anew has let go of the session it used before, so older
// ones serve nobody.
inline constexpr std::size_t kRetiredPerPeer = 2;

// The active handshake under way for one peer. Every handshake makes the
// peer replace the session it keeps for this engine, and it keeps only a
// few of those it replaced; writers that each ran their own at once could
// keep a pair whose far end the peer has released. So writers that find
// one under way take its outcome, session or failure, instead.
using SessionOutcome = std::expected<std::shared_ptr<ActiveSession>, TransferError>;
struct ActiveHandshake {
  // Set once, under the backend mutex, when the handshake has ended and
  // left the table of handshakes under way.
  std::optional<SessionOutcome> outcome;
};

struct BackendState {
  std::optional<TransferConfig> config;
  LocalMemoryRegistry registry;
  // One table for sessions made actively and passively. An entry is
  // replaced when the peer connects anew (passive side) or when it broke
  // (active side), and the table is cleared by initialisation.
  std::unordered_map<DomainAddress, std::shared_ptr<ActiveSession>> sessions;
  RetiredSessions retired;
  // Per peer, the active handshake under way, if any.
  std::unordered_map<DomainAddress, std::shared_ptr<ActiveHandshake>> handshakes;
  RemoteMemorySnapshot snapshots;
  std::shared_ptr<RdmaRuntime> runtime;
};

// A new RC queue pair in INIT with its completion queues and the endpoint
// this side sends to its peer.
struct RcQueuePair {
  std::shared_ptr<ibv_qp> qp;
  std::shared_ptr<ibv_cq> send_cq;
  std::shared_ptr<ibv_cq> recv_cq;
  RcEndpoint local_endpoint;
};

// How long a requester waits for the answer to its ConnectReq, and how often
// it sends the request again meanwhile (datagrams may be lost; the passive
// side answers a repeated request with the session it already made).
inline constexpr std::chrono::milliseconds kConnectTimeout{3000};
inline constexpr std::chrono::milliseconds kConnectRetryInterval{500};

class RdmaBackend {
 public:
  // REQUIRES: `lib` outlives the backend and every runtime it builds.
  explicit RdmaBackend(const verbs::Library& lib = verbs::Library::instance());
  RdmaBackend(const RdmaBackend&) = delete;
  RdmaBackend& operator=(const RdmaBackend&) = delete;
  // Stops its control threads from using it (waiting for a pass in
  // progress), then releases its runtime, sessions and registrations.
  ~RdmaBackend();

  // Builds a new runtime on the device named `config.nic_name` and, once it
  // is complete and its control loop started, installs it in place of any
  // earlier one, dropping every registration, session and snapshot. A
  // failure leaves the backend as it was.
  static std::expected<void, TransferError> initialize(const std::shared_ptr<RdmaBackend>& backend,
                                                       TransferConfig config);

  // The current runtime's local address, or NotInitialized.
  std::expected<DomainAddress, TransferError> session_id() const;

  // Registers [ptr, ptr + len) for local and remote access, replacing an
  // earlier registration with the same base.
  std::expected<void, TransferError> register_memory(std::uint64_t ptr, std::uint64_t len);
  // Removes the registration whose base is exactly ptr. The region itself
  // is released once no batch holds it any more.
  std::expected<void, TransferError> unregister_memory(std::uint64_t ptr);

  // Moves every (local, remote, len) range of the batch to the peer named
  // by `session_id` (26 DomainAddress bytes) with `opcode`, making the
  // session first when there is none, and returns the bytes moved once the
  // batch has finished. The local ranges must lie inside local
  // registrations and the remote ones inside regions the peer advertised.
  static std::expected<std::uint64_t, TransferError> batch_transfer_sync(
      const std::shared_ptr<RdmaBackend>& backend, std::uint32_t opcode,
      std::span<const std::uint8_t> session_id, std::span<const std::uint64_t> local_ptrs,
      std::span<const std::uint64_t> remote_ptrs, std::span<const std::uint64_t> lens);
  // The same for a peer already named by its address.
  static std::expected<std::uint64_t, TransferError> batch_transfer_sync(
      const std::shared_ptr<RdmaBackend>& backend, std::uint32_t opcode, const DomainAddress& peer,
      std::span<const std::uint64_t> local_ptrs, std::span<const std::uint64_t> remote_ptrs,
      std::span<const std::uint64_t> lens);

  std::optional<TransferConfig> config() const;
  std::shared_ptr<RdmaRuntime> runtime() const;

  // RESET -> INIT -> RTR -> RTS for a UD queue pair on `port`.
  static std::expected<void, TransferError> setup_ud_qp(const verbs::Library& lib, ibv_qp* qp,
                                                        std::uint8_t port);

  // Posts receive slot `slot` of `runtime` under the UD queue pair's mutex.
  static std::expected<void, TransferError> post_ud_recv(RdmaRuntime& runtime, std::size_t slot);

  // Sends `message` to the UD queue pair `peer` names, through the runtime's
  // address-handle cache and its send buffer. Returns once the send is
  // posted; its completion is seen by the control loop.
  static std::expected<void, TransferError> send_control_message(RdmaRuntime& runtime,
                                                                 const DomainAddress& peer,
                                                                 const ControlMessage& message);

  // Starts the control thread "kvharbor-rdma-control" of `runtime`, which
  // the runtime owns and ends when it is released; a failure to start it
  // is not reported. REQUIRES: the runtime not shared yet.
  static void spawn_control_loop(RdmaRuntime& runtime, const std::shared_ptr<RdmaBackend>& backend);
  // The control thread's body: polls the UD completion queue until the
  // runtime or the backend is going (see PassGate).
  static void run_control_loop(RdmaRuntime& runtime, RdmaBackend& backend, PassGate& gate);
  // One UD work completion: decodes and dispatches a received message and
  // re-posts its slot. Runs on the control thread, inside a pass.
  static void handle_ud_completion(RdmaRuntime& runtime, RdmaBackend& backend, const ibv_wc& wc);
  // One decoded control message. Replies go to the requester waiting in the
  // runtime's control channel; a connect request is answered by the
  // passive side of the handshake. Runs on the control thread, inside a
  // pass; failures are logged.
  static void handle_control_message(RdmaRuntime& runtime, RdmaBackend& backend,
                                     ControlMessage message);

  // Sessions (rdma_session.cc).

  // A new RC queue pair in INIT on the runtime's port, whose endpoint
  // carries psn & 0xFFFFFF.
  static std::expected<RcQueuePair, TransferError> create_rc_qp(const RdmaRuntime& runtime,
                                                                std::uint64_t psn);
  // INIT -> RTR -> RTS towards `remote`, under the session's queue-pair
  // mutex. A failed transition leaves the state it reached.
  static std::expected<void, TransferError> connect_rc_qp(const RdmaRuntime& runtime,
                                                          ActiveSession& session,
                                                          const RcEndpoint& remote);
  // The session for `peer`, running the active handshake when the table
  // has none, or only one that broke, unless another writer runs one for
  // the peer already: then its outcome. REQUIRES: the backend mutex not
  // held.
  static SessionOutcome ensure_active_session(const std::shared_ptr<RdmaRuntime>& runtime,
                                              const std::shared_ptr<RdmaBackend>& backend,
                                              const DomainAddress& peer);
  // The table's session for `peer` when its queue pair has not failed
  // (its reuse logged when `debug`, which says whether debug records of the
  // backend's target are on), else null. REQUIRES: the backend mutex held.
  static std::shared_ptr<ActiveSession> reusable_session(const BackendState& state,
                                                         const DomainAddress& peer, bool debug);
  // Validates the regions a peer advertised and stores them, sorted, as its
  // snapshot; a failure stores nothing. REQUIRES: the backend mutex held
  // (`state` is the backend's state).
  static std::expected<void, TransferError> cache_remote_memory_snapshot(
      BackendState& state, const DomainAddress& peer,
      std::span<const RegisteredMemoryRegion> regions);
  // What the passive side sends for a ConnectReq: the ConnectResp when its
  // encoded form is at most `limit` bytes (what one datagram carries, see
  // RdmaRuntime::datagram_limit), else ConnectRespErr with
  // TooManyRegisteredMemoryRegions.
  static ControlMessage connect_answer(ConnectResp resp, std::size_t limit);

  // Session workers (rdma_transfer.cc).

  // Sends the batch to the session's worker and waits, without a time
  // limit, for its result.
  static BatchResult submit_session_batch(ActiveSession& session, const RdmaBatch& batch,
                                          std::uint32_t opcode);
  // Starts the worker "kvharbor-rdma-session" that runs the session's
  // batches one at a time in submission order; the session owns it and
  // ends it when it is released. A failure to start it is not reported:
  // the receiving end is dropped, and batches for the session then fail as
  // disconnected. REQUIRES: the session not shared yet.
  static void spawn_session_worker(ActiveSession& session, SessionInbox commands);
  // The worker's body: runs until its channel closes, when the session is
  // released.
  static void run_session_worker(ActiveSession& session, SessionInbox& commands);
  // Runs one batch on the calling thread (the session's worker): posts
  // signalled chains of at most kMaxChain work requests, at most
  // kMaxInFlight in flight, and busy-polls the send completion queue until
  // all have completed or the first failure. Completions that earlier
  // failed batches left behind (counted in `queue`) are taken off first.
  // The batch, and with it its registrations, stays its requester's: it
  // lets them go once the result has reached it, after the batch ended.
  static BatchResult execute_batch_rdma(ActiveSession& session, SendQueueState& queue,
                                        const SessionBatch& batch);

  // Runs `fn` on the state with the backend mutex held.
  template <typename Fn>
  auto with_state_ForTesting(Fn&& fn) {
    std::lock_guard lock(mu_);
    return fn(state_);
  }

 private:
  // The handshake itself: a new pair, the request and its answer, the
  // pair connected and kept. REQUIRES: the backend mutex not held.
  static SessionOutcome run_active_handshake(const std::shared_ptr<RdmaRuntime>& runtime,
                                             const std::shared_ptr<RdmaBackend>& backend,
                                             const DomainAddress& peer);

  const verbs::Library& lib_;
  // Shared with the control threads of every runtime this backend built.
  const std::shared_ptr<PassGate> gate_ = std::make_shared<PassGate>();
  mutable std::mutex mu_;
  BackendState state_;  // guarded by mu_
  // With mu_: notified whenever a handshake's outcome is set.
  std::condition_variable handshake_done_;
};

}  // namespace kvharbor_transfer
