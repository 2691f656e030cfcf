/*
 * Checks that lists match in length, then forwards to one shared RdmaBackend and hands its errors
 * back unchanged. A single write takes the same path as a batch, as lists of one element.
 * initialize must succeed before memory can be registered or the port and session identifier
 * reported. The bandwidth record of batch writes is the one thing added on the way.
 */
#include "transfer/engine.h"

#include <chrono>
#include <type_traits>
#include <utility>

#include "core/base/logging.h"

namespace kvharbor_transfer {

// Lengths pass to the backend as they are.
static_assert(std::is_same_v<std::size_t, std::uint64_t>);

RdmaTransferEngine::RdmaTransferEngine(const verbs::Library& lib)
    : backend_(std::make_shared<RdmaBackend>(lib)) {}

std::expected<void, TransferError> RdmaTransferEngine::initialize(std::string nic_name,
                                                                  std::uint16_t rpc_port) {
  // The backend goes in as a shared_ptr, not as a plain object, because its initialize also hands
  // that pointer to the control loop it starts.
  return RdmaBackend::initialize(backend_, TransferConfig{std::move(nic_name), rpc_port});
}

std::expected<std::uint16_t, TransferError> RdmaTransferEngine::get_rpc_port() const {
  const std::optional<TransferConfig> config = backend_->config();
  if (!config) return std::unexpected(TransferError::not_initialized());
  return config->rpc_port;
}

std::expected<DomainAddress, TransferError> RdmaTransferEngine::get_session_id() const {
  return backend_->session_id();
}

std::expected<void, TransferError> RdmaTransferEngine::register_memory(std::uint64_t ptr,
                                                                       std::size_t len) {
  return backend_->register_memory(ptr, len);
}

std::expected<void, TransferError> RdmaTransferEngine::unregister_memory(std::uint64_t ptr) {
  return backend_->unregister_memory(ptr);
}

std::expected<void, TransferError> RdmaTransferEngine::batch_register_memory(
    std::span<const std::uint64_t> ptrs, std::span<const std::size_t> lens) {
  // Checked before the loop, so a mismatch registers nothing. Two empty lists succeed without
  // reaching the backend. After a failure part-way the whole batch can be sent again: the backend
  // replaces an entry with the same ptr instead of adding a second.
  if (ptrs.size() != lens.size()) {
    return std::unexpected(TransferError::batch_length_mismatch(ptrs.size(), lens.size()));
  }
  for (std::size_t i = 0; i < ptrs.size(); ++i) {
    if (auto registered = backend_->register_memory(ptrs[i], lens[i]); !registered) {
      return registered;
    }
  }
  return {};
}

std::expected<std::size_t, TransferError> RdmaTransferEngine::transfer_sync_write(
    const DomainAddress& peer, std::uint64_t local_ptr, std::uint64_t remote_ptr, std::size_t len) {
  // The spans point at this call's own parameters and are valid only until it returns, so nothing
  // below may keep them.
  return RdmaBackend::batch_transfer_sync(backend_, kOpRdmaWrite, peer, std::span(&local_ptr, 1),
                                          std::span(&remote_ptr, 1), std::span(&len, 1));
}

std::expected<std::size_t, TransferError> RdmaTransferEngine::batch_transfer_sync_write(
    const DomainAddress& peer, std::span<const std::uint64_t> local_ptrs,
    std::span<const std::uint64_t> remote_ptrs, std::span<const std::size_t> lens) {
  // The error has two counts only: 3 local and 2 remote pointers are reported as ptrs=3, lens=2,
  // the same form as a wrong lens list.
  if (local_ptrs.size() != remote_ptrs.size()) {
    return std::unexpected(
        TransferError::batch_length_mismatch(local_ptrs.size(), remote_ptrs.size()));
  }
  if (local_ptrs.size() != lens.size()) {
    return std::unexpected(TransferError::batch_length_mismatch(local_ptrs.size(), lens.size()));
  }
  // The clock is read only for the record, when debug is on for it.
  if (!kvharbor_core::logging::enabled(kvharbor_core::logging::Level::kDebug, kEngineTarget)) {
    return RdmaBackend::batch_transfer_sync(backend_, kOpRdmaWrite, peer, local_ptrs, remote_ptrs,
                                            lens);
  }
  const auto start = std::chrono::steady_clock::now();
  auto bytes =
      RdmaBackend::batch_transfer_sync(backend_, kOpRdmaWrite, peer, local_ptrs, remote_ptrs, lens);
  // A failed batch returns before the record, so the log shows bandwidth for successful batches
  // only.
  if (!bytes) return bytes;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Guards the divisions below against a clock that did not advance. For 1 GiB in 0.5 s the record
  // shows elapsed_ms=500.000, bw_gbps=17.180 (decimal gigabits) and bw_gibps=2.000 (units of 2^30
  // bytes).
  if (seconds > 0) {
    KVH_DEBUG(kEngineTarget,
              "batch_transfer_sync_write e2e bandwidth: bytes={}, chunks={}, elapsed_ms={:.3f}, "
              "bw_gbps={:.3f}, bw_gibps={:.3f}",
              *bytes, local_ptrs.size(), seconds * 1000.0,
              static_cast<double>(*bytes) * 8.0 / seconds / 1e9,
              static_cast<double>(*bytes) / seconds / 1073741824.0);
  }
  return bytes;
}

}  // namespace kvharbor_transfer
