// RdmaTransferEngine: the transfer library's one entry point, a thin facade
// over the RDMA backend with the calls of a synchronous transfer engine:
// initialise on a NIC, report the RPC port and the session identifier,
// register and unregister memory singly or in batches, and write local
// memory into a peer's registered memory, one range or a batch, returning
// once the data has arrived or the failure is known.
//
// Dropping the facade drops the backend, and with it everything the engine
// made: session workers and control threads end, every verbs object goes.
//
// Thread-safety: the facade holds no state of its own beyond its backend
// reference and relies on the backend's locking; the Python class calls one
// facade from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "transfer/domain_address.h"
#include "transfer/error.h"
#include "transfer/rdma_backend.h"

namespace kvharbor_transfer {

// The log target of the facade.
inline constexpr char kEngineTarget[] = "kvharbor_transfer::engine";

class RdmaTransferEngine {
 public:
  // A facade over a fresh backend: no configuration, no runtime, empty
  // tables. REQUIRES: `lib` outlives the backend.
  explicit RdmaTransferEngine(const verbs::Library& lib = verbs::Library::instance());

  // Opens the NIC and replaces any earlier runtime (dropping every
  // registration and session); a failure leaves the engine as it was.
  std::expected<void, TransferError> initialize(std::string nic_name, std::uint16_t rpc_port);

  // The port of the last successful initialisation, or NotInitialized.
  std::expected<std::uint16_t, TransferError> get_rpc_port() const;
  // The runtime's session identifier, or NotInitialized.
  std::expected<DomainAddress, TransferError> get_session_id() const;

  std::expected<void, TransferError> register_memory(std::uint64_t ptr, std::size_t len);
  std::expected<void, TransferError> unregister_memory(std::uint64_t ptr);
  // Registers the pairs in order and stops at the first failure, which is
  // returned; the pairs before it stay registered. Lists of different
  // lengths register nothing.
  std::expected<void, TransferError> batch_register_memory(std::span<const std::uint64_t> ptrs,
                                                           std::span<const std::size_t> lens);

  // RDMA-writes [local_ptr, local_ptr + len) to remote_ptr in the peer's
  // memory; returns the bytes written.
  std::expected<std::size_t, TransferError> transfer_sync_write(const DomainAddress& peer,
                                                                std::uint64_t local_ptr,
                                                                std::uint64_t remote_ptr,
                                                                std::size_t len);
  // The same for every range of the lists, as one batch; returns the bytes
  // written in all. Logs the batch's bandwidth at debug level.
  std::expected<std::size_t, TransferError> batch_transfer_sync_write(
      const DomainAddress& peer, std::span<const std::uint64_t> local_ptrs,
      std::span<const std::uint64_t> remote_ptrs, std::span<const std::size_t> lens);

  const std::shared_ptr<RdmaBackend>& backend_ForTesting() const { return backend_; }

 private:
  std::shared_ptr<RdmaBackend> backend_;  // never null
};

}  // namespace kvharbor_transfer
