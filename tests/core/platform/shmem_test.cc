#include "core/platform/shmem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/child_process.h"

namespace kvharbor_core {
namespace {

std::string scratch_name(const char* what) {
  static std::atomic<int> counter{0};
  return fmt::format("kvharbor_shmem_test_{}_{}_{}", getpid(), what, counter++);
}

void fill(const SharedMemory& segment, char c) {
  std::memset(segment.bytes().data(), c, segment.bytes().size());
}

char first_byte(const SharedMemory& segment) { return static_cast<char>(segment.bytes().front()); }

// Handles of one segment in one process share a mapping; an opener must
// never be handed a mapping of something else under the same name.
TEST(SharedMemory, OpensShareAMappingOfTheSameObjectOnly) {
  const std::string name = scratch_name("same");
  auto first = SharedMemory::create(name, 32);
  ASSERT_TRUE(first.has_value());
  fill(*first, 'a');
  auto opened = SharedMemory::open(name);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->bytes().data(), first->bytes().data());  // one mapping
  EXPECT_FALSE(opened->is_owner());

  // The creator goes and takes the name with it; the opened handle keeps
  // the nameless segment mapped. Then another writer (as another process
  // would, without this process's handles) makes a new segment of the
  // same name and size.
  first = std::unexpected(ShmemError(ShmemError::Kind::kMapOpenFailed, 0));
  EXPECT_EQ(SharedMemory::open(name).error().code(), ENOENT);
  EXPECT_EQ(first_byte(*opened), 'a');
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, std::string(32, 'b').data(), 32, 0), 32);
  close(fd);
  auto reopened = SharedMemory::open(name);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(first_byte(*reopened), 'b') << "a mapping of the old segment was handed out";
  EXPECT_EQ(first_byte(*opened), 'a');
  shm_unlink(name.c_str());
}

TEST(SharedMemory, ASegmentThatGrewIsMappedWhole) {
  const std::string name = scratch_name("grown");
  auto created = SharedMemory::create(name, 32);
  ASSERT_TRUE(created.has_value());
  const int fd = shm_open(name.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 8192), 0);
  close(fd);
  auto opened = SharedMemory::open(name);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->bytes().size(), 8192u);
  opened->bytes()[8191] = std::byte{7};  // inside the mapping
  EXPECT_EQ(created->bytes().size(), 32u);
}

// Threads open and drop handles of one segment at once, each writing and
// reading through its own: no handle is ever left without its mapping.
TEST(SharedMemory, ThreadsOpeningAndDroppingTogetherKeepTheirMappings) {
  const std::string name = scratch_name("threads");
  auto created = SharedMemory::create(name, 4096);
  ASSERT_TRUE(created.has_value());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        auto opened = SharedMemory::open(name);
        if (!opened) {
          ++failures;
          continue;
        }
        auto* slot = reinterpret_cast<std::atomic<int>*>(opened->bytes().data()) + t;
        slot->store(i, std::memory_order_relaxed);
        if (slot->load(std::memory_order_relaxed) != i) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(reinterpret_cast<std::atomic<int>*>(created->bytes().data())[5].load(), 299);
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// A segment made by another process is not in this process's table, so
// every open of it maps it afresh: that path, too, must give its
// descriptor back once the segment is mapped.
TEST(SharedMemory, OpeningASegmentMadeElsewhereKeepsNoDescriptor) {
  const std::string name = scratch_name("elsewhere");
  const auto maker = kvharbor_test::run_in_child([&] {
    auto made = SharedMemory::create(name, 32);
    if (!made) _exit(2);
    fill(*made, 'c');
    _exit(0);  // without dropping the handle: the name outlives its maker
  });
  ASSERT_EQ(maker.exit_code, 0);
  const auto opener = kvharbor_test::run_in_child([&] {
    const std::size_t before = open_descriptors();
    const rlimit low{before + 3, before + 3};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int i = 0; i < 100; ++i) {
      auto opened = SharedMemory::open(name);
      ASSERT_TRUE(opened.has_value()) << i << ": " << opened.error().display();
      EXPECT_EQ(first_byte(*opened), 'c');
    }
    EXPECT_EQ(open_descriptors(), before);
  });
  shm_unlink(name.c_str());
  EXPECT_EQ(opener.exit_code, 0) << opener.out << opener.err;
}

}  // namespace
}  // namespace kvharbor_core
