/*
 * Builds a storage engine for a test, feeds its insert worker and waits for the effects by polling
 * or by a reply. Save batches and clean-up commands go through one queue in order, so the reply to
 * a clean-up shows that the batches sent before it are done. Sealed blocks come back through a
 * notification channel as weak references. Other helpers make blocks and byte patterns in the
 * layout of the cache file, so tests can compare memory, file and pattern byte for byte. A pool
 * that is too small or an engine that cannot be built aborts the process.
 */
#include "tests/support/storage_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "core/base/os_error.h"
#include "core/platform/uring.h"

namespace kvharbor_test {

using namespace kvharbor_core;

namespace {

StorageEngine::Created make_engine(std::uint64_t capacity, bool admission,
                                   std::vector<NumaNode> nodes, const std::string& node_dir,
                                   std::optional<SsdCacheConfig> ssd) {
  auto created = StorageEngine::new_with_config(
      capacity, false, StorageConfig{std::nullopt, std::move(ssd), 1500, admission, true},
      std::move(nodes), node_dir);
  if (!created) std::abort();  // a test set-up error
  return std::move(*created);
}

}  // namespace

std::expected<TempDir, std::string> direct_io_dir() {
  TempDir dir;
  const std::string probe = dir.str() + "/probe";
  // Opening with O_DIRECT is itself the check: a file system without direct I/O refuses the flag
  // here. On this early return `dir` goes out of scope and takes its directory with it.
  const int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_DIRECT, 0600);
  if (fd < 0) {
    return std::unexpected(fmt::format(
        "the file system of {} refuses direct I/O ({}); point TMPDIR at a disk file system",
        dir.str(), os_error_text(errno)));
  }
  std::optional<std::string> refused;
  {
    auto engine = UringIoEngine::create(fd, {1, 4, 0, false});
    if (!engine) refused = engine.error().display();
  }  // the probe's shard has stopped before the descriptor closes
  close(fd);
  unlink(probe.c_str());
  if (refused) return std::unexpected(fmt::format("the kernel refuses io_uring ({})", *refused));
  return dir;
}

SsdCacheConfig ssd_config(const TempDir& dir, std::uint64_t capacity, std::size_t write_inflight,
                          std::size_t prefetch_inflight, std::size_t queue_depth) {
  return SsdCacheConfig{dir.str() + "/ssd/cache.bin",
                        capacity,
                        queue_depth,
                        queue_depth,
                        write_inflight,
                        prefetch_inflight};
}

std::string pattern_bytes(unsigned seed, std::uint64_t len) {
  std::string bytes(len, '\0');
  // Sample byte: seed 1 at i = 1025 gives 131 + 2 * 7 + 2 = 147. As 7 is odd, the sector term
  // takes 256 different values before it repeats, so two different sectors within the same 128 KiB
  // do not look alike.
  for (std::uint64_t i = 0; i < len; ++i)
    bytes[i] = static_cast<char>((seed * 131 + i / 512 * 7 + i % 3) & 0xff);
  return bytes;
}

SealedBlockRef test_block(const std::shared_ptr<PinnedMemoryPool>& pool, std::size_t slots,
                          std::uint64_t slot_size, bool split, unsigned seed, NumaNode node) {
  auto allocation = PinnedMemoryPool::allocate(pool, slots * slot_size);
  if (allocation == nullptr) std::abort();  // the test sized its pool too small
  const std::string bytes = pattern_bytes(seed, slots * slot_size);
  SealedBlock block{std::vector<NumaNode>(slots, node), {}, slots * slot_size};
  const std::uint64_t half = slot_size / 2;
  // With 2 split slots of 1024 bytes, `half` is 512: the K halves go to 0 and 512, the V halves to
  // 1024 and 1536. `slot_size` has to be even for a split block, or the last byte of each slot is
  // not copied.
  for (std::size_t i = 0; i < slots; ++i) {
    const char* source = bytes.data() + i * slot_size;
    if (!split) {
      std::byte* k = allocation->ptr() + i * slot_size;
      std::memcpy(k, source, slot_size);
      block.slots.push_back(std::make_shared<const LayerBlock>(
          LayerBlock{k, allocation, nullptr, slot_size, nullptr}));
      continue;
    }
    std::byte* k = allocation->ptr() + i * half;
    std::byte* v = allocation->ptr() + (slots + i) * half;
    std::memcpy(k, source, half);
    std::memcpy(v, source + half, half);
    block.slots.push_back(
        std::make_shared<const LayerBlock>(LayerBlock{k, allocation, v, slot_size, allocation}));
  }
  return std::make_shared<const SealedBlock>(std::move(block));
}

std::string block_bytes(const SealedBlock& block) {
  std::string bytes;
  for (const LayerBlockRef& slot : block.slots) {
    const auto* k = reinterpret_cast<const char*>(slot->k_ptr);
    if (!slot->is_split()) {
      bytes.append(k, slot->size);
    } else {
      bytes.append(k, slot->size / 2);
      bytes.append(reinterpret_cast<const char*>(slot->v_ptr), slot->size / 2);
    }
  }
  return bytes;
}

std::string file_bytes(const std::string& path, std::uint64_t offset, std::uint64_t len) {
  std::string bytes(len, '\0');
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return {};
  const ssize_t got = pread(fd, bytes.data(), len, static_cast<off_t>(offset));
  close(fd);
  // A short read shortens the result and a failed one empties it, so the caller does not mistake
  // the zero filling for file content.
  bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return bytes;
}

namespace {

// Calls `each` with every value recorded on `name`, in order.
template <typename F>
void for_each_value(const std::vector<metrics::Recording>& recordings, std::string_view name,
                    F each) {
  for (const metrics::Recording& r : recordings) {
    if (r.instrument == name)
      each(std::visit([](auto v) { return static_cast<std::int64_t>(v); }, r.value));
  }
}

}  // namespace

std::int64_t metric_total(const std::vector<metrics::Recording>& recordings,
                          std::string_view name) {
  std::int64_t sum = 0;
  for_each_value(recordings, name, [&](std::int64_t v) { sum += v; });
  return sum;
}

std::int64_t metric_peak(const std::vector<metrics::Recording>& recordings, std::string_view name) {
  std::int64_t sum = 0, peak = 0;
  // Recorded values +2, +3, -4, +1 give running sums 2, 5, 1, 2 and so a peak of 5. The peak
  // starts at 0, so it cannot be negative.
  for_each_value(recordings, name, [&](std::int64_t v) { peak = std::max(peak, sum += v); });
  return peak;
}

bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The condition is tested before the clock, so it is evaluated at least once, and once more
  // after the last sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool wait_for_ssd_threads_to_end() {
  bool ended = true;
  for (const char* name : {"ssd-writer", "ssd-prefetch", "ssd-read", "kvharbor-uring"})
    ended = wait_until_no_thread_named(name) && ended;
  return ended;
}

StorageFixture::StorageFixture(std::uint64_t capacity, bool admission, std::vector<NumaNode> nodes,
                               const std::string& node_dir, std::optional<SsdCacheConfig> ssd)
    : StorageFixture(make_engine(capacity, admission, std::move(nodes), node_dir, std::move(ssd))) {
}

StorageFixture::StorageFixture(std::uint64_t capacity, SsdCacheConfig ssd)
    : StorageFixture(capacity, false, {}, "/sys/devices/system/node", std::move(ssd)) {}

StorageFixture::~StorageFixture() {
  if (engine_ == nullptr || !engine_->has_ssd_tier()) return;
  // The engine has to go before the wait, since its tier's threads end once it is gone. A test
  // that still holds a copy from shared() keeps it alive, and the wait then runs out and aborts.
  engine_.reset();
  if (!wait_for_ssd_threads_to_end()) std::abort();  // the tier never drained
}

StorageFixture::StorageFixture(StorageEngine::Created created)
    : engine_(std::move(created.engine)), notifications_(std::move(created.seal_notifications)) {}

RawSaveBatch StorageFixture::batch(const std::vector<std::string>& hashes, std::uint64_t slot_size,
                                   std::size_t slot, std::size_t total_slots, char fill,
                                   NumaNode node) {
  // One allocation holds this slot for all the blocks of the batch, side by side. An engine that
  // is not NUMA-aware is asked with a default NumaNode, while the batch still names `node`.
  auto allocation = engine_->pinned_allocator().allocate(
      hashes.size() * slot_size, engine_->is_numa_aware() ? node : NumaNode());
  if (allocation == nullptr) std::abort();  // the test sized its pool too small
  std::memset(allocation->ptr(), fill, hashes.size() * slot_size);
  return RawSaveBatch{
      "ns",
      {RawSaveLayer{hashes, slot, slot_size, nullptr, allocation, allocation->ptr(), nullptr, 0}},
      total_slots,
      node};
}

void StorageFixture::save(RawSaveBatch batch) {
  engine_->send_insert_command(std::move(batch));
  gc(std::chrono::hours(24));  // commands run in order: the batch is done after this
}

void StorageFixture::save_each(const std::vector<std::string>& hashes, std::uint64_t slot_size) {
  for (const std::string& hash : hashes) engine_->send_insert_command(batch({hash}, slot_size));
  gc(std::chrono::hours(24));
}

std::uint64_t StorageFixture::gc(std::chrono::nanoseconds max_age) {
  auto [reply, answer] = channel::oneshot<std::uint64_t>();
  engine_->send_insert_command(GcCommand{std::move(reply), max_age});
  // If no reply arrives because the channel closed, the result is the largest 64-bit value, which
  // a test can tell from a real count.
  return answer.recv().value_or(~0ull);
}

std::optional<SsdRingBuffer> StorageFixture::wait_ssd_settled(std::uint64_t head) {
  std::optional<SsdRingBuffer> ring;
  const bool settled = wait_until([&] {
    ring = engine_->ssd_ring_for_testing();
    // The head is checked first: before the writes are reserved no entry is pending, and the ring
    // would look settled too early.
    if (!ring || ring->head() < head) return false;
    for (const auto& [key, offset] : ring->order()) {
      const SsdIndexEntry* entry = ring->find(key);
      if (entry != nullptr && entry->state == SsdIndexEntry::State::kPending) return false;
    }
    return true;
  });
  if (!settled) return std::nullopt;
  return ring;
}

std::vector<SealedBlockRef> StorageFixture::sealed() {
  std::vector<SealedBlockRef> blocks;
  // This empties the channel, so a later call returns only blocks announced since. A block already
  // freed fails to lock and is left out.
  while (auto note = notifications_.try_recv()) {
    if (auto block = note->second.lock()) blocks.push_back(std::move(block));
  }
  return blocks;
}

}  // namespace kvharbor_test
