// RdmaBackend: the shared state behind one transfer engine: the
// configuration, the local memory registrations, the session table, the
// peers' memory snapshots and the current runtime, plus the operations on
// them: initialisation, the session identifier, memory registration, and
// the UD control channel (sending, the control loop, receive handling).
//
// Held by std::shared_ptr: the facade owns it; each runtime's control
// thread holds only weak references to the backend and its runtime and
// ends at its first poll pass after either is gone.
//
// Thread-safety: internally synchronized. mu_ guards the state and is held
// only for short look-ups and updates, never across device work, a send or
// a wait. The backend mutex, a queue pair's mutex and a control channel's
// pending-reply mutex are never held together.
#pragma once

#include <infiniband/verbs.h>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

struct BackendState {
  std::optional<TransferConfig> config;
  std::map<std::uint64_t, LocalRegistration> registry;  // the LocalMemoryRegistry, by base
  std::unordered_map<DomainAddress, std::shared_ptr<ActiveSession>> sessions;
  std::unordered_map<DomainAddress, std::vector<RemoteRegion>> snapshots;  // sorted by start
  std::shared_ptr<RdmaRuntime> runtime;
};

class RdmaBackend {
 public:
  // REQUIRES: `lib` outlives the backend and every runtime it builds.
  explicit RdmaBackend(const verbs::Library& lib = verbs::Library::instance());
  RdmaBackend(const RdmaBackend&) = delete;
  RdmaBackend& operator=(const RdmaBackend&) = delete;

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
  // Removes the registration whose base is exactly ptr.
  std::expected<void, TransferError> unregister_memory(std::uint64_t ptr);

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

  // Starts the detached control thread "kvharbor-rdma-control"; a failure
  // to start it is not reported.
  static void spawn_control_loop(std::weak_ptr<RdmaRuntime> runtime,
                                 std::weak_ptr<RdmaBackend> backend);
  // The control thread's body: polls the UD completion queue until the
  // runtime or the backend is gone.
  static void run_control_loop(const std::weak_ptr<RdmaRuntime>& runtime,
                               const std::weak_ptr<RdmaBackend>& backend);
  // One UD work completion: decodes and dispatches a received message and
  // re-posts its slot. Runs on the control thread.
  static void handle_ud_completion(const std::shared_ptr<RdmaRuntime>& runtime,
                                   const std::shared_ptr<RdmaBackend>& backend, const ibv_wc& wc);
  // One decoded control message. Replies go to the requester waiting in the
  // runtime's control channel; connect requests are answered by the
  // session handshake.
  static void handle_control_message(const std::shared_ptr<RdmaRuntime>& runtime,
                                     const std::shared_ptr<RdmaBackend>& backend,
                                     ControlMessage message);

  // Runs `fn` on the state with the backend mutex held.
  template <typename Fn>
  auto with_state_ForTesting(Fn&& fn) {
    std::lock_guard lock(mu_);
    return fn(state_);
  }

 private:
  const verbs::Library& lib_;
  mutable std::mutex mu_;
  BackendState state_;  // guarded by mu_
};

}  // namespace kvharbor_transfer
