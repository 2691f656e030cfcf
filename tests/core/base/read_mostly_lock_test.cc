#include "core/base/read_mostly_lock.h"

#include <atomic>
#include <barrier>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kvharbor_core {
namespace {

// More threads than the lock has slots: some share a slot, and all of them
// hold the read lock at once (a read that shut out other readers of its
// slot would never let the barrier complete).
TEST(ReadMostlyLock, ReadersOfOneSlotOrOfManyHoldItTogether) {
  ReadMostlyLock lock;
  constexpr int kThreads = 40;
  std::barrier all_inside(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      const auto guard = lock.read();
      all_inside.arrive_and_wait();
    });
  }
  for (std::thread& t : threads) t.join();
}

// Writers change a plain table while readers on other threads (other
// slots) read it: a writer that missed a slot would race with that slot's
// readers, which ThreadSanitizer reports, and a reader would see a table
// caught between the writer's two stores.
TEST(ReadMostlyLock, AWriterShutsOutTheReadersOfEverySlot) {
  ReadMostlyLock lock;
  std::uint64_t first = 0, second = 0;  // guarded by lock; always equal outside a write
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        const auto guard = lock.read();
        if (first != second) torn = true;
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        const auto guard = lock.write();
        ++first;
        ++second;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(first, 4000u);
  EXPECT_EQ(second, 4000u);
}

}  // namespace
}  // namespace kvharbor_core
