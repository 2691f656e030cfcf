// One mapping of a named POSIX shared-memory segment, and its errors.
//
// A SharedMemory that created its segment owns the name: dropping it removes
// the name. Ownership stays with the creating process: a forked child that
// drops its copy leaves the parent's name in place. Names are passed to
// shm_open unchanged (no leading "/" is required; glibc places them under
// the shared-memory file system).
//
// A handle keeps no descriptor: the segment's descriptor is closed as soon
// as it is mapped (the mapping alone keeps the segment). So a process may
// hold any number of handles under a low descriptor limit, and in a process
// started with standard error closed no handle sits on descriptor 2, where
// log records would be written into the segment.
//
// Handles of one segment in one process share one mapping: opening a
// segment this process has mapped already (the same object, of the same
// size) takes another reference to that mapping instead of mapping it
// again. Such an open costs no descriptor, only a stat of the name: the
// name's device and inode, compared with those of the live mappings, tell
// the very object apart from one made later under the same name. The
// mapping goes when its last handle does. Mapping and unmapping serialize
// on the process's address space; a batch load opens its record twice,
// from any number of threads at once, and so never waits for that.
//
// Thread-safety: the handle is immutable after construction; the table of
// mappings is split into shards, each with a lock of its own. What threads
// or processes do with the mapped bytes is up to the caller.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kvharbor_core {

class ShmemError {
 public:
  enum class Kind {
    kMappingIdExists,  // creating: the name exists already
    kMapCreateFailed,  // creating: bad name, cannot create or map
    kUnknownOsError,   // creating: the size cannot be set or its space reserved
    kMapOpenFailed,    // opening: bad name, cannot open, stat or map
  };

  ShmemError(Kind kind, int code) : kind_(kind), code_(code) {}

  Kind kind() const { return kind_; }
  // The operating system's error number (0 for kMappingIdExists).
  int code() const { return code_; }

  // "Opening the shared memory failed, os error 2".
  std::string display() const;
  // "MapOpenFailed(2)", "MappingIdExists".
  std::string debug() const;

 private:
  Kind kind_;
  int code_;
};

class SharedMemory {
 public:
  // Creates the segment exclusively with mode 0600, sizes it to `size` bytes
  // (reserving the space, so that writes into the mapping cannot fault)
  // and maps it shared for reading and writing. A failure after the name was
  // created removes the name again.
  static std::expected<SharedMemory, ShmemError> create(std::string name, std::size_t size);

  // Opens an existing segment for reading and writing and maps all of it.
  static std::expected<SharedMemory, ShmemError> open(std::string name);

  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  ~SharedMemory();

  const std::string& name() const { return name_; }
  bool is_owner() const { return owner_; }
  // The mapped bytes; valid until this handle is dropped.
  std::span<std::byte> bytes() const;

  // One mapping of one segment, shared by this process's handles of it.
  class Mapping;

 private:
  SharedMemory(std::string name, std::shared_ptr<const Mapping> mapping, bool owner);
  void release() noexcept;

  std::string name_;
  std::shared_ptr<const Mapping> mapping_;  // null once moved from
  bool owner_ = false;
  int owner_pid_ = 0;  // the process that created the segment
};

}  // namespace kvharbor_core
