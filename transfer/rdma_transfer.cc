// Batched RDMA transfers: checking a batch against the local registrations
// and the peer's snapshot, handing it to the session's worker, and the
// worker that runs it.
//
// Every range of a batch is checked before anything moves: its local side
// must lie inside one of this engine's registrations (whose region the op
// then holds, so unregistering it meanwhile releases it only after the
// batch), its remote side inside one region that the peer advertised at
// the handshake (whose key the op then carries). Nothing a caller passes can
// make the adapter touch memory that was not registered for it.
//
// One worker thread per session runs that session's batches one after
// another. The worker posts signalled chains of up to kMaxChain work
// requests, keeps at most kMaxInFlight in flight, and busy-polls the send
// completion queue, so a batch ends as soon as its last completion exists.
// Work requests are numbered 1, 2, ... within each batch. A batch ends at
// its first failure, leaving work requests posted whose completions arrive
// later; the worker counts them and takes their completions off the queue
// before it posts the next batch, so they are never mistaken for the next
// batch's own and never crowd its send queue.
//
// Batches and their results change threads without a sleeping wake-up
// when they follow each other closely: each side watches its slot of the
// session's hand-off for kHandOffSpin before it blocks.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "core/base/format.h"
#include "core/base/logging.h"
#include "core/base/os_error.h"
#include "core/base/thread.h"
#include "transfer/rdma_backend.h"

namespace kvharbor_transfer {

namespace {

using kvharbor_core::spin_wait_hint;
using Clock = std::chrono::steady_clock;

constexpr int kPollBatch = 32;

// The phases' clock, read only when the batch's profile record will be
// written: with debug off for the target a batch reads no clock and
// formats nothing.
class PhaseClock {
 public:
  PhaseClock()
      : on_(kvharbor_core::logging::enabled(kvharbor_core::logging::Level::kDebug,
                                            kRdmaBackendTarget)) {}
  bool on() const { return on_; }
  Clock::time_point now() const { return on_ ? Clock::now() : Clock::time_point{}; }

 private:
  const bool on_;
};

double ms_since(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

std::unexpected<TransferError> invalid(const char* text) {
  return std::unexpected(TransferError::invalid_argument(text));
}

// REQUIRES: the backend mutex held. The registration that covers
// [local, local + len), or null. When several do, any one serves.
const LocalRegistration* covering_registration(const LocalMemoryRegistry& registry,
                                               std::uint64_t local, std::uint64_t end) {
  auto covers = [&](const LocalRegistration& entry) {
    std::uint64_t entry_end = 0;
    return !__builtin_add_overflow(entry.base, entry.len, &entry_end) && entry.base <= local &&
           end <= entry_end;
  };
  // Most often the entry with the greatest base at or below the range
  // covers it; overlapping registrations need the full scan.
  if (auto it = registry.upper_bound(local); it != registry.begin()) {
    if (covers(std::prev(it)->second)) return &std::prev(it)->second;
  }
  for (const auto& [base, entry] : registry) {
    if (covers(entry)) return &entry;
  }
  return nullptr;
}

// The region of `snapshot` (sorted by start) that holds [remote, end), or
// null.
const RemoteRegion* covering_region(const std::vector<RemoteRegion>& snapshot, std::uint64_t remote,
                                    std::uint64_t end) {
  auto it = std::upper_bound(snapshot.begin(), snapshot.end(), remote,
                             [](std::uint64_t at, const RemoteRegion& r) { return at < r.start; });
  if (it == snapshot.begin()) return nullptr;
  const RemoteRegion& region = *std::prev(it);
  return end <= region.end ? &region : nullptr;
}

// Adds `mr` to the batch's references unless it holds it already.
void hold_region(FirstInPlace<std::shared_ptr<ibv_mr>>& regions,
                 const std::shared_ptr<ibv_mr>& mr) {
  // Ranges of one registration mostly follow each other.
  for (std::size_t k = regions.size(); k-- > 0;) {
    if (regions[k] == mr) return;
  }
  regions.push_back(mr);
}

// REQUIRES: the backend mutex held. Gives every op the peer's key for its
// remote range, or fails at the first that the peer's snapshot does not
// cover.
std::expected<void, TransferError> look_up_remote(const BackendState& state,
                                                  const DomainAddress& peer,
                                                  FirstInPlace<RdmaOp>& ops) {
  const auto snapshot = state.snapshots.find(peer);
  for (std::size_t k = 0; k < ops.size(); ++k) {
    RdmaOp& op = ops[k];
    std::uint64_t end = 0;
    const RemoteRegion* region =
        __builtin_add_overflow(op.remote_addr, op.len, &end) || snapshot == state.snapshots.end()
            ? nullptr
            : covering_region(snapshot->second, op.remote_addr, end);
    if (region == nullptr) return invalid("remote memory not found in connect snapshot");
    op.rkey = region->rkey;
  }
  return {};
}

// Takes `queue.unfinished` completions of earlier batches off the send
// completion queue.
std::expected<void, TransferError> drain_unfinished(ActiveSession& session, SendQueueState& queue) {
  ibv_wc wcs[kPollBatch];
  while (queue.unfinished > 0) {
    const int want = static_cast<int>(std::min<std::size_t>(queue.unfinished, kPollBatch));
    const int n = verbs::Library::poll_cq(session.send_cq.get(), want, wcs);
    if (n < 0) {
      session.broken.store(true, std::memory_order_relaxed);
      return std::unexpected(
          TransferError::backend("poll send CQ failed: poll completion queue failed"));
    }
    if (n == 0) spin_wait_hint();
    queue.unfinished -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::expected<std::uint64_t, TransferError> RdmaBackend::batch_transfer_sync(
    const std::shared_ptr<RdmaBackend>& backend, std::uint32_t opcode,
    std::span<const std::uint8_t> session_id, std::span<const std::uint64_t> local_ptrs,
    std::span<const std::uint64_t> remote_ptrs, std::span<const std::uint64_t> lens) {
  const std::optional<DomainAddress> peer = DomainAddress::from_bytes(session_id);
  if (!peer) return invalid("session_id has invalid DomainAddress bytes");
  return batch_transfer_sync(backend, opcode, *peer, local_ptrs, remote_ptrs, lens);
}

std::expected<std::uint64_t, TransferError> RdmaBackend::batch_transfer_sync(
    const std::shared_ptr<RdmaBackend>& backend, std::uint32_t opcode, const DomainAddress& peer,
    std::span<const std::uint64_t> local_ptrs, std::span<const std::uint64_t> remote_ptrs,
    std::span<const std::uint64_t> lens) {
  if (local_ptrs.size() != remote_ptrs.size()) {
    return std::unexpected(
        TransferError::batch_length_mismatch(local_ptrs.size(), remote_ptrs.size()));
  }
  if (local_ptrs.size() != lens.size()) {
    return std::unexpected(TransferError::batch_length_mismatch(local_ptrs.size(), lens.size()));
  }
  if (local_ptrs.empty()) return 0;

  const PhaseClock clock;
  const Clock::time_point start = clock.now();
  RdmaBatch batch;
  FirstInPlace<RdmaOp>& ops = batch.ops;
  ops.reserve(local_ptrs.size());
  Clock::time_point looked_up_local, ensured;
  // With a usable session for the peer, both look-ups and the session's
  // run under one hold of the mutex; the runtime is taken only for a
  // handshake.
  std::shared_ptr<ActiveSession> session;
  std::shared_ptr<RdmaRuntime> runtime;
  {
    std::lock_guard lock(backend->mu_);
    const BackendState& state = backend->state_;
    if (!state.config || state.runtime == nullptr) {
      return std::unexpected(TransferError::not_initialized());
    }
    for (std::size_t i = 0; i < local_ptrs.size(); ++i) {
      const std::uint64_t local = local_ptrs[i];
      if (local == 0) return invalid("local_ptr must be non-zero");
      if (remote_ptrs[i] == 0) return invalid("remote_ptr must be non-zero");
      if (lens[i] == 0) return invalid("len must be non-zero");
      std::uint64_t end = 0;
      const LocalRegistration* entry = __builtin_add_overflow(local, lens[i], &end)
                                           ? nullptr
                                           : covering_registration(state.registry, local, end);
      if (entry == nullptr) return std::unexpected(TransferError::memory_not_registered(local));
      hold_region(batch.regions, entry->mr);
      ops.push_back({local, remote_ptrs[i], lens[i], entry->mr->lkey, 0});
    }
    looked_up_local = clock.now();
    session = reusable_session(state, peer, clock.on());
    if (session != nullptr) {
      ensured = clock.now();
      if (auto found = look_up_remote(state, peer, ops); !found) {
        return std::unexpected(found.error());
      }
    } else {
      runtime = state.runtime;
    }
  }
  if (session == nullptr) {
    auto made = ensure_active_session(runtime, backend, peer);
    if (!made) return std::unexpected(made.error());
    session = std::move(*made);
    ensured = clock.now();
    std::lock_guard lock(backend->mu_);
    if (auto found = look_up_remote(backend->state_, peer, ops); !found) {
      return std::unexpected(found.error());
    }
  }
  const Clock::time_point looked_up_remote = clock.now();

  auto bytes = submit_session_batch(*session, batch, opcode);
  if (!bytes) return std::unexpected(bytes.error());
  if (!clock.on()) return *bytes;
  const Clock::time_point done = clock.now();
  // Every op's remote key was found by now: one not found fails the batch.
  KVH_DEBUG(kRdmaBackendTarget,
            "batch_transfer_sync_{} profile: peer={}, bytes={}, chunks={}, local_lookup_ms={:.3f}, "
            "ensure_session_ms={:.3f}, remote_lookup_ms={:.3f}, remote_cache_hits={}, "
            "submit_wait_ms={:.3f}, total_ms={:.3f}",
            opcode_name(opcode), peer, *bytes, ops.size(), ms_since(start, looked_up_local),
            ms_since(looked_up_local, ensured), ms_since(ensured, looked_up_remote), ops.size(),
            ms_since(looked_up_remote, done), ms_since(start, done));
  return *bytes;
}

BatchResult RdmaBackend::submit_session_batch(ActiveSession& session, const RdmaBatch& batch,
                                              std::uint32_t opcode) {
  auto result = session.commands.call(SessionBatch(batch, opcode), kHandOffSpin);
  if (!result && result.error() == kvharbor_core::channel::CallError::kClosed) {
    return std::unexpected(TransferError::backend("session worker channel disconnected"));
  }
  if (!result) return std::unexpected(TransferError::backend("session worker dropped completion"));
  if (result->error != nullptr) return std::unexpected(std::move(*result->error));
  return result->bytes;
}

void RdmaBackend::spawn_session_worker(ActiveSession& session, SessionInbox commands) {
  // When the thread cannot start, the body and with it the receiving end
  // are dropped here, and the session's batches fail as disconnected. The
  // worker holds the session by plain reference: the session's destructor
  // joins it before anything the worker uses goes away.
  auto worker = kvharbor_core::Thread::spawn("kvharbor-rdma-session",
                                             [&session, commands = std::move(commands)]() mutable {
                                               run_session_worker(session, commands);
                                             });
  if (worker) session.worker.emplace(std::move(*worker));
}

ActiveSession::~ActiveSession() {
  if (!worker) return;
  // The worker waits for the next batch between batches; closing the
  // requesters' end ends that wait, and with it the worker.
  { const auto closing = std::move(commands); }
  worker->join();
}

void RdmaBackend::run_session_worker(ActiveSession& session, SessionInbox& commands) {
  KVH_DEBUG(kRdmaBackendTarget, "session worker started: local_qpn={}",
            session.local_endpoint.qp_num);
  SendQueueState queue;
  while (std::optional<SessionCommand> command = commands.recv_spinning(kHandOffSpin)) {
    BatchResult result = execute_batch_rdma(session, queue, command->request);
    SlotResult reply;
    if (result) {
      reply.bytes = *result;
    } else {
      reply.error = std::make_unique<TransferError>(std::move(result.error()));
    }
    // The requester wakes with the result only after the batch has ended.
    if (std::move(command->reply).send(std::move(reply))) {
      KVH_DEBUG(kRdmaBackendTarget, "session worker reply receiver dropped: local_qpn={}",
                session.local_endpoint.qp_num);
    }
  }
}

BatchResult RdmaBackend::execute_batch_rdma(ActiveSession& session, SendQueueState& queue,
                                            const SessionBatch& batch) {
  if (auto drained = drain_unfinished(session, queue); !drained) {
    return std::unexpected(drained.error());
  }
  const std::size_t n = batch.count;
  if (n == 0) return 0;
  const std::uint32_t opcode = batch.opcode;
  // The ops beyond the first lie in the requester's memory, which its core
  // wrote last: asking for the lines the first window posts all at once
  // overlaps their transfers instead of taking them one chain at a time.
  for (std::size_t k = 1; k < std::min(n, kMaxInFlight); k += 64 / sizeof(RdmaOp)) {
    __builtin_prefetch(&batch.op(k));
  }

  // Work request k (1-based) is op k - 1; in_flight[k - 1] marks it posted
  // and not yet completed.
  std::vector<std::uint8_t>& in_flight = queue.in_flight;
  in_flight.assign(n, 0);
  std::size_t in_flight_count = 0;
  std::size_t next = 0;
  std::uint64_t bytes = 0;
  // Whatever is still in flight when the batch gives up completes later.
  auto fail = [&](TransferError error) -> BatchResult {
    queue.unfinished += in_flight_count;
    return std::unexpected(std::move(error));
  };

  ibv_sge sges[kMaxChain];
  ibv_send_wr wrs[kMaxChain];
  ibv_wc wcs[kPollBatch];
  while (true) {
    while (next < n && in_flight_count < kMaxInFlight) {
      const std::size_t chain = std::min({kMaxInFlight - in_flight_count, n - next, kMaxChain});
      for (std::size_t k = 0; k < chain; ++k) {
        const RdmaOp& op = batch.op(next + k);
        if (op.len > UINT32_MAX) {
          return fail(TransferError::invalid_argument("len exceeds RDMA SGE length limit"));
        }
        sges[k] = ibv_sge{op.local_addr, static_cast<std::uint32_t>(op.len), op.lkey};
        wrs[k] = ibv_send_wr{};
        wrs[k].wr_id = next + k + 1;
        wrs[k].next = k + 1 < chain ? &wrs[k + 1] : nullptr;
        wrs[k].sg_list = &sges[k];
        wrs[k].num_sge = 1;
        wrs[k].opcode = static_cast<ibv_wr_opcode>(opcode);
        wrs[k].send_flags = IBV_SEND_SIGNALED;
        wrs[k].wr.rdma.remote_addr = op.remote_addr;
        wrs[k].wr.rdma.rkey = op.rkey;
      }
      ibv_send_wr* bad = nullptr;
      int rc;
      {
        std::lock_guard lock(session.qp_mu);
        rc = verbs::Library::post_send(session.qp.get(), wrs, &bad);
      }
      // The requests ahead of a refused one were taken by the adapter.
      std::size_t posted = chain;
      if (rc != 0) {
        posted = 0;
        while (posted < chain && &wrs[posted] != bad) ++posted;
        if (posted == chain) posted = 0;  // no refused request named: none taken
      }
      for (std::size_t k = 0; k < posted; ++k) in_flight[next + k] = 1;
      in_flight_count += posted;
      if (rc != 0) {
        return fail(TransferError::backend(fmt::format("ibv_post_send({} chain) failed: {}",
                                                       opcode_verb_name(opcode),
                                                       kvharbor_core::os_error_text(rc))));
      }
      next += chain;
    }

    bool known = false;
    std::optional<TransferError> failure;
    int got;
    do {
      got = verbs::Library::poll_cq(session.send_cq.get(), kPollBatch, wcs);
      if (got < 0) {
        session.broken.store(true, std::memory_order_relaxed);
        return fail(TransferError::backend("poll send CQ failed: poll completion queue failed"));
      }
      for (int i = 0; i < got; ++i) {
        const ibv_wc& wc = wcs[i];
        if (wc.wr_id == 0 || wc.wr_id > n || in_flight[wc.wr_id - 1] == 0) continue;
        in_flight[wc.wr_id - 1] = 0;
        --in_flight_count;
        known = true;
        // After a failure the rest of the pass is only taken off the books.
        if (failure) continue;
        if (wc.status != IBV_WC_SUCCESS) {
          // A failed completion leaves an RC queue pair in error.
          session.broken.store(true, std::memory_order_relaxed);
          failure = TransferError::backend(
              fmt::format("send completion failed: status={}, opcode={}, vendor_err={}",
                          static_cast<int>(wc.status), static_cast<int>(wc.opcode), wc.vendor_err));
          continue;
        }
        const std::uint64_t len = batch.op(wc.wr_id - 1).len;
        bytes = len > UINT64_MAX - bytes ? UINT64_MAX : bytes + len;
      }
    } while (got == kPollBatch);
    if (failure) return fail(std::move(*failure));
    if (!known) spin_wait_hint();
    if (next == n && in_flight_count == 0) return bytes;
  }
}

}  // namespace kvharbor_transfer
