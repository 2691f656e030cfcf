// The UD control channel of a runtime: the meeting point of requesters and
// the control loop, sending, and the control loop itself.
//
// Sending. All senders share one registered 4096-byte buffer. A message in
// it belongs to the adapter from its post until its completion has been
// polled, so a sender first waits until the previous send's completion has
// been seen: a requesting thread waits for the control thread to report it,
// without holding the send-slot mutex (the control thread may need that for
// an answer of its own before it polls again); the control thread, which
// cannot wait for its own polling, polls the completion queue itself and
// keeps whatever else it takes off the queue for its next pass. Address
// handles are made once per peer and kept for the runtime's life.
//
// Receiving. The control thread polls the UD completion queue, decodes the
// payload of each receive (behind the 40-byte routing header), hands the
// message on, and posts the slot again whatever became of it.
//
// Lifetime. The control thread owns neither its runtime nor its backend,
// so it never is the one that releases them, and whoever drops the last
// reference finds everything released when that returns. It uses the
// runtime by plain reference: the runtime's destructor stops the thread and
// waits for it first. It uses the backend only inside one poll pass at a
// time, through the backend's PassGate, which the backend's destructor
// closes, waiting for a pass in progress; the thread ends at its next pass
// when either is gone, and says which.
#include <chrono>
#include <cstring>
#include <latch>
#include <thread>
#include <utility>

#include "core/base/format.h"
#include "core/base/logging.h"
#include "core/base/os_error.h"
#include "transfer/rdma_backend.h"

namespace kvharbor_transfer {

namespace {

using std::chrono::steady_clock;

constexpr int kPollBatch = 32;
constexpr auto kIdleSleep = std::chrono::microseconds(100);
constexpr auto kPollErrorSleep = std::chrono::milliseconds(1);
// How long a sender waits for the adapter to finish with the send buffer.
constexpr auto kSendBufferWait = std::chrono::seconds(1);

// The runtime whose control loop runs on this thread (set for the
// thread's whole life; only compared, never followed).
thread_local const void* t_control_runtime = nullptr;

bool is_send_wr_id(std::uint64_t wr_id) { return wr_id >= kFirstSendWrId; }

// The adapter is done with the send buffer once the completion of the send
// in flight exists, successful or not.
void note_send_completion(RdmaRuntime& runtime, std::uint64_t wr_id) {
  UdSendSlot& slot = runtime.send_slot;
  std::lock_guard lock(slot.done_mu);
  if (slot.in_flight == wr_id) {
    slot.in_flight.reset();
    slot.done_cv.notify_all();
  }
}

// REQUIRES: runtime.send_slot.mu held, on the control thread of `runtime`.
// Polls the completion queue itself until no send from the buffer is in
// flight, keeping what it takes off for the loop's next pass; false when
// the adapter did not finish with the buffer by `deadline`.
bool poll_until_send_buffer_free(RdmaRuntime& runtime, steady_clock::time_point deadline) {
  UdSendSlot& slot = runtime.send_slot;
  while (true) {
    {
      std::lock_guard lock(slot.done_mu);
      if (!slot.in_flight) return true;
    }
    if (steady_clock::now() >= deadline) return false;
    ibv_wc wcs[kPollBatch];
    const int n = verbs::Library::poll_cq(runtime.ud_cq.get(), kPollBatch, wcs);
    for (int i = 0; i < n; ++i) {
      if (is_send_wr_id(wcs[i].wr_id)) note_send_completion(runtime, wcs[i].wr_id);
      runtime.deferred_completions.push_back(wcs[i]);
    }
    if (n <= 0) std::this_thread::sleep_for(std::chrono::microseconds(10));
  }
}

// The send-slot mutex, taken once no send from the buffer is in flight, or
// nullopt when the adapter did not finish with it in time. Any other thread
// waits for the control thread to see the earlier completion without
// holding the mutex: the control thread may need it for an answer of its
// own before it polls again.
std::optional<std::unique_lock<std::mutex>> lock_free_send_buffer(RdmaRuntime& runtime) {
  UdSendSlot& slot = runtime.send_slot;
  const auto deadline = steady_clock::now() + kSendBufferWait;
  if (t_control_runtime == &runtime) {
    std::unique_lock slot_lock(slot.mu);
    if (!poll_until_send_buffer_free(runtime, deadline)) return std::nullopt;
    return slot_lock;
  }
  while (true) {
    {
      std::unique_lock lock(slot.done_mu);
      if (!slot.done_cv.wait_until(lock, deadline, [&] { return !slot.in_flight.has_value(); })) {
        return std::nullopt;
      }
    }
    std::unique_lock slot_lock(slot.mu);
    std::lock_guard lock(slot.done_mu);
    // Unless another sender took the buffer between the wait and the lock.
    if (!slot.in_flight) return slot_lock;
  }
}

// The address handle for `peer`, from the cache or made and cached now.
std::expected<std::shared_ptr<ibv_ah>, TransferError> address_handle(RdmaRuntime& runtime,
                                                                     const DomainAddress& peer) {
  {
    std::lock_guard lock(runtime.ah_mu);
    if (auto it = runtime.ah_cache.find(peer); it != runtime.ah_cache.end()) return it->second;
  }
  ibv_ah_attr attr{};
  const Gid gid = peer.gid();
  std::memcpy(attr.grh.dgid.raw, gid.data(), gid.size());
  attr.grh.flow_label = 0;
  attr.grh.traffic_class = 0;
  attr.grh.sgid_index = runtime.gid_index;
  attr.grh.hop_limit = 64;
  attr.dlid = peer.lid();
  attr.sl = 0;
  attr.src_path_bits = 0;
  attr.static_rate = 0;
  attr.is_global = runtime.link_layer == LinkLayer::kInfiniBand ? 0 : 1;
  attr.port_num = runtime.port;
  auto ah = verbs::adopt(runtime.lib->create_ah(runtime.pd.get(), &attr), runtime.lib->destroy_ah,
                         runtime.pd);
  if (ah == nullptr) {
    return std::unexpected(TransferError::backend(
        fmt::format("ibv_create_ah failed: {}", kvharbor_core::os_error_text(errno))));
  }
  // When another sender cached one meanwhile, that one stays; this one
  // serves this send and is released after it is posted.
  std::lock_guard lock(runtime.ah_mu);
  runtime.ah_cache.try_emplace(peer, ah);
  return ah;
}

}  // namespace

void ControlChannelState::expect_reply(std::uint64_t request_id) {
  std::lock_guard lock(mu_);
  pending_.insert_or_assign(request_id, std::nullopt);
}

bool ControlChannelState::deliver_reply(ControlMessage reply) {
  std::lock_guard lock(mu_);
  const auto it = pending_.find(message_request_id(reply));
  if (it == pending_.end()) return false;
  it->second.emplace(std::move(reply));
  cv_.notify_all();
  return true;
}

// GCC 12 takes the moved-from variant's inactive alternatives for
// uninitialised reads here (a known false positive with std::variant).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::optional<ControlMessage> ControlChannelState::take_reply(
    std::uint64_t request_id, std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  while (true) {
    const auto it = pending_.find(request_id);
    if (it == pending_.end()) return std::nullopt;
    if (it->second.has_value()) {
      ControlMessage reply = std::move(*it->second);
      pending_.erase(it);
      return reply;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    cv_.wait_until(lock, until);
  }
}
#pragma GCC diagnostic pop

std::optional<ControlMessage> ControlChannelState::wait_reply(
    std::uint64_t request_id, std::chrono::steady_clock::time_point deadline) {
  std::optional<ControlMessage> reply = take_reply(request_id, deadline);
  if (!reply) forget(request_id);
  return reply;
}

void ControlChannelState::forget(std::uint64_t request_id) {
  std::lock_guard lock(mu_);
  pending_.erase(request_id);
}

std::size_t ControlChannelState::pending_count() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

std::expected<void, TransferError> RdmaBackend::send_control_message(
    RdmaRuntime& runtime, const DomainAddress& peer, const ControlMessage& message) {
  KVH_DEBUG(kRdmaBackendTarget, "control send: kind={}, request_id={}, peer={}",
            message_kind(message), message_request_id(message), peer);
  const std::vector<std::uint8_t> payload = control_protocol::encode_message(message);
  auto ah = address_handle(runtime, peer);
  if (!ah) return std::unexpected(ah.error());

  if (payload.size() > kUdPayloadBytes) {
    return std::unexpected(TransferError::backend("control message too large for UD send buffer"));
  }
  UdSendSlot& slot = runtime.send_slot;
  const auto slot_lock = lock_free_send_buffer(runtime);
  if (!slot_lock) {
    return std::unexpected(
        TransferError::backend("UD send buffer still in use by an earlier send"));
  }
  std::memcpy(slot.buffer.get(), payload.data(), payload.size());
  const std::uint64_t wr_id = slot.next_wr_id++;

  ibv_sge sge{};
  sge.addr = reinterpret_cast<std::uintptr_t>(slot.buffer.get());
  sge.length = static_cast<std::uint32_t>(payload.size());
  sge.lkey = slot.mr->lkey;
  ibv_send_wr wr{};
  wr.wr_id = wr_id;
  wr.sg_list = &sge;
  wr.num_sge = 1;
  wr.opcode = IBV_WR_SEND;
  wr.send_flags = IBV_SEND_SIGNALED;
  wr.wr.ud.ah = ah->get();
  wr.wr.ud.remote_qpn = peer.qp_num();
  wr.wr.ud.remote_qkey = peer.qkey();
  {
    std::lock_guard lock(slot.done_mu);
    slot.in_flight = wr_id;
  }
  int rc;
  {
    std::lock_guard qp_lock(runtime.ud_qp.mu);
    ibv_send_wr* bad = nullptr;
    rc = verbs::Library::post_send(runtime.ud_qp.qp.get(), &wr, &bad);
  }
  if (rc != 0) {
    note_send_completion(runtime, wr_id);  // nothing was handed to the adapter
    return std::unexpected(TransferError::backend(
        fmt::format("ibv_post_send(UD) failed: {}", kvharbor_core::os_error_text(rc))));
  }
  return {};
}

void RdmaBackend::spawn_control_loop(RdmaRuntime& runtime,
                                     const std::shared_ptr<RdmaBackend>& backend) {
  const void* identity = &runtime;
  // The thread names itself before its body runs; initialisation returns
  // only once it has, so that it is known by its name from then on.
  std::latch named(1);
  auto thread = kvharbor_core::Thread::spawn(
      "kvharbor-rdma-control",
      [identity, &named, &runtime, backend = backend.get(), gate = backend->gate_] {
        t_control_runtime = identity;
        named.count_down();
        run_control_loop(runtime, *backend, *gate);
      });
  if (!thread) return;
  named.wait();
  // The runtime is not installed yet, so nothing can drop it meanwhile.
  runtime.control_thread.adopt(std::move(*thread), identity);
}

ControlThread::~ControlThread() {
  if (!thread_) return;
  stopping_.store(true, std::memory_order_relaxed);
  // Nothing on the control thread owns its runtime; should that change,
  // waiting for itself would never end.
  if (t_control_runtime == runtime_) {
    thread_->detach();
  } else {
    thread_->join();
  }
}

void RdmaBackend::run_control_loop(RdmaRuntime& runtime, RdmaBackend& backend, PassGate& gate) {
  KVH_DEBUG(kRdmaBackendTarget, "transfer control loop started");
  while (true) {
    if (runtime.control_thread.stopping()) {
      KVH_DEBUG(kRdmaBackendTarget, "transfer control loop stopping: runtime dropped");
      return;
    }
    bool handled = false;
    int n = 0;
    const bool passed = gate.run([&] {
      while (!runtime.deferred_completions.empty()) {
        const std::vector<ibv_wc> deferred = std::exchange(runtime.deferred_completions, {});
        for (const ibv_wc& wc : deferred) handle_ud_completion(runtime, backend, wc);
        handled = true;
      }
      ibv_wc wcs[kPollBatch];
      n = verbs::Library::poll_cq(runtime.ud_cq.get(), kPollBatch, wcs);
      if (n < 0 && !handled) {
        KVH_WARN(kRdmaBackendTarget, "transfer control loop cq poll error: {}",
                 "poll completion queue failed");
      }
      while (n > 0) {
        // The send buffer is free once a send's completion is taken off
        // the queue; a handler below may reply, and must not wait for a
        // completion that sits later in this very batch.
        for (int i = 0; i < n; ++i) {
          if (is_send_wr_id(wcs[i].wr_id)) note_send_completion(runtime, wcs[i].wr_id);
        }
        for (int i = 0; i < n; ++i) handle_ud_completion(runtime, backend, wcs[i]);
        handled = true;
        if (n < kPollBatch) break;
        n = verbs::Library::poll_cq(runtime.ud_cq.get(), kPollBatch, wcs);
      }
    });
    if (!passed) {
      KVH_DEBUG(kRdmaBackendTarget, "transfer control loop stopping: state dropped");
      return;
    }
    // Outside the pass, so that neither the runtime nor the backend waits
    // for the sleep when it goes.
    if (!handled) std::this_thread::sleep_for(n < 0 ? kPollErrorSleep : kIdleSleep);
  }
}

void RdmaBackend::handle_ud_completion(RdmaRuntime& runtime, RdmaBackend& backend,
                                       const ibv_wc& wc) {
  // Only the work-request id tells a receive from a send: a failed
  // completion's opcode is undefined.
  const bool send = is_send_wr_id(wc.wr_id);
  if (send) note_send_completion(runtime, wc.wr_id);
  if (wc.status != IBV_WC_SUCCESS) {
    KVH_WARN(kRdmaBackendTarget, "ud completion failed: status={}, opcode={}, vendor_err={}",
             static_cast<int>(wc.status), static_cast<int>(wc.opcode), wc.vendor_err);
    if (!send) (void)post_ud_recv(runtime, wc.wr_id);
    return;
  }
  if (send) return;
  const std::uint64_t slot = wc.wr_id;
  if (slot < runtime.recv_slots.size() && wc.byte_len > kGrhBytes &&
      wc.byte_len <= kUdRecvSlotBytes) {
    const std::span<const std::uint8_t> payload(runtime.recv_slots[slot].buffer.get() + kGrhBytes,
                                                wc.byte_len - kGrhBytes);
    if (auto message = control_protocol::decode_message(payload)) {
      KVH_DEBUG(kRdmaBackendTarget, "control recv: kind={}, request_id={}, bytes={}",
                message_kind(*message), message_request_id(*message), payload.size());
      handle_control_message(runtime, backend, std::move(*message));
    }
  }
  // A failed re-post leaves the slot idle for the rest of the runtime.
  (void)post_ud_recv(runtime, slot);
}

}  // namespace kvharbor_transfer
