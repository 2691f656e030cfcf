/*
 * Checks that a spawned Thread runs its body under the given name, that join waits for it, and
 * that the body still finishes after the handle is dropped.
 */
#include "core/thread.h"

#include <pthread.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

namespace kvharbor_core {
namespace {

std::string current_thread_name() {
  char name[64] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(Thread, RunsTheBodyUnderItsNameAndJoins) {
  std::string seen;
  auto thread = Thread::spawn("numa1-init", [&] { seen = current_thread_name(); });
  ASSERT_TRUE(thread.has_value());
  thread->join();
  EXPECT_EQ(seen, "numa1-init");
}

TEST(Thread, LongNamesAreCutToWhatTheKernelKeeps) {
  std::string seen;
  // 4 + 10 + 1 = 15 characters survive: Linux keeps 16 bytes including the terminator.
  auto thread = Thread::spawn("numa4294967294-init", [&] { seen = current_thread_name(); });
  ASSERT_TRUE(thread.has_value());
  thread->join();
  EXPECT_EQ(seen, "numa4294967294-");
}

TEST(Thread, DroppingTheHandleLetsTheThreadFinish) {
  // The lambda holds its own reference, so the flag outlives whichever side finishes first.
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    auto thread = Thread::spawn("detached", [done] { done->store(true); });
    ASSERT_TRUE(thread.has_value());
  }
  while (!done->load()) {
  }
}

}  // namespace
}  // namespace kvharbor_core
