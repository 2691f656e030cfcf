/*
 * Builds the engine's error values and renders them as text in two forms. The named factories pair
 * a kind with its payload, and display() and debug() each switch on that kind to choose the
 * wording. A new kind needs a case in both switches, or it renders as an empty string.
 */
#include "core/engine/error.h"

#include <fmt/format.h>

#include "core/base/format.h"

namespace kvharbor_core {

EngineError EngineError::instance_missing(std::string instance_id) {
  return {Kind::kInstanceMissing, std::move(instance_id)};
}
// The one factory that sets a device id; the others leave it at 0. Equality compares the id as
// well.
EngineError EngineError::worker_missing(std::string instance_id, std::int32_t device_id) {
  return {Kind::kWorkerMissing, std::move(instance_id), device_id};
}
EngineError EngineError::invalid_argument(std::string message) {
  return {Kind::kInvalidArgument, std::move(message)};
}
EngineError EngineError::cuda_init(std::string message) {
  return {Kind::kCudaInit, std::move(message)};
}
EngineError EngineError::storage(std::string message) {
  return {Kind::kStorage, std::move(message)};
}
// The name becomes a std::string, so its characters are copied and it must not be null.
EngineError EngineError::poisoned(const char* lock_name) { return {Kind::kPoisoned, lock_name}; }
EngineError EngineError::topology_mismatch(std::string message) {
  return {Kind::kTopologyMismatch, std::move(message)};
}
// Only the record error's text survives, under the storage kind. A text of "x" is displayed as
// "storage error: LoadState: x".
EngineError EngineError::from(const LoadStateError& error) {
  return storage(fmt::format("LoadState: {}", error.display()));
}

std::string EngineError::display() const {
  switch (kind_) {
    case Kind::kInstanceMissing:
      return fmt::format("instance {} not found", text_);
    case Kind::kWorkerMissing:
      // The device comes first here, but second in debug(): instance i0 and device 3 give "device
      // 3 not found in instance i0" and WorkerMissing("i0", 3).
      return fmt::format("device {} not found in instance {}", device_id_, text_);
    case Kind::kInvalidArgument:
      return fmt::format("invalid argument: {}", text_);
    case Kind::kCudaInit:
      return fmt::format("failed to initialize CUDA: {}", text_);
    case Kind::kStorage:
      return fmt::format("storage error: {}", text_);
    case Kind::kPoisoned:
      return fmt::format("internal lock poisoned: {}", text_);
    case Kind::kTopologyMismatch:
      return fmt::format("topology mismatch: {}", text_);
  }
  // Reached only if kind_ matches none of the cases.
  return {};
}

// The payload passes through debug_quote() here, whereas display() inserts it as it is.
std::string EngineError::debug() const {
  switch (kind_) {
    case Kind::kInstanceMissing:
      return fmt::format("InstanceMissing({})", debug_quote(text_));
    case Kind::kWorkerMissing:
      return fmt::format("WorkerMissing({}, {})", debug_quote(text_), device_id_);
    case Kind::kInvalidArgument:
      return fmt::format("InvalidArgument({})", debug_quote(text_));
    case Kind::kCudaInit:
      return fmt::format("CudaInit({})", debug_quote(text_));
    case Kind::kStorage:
      return fmt::format("Storage({})", debug_quote(text_));
    case Kind::kPoisoned:
      return fmt::format("Poisoned({})", debug_quote(text_));
    case Kind::kTopologyMismatch:
      return fmt::format("TopologyMismatch({})", debug_quote(text_));
  }
  return {};
}

}  // namespace kvharbor_core
