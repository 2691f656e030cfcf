/*
 * Creates, checks and accesses the shared-memory record through which a load's outcome is
 * reported. create lays out a new record and attach opens an existing one, passing it through
 * locate_load_state_header before trusting any offset in it. Both end in a LoadState that keeps
 * the mapping and the header offset, from which get and set derive the state field's address on
 * each call. Failures travel as LoadStateError, which renders itself as a sentence or as a
 * structured debug form.
 */
#include "core/engine/load_state.h"

#include <uuid/uuid.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <limits>

#include <fmt/format.h>

namespace kvharbor_core {

namespace {

constexpr std::uint64_t kHeaderLen = 16;   // magic, version, state
constexpr std::uint64_t kStateOffset = 8;  // within the header

// Merges several lambdas into one callable for std::visit. An error alternative that no lambda
// accepts fails to compile, so a new alternative must be added to both display and debug.
template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

std::string make_name() {
  uuid_t id;
  uuid_generate_random(id);  // RFC 4122 version 4, variant bits set
  std::string name(LoadState::kNamePrefix);
  // Two digits per byte keep leading zeros (0x0a becomes "0a"), so the 16 bytes always give 32
  // digits and, with the 12-character prefix, a name of 44.
  for (unsigned char b : id) name += fmt::format("{:02x}", b);
  return name;
}

template <typename T>
T read_le(std::span<const std::byte> bytes, std::uint64_t offset) {
  T value;
  // memcpy also works at unaligned offsets, which matters because the header is read at an offset
  // taken from the mapping. There is no bounds check here: the caller must have shown that offset
  // + sizeof(T) fits.
  std::memcpy(&value, bytes.data() + offset, sizeof value);  // x86-64 is little-endian
  return value;
}

// Every holder maps the record at an address of its own, so the state field
// has one address per mapping. ThreadSanitizer orders atomics by address
// and would miss that a store through one mapping is seen through another;
// each record's name therefore stands for one synchronization object.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
void* sync_object_of(const std::string& name) {
  static char objects[4096];
  // Names that hash to the same slot share an object. That can only add ordering in
  // ThreadSanitizer's view, so it causes no false race report.
  return &objects[std::hash<std::string>{}(name) % sizeof objects];
}
void annotate_acquire(const std::string& name) { __tsan_acquire(sync_object_of(name)); }
void annotate_release(const std::string& name) { __tsan_release(sync_object_of(name)); }
#else
void annotate_acquire(const std::string&) {}
void annotate_release(const std::string&) {}
#endif

}  // namespace

std::string LoadStateError::display() const {
  return std::visit(
      Overloaded{
          [](const CreateShmem& e) {
            return fmt::format("failed to create shared memory: {}", e.error.display());
          },
          [](const OpenShmem& e) {
            return fmt::format("failed to open shared memory: {}", e.error.display());
          },
          [](const MappingTooSmall& e) {
            return fmt::format("shared memory too small (actual={} bytes, required={} bytes)",
                               e.actual, e.required);
          },
          [](const Overflow&) {
            return std::string("address calculation overflowed when aligning LoadState mapping");
          },
          [](const InvalidOffset& e) {
            return fmt::format(
                "invalid LoadState offset (offset={}, len={}) recorded in shared memory", e.offset,
                e.len);
          },
          [](const Misaligned& e) {
            return fmt::format("aligned pointer {:#x} is not {}-byte aligned", e.ptr, e.align);
          },
          [](const NullPointer&) {
            return std::string("aligned LoadState pointer resolved to null");
          },
          [](const InvalidHeader& e) {
            return fmt::format(
                "invalid LoadState header (magic={:#x}, version={}, expected magic={:#x}, "
                "version={})",
                e.magic, e.version, LoadState::kMagic, LoadState::kVersion);
          },
      },
      variant_);
}

std::string LoadStateError::debug() const {
  return std::visit(
      Overloaded{
          [](const CreateShmem& e) { return fmt::format("CreateShmem({})", e.error.debug()); },
          [](const OpenShmem& e) { return fmt::format("OpenShmem({})", e.error.debug()); },
          [](const MappingTooSmall& e) {
            // Doubled braces are fmt's escape for literal ones.
            return fmt::format("MappingTooSmall {{ actual: {}, required: {} }}", e.actual,
                               e.required);
          },
          [](const Overflow&) { return std::string("Overflow"); },
          [](const InvalidOffset& e) {
            return fmt::format("InvalidOffset {{ offset: {}, len: {} }}", e.offset, e.len);
          },
          [](const Misaligned& e) {
            return fmt::format("Misaligned {{ ptr: {}, align: {} }}", e.ptr, e.align);
          },
          [](const NullPointer&) { return std::string("NullPointer"); },
          [](const InvalidHeader& e) {
            return fmt::format("InvalidHeader {{ magic: {}, version: {} }}", e.magic, e.version);
          },
      },
      variant_);
}

std::expected<std::uint64_t, LoadStateError> locate_load_state_header(
    std::span<const std::byte> mapping) {
  using E = LoadStateError;
  const std::uint64_t len = mapping.size();
  // Must come first: the read of the stored offset below needs at least 8 bytes to be mapped.
  if (len < LoadState::kSize) return std::unexpected(E::MappingTooSmall{len, LoadState::kSize});
  const std::uint64_t offset = read_le<std::uint64_t>(mapping, 0);
  // A smaller offset would place the header on top of the offset field itself, which fills bytes 0
  // to 7.
  if (offset < 8) return std::unexpected(E::InvalidOffset{offset, len});
  const auto base = reinterpret_cast<std::uintptr_t>(mapping.data());
  std::uintptr_t header_addr;
  if (__builtin_add_overflow(base, offset, &header_addr)) return std::unexpected(E::Overflow{});
  std::uint64_t end;
  // If the sum wrapped, the small result would pass the length check below and the header reads
  // would leave the mapping. The true requirement does not fit in 64 bits, so the maximum is
  // reported instead.
  if (__builtin_add_overflow(offset, kHeaderLen, &end)) {
    return std::unexpected(E::MappingTooSmall{len, std::numeric_limits<std::uint64_t>::max()});
  }
  // With a 32-byte mapping, offset 16 ends at 32 and passes, while 17 ends at 33 and is refused.
  // Only after this check may magic and version be read.
  if (end > len) return std::unexpected(E::MappingTooSmall{len, end});
  // The address is tested, not the offset, because the atomic accesses to the state need a truly
  // aligned address. The state lies 8 bytes past the header, so an aligned header means an aligned
  // state.
  if (header_addr % 8 != 0) return std::unexpected(E::Misaligned{header_addr, 8});
  const auto magic = read_le<std::uint32_t>(mapping, offset);
  const auto version = read_le<std::uint32_t>(mapping, offset + 4);
  if (magic != LoadState::kMagic || version != LoadState::kVersion) {
    return std::unexpected(E::InvalidHeader{magic, version});
  }
  return offset;
}

LoadState::LoadState(SharedMemory memory, std::uint64_t header_offset)
    : memory_(std::move(memory)), header_offset_(header_offset) {}

std::expected<LoadState, LoadStateError> LoadState::create() {
  using E = LoadStateError;
  auto memory = SharedMemory::create(make_name(), kSize);
  if (!memory) return std::unexpected(E::CreateShmem{memory.error()});
  // From here on an early return drops `memory`, which unmaps the segment
  // and removes the name: no partial record is left behind.
  const std::span<std::byte> bytes = memory->bytes();
  const std::uint64_t len = bytes.size();
  if (len < kSize) return std::unexpected(E::MappingTooSmall{len, kSize});
  const auto base = reinterpret_cast<std::uintptr_t>(bytes.data());
  std::uintptr_t padded;
  if (__builtin_add_overflow(base, std::uintptr_t{15}, &padded)) {
    return std::unexpected(E::Overflow{});
  }
  // Adding 15 and clearing the low three bits gives the first 8-aligned address at least 8 bytes
  // past base. For base 4096: 4111 rounds down to 4104, so the offset is 8. The result is at most
  // 15 for any base, so the header ends by byte 31 and fits in kSize.
  const std::uint64_t offset = (padded & ~std::uintptr_t{7}) - base;
  if (offset + kHeaderLen > len)
    return std::unexpected(E::MappingTooSmall{len, offset + kHeaderLen});
  std::memcpy(bytes.data(), &offset, sizeof offset);
  const std::uint32_t header[2] = {kMagic, kVersion};
  std::memcpy(bytes.data() + offset, header, sizeof header);
  const std::int64_t pending = 0;
  // Plain writes are enough for the whole record here, since this call has not yet returned the
  // random name to anyone who could attach.
  std::memcpy(bytes.data() + offset + kStateOffset, &pending, sizeof pending);
  return LoadState(std::move(*memory), offset);
}

std::expected<LoadState, LoadStateError> LoadState::attach(std::string name) {
  auto memory = SharedMemory::open(std::move(name));
  if (!memory) return std::unexpected(LoadStateError::OpenShmem{memory.error()});
  auto offset = locate_load_state_header(memory->bytes());
  // Returning here destroys `memory`, so a segment that fails the check does not stay mapped
  // through this call.
  if (!offset) return std::unexpected(offset.error());
  return LoadState(std::move(*memory), *offset);
}

std::int64_t* LoadState::state_field() const {
  // Relies on header_offset_ having been computed by create or checked by attach; nothing is
  // checked again here. The atomic_ref in get and set needs the 8-byte alignment those two
  // establish.
  return reinterpret_cast<std::int64_t*>(memory_.bytes().data() + header_offset_ + kStateOffset);
}

std::int64_t LoadState::get() const {
  const std::int64_t state =
      std::atomic_ref<std::int64_t>(*state_field()).load(std::memory_order_acquire);
  // The annotation follows the load, and in set it precedes the store. Thus whenever a reader sees
  // a new state, the matching release has already been recorded; the reverse order could produce
  // false race reports.
  annotate_acquire(name());
  return state;
}

void LoadState::set(std::int64_t state) const {
  annotate_release(name());
  std::atomic_ref<std::int64_t>(*state_field()).store(state, std::memory_order_release);
}

}  // namespace kvharbor_core
