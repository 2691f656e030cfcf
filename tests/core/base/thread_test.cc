/*
 * Runs threads through the spawn wrapper and checks what they leave behind: the name seen from
 * inside the body, and a flag set by a thread whose handle may already be gone.
 */
#include "core/base/thread.h"

#include <pthread.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

namespace kvharbor_core {
namespace {

std::string current_thread_name() {
  // Zeroed first, so a failed lookup yields an empty name, not stray bytes.
  char name[64] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(Thread, RunsTheBodyUnderItsNameAndJoins) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"numa1-init", "numa1-init"},
      // The kernel keeps 15 bytes; a longer name is cut, not lost.
      {"numa4294967294-init", "numa4294967294-"},
  };
  for (const Case& c : cases) {
    std::string seen;
    auto thread = Thread::spawn(c.name, [&] { seen = current_thread_name(); });
    ASSERT_TRUE(thread.has_value());
    thread->join();  // makes `seen` visible here
    EXPECT_EQ(seen, c.shown);
  }
}

TEST(Thread, DroppingTheHandleLetsTheThreadFinish) {
  // The body holds its own share of the flag, keeping the store valid however late it runs.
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
