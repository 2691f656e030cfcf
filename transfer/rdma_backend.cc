/*
 * Validates a configuration, builds a runtime for the NIC, swaps it in for the previous one and
 * keeps the table of registered memory. state_ is read and changed under mu_, while building a
 * runtime and dropping replaced resources happen outside that lock. initialize comes first: until
 * it succeeds, registration calls fail. setup_ud_qp and post_ud_recv serve the datagram queue
 * pair; they touch no backend state, and posting takes the queue pair's own lock.
 */
#include "transfer/rdma_backend.h"

#include <cerrno>
#include <utility>

#include "core/base/format.h"
#include "core/base/logging.h"
#include "core/base/os_error.h"
#include "transfer/logging.h"

namespace kvharbor_transfer {

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  // Without this, an all-blank string would reach substr with npos and throw. For " nic0\n", first
  // is 1 and the last kept index 4, so 4 - 1 + 1 = 4 characters remain.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// One step of the queue pair's bring-up. failure is a format string with a single {} for the
// system's error text.
struct UdTransition {
  ibv_qp_state state;
  int mask;
  const char* failure;
};

}  // namespace

RdmaBackend::RdmaBackend(const verbs::Library& lib) : lib_(lib) {}

RdmaBackend::~RdmaBackend() {
  // A destructor's body runs before its members are destroyed, so the gate is closed while the
  // runtime and sessions still exist.
  gate_->close();
  // The members go now: the runtime ends its control thread (already on
  // its way out), the sessions their workers.
}

std::expected<void, TransferError> RdmaBackend::initialize(
    const std::shared_ptr<RdmaBackend>& backend, TransferConfig config) {
  init_logging();
  // Trimming serves this test only; the name is passed on and stored as the caller gave it.
  if (trim(config.nic_name).empty()) {
    return std::unexpected(TransferError::invalid_argument("nic_name is empty"));
  }
  if (config.rpc_port == 0) {
    return std::unexpected(TransferError::invalid_argument("rpc_port must be non-zero"));
  }
  KVH_INFO(kRdmaBackendTarget, "transfer backend initialize: nic={}, rpc_port={}", config.nic_name,
           config.rpc_port);
  KVH_INFO(kRdmaBackendTarget, "transfer runtime create start: nic={}, rpc_port={}",
           config.nic_name, config.rpc_port);

  // Built before the lock is taken and before any state changes, so a failure here leaves the
  // previous runtime, registrations and sessions in service.
  auto runtime = build_runtime(backend->lib_, config.nic_name);
  if (!runtime) return std::unexpected(runtime.error());
  spawn_control_loop(**runtime, backend);
  // Copied now because the runtime pointer is moved into the state below and is null afterwards.
  const DomainAddress session = (*runtime)->address();
  KVH_INFO(kRdmaBackendTarget, "transfer runtime ready: nic={}, session_id={}", config.nic_name,
           session);

  // What the old runtime served is let go outside the lock (its sessions
  // end their workers, and the runtime its control thread, unless an
  // operation in progress holds them still). The old sessions serve no
  // peer any more: the registrations their peers wrote into are gone.
  std::shared_ptr<RdmaRuntime> old_runtime;
  // Declared outside the locked block so that its contents outlive the lock. Locals are destroyed
  // in reverse order, so these tables let go of their registrations and sessions before
  // old_runtime drops its reference.
  BackendState old_tables;
  {
    // One critical section covers the whole swap, so no holder of mu_ can see the new runtime
    // beside the old registry or sessions.
    std::lock_guard lock(backend->mu_);
    BackendState& state = backend->state_;
    state.config = std::move(config);
    old_runtime = std::exchange(state.runtime, std::move(*runtime));
    old_tables.registry = std::exchange(state.registry, {});
    old_tables.sessions = std::exchange(state.sessions, {});
    old_tables.retired = std::exchange(state.retired, {});
    // Writers for the new runtime start their own handshakes; those under
    // way end with sessions of the old one, and their waiters get those.
    state.handshakes.clear();
    old_tables.snapshots = std::exchange(state.snapshots, {});
    KVH_INFO(kRdmaBackendTarget, "transfer backend initialized: session_id={}", session);
  }
  return {};
}

std::expected<DomainAddress, TransferError> RdmaBackend::session_id() const {
  std::lock_guard lock(mu_);
  if (state_.runtime == nullptr) return std::unexpected(TransferError::not_initialized());
  return state_.runtime->address();
}

std::optional<TransferConfig> RdmaBackend::config() const {
  std::lock_guard lock(mu_);
  return state_.config;
}

// The returned reference keeps the runtime alive even if initialize replaces it meanwhile. Null
// before the first successful initialize.
std::shared_ptr<RdmaRuntime> RdmaBackend::runtime() const {
  std::lock_guard lock(mu_);
  return state_.runtime;
}

std::expected<void, TransferError> RdmaBackend::register_memory(std::uint64_t ptr,
                                                                std::uint64_t len) {
  if (ptr == 0) return std::unexpected(TransferError::invalid_argument("ptr must be non-zero"));
  if (len == 0) return std::unexpected(TransferError::invalid_argument("len must be non-zero"));
  // Must stay declared ahead of the lock guard: destruction runs in reverse, so the mutex is
  // released first and the old region's reference dropped after it.
  std::shared_ptr<ibv_mr> replaced;  // released after the lock
  std::lock_guard lock(mu_);
  if (!state_.config || state_.runtime == nullptr) {
    return std::unexpected(TransferError::not_initialized());
  }
  const auto& pd = state_.runtime->pd;
  // Verbs demand local write access wherever remote write is granted, so the first flag cannot be
  // dropped on its own.
  auto mr = verbs::adopt(
      lib_.reg_mr(pd.get(), reinterpret_cast<void*>(ptr), static_cast<std::size_t>(len),
                  IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ),
      lib_.dereg_mr, pd);
  if (mr == nullptr) {
    return std::unexpected(TransferError::backend("failed to register memory region"));
  }
  // The entry is created only once the new region exists, so a failed call leaves an earlier
  // registration of ptr intact. Registering 0x1000 with len 4096 and again with 8192 leaves one
  // entry, of len 8192.
  LocalRegistration& entry = state_.registry[ptr];
  replaced = std::exchange(entry.mr, std::move(mr));
  entry.base = ptr;
  entry.len = len;
  KVH_DEBUG(kRdmaBackendTarget, "memory registered: ptr={:#x}, len={}", ptr, len);
  return {};
}

std::expected<void, TransferError> RdmaBackend::unregister_memory(std::uint64_t ptr) {
  if (ptr == 0) return std::unexpected(TransferError::invalid_argument("ptr must be non-zero"));
  std::shared_ptr<ibv_mr> removed;  // released after the lock
  std::lock_guard lock(mu_);
  if (!state_.config) return std::unexpected(TransferError::not_initialized());
  // Looks for the exact start address: a region registered at 0x1000 for 8192 bytes is not found
  // by 0x2000.
  const auto it = state_.registry.find(ptr);
  if (it == state_.registry.end()) {
    return std::unexpected(TransferError::memory_not_registered(ptr));
  }
  // Moved out before the erase, which would otherwise drop the reference while mu_ is held.
  removed = std::move(it->second.mr);
  state_.registry.erase(it);
  KVH_DEBUG(kRdmaBackendTarget, "memory unregistered: ptr={:#x}", ptr);
  return {};
}

std::expected<void, TransferError> RdmaBackend::setup_ud_qp(const verbs::Library& lib, ibv_qp* qp,
                                                            std::uint8_t port) {
  // The order is fixed by the verbs state machine, and each mask names the attributes that step
  // requires for a UD queue pair. After a failure the queue pair is not rolled back to RESET.
  static constexpr UdTransition kTransitions[] = {
      {IBV_QPS_INIT, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_QKEY,
       "UD QP RESET->INIT failed: {}"},
      {IBV_QPS_RTR, IBV_QP_STATE, "UD QP INIT->RTR failed: {}"},
      {IBV_QPS_RTS, IBV_QP_STATE | IBV_QP_SQ_PSN, "UD QP RTR->RTS failed: {}"},
  };
  for (const UdTransition& step : kTransitions) {
    // Zeroed afresh for each step; the last step's starting sequence number is 0 because nothing
    // sets it.
    ibv_qp_attr attr{};
    attr.qp_state = step.state;
    if (step.state == IBV_QPS_INIT) {
      attr.pkey_index = 0;
      attr.port_num = port;
      attr.qkey = kQueueKey;
    }
    // The return value is itself the error number, so it is turned into text directly, without
    // reading errno.
    if (const int rc = lib.modify_qp(qp, &attr, step.mask); rc != 0) {
      return std::unexpected(TransferError::backend(
          fmt::format(fmt::runtime(step.failure), kvharbor_core::os_error_text(rc))));
    }
  }
  return {};
}

std::expected<void, TransferError> RdmaBackend::post_ud_recv(RdmaRuntime& runtime,
                                                             std::size_t slot) {
  if (slot >= runtime.recv_slots.size()) {
    return std::unexpected(TransferError::backend("invalid UD recv slot index"));
  }
  const UdRecvSlot& recv = runtime.recv_slots[slot];
  ibv_sge sge{};
  sge.addr = reinterpret_cast<std::uintptr_t>(recv.buffer.get());
  // On a UD queue pair the first 40 bytes of a receive buffer are reserved for the global routing
  // header, so the payload can use only the rest of this length.
  sge.length = static_cast<std::uint32_t>(kUdRecvSlotBytes);
  sge.lkey = recv.mr->lkey;
  ibv_recv_wr wr{};
  // The completion carries this number back, which tells its reader which slot was filled. A
  // receive is used up by one datagram, so the slot must be posted again before it can take
  // another.
  wr.wr_id = slot;
  wr.sg_list = &sge;
  wr.num_sge = 1;
  ibv_recv_wr* bad = nullptr;
  int rc;
  {
    // Only the post needs the lock; the request is built on the stack beforehand, and the error
    // text is chosen after release.
    std::lock_guard lock(runtime.ud_qp.mu);
    rc = verbs::Library::post_recv(runtime.ud_qp.qp.get(), &wr, &bad);
  }
  switch (rc) {
    case 0:
      return {};
    case EINVAL:
      return std::unexpected(TransferError::backend("invalid value provided in work request"));
    case EFAULT:
      return std::unexpected(TransferError::backend("invalid value provided in queue pair"));
    case ENOMEM:
      return std::unexpected(TransferError::backend(
          "receive queue is full or not enough resources to complete this operation"));
    default:
      return std::unexpected(TransferError::backend("post receive failed"));
  }
}

}  // namespace kvharbor_transfer
