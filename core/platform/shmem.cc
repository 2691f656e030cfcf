#include "core/platform/shmem.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

namespace kvharbor_core {

namespace {

// The shared-memory file system, as glibc's shm_open reaches it.
constexpr std::string_view kShmDir = "/dev/shm/";

// Names the kernel would refuse or truncate: as long as a path can be, or
// holding a zero byte that would cut the name short.
int name_error(std::string_view name) {
  if (name.size() >= 4096) return ENAMETOOLONG;
  if (name.find('\0') != std::string_view::npos) return EINVAL;
  return 0;
}

// A segment as the file system knows it: the same name may stand for
// another object later, the same (device, inode) may not while a mapping
// of it is alive.
struct SegmentId {
  dev_t dev;
  ino_t ino;
  friend bool operator==(const SegmentId&, const SegmentId&) = default;
};

struct SegmentIdHash {
  std::size_t operator()(const SegmentId& id) const {
    return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(id.dev) * 0x9e3779b97f4a7c15ull ^
                                      static_cast<std::uint64_t>(id.ino));
  }
};

}  // namespace

class SharedMemory::Mapping {
 public:
  Mapping(void* addr, std::size_t len, std::optional<SegmentId> id)
      : addr_(addr), len_(len), id_(id) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();

  std::span<std::byte> bytes() const { return {static_cast<std::byte*>(addr_), len_}; }
  std::size_t len() const { return len_; }

 private:
  void* addr_;
  std::size_t len_;
  std::optional<SegmentId> id_;  // absent: not in the table
};

namespace {

using Mapping = SharedMemory::Mapping;

// The live mappings of this process, by segment. Entries are weak: a
// mapping goes with its last handle and then leaves the table. The table
// is never destroyed, since handles may be dropped while the process ends.
//
// Batch loads on many threads each attach their own record, twice per
// call: one lock for the whole table would be a line every call writes.
// The table is therefore split into shards by segment, each with its own
// lock on its own cache line, so that calls on different records meet only
// when their segments share a shard.
class MappingTable {
 public:
  static MappingTable& get() {
    static MappingTable* table = new MappingTable();
    return *table;
  }

  // The live mapping of `id` when it covers `len` bytes, else null.
  std::shared_ptr<const Mapping> find(const SegmentId& id, std::size_t len) {
    Shard& shard = shard_of(id);
    std::lock_guard lock(shard.mu);
    const auto found = shard.mappings.find(id);
    if (found == shard.mappings.end()) return nullptr;
    std::shared_ptr<const Mapping> mapping = found->second.lock();
    return mapping != nullptr && mapping->len() == len ? mapping : nullptr;
  }

  // Makes `mapping` the one that later opens of `id` share.
  void insert(const SegmentId& id, const std::shared_ptr<const Mapping>& mapping) {
    Shard& shard = shard_of(id);
    std::lock_guard lock(shard.mu);
    shard.mappings[id] = mapping;
  }

  // Called as a mapping of `id` goes: forgets it unless a newer mapping
  // took its place.
  void forget(const SegmentId& id) {
    Shard& shard = shard_of(id);
    std::lock_guard lock(shard.mu);
    const auto found = shard.mappings.find(id);
    if (found != shard.mappings.end() && found->second.expired()) shard.mappings.erase(found);
  }

 private:
  static constexpr std::size_t kShards = 64;

  struct alignas(64) Shard {
    std::mutex mu;
    std::unordered_map<SegmentId, std::weak_ptr<const Mapping>, SegmentIdHash>
        mappings;  // guarded by mu
  };

  MappingTable() {
    // A child forked while another thread held a lock would wait for it
    // forever: every shard's lock is taken across fork, in shard order, and
    // released on both sides.
    ::pthread_atfork(
        [] {
          for (Shard& shard : get().shards_) shard.mu.lock();
        },
        [] { get().unlock_all(); }, [] { get().unlock_all(); });
  }

  void unlock_all() {
    for (Shard& shard : shards_) shard.mu.unlock();
  }

  Shard& shard_of(const SegmentId& id) { return shards_[SegmentIdHash{}(id) % kShards]; }

  Shard shards_[kShards];
};

std::optional<SegmentId> segment_id(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return SegmentId{st.st_dev, st.st_ino};
}

// Wraps a fresh mapping and offers it to later opens of the same segment.
std::shared_ptr<const Mapping> share(void* addr, std::size_t len, std::optional<SegmentId> id) {
  auto mapping = std::make_shared<const Mapping>(addr, len, id);
  if (id) MappingTable::get().insert(*id, mapping);
  return mapping;
}

// Where shm_open finds a name: glibc drops leading slashes and refuses any
// other slash. Returns false for a name it would refuse, or one that does
// not fit.
bool shm_path(std::string_view name, std::span<char> out) {
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (name.empty() || name.find('/') != std::string_view::npos) return false;
  if (kShmDir.size() + name.size() + 1 > out.size()) return false;
  std::memcpy(out.data(), kShmDir.data(), kShmDir.size());
  std::memcpy(out.data() + kShmDir.size(), name.data(), name.size());
  out[kShmDir.size() + name.size()] = '\0';
  return true;
}

// The live mapping of the object that `name` stands for now, found without
// a descriptor: a batch load attaches its record twice, from any number of
// threads at once, and every descriptor taken and closed goes through the
// process's one descriptor table. The name's (device, inode) are read from
// the shared-memory file system without following a symbolic link (as
// shm_open does not) and compared with those of the live mappings: a
// mapping keeps its object, and the file system does not give a live
// object's inode number to another one, so a match is a mapping of this
// very object, and a name removed or made again since never matches an
// older mapping. Null when the name is absent, not where glibc puts it,
// or not mapped here whole; the caller then opens it.
std::shared_ptr<const Mapping> find_mapped(std::string_view name) {
  char path[kShmDir.size() + 4096];
  if (!shm_path(name, path)) return nullptr;
  struct stat st {};
  if (::lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return nullptr;
  return MappingTable::get().find(SegmentId{st.st_dev, st.st_ino},
                                  static_cast<std::size_t>(st.st_size));
}

}  // namespace

SharedMemory::Mapping::~Mapping() {
  if (id_) MappingTable::get().forget(*id_);
  ::munmap(addr_, len_);
}

std::string ShmemError::display() const {
  switch (kind_) {
    case Kind::kMappingIdExists:
      return "Shared memory OS specific ID already exists";
    case Kind::kMapCreateFailed:
      return fmt::format("Creating the shared memory failed, os error {}", code_);
    case Kind::kUnknownOsError:
      return fmt::format("An unexpected OS error occurred, os error {}", code_);
    case Kind::kMapOpenFailed:
      return fmt::format("Opening the shared memory failed, os error {}", code_);
  }
  return {};
}

std::string ShmemError::debug() const {
  switch (kind_) {
    case Kind::kMappingIdExists:
      return "MappingIdExists";
    case Kind::kMapCreateFailed:
      return fmt::format("MapCreateFailed({})", code_);
    case Kind::kUnknownOsError:
      return fmt::format("UnknownOsError({})", code_);
    case Kind::kMapOpenFailed:
      return fmt::format("MapOpenFailed({})", code_);
  }
  return {};
}

std::expected<SharedMemory, ShmemError> SharedMemory::create(std::string name, std::size_t size) {
  using K = ShmemError::Kind;
  if (const int err = name_error(name))
    return std::unexpected(ShmemError(K::kMapCreateFailed, err));
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(err == EEXIST ? ShmemError(K::kMappingIdExists, 0)
                                         : ShmemError(K::kMapCreateFailed, err));
  }
  auto fail = [&](K kind) {
    const int err = errno;
    ::shm_unlink(name.c_str());
    ::close(fd);
    return std::unexpected(ShmemError(kind, err));
  };
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return fail(K::kUnknownOsError);
  // Setting the size reserves no space: on a full shared-memory file system
  // the first write into the mapping would raise SIGBUS. Reserve it here.
  if (size > 0) {
    if (const int err = ::posix_fallocate(fd, 0, static_cast<off_t>(size)); err != 0) {
      errno = err;
      return fail(K::kUnknownOsError);
    }
  }
  void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) return fail(K::kMapCreateFailed);
  // A segment whose identity cannot be read is still usable; it is only
  // not shared with later opens.
  const std::optional<SegmentId> id = segment_id(fd);
  ::close(fd);  // the mapping keeps the segment
  return SharedMemory(std::move(name), share(addr, size, id), /*owner=*/true);
}

std::expected<SharedMemory, ShmemError> SharedMemory::open(std::string name) {
  using K = ShmemError::Kind;
  if (const int err = name_error(name)) return std::unexpected(ShmemError(K::kMapOpenFailed, err));
  if (std::shared_ptr<const Mapping> mapped = find_mapped(name)) {
    return SharedMemory(std::move(name), std::move(mapped), /*owner=*/false);
  }
  const int fd = ::shm_open(name.c_str(), O_RDWR, 0);
  if (fd < 0) return std::unexpected(ShmemError(K::kMapOpenFailed, errno));
  auto fail = [&] {
    const int err = errno;
    ::close(fd);
    return std::unexpected(ShmemError(K::kMapOpenFailed, err));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail();
  const auto len = static_cast<std::size_t>(st.st_size);
  const SegmentId id{st.st_dev, st.st_ino};
  // The descriptor holds the segment open, so a live mapping of the same
  // identity is a mapping of this very object (one made since the look-up
  // above, by another thread).
  if (len > 0) {
    if (std::shared_ptr<const Mapping> mapped = MappingTable::get().find(id, len)) {
      ::close(fd);
      return SharedMemory(std::move(name), std::move(mapped), /*owner=*/false);
    }
  }
  // An empty segment cannot be mapped (EINVAL), which reports it as an open
  // failure rather than as a mapping of no bytes.
  void* addr = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) return fail();
  ::close(fd);  // the mapping keeps the segment
  return SharedMemory(std::move(name), share(addr, len, id), /*owner=*/false);
}

SharedMemory::SharedMemory(std::string name, std::shared_ptr<const Mapping> mapping, bool owner)
    : name_(std::move(name)),
      mapping_(std::move(mapping)),
      owner_(owner),
      owner_pid_(owner ? ::getpid() : 0) {}

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : name_(std::move(other.name_)),
      mapping_(std::move(other.mapping_)),
      owner_(std::exchange(other.owner_, false)),
      owner_pid_(other.owner_pid_) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    release();
    name_ = std::move(other.name_);
    mapping_ = std::move(other.mapping_);
    owner_ = std::exchange(other.owner_, false);
    owner_pid_ = other.owner_pid_;
  }
  return *this;
}

SharedMemory::~SharedMemory() { release(); }

std::span<std::byte> SharedMemory::bytes() const {
  return mapping_ != nullptr ? mapping_->bytes() : std::span<std::byte>{};
}

void SharedMemory::release() noexcept {
  mapping_.reset();  // unmaps with the last handle of this process
  if (owner_ && owner_pid_ == ::getpid()) ::shm_unlink(name_.c_str());
  owner_ = false;
}

}  // namespace kvharbor_core
