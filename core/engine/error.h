// EngineError: the error value of every fallible engine operation. Lower
// layers' failures travel inside it as text. The display form is what the
// Python caller sees in RuntimeError; the debug form is what log records
// show ("InstanceMissing(\"i0\")").
//
// Thread-safety: a plain value.
#pragma once

#include <cstdint>
#include <string>

#include "core/engine/load_state.h"

namespace kvharbor_core {

class EngineError {
 public:
  enum class Kind {
    kInstanceMissing,   // "instance {} not found"
    kWorkerMissing,     // "device {} not found in instance {}"
    kInvalidArgument,   // "invalid argument: {}"
    kCudaInit,          // "failed to initialize CUDA: {}"
    kStorage,           // "storage error: {}"
    kPoisoned,          // "internal lock poisoned: {}"
    kTopologyMismatch,  // "topology mismatch: {}"
  };

  static EngineError instance_missing(std::string instance_id);
  static EngineError worker_missing(std::string instance_id, std::int32_t device_id);
  static EngineError invalid_argument(std::string message);
  static EngineError cuda_init(std::string message);
  static EngineError storage(std::string message);
  // For a lock found poisoned; `lock_name` must outlive the error.
  static EngineError poisoned(const char* lock_name);
  static EngineError topology_mismatch(std::string message);
  // Storage("LoadState: <record error>").
  static EngineError from(const LoadStateError& error);

  Kind kind() const { return kind_; }
  // The text payload: instance id, message or lock name.
  const std::string& text() const { return text_; }
  // The device id of kWorkerMissing, else 0.
  std::int32_t device_id() const { return device_id_; }

  std::string display() const;
  std::string debug() const;

  friend bool operator==(const EngineError&, const EngineError&) = default;

 private:
  EngineError(Kind kind, std::string text, std::int32_t device_id = 0)
      : kind_(kind), text_(std::move(text)), device_id_(device_id) {}

  Kind kind_;
  std::string text_;
  std::int32_t device_id_;
};

}  // namespace kvharbor_core
