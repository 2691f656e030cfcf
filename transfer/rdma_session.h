// ActiveSession: one reliable-connected queue pair to one peer, with its
// completion queues, its local endpoint and the way to its worker thread,
// plus the units of work that travel to that worker (RdmaOp,
// SessionCommand). Shared by the session table (or the backend's list of
// retired sessions), any batch in progress and nothing else; made by either
// side of a handshake.
//
// The session owns its worker: the worker holds only a plain reference and
// its end of the session's hand-off, and the session's destructor closes
// the hand-off and joins it. A session no longer in the table may
// still be the far end of the peer's own session (when both sides opened
// sessions to each other at once, or the peer connected anew), so the
// backend keeps such sessions until it is dropped itself.
//
// Thread-safety: the queue pair's mutex serialises its state transitions
// and every post; the send completion queue is polled only by the worker;
// `broken` is atomic; the other fields are written before the session is
// shared and immutable afterwards.
#pragma once

#include <infiniband/verbs.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/call_slot.h"
#include "core/base/thread.h"
#include "transfer/control_protocol.h"
#include "transfer/error.h"

namespace kvharbor_transfer {

inline constexpr int kRcCqEntries = 128;
inline constexpr std::uint32_t kRcMaxSendWr = 128;
inline constexpr std::uint32_t kRcMaxRecvWr = 16;
// At most this many work requests of a batch are in flight, and at most
// kMaxChain are posted by one ibv_post_send.
inline constexpr std::size_t kMaxInFlight = 96;
inline constexpr std::size_t kMaxChain = 4;

// How long the two ends of a batch's hand-off watch for it without
// sleeping before they block: the worker for the next batch after each
// one, the requester for its batch's reply. A round trip through two
// sleeping waits costs tens of microseconds in wake-ups, more than a small
// batch takes; an idle worker keeps its core busy for at most this long
// after its last batch, and then sleeps until the next.
inline constexpr std::chrono::microseconds kHandOffSpin{200};

// The work-request opcodes a batch may carry.
inline constexpr std::uint32_t kOpRdmaWrite = IBV_WR_RDMA_WRITE;  // 0
inline constexpr std::uint32_t kOpRdmaRead = IBV_WR_RDMA_READ;    // 4

// One unit of RDMA work: a local range inside a registration of its
// batch (whose key it carries), the remote range it goes to, and the
// peer's key for that remote range.
struct RdmaOp {
  std::uint64_t local_addr = 0;
  std::uint64_t remote_addr = 0;
  std::uint64_t len = 0;
  std::uint32_t lkey = 0;
  std::uint32_t rkey = 0;  // 0 until the peer's snapshot is looked up
};

// A list whose first element is held in place, so that a batch of one
// range in one registration allocates nothing for its ops or for the
// references it holds.
template <typename T>
class FirstInPlace {
 public:
  void reserve(std::size_t n) {
    if (n > 1) rest_.reserve(n - 1);
  }
  void push_back(T value) {
    if (size_ == 0) {
      first_ = std::move(value);
    } else {
      rest_.push_back(std::move(value));
    }
    ++size_;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t k) { return k == 0 ? first_ : rest_[k - 1]; }
  const T& operator[](std::size_t k) const { return k == 0 ? first_ : rest_[k - 1]; }
  // Elements 1 to size() - 1, contiguous.
  const T* rest() const { return rest_.data(); }

 private:
  T first_{};
  std::vector<T> rest_;
  std::size_t size_ = 0;
};

// The ops of one batch and the registrations their local ranges lie in,
// each held once, so that unregistering one meanwhile releases it only
// after the batch. The ops hold no reference of their own: a batch of
// many ranges in one registration costs one reference, not one per range.
// The requester makes the batch, keeps it while the worker runs it and
// releases it after the worker's reply, so its memory and references
// never change threads.
struct RdmaBatch {
  FirstInPlace<RdmaOp> ops;
  FirstInPlace<std::shared_ptr<ibv_mr>> regions;
};

// Bytes moved, or why the batch failed.
using BatchResult = std::expected<std::uint64_t, TransferError>;

// One batch on its way to a session worker, and the worker's end of the
// session's hand-off: a request slot and a reply slot that every batch of
// the session reuses, so a small batch's round trip allocates nothing and
// moves few cache lines between the requester's core and the worker's.
// The request names the requester's batch, which stays valid until the
// reply (the requester waits for it); its first op travels in the request
// itself, inside the slot's one line, so that the worker reads nothing else
// of the requester's for a batch of one range. The worker replies after the
// batch has ended, so a requester that receives the result sees every
// write of the batch completed (or the batch failed).
struct SessionBatch {
  SessionBatch() = default;
  SessionBatch(const RdmaBatch& batch, std::uint32_t opcode)
      : first(batch.ops.empty() ? RdmaOp{} : batch.ops[0]),
        rest(batch.ops.rest()),
        count(batch.ops.size()),
        opcode(opcode) {}
  // Op k of the batch. REQUIRES: k < count.
  const RdmaOp& op(std::size_t k) const { return k == 0 ? first : rest[k - 1]; }

  RdmaOp first;
  const RdmaOp* rest = nullptr;  // ops 1 to count - 1, the requester's
  std::size_t count = 0;
  std::uint32_t opcode = kOpRdmaWrite;
};
// Beside the slot's counter in one cache line.
static_assert(sizeof(SessionBatch) <= 56 && std::is_trivially_copyable_v<SessionBatch>);

// A batch's result as it crosses back: the byte count, or the error out
// of line, so that the whole reply shares one cache line with the reply
// slot's counter and a waiting requester takes one miss, not two.
struct SlotResult {
  SlotResult() = default;
  SlotResult(std::uint64_t bytes, std::unique_ptr<TransferError> error)
      : bytes(bytes), error(std::move(error)) {}
  // Taking a success leaves its source unwritten, so that the requester
  // reads the reply's line without taking it from the worker's core.
  SlotResult(SlotResult&& other) noexcept : bytes(other.bytes) {
    if (other.error != nullptr) error = std::move(other.error);
  }
  SlotResult& operator=(SlotResult&&) noexcept = default;

  std::uint64_t bytes = 0;
  std::unique_ptr<TransferError> error;  // null: the batch moved `bytes`
};
using SessionCalls = kvharbor_core::channel::CallSlotClient<SessionBatch, SlotResult>;
using SessionInbox = kvharbor_core::channel::CallSlotServer<SessionBatch, SlotResult>;
// A batch taken by the worker, with its one reply (dropping it unsent
// fails the batch as dropped).
using SessionCommand = SessionInbox::Incoming;

// A session's hand-off: the requesters' end and the worker's.
inline std::pair<SessionCalls, SessionInbox> session_hand_off() {
  return kvharbor_core::channel::call_slot<SessionBatch, SlotResult>();
}

struct ActiveSession {
  ActiveSession(SessionCalls commands, std::shared_ptr<ibv_cq> send_cq,
                std::shared_ptr<ibv_cq> recv_cq, std::shared_ptr<ibv_qp> qp,
                const RcEndpoint& local_endpoint)
      : commands(std::move(commands)),
        recv_cq(std::move(recv_cq)),
        send_cq(std::move(send_cq)),
        qp(std::move(qp)),
        local_endpoint(local_endpoint) {}
  ActiveSession(const ActiveSession&) = delete;
  ActiveSession& operator=(const ActiveSession&) = delete;
  // Closes the command channel and waits for the worker to end (it is idle:
  // a batch in progress holds the session), then releases the queue pair
  // and its completion queues. REQUIRES: not on the session's own worker,
  // which never holds the session.
  ~ActiveSession();

  // Declared in the reverse order of their release: the worker is joined
  // first, then the queue pair goes, then the send and the receive
  // completion queue; the requesters' end of the hand-off, closed before
  // the join, last.
  //
  // What requesters read at every batch (`commands`, `broken`) shares no
  // line with what the worker writes at every batch (`qp_mu`).
  SessionCalls commands;
  // Set by the worker when a completion failed or the completion queue
  // could not be polled: the queue pair is then in error for good, and the
  // next write to the peer connects anew. Relaxed: it is only a hint for
  // that decision, and a requester whose batch failed reads it after the
  // worker's reply, which the reply channel orders after the store.
  std::atomic<bool> broken{false};
  std::shared_ptr<ibv_cq> recv_cq;  // required by the queue pair; never posted to or polled
  std::shared_ptr<ibv_cq> send_cq;  // polled only by the session's worker
  alignas(64) std::mutex qp_mu;     // held for each transition and each post
  std::shared_ptr<ibv_qp> qp;
  RcEndpoint local_endpoint;
  // The peer's endpoint this pair was connected to; written by
  // connect_rc_qp before the session is shared.
  RcEndpoint remote_endpoint;
  // Started by spawn_session_worker before the session is shared.
  std::optional<kvharbor_core::Thread> worker;
};

// What a session's worker remembers between batches: work requests of a
// failed batch that were posted but whose completions it has not seen.
// Only the worker's thread touches it.
struct SendQueueState {
  std::size_t unfinished = 0;
  // The batch's work requests posted and not yet completed, by index;
  // kept between batches so that a batch allocates nothing for it.
  std::vector<std::uint8_t> in_flight;
};

// "write", "read" or "unknown": the opcode's name in profile records.
std::string_view opcode_name(std::uint32_t opcode);
// "RDMA_WRITE", "RDMA_READ" or "UNKNOWN": its name in post failures.
std::string_view opcode_verb_name(std::uint32_t opcode);

}  // namespace kvharbor_transfer
