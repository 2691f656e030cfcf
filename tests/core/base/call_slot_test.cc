#include "core/base/call_slot.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kvharbor_core::channel {
namespace {

using std::chrono::microseconds;

// A request that records the thread that releases it.
struct Tracked {
  explicit Tracked(int v, std::atomic<pid_t>* released_on) : value(v), released_on(released_on) {}
  Tracked(Tracked&& other) noexcept
      : value(other.value), released_on(std::exchange(other.released_on, nullptr)) {}
  ~Tracked() {
    if (released_on != nullptr) released_on->store(gettid());
  }
  int value;
  std::atomic<pid_t>* released_on;
};

// A request that says when it is moved (into the call's slot).
struct Signalling {
  explicit Signalling(std::atomic<bool>* moved) : moved(moved) {}
  Signalling(Signalling&& other) noexcept : moved(other.moved) { moved->store(true); }
  std::atomic<bool>* moved;
};

// Calls from several threads, each of its own numbered values, served by
// one thread: every caller gets its own call's answer, each caller's calls
// arrive in its order, and no two calls are in the server's hands at once.
// A spin of 0 makes both ends sleep whenever the other is not already
// there, so the wake-ups are exercised as much as the spinning hand-off.
class CallSlotOrder : public ::testing::TestWithParam<microseconds> {};

TEST_P(CallSlotOrder, EachCallerGetsItsOwnAnswerInItsOrder) {
  auto [client, server] = call_slot<int, int>();
  constexpr int kThreads = 5, kEach = 400;
  const microseconds spin = GetParam();
  std::vector<std::future<bool>> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.push_back(std::async(std::launch::async, [&, t] {
      bool ok = true;
      for (int i = 0; i < kEach; ++i) {
        const int value = t * 1000 + i;
        ok = ok && client.call(value, spin) == -value;
      }
      return ok;
    }));
  }
  std::vector<int> last(kThreads, -1);
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto incoming = server.recv_spinning(spin);
    ASSERT_TRUE(incoming);
    const int value = incoming->request;
    ASSERT_EQ(value % 1000, last[value / 1000] + 1) << "out of order";
    last[value / 1000] = value % 1000;
    EXPECT_FALSE(std::move(incoming->reply).send(-value).has_value());
  }
  for (auto& caller : callers) EXPECT_TRUE(caller.get());
}

INSTANTIATE_TEST_SUITE_P(Spins, CallSlotOrder,
                         ::testing::Values(microseconds(0), microseconds(200)));

TEST(CallSlot, TheRequestIsReleasedByItsCallerOnceAnswered) {
  auto [client, server] = call_slot<Tracked, int>();
  std::atomic<pid_t> released_on{0};
  std::atomic<pid_t> server_tid{0};
  std::thread serving([&, server = std::move(server)] mutable {
    server_tid = gettid();
    auto incoming = server.recv_spinning(microseconds(200));
    ASSERT_TRUE(incoming);
    const int value = incoming->request.value;
    EXPECT_EQ(released_on.load(), 0) << "released before the answer";
    std::move(incoming->reply).send(value + 1);
  });
  EXPECT_EQ(client.call(Tracked(41, &released_on), microseconds(200)), 42);
  serving.join();
  EXPECT_EQ(released_on.load(), gettid());
  EXPECT_NE(released_on.load(), server_tid.load());
}

// How a call fails: posted after the server went (closed), taken and not
// answered (dropped), posted and never taken before the server went
// (dropped: the caller does not wait for ever).
TEST(CallSlot, CallsFailAsClosedOrDropped) {
  {
    auto [client, server] = call_slot<int, int>();
    auto unanswered =
        std::async(std::launch::async, [&] { return client.call(1, microseconds(0)); });
    { auto incoming = server.recv_spinning(microseconds(0)); }
    EXPECT_EQ(unanswered.get(), std::unexpected(CallError::kDropped));
    // The slot serves the next call after a dropped one.
    auto answered = std::async(std::launch::async, [&] { return client.call(2, microseconds(0)); });
    auto incoming = server.recv_spinning(microseconds(0));
    ASSERT_TRUE(incoming);
    EXPECT_EQ(incoming->request, 2);
    std::move(incoming->reply).send(20);
    EXPECT_EQ(answered.get(), 20);
    // A dropped call after an answered one is not given the earlier answer.
    auto dropped = std::async(std::launch::async, [&] { return client.call(4, microseconds(0)); });
    { auto unanswered = server.recv_spinning(microseconds(0)); }
    EXPECT_EQ(dropped.get(), std::unexpected(CallError::kDropped));
    { auto gone = std::move(server); }
    EXPECT_EQ(client.call(3, microseconds(0)), std::unexpected(CallError::kClosed));
  }
  {
    // The request is moved into the slot only after the caller found the
    // server there: once that has happened, the call is posted.
    auto [client, server] = call_slot<Signalling, int>();
    std::atomic<bool> in_slot{false};
    auto never_taken = std::async(
        std::launch::async, [&] { return client.call(Signalling(&in_slot), microseconds(0)); });
    while (!in_slot) std::this_thread::yield();
    { auto gone = std::move(server); }
    EXPECT_EQ(never_taken.get(), std::unexpected(CallError::kDropped));
  }
}

char thread_state(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// An idle server spins only for its bound and then sleeps; a call wakes
// it, and dropping the client ends its wait.
TEST(CallSlot, AnIdleServerSleepsAndWakesForACallOrTheClientGoing) {
  auto [client, server] = call_slot<int, int>();
  std::atomic<pid_t> server_tid{0};
  std::thread serving([&, server = std::move(server)] mutable {
    server_tid = gettid();
    while (auto incoming = server.recv_spinning(microseconds(500))) {
      std::move(incoming->reply).send(incoming->request * 2);
    }
  });
  while (server_tid == 0) std::this_thread::yield();
  // Without a bound, the server would spin here for ever.
  while (thread_state(server_tid) != 'S') std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(client.call(21, microseconds(0)), 42);
  while (thread_state(server_tid) != 'S') std::this_thread::sleep_for(std::chrono::milliseconds(1));
  { auto gone = std::move(client); }
  serving.join();
}

}  // namespace
}  // namespace kvharbor_core::channel
