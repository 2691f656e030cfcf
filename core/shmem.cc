/*
 * Creates, opens and releases named POSIX shared-memory segments mapped read-write into the
 * process. create() and open() check the name, get a descriptor, map the segment and close the
 * descriptor, so a finished object holds only the mapping and the name. Failures come back as a
 * ShmemError carrying a kind and an errno value. The creating object is the owner, and its
 * release() also removes the name; an object from open() only unmaps.
 */
#include "core/shmem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace kvharbor_core {

namespace {

// Names the kernel would refuse or truncate: as long as a path can be, or
// holding a zero byte that would cut the name short.
int name_error(std::string_view name) {
  // The limit leaves room for the terminating zero: 4095 bytes pass, 4096 fail.
  if (name.size() >= 4096) return ENAMETOOLONG;
  if (name.find('\0') != std::string_view::npos) return EINVAL;
  return 0;
}

}  // namespace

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
    // The code is 0 because neither text form prints one for this kind. This return comes before
    // the cleanup helper exists, so a segment that someone else created keeps its name.
    return std::unexpected(err == EEXIST ? ShmemError(K::kMappingIdExists, 0)
                                         : ShmemError(K::kMapCreateFailed, err));
  }
  auto fail = [&](K kind) {
    // Saved first, since the unlink and close below may overwrite errno.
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
      // posix_fallocate returns its error instead of setting errno, which is where the helper
      // reads it.
      errno = err;
      return fail(K::kUnknownOsError);
    }
  }
  // A size of 0 skips the reservation and fails here with EINVAL, so the new name is removed again
  // and the caller gets kMapCreateFailed.
  void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) return fail(K::kMapCreateFailed);
  ::close(fd);  // the mapping keeps the segment
  return SharedMemory(std::move(name), addr, size, /*owner=*/true);
}

std::expected<SharedMemory, ShmemError> SharedMemory::open(std::string name) {
  using K = ShmemError::Kind;
  if (const int err = name_error(name)) return std::unexpected(ShmemError(K::kMapOpenFailed, err));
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
  // An empty segment cannot be mapped (EINVAL), which reports it as an open
  // failure rather than as a mapping of no bytes.
  void* addr = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) return fail();
  ::close(fd);
  return SharedMemory(std::move(name), addr, len, /*owner=*/false);
}

SharedMemory::SharedMemory(std::string name, void* addr, std::size_t len, bool owner)
    : name_(std::move(name)),
      addr_(addr),
      len_(len),
      owner_(owner),
      owner_pid_(owner ? ::getpid() : 0) {}

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : name_(std::move(other.name_)),
      addr_(std::exchange(other.addr_, nullptr)),
      len_(std::exchange(other.len_, 0)),
      owner_(std::exchange(other.owner_, false)),
      owner_pid_(other.owner_pid_) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    // Drops the current mapping, and the name if owned, before the members that identify them are
    // overwritten.
    release();
    name_ = std::move(other.name_);
    addr_ = std::exchange(other.addr_, nullptr);
    len_ = std::exchange(other.len_, 0);
    owner_ = std::exchange(other.owner_, false);
    owner_pid_ = other.owner_pid_;
  }
  return *this;
}

SharedMemory::~SharedMemory() { release(); }

void SharedMemory::release() noexcept {
  if (addr_ != nullptr) ::munmap(addr_, len_);
  // A forked child inherits owner_ as true but has another pid, so its destructor leaves the name
  // to the parent. Unlinking removes only the name; mappings in other processes stay usable.
  if (owner_ && owner_pid_ == ::getpid()) ::shm_unlink(name_.c_str());
  addr_ = nullptr;
  owner_ = false;
}

}  // namespace kvharbor_core
