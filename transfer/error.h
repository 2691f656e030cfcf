// TransferError: the error value of every fallible operation of the transfer
// library. The display form is what error records show; the debug form is
// the variant name with its data ("Backend(\"failed to open device\")").
//
// Thread-safety: a plain value; moves freely between threads.
#pragma once

#include <cstdint>
#include <string>

namespace kvharbor_transfer {

class TransferError {
 public:
  enum class Kind {
    kNotInitialized,       // "transfer engine not initialized"
    kInvalidArgument,      // "invalid argument: {}"
    kBatchLengthMismatch,  // "batch length mismatch: ptrs={}, lens={}"
    kMemoryNotRegistered,  // "memory is not registered: ptr={:#x}"
    kRdmaDeviceNotFound,   // "rdma device not found: {}"
    kBackend,              // "backend error: {}"
  };

  static TransferError not_initialized();
  static TransferError invalid_argument(std::string message);
  static TransferError batch_length_mismatch(std::uint64_t ptrs, std::uint64_t lens);
  static TransferError memory_not_registered(std::uint64_t ptr);
  static TransferError rdma_device_not_found(std::string nic_name);
  static TransferError backend(std::string message);

  Kind kind() const { return kind_; }
  // The text payload (message or NIC name), empty for the other kinds.
  const std::string& text() const { return text_; }
  // ptrs of kBatchLengthMismatch, ptr of kMemoryNotRegistered, else 0.
  std::uint64_t first() const { return first_; }
  // lens of kBatchLengthMismatch, else 0.
  std::uint64_t second() const { return second_; }

  std::string display() const;
  std::string debug() const;

  friend bool operator==(const TransferError&, const TransferError&) = default;

 private:
  TransferError(Kind kind, std::string text, std::uint64_t first = 0, std::uint64_t second = 0)
      : kind_(kind), text_(std::move(text)), first_(first), second_(second) {}

  Kind kind_;
  std::string text_;
  std::uint64_t first_;
  std::uint64_t second_;
};

}  // namespace kvharbor_transfer
