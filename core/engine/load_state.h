// The load-state record: a 32-byte named shared-memory segment holding the
// outcome of one batch load (0 pending, 1 done, -1 failed), written once by
// whoever finishes or abandons the load and polled by the caller. Another
// process must be able to read and write it, so the layout is fixed:
//
//   offset 0   u64  header offset D (8: the first 8-aligned address at
//                   least 8 bytes past the start of the mapping)
//   offset D   u32  magic 0x4B484C53 ("KHLS", bytes 'S','L','H','K')
//          +4  u32  version 1
//          +8  i64  state
//   then zeros up to 32 bytes
//
// All fields are little-endian; readers follow the stored offset.
//
// Thread-safety: a LoadState handle is immutable after construction; the
// state field is read and written with single aligned 8-byte atomic
// accesses, so any number of threads and processes may use it without a
// lock. A writer stores the outcome only after the work it reports on has
// completed (release), so a reader that sees 1 (acquire) may use the loaded
// memory.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/platform/shmem.h"

namespace kvharbor_core {

class LoadStateError {
 public:
  struct CreateShmem {
    ShmemError error;
  };
  struct OpenShmem {
    ShmemError error;
  };
  struct MappingTooSmall {
    std::uint64_t actual;
    std::uint64_t required;
  };
  struct Overflow {};
  struct InvalidOffset {
    std::uint64_t offset;
    std::uint64_t len;
  };
  struct Misaligned {
    std::uint64_t ptr;
    std::uint64_t align;
  };
  struct NullPointer {};
  struct InvalidHeader {
    std::uint32_t magic;
    std::uint32_t version;
  };
  using Variant = std::variant<CreateShmem, OpenShmem, MappingTooSmall, Overflow, InvalidOffset,
                               Misaligned, NullPointer, InvalidHeader>;

  template <typename V>
  LoadStateError(V v) : variant_(std::move(v)) {}  // NOLINT: implicit from each variant

  const Variant& variant() const { return variant_; }

  // "shared memory too small (actual=16 bytes, required=32 bytes)".
  std::string display() const;
  // "MappingTooSmall { actual: 16, required: 32 }", "OpenShmem(MapOpenFailed(2))".
  std::string debug() const;

 private:
  Variant variant_;
};

// Finds and checks the header of a mapped record, reading only inside
// `mapping` (whose data() is the mapping's start address B). Returns the
// header offset D. Checks, first failure returned: L < 32; D < 8; B + D
// overflowing; D + 16 > L; B + D not 8-aligned; magic or version wrong.
std::expected<std::uint64_t, LoadStateError> locate_load_state_header(
    std::span<const std::byte> mapping);

class LoadState {
 public:
  static constexpr std::uint32_t kMagic = 0x4B484C53;  // "KHLS"
  static constexpr std::uint32_t kVersion = 1;
  static constexpr std::size_t kSize = 32;
  static constexpr std::string_view kNamePrefix = "harbor_load_";

  // Creates a fresh record named "harbor_load_" and a random version-4 UUID
  // (32 lowercase hex digits), with state 0. The result owns the name.
  static std::expected<LoadState, LoadStateError> create();

  // Opens an existing record by name and checks it. Leaves the segment
  // unchanged; the result does not own the name.
  static std::expected<LoadState, LoadStateError> attach(std::string name);

  LoadState(LoadState&&) = default;
  LoadState& operator=(LoadState&&) = default;

  const std::string& name() const { return memory_.name(); }

  // The current state; one aligned 8-byte load, never blocks.
  std::int64_t get() const;

  // Stores the outcome (1 done, -1 failed) with one aligned 8-byte store.
  // REQUIRES: the work being reported on has completed.
  void set(std::int64_t state) const;

 private:
  LoadState(SharedMemory memory, std::uint64_t header_offset);
  std::int64_t* state_field() const;

  SharedMemory memory_;
  std::uint64_t header_offset_;
};

}  // namespace kvharbor_core
