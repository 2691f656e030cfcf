/*
 * Exercises the channels, the one-shot pair and the semaphore with real threads, checking what
 * arrives and what a caller gets back when the other end has gone. Tests end one side by moving it
 * into a local of a small block, so its destruction falls at a known point before the next check.
 * A send that succeeds returns an empty optional; one that cannot deliver returns the value
 * itself.
 */
#include "core/base/channel.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kvharbor_core::channel {
namespace {

TEST(Channel, DeliversInOrderFromManySendersThenCloses) {
  auto [tx, rx] = unbounded<int>();
  constexpr int kSenders = 4, kEach = 5000;
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([s, sender = tx] mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_FALSE(sender.send(s * kEach + i).has_value());
    });
  }
  { auto dropped = std::move(tx); }  // the threads hold the remaining senders
  std::vector<int> last(kSenders, -1);
  int count = 0;
  // recv() comes back empty only once the last sender is destroyed and the queue is drained, which
  // ends this loop; a sender still alive in this scope would keep it waiting. Value 12345 splits
  // into sender 2 and its item 2345.
  while (auto v = rx.recv()) {
    const int s = *v / kEach;
    ASSERT_GT(*v, last[s]) << "values of one sender out of order";
    last[s] = *v;
    ++count;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, kSenders * kEach);
  EXPECT_TRUE(rx.is_finished());
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = unbounded<std::unique_ptr<int>>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto returned = tx.send(std::make_unique<int>(7));
  ASSERT_TRUE(returned.has_value());
  EXPECT_EQ(**returned, 7);  // the value comes back, nothing is lost silently
}

TEST(Channel, ClosingHandsBackWhatWasQueued) {
  auto [tx, rx] = unbounded<int>();
  tx.send(1);
  tx.send(2);
  EXPECT_EQ(rx.close(), (std::deque<int>{1, 2}));
  EXPECT_EQ(tx.send(3), 3);  // closed for senders from then on
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, BoundedChannelWaitsForRoomOrRefusesWithTrySend) {
  auto [tx, rx] = bounded<int>(2);
  int v = 1;
  EXPECT_FALSE(tx.try_send(v).has_value());
  EXPECT_FALSE(tx.try_send(v).has_value());
  EXPECT_EQ(tx.try_send(v), SendError::kFull);
  std::atomic<bool> sent{false};
  std::thread blocked([&, sender = tx] mutable {
    sender.send(3);
    sent = true;
  });
  // Two copies of 1 fill the capacity of 2, so the 3 enters behind the second 1 and comes out
  // last.
  EXPECT_EQ(rx.recv(), 1);  // room for the blocked sender
  blocked.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 3);
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_FALSE(rx.recv_for(std::chrono::milliseconds(1)).has_value());
}

TEST(Channel, DroppingTheReceiverWakesABlockedSender) {
  auto [tx, rx] = bounded<int>(1);
  tx.send(1);
  std::optional<int> returned;
  // The queue already holds its single item, so send(2) cannot complete whether the thread gets
  // there before or after the receiver goes; both orders hand back 2.
  std::thread blocked([&, sender = tx] mutable { returned = sender.send(2); });
  { auto gone = std::move(rx); }
  blocked.join();
  EXPECT_EQ(returned, 2);
}

TEST(OneShot, DeliversOneValueOrReportsTheDroppedSender) {
  auto [tx, rx] = oneshot<std::string>();
  std::thread replier([sender = std::move(tx)] mutable { std::move(sender).send("done"); });
  EXPECT_EQ(rx.recv(), "done");
  replier.join();

  auto [tx2, rx2] = oneshot<int>();
  { auto dropped = std::move(tx2); }
  EXPECT_FALSE(rx2.recv().has_value());

  auto [tx3, rx3] = oneshot<int>();
  { auto gone = std::move(rx3); }
  EXPECT_TRUE(tx3.is_closed());
  EXPECT_EQ(std::move(tx3).send(5), 5);
}

TEST(Semaphore, BoundsConcurrentHolders) {
  Semaphore sem(3);
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto permit = sem.acquire();
        const int now = ++inside;
        // Raises the shared maximum without a lock: a failed exchange reloads seen, and the loop
        // stops once the stored value is at least now.
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(sem.available(), 3u);
  auto a = sem.try_acquire(), b = sem.try_acquire(), c = sem.try_acquire();
  EXPECT_TRUE(a && b && c);
  EXPECT_FALSE(sem.try_acquire().has_value());
}

}  // namespace
}  // namespace kvharbor_core::channel
