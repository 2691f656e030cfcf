/*
 * Builds error values through one factory per kind and renders them in two text forms. The kind
 * decides which of the text and the two numbers carry data, and both renderers switch on it, so a
 * new kind needs a factory and a case in each.
 */
#include "transfer/error.h"

#include <fmt/format.h>

#include "core/base/format.h"

namespace kvharbor_transfer {

// Fields a kind does not use stay empty or 0, so the defaulted equality compares only meaningful
// data.
TransferError TransferError::not_initialized() { return {Kind::kNotInitialized, {}}; }
TransferError TransferError::invalid_argument(std::string message) {
  return {Kind::kInvalidArgument, std::move(message)};
}
TransferError TransferError::batch_length_mismatch(std::uint64_t ptrs, std::uint64_t lens) {
  return {Kind::kBatchLengthMismatch, {}, ptrs, lens};
}
TransferError TransferError::memory_not_registered(std::uint64_t ptr) {
  return {Kind::kMemoryNotRegistered, {}, ptr};
}
TransferError TransferError::rdma_device_not_found(std::string nic_name) {
  return {Kind::kRdmaDeviceNotFound, std::move(nic_name)};
}
TransferError TransferError::backend(std::string message) {
  return {Kind::kBackend, std::move(message)};
}

std::string TransferError::display() const {
  // There is no default case, which lets the compiler warn when a new kind is left out; the return
  // after the switch covers values outside the enum.
  switch (kind_) {
    case Kind::kNotInitialized:
      return "transfer engine not initialized";
    case Kind::kInvalidArgument:
      return fmt::format("invalid argument: {}", text_);
    case Kind::kBatchLengthMismatch:
      return fmt::format("batch length mismatch: ptrs={}, lens={}", first_, second_);
    case Kind::kMemoryNotRegistered:
      return fmt::format("memory is not registered: ptr={:#x}", first_);
    case Kind::kRdmaDeviceNotFound:
      return fmt::format("rdma device not found: {}", text_);
    case Kind::kBackend:
      return fmt::format("backend error: {}", text_);
  }
  return {};
}

std::string TransferError::debug() const {
  using kvharbor_core::debug_quote;
  switch (kind_) {
    case Kind::kNotInitialized:
      return "NotInitialized";
    case Kind::kInvalidArgument:
      return fmt::format("InvalidArgument({})", debug_quote(text_));
    case Kind::kBatchLengthMismatch:
      return fmt::format("BatchLengthMismatch {{ ptrs: {}, lens: {} }}", first_, second_);
    case Kind::kMemoryNotRegistered:
      // Decimal here but hexadecimal in display(): ptr 4096 reads "ptr: 4096" in this form and
      // "ptr=0x1000" in the other.
      return fmt::format("MemoryNotRegistered {{ ptr: {} }}", first_);
    case Kind::kRdmaDeviceNotFound:
      return fmt::format("RdmaDeviceNotFound({})", debug_quote(text_));
    case Kind::kBackend:
      return fmt::format("Backend({})", debug_quote(text_));
  }
  return {};
}

}  // namespace kvharbor_transfer
