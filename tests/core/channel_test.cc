/*
 * Tests an unbounded channel with many senders and one receiver. Messages keep each sender's
 * order, and the receiver sees the end only after the queue is empty and every sender is gone.
 * Once the receiver is closed, queued and newly sent values are dropped, which shared pointer
 * counts make visible.
 */
#include "core/channel.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kvharbor_core {
namespace {

TEST(Channel, DeliversInOrderThenClosesWhenTheLastSenderGoes) {
  auto [tx, rx] = unbounded_channel<int>();
  Sender<int> second = tx;
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(second.send(2));
  tx.close();
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  // One open sender is enough to keep the channel usable after `tx` was closed.
  second.send(3);
  { Sender<int> dropped = std::move(second); }
  EXPECT_EQ(rx.recv(), 3);  // queued messages outlive their senders
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, SendAfterTheReceiverIsGoneDropsTheValue) {
  auto [tx, rx] = unbounded_channel<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(7);
  rx.close();
  EXPECT_FALSE(tx.send(value));
  // A count of 1 shows that the refused value left no copy behind in the channel.
  EXPECT_EQ(value.use_count(), 1);
}

TEST(Channel, ClosingTheReceiverDropsWhatWasQueued) {
  auto [tx, rx] = unbounded_channel<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(1);
  tx.send(value);
  EXPECT_EQ(value.use_count(), 2);
  rx.close();
  EXPECT_EQ(value.use_count(), 1);
}

TEST(Channel, ManyProducersOneConsumer) {
  auto [tx, rx] = unbounded_channel<std::string>();
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    // Every producer owns a copy of the sender, so the channel stays open until the last one
    // finishes.
    producers.emplace_back([t, tx = tx] {
      for (int i = 0; i < kEach; ++i) tx.send(std::to_string(t * kEach + i));
    });
  }
  // Without this the test's own sender would keep the receive loop below waiting forever.
  tx.close();
  std::vector<int> next(kThreads, 0);
  int received = 0;
  while (auto message = rx.recv()) {
    // The number names its sender: 1203 is message 203 of producer 2.
    const int n = std::stoi(*message);
    // Each producer's messages arrive in the order it sent them.
    EXPECT_EQ(n % kEach, next[n / kEach]++);
    ++received;
  }
  for (auto& p : producers) p.join();
  EXPECT_EQ(received, kThreads * kEach);
}

}  // namespace
}  // namespace kvharbor_core
