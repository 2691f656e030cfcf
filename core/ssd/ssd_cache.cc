#include "core/ssd/ssd_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/base/logging.h"
#include "core/base/os_error.h"
#include "core/base/thread.h"
#include "core/ssd/ssd_prefetch.h"
#include "core/ssd/ssd_writer.h"

namespace kvharbor_core {

namespace {

constexpr char kTarget[] = "kvharbor_core::ssd_cache";

// The tier's io_uring engine: one shard of 128 entries, no submission
// polling (its idle time, 10 ms, is then unused).
constexpr UringConfig kUringConfig{1, 128, 10, false};

// An engine pointer that also holds the file its requests target. The
// holder's members go in reverse order: the engine stops (joining its
// shards) before the file's reference is released.
std::shared_ptr<UringIoEngine> hold_file_with(std::shared_ptr<UringIoEngine> engine,
                                              std::shared_ptr<const CacheFile> file) {
  struct Holder {
    std::shared_ptr<const CacheFile> file;
    std::shared_ptr<UringIoEngine> engine;
  };
  auto holder = std::make_shared<Holder>(Holder{std::move(file), std::move(engine)});
  UringIoEngine* raw = holder->engine.get();
  return std::shared_ptr<UringIoEngine>(std::move(holder), raw);
}

}  // namespace

std::expected<std::shared_ptr<const CacheFile>, IoError> CacheFile::create(const std::string& path,
                                                                           std::uint64_t capacity) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);  // mode 0777 less the umask
    if (error) return std::unexpected(IoError::os(error.value()));
  }
  // Not truncated on open: the file may be another engine's until the lock
  // says otherwise.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_DIRECT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError::os(errno));
  std::shared_ptr<const CacheFile> file(new CacheFile(fd));
  // One engine per file: a second one would truncate the first one's blocks
  // and write its own at the same offsets. The lock belongs to this open
  // file and so lasts until the tier's last holder closes it; a program
  // exec'd from here never holds it (O_CLOEXEC).
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return std::unexpected(
          IoError::other(fmt::format("cache file {} is locked by another storage engine", path)));
    }
    return std::unexpected(IoError::os(errno));
  }
  if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(capacity)) != 0)
    return std::unexpected(IoError::os(errno));
  return file;
}

CacheFile::~CacheFile() { ::close(fd_); }

namespace ssd_cache {

void append_slot_segments(std::vector<iovec>& segments, const SlotMeta& slot, std::byte* k,
                          std::byte* v) {
  if (!slot.split) {
    segments.push_back({k, static_cast<std::size_t>(slot.size)});
    return;
  }
  const auto half = static_cast<std::size_t>(slot.size / 2);
  segments.push_back({k, half});
  segments.push_back({v, half});
}

std::expected<std::pair<SsdState, SsdReceivers>, IoError> open_tier(SsdCacheConfig config) {
  auto file = CacheFile::create(config.path, config.capacity_bytes);
  if (!file) return std::unexpected(file.error());
  auto engine = UringIoEngine::create((*file)->fd(), kUringConfig);
  if (!engine) return std::unexpected(engine.error());  // the file closes with `file`
  std::shared_ptr<UringIoEngine> uring = hold_file_with(std::move(*engine), *file);
  // Returning drops the engine, then the file.
  if (config.write_queue_depth == 0)
    return std::unexpected(IoError::invalid_input("write_queue_depth must be greater than zero"));
  if (config.prefetch_queue_depth == 0)
    return std::unexpected(
        IoError::invalid_input("prefetch_queue_depth must be greater than zero"));
  auto [write_tx, write_rx] = channel::bounded<SsdWriteBatch>(config.write_queue_depth);
  auto [prefetch_tx, prefetch_rx] = channel::bounded<PrefetchBatch>(config.prefetch_queue_depth);
  return std::pair<SsdState, SsdReceivers>{
      SsdState{std::move(config), std::move(*file), std::move(uring), std::move(write_tx),
               std::move(prefetch_tx)},
      SsdReceivers{std::move(write_rx), std::move(prefetch_rx)}};
}

void spawn_workers(const SsdState& state, std::shared_ptr<const SsdStorageHandle> handle,
                   SsdReceivers receivers) {
  const std::uint64_t capacity = state.config.capacity_bytes;
  auto writer = Thread::spawn(
      "ssd-writer", [handle, queue = std::move(receivers.write_rx), uring = state.uring,
                     inflight = state.config.write_inflight, capacity]() mutable {
        ssd_writer_loop(std::move(handle), std::move(queue), std::move(uring), inflight, capacity);
      });
  if (writer) {
    writer->detach();
  } else {
    KVH_ERROR(kTarget, "failed to spawn SSD writer thread: {}", os_error_text(writer.error()));
  }
  auto prefetch = Thread::spawn(
      "ssd-prefetch", [handle, queue = std::move(receivers.prefetch_rx), uring = state.uring,
                       inflight = state.config.prefetch_inflight, capacity]() mutable {
        ssd_prefetch_loop(std::move(handle), std::move(queue), std::move(uring), capacity,
                          inflight);
      });
  if (prefetch) {
    prefetch->detach();
  } else {
    KVH_ERROR(kTarget, "failed to spawn SSD prefetch thread: {}", os_error_text(prefetch.error()));
  }
  KVH_DEBUG(kTarget, "SSD workers spawned");
}

}  // namespace ssd_cache

}  // namespace kvharbor_core
