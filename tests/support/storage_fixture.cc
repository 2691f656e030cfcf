#include "tests/support/storage_fixture.h"

#include <cstdlib>
#include <cstring>

namespace kvharbor_test {

using namespace kvharbor_core;

namespace {

StorageEngine::Created make_engine(std::uint64_t capacity, bool admission,
                                   std::vector<NumaNode> nodes, const std::string& node_dir) {
  auto created = StorageEngine::new_with_config(
      capacity, false, StorageConfig{std::nullopt, std::nullopt, 1500, admission, true},
      std::move(nodes), node_dir);
  if (!created) std::abort();  // a test set-up error
  return std::move(*created);
}

}  // namespace

StorageFixture::StorageFixture(std::uint64_t capacity, bool admission, std::vector<NumaNode> nodes,
                               const std::string& node_dir)
    : StorageFixture(make_engine(capacity, admission, std::move(nodes), node_dir)) {}

StorageFixture::StorageFixture(StorageEngine::Created created)
    : engine_(std::move(created.engine)), notifications_(std::move(created.seal_notifications)) {}

RawSaveBatch StorageFixture::batch(const std::vector<std::string>& hashes, std::uint64_t slot_size,
                                   std::size_t slot, std::size_t total_slots, char fill,
                                   NumaNode node) {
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
  return answer.recv().value_or(~0ull);
}

std::vector<SealedBlockRef> StorageFixture::sealed() {
  std::vector<SealedBlockRef> blocks;
  while (auto note = notifications_.try_recv()) {
    if (auto block = note->second.lock()) blocks.push_back(std::move(block));
  }
  return blocks;
}

}  // namespace kvharbor_test
