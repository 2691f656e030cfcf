/*
 * Runs the io_uring engine against a scratch file and, for one test, a pipe, and checks the
 * replies it sends back. Each request goes to a shard chosen by its offset and is answered through
 * a one-shot receiver with a byte count or an error. The engine works on the caller's buffers and
 * file descriptor, so the tests keep both alive until the replies are in or the engine is
 * destroyed.
 */
#include "core/uring.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kvharbor_core {
namespace {

// A scratch file, removed with the fixture.
class UringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp writes the chosen name over the X's, so this has to be a writable array.
    char path[] = "/tmp/kvharbor_uring_XXXXXX";
    fd_ = mkstemp(path);
    ASSERT_GE(fd_, 0);
    path_ = path;
  }
  void TearDown() override {
    close(fd_);
    unlink(path_.c_str());
  }

  std::shared_ptr<UringIoEngine> engine(std::size_t threads = 1, std::uint64_t entries = 8) {
    auto made = UringIoEngine::create(fd_, {threads, entries, 0, false});
    // The streamed error() is evaluated only when the check fails; on success there is none to
    // read.
    EXPECT_TRUE(made.has_value()) << made.error().display();
    return made ? *made : nullptr;
  }

  static iovec segment(void* data, std::size_t len) { return {data, len}; }

  int fd_ = -1;
  std::string path_;
};

TEST_F(UringTest, WritesAndReadsVectoredAtOffsets) {
  auto io = engine();
  std::string a = "hello ", b = "kv world";
  auto written =
      io->writev_at_async({segment(a.data(), a.size()), segment(b.data(), b.size())}, 4096);
  ASSERT_TRUE(written.has_value());
  // 6 + 8 bytes, written back to back from 4096, so the data ends at 4110.
  EXPECT_EQ(written->recv(), IoReply(14));

  std::string x(6, '\0'), y(8, '\0');
  auto read = io->readv_at_async({segment(x.data(), x.size()), segment(y.data(), y.size())}, 4096);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->recv(), IoReply(14));
  EXPECT_EQ(x + y, "hello kv world");

  // Reading past the end: a short count, 0 at the very end.
  std::string tail(100, '\0');
  // From 4106 only 4 of the 100 requested bytes are left.
  EXPECT_EQ(io->readv_at_async({segment(tail.data(), 100)}, 4096 + 10)->recv(), IoReply(4));
  EXPECT_EQ(io->readv_at_async({segment(tail.data(), 100)}, 1 << 20)->recv(), IoReply(0));
}

TEST_F(UringTest, RefusesEmptySegmentListsAndBadSettings) {
  auto io = engine();
  EXPECT_EQ(io->readv_at_async({}, 0).error().display(), "readv requires at least one iovec");
  EXPECT_EQ(io->writev_at_async({}, 0).error().display(), "writev requires at least one iovec");
  EXPECT_EQ(io->readv_at_async({}, 0).error().kind(), IoError::Kind::kInvalidInput);

  EXPECT_EQ(UringIoEngine::create(fd_, {0, 8, 0, false}).error().display(), "threads must be > 0");
  // The kernel refuses a ring of no entries.
  EXPECT_EQ(UringIoEngine::create(fd_, {2, 0, 0, false}).error(), IoError::os(EINVAL));
}

TEST_F(UringTest, KernelErrorsReachTheCallerAsOsErrors) {
  const int read_only = open(path_.c_str(), O_RDONLY);
  ASSERT_GE(read_only, 0);
  {
    // The enclosing scope destroys the engine before read_only is closed.
    auto io = UringIoEngine::create(read_only, {1, 4, 0, false});
    ASSERT_TRUE(io.has_value());
    char byte = 'x';
    EXPECT_EQ((*io)->writev_at_async({segment(&byte, 1)}, 0)->recv(),
              IoReply(std::unexpected(IoError::os(EBADF))));
  }
  close(read_only);
}

TEST_F(UringTest, SpreadsRequestsByPageNumber) {
  auto one = engine(1);
  EXPECT_EQ(one->shard_for(123456789), 0u);
  auto four = engine(4);
  // The shard is the page number modulo the shard count: 16384 is page 4 and wraps to shard 0,
  // while 4095 still lies in page 0.
  const std::uint64_t offsets[] = {0, 4096, 8192, 12288, 16384, 4095};
  const std::size_t shards[] = {0, 1, 2, 3, 0, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(four->shard_for(offsets[i]), shards[i]) << offsets[i];
}

TEST_F(UringTest, ManyMoreRequestsThanSlotsAllComplete) {
  auto io = engine(2, 2);  // two in flight per shard, four waiting
  constexpr int kRequests = 200;
  std::vector<std::string> data;
  std::vector<channel::OneShotReceiver<IoReply>> replies;
  for (int i = 0; i < kRequests; ++i)
    data.push_back(std::string(512, static_cast<char>('a' + i % 26)));
  // With 200 requests and little queue space, the sender has to wait while the shards drain.
  // replies is read only after the join, so it needs no lock.
  std::thread producer([&] {
    for (int i = 0; i < kRequests; ++i) {
      replies.push_back(*io->writev_at_async({segment(data[i].data(), 512)}, 512ull * i));
    }
  });
  producer.join();
  for (auto& r : replies) EXPECT_EQ(r.recv(), IoReply(512));
  std::string back(512, '\0');
  EXPECT_EQ(io->readv_at_async({segment(back.data(), 512)}, 512ull * 27)->recv(), IoReply(512));
  // Request 27 wrote the letter b (27 % 26 = 1) and its neighbours a and c, so data from a wrong
  // offset would show.
  EXPECT_EQ(back, data[27]);
}

TEST_F(UringTest, RequestsBeyondTheInFlightLimitWaitForCompletions) {
  // Reads of an empty pipe stay in the kernel until bytes arrive, one byte
  // each. With two in flight, request k is submitted only after k - 1
  // completions, so it can only get a byte written after those. Five reads
  // fit without a wait: at least one taken, four queued (2 x entries).
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  constexpr int kReads = 5;
  std::vector<char> got(kReads, '\0');
  std::vector<channel::OneShotReceiver<IoReply>> replies;
  {
    auto io = UringIoEngine::create(pipe_fds[0], {1, 2, 0, false});
    ASSERT_TRUE(io.has_value());
    for (int i = 0; i < kReads; ++i)
      replies.push_back(*(*io)->readv_at_async({segment(&got[i], 1)}, 0));
    std::vector<bool> done(kReads, false);
    for (int b = 0; b < kReads; ++b) {
      const char byte = static_cast<char>('a' + b);
      ASSERT_EQ(write(pipe_fds[1], &byte, 1), 1);
      // Wait for the completion that byte makes.
      bool completed = false;
      // Each round waits up to 100 microseconds per unanswered read, so the limit is about 15
      // seconds with five left and 3 with the last one.
      for (int spins = 0; !completed && spins < 30000; ++spins) {
        // Either of the reads in flight may take the byte, so every unanswered one is polled.
        for (int i = 0; i < kReads && !completed; ++i) {
          if (done[i]) continue;
          if (auto reply = replies[i].recv_for(std::chrono::microseconds(100))) {
            EXPECT_EQ(*reply, IoReply(1));
            done[i] = completed = true;
          }
        }
      }
      ASSERT_TRUE(completed) << "no read completed after byte " << byte;
    }
  }
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  // For k = 4 the bound is 'a' + 3 = 'd', since three reads must finish first. Reads in flight
  // together may complete in either order, so only a lower bound holds.
  for (int k = 0; k < kReads; ++k) EXPECT_GE(got[k], 'a' + std::max(0, k - 1)) << "request " << k;
}

TEST_F(UringTest, DroppingTheEngineAnswersEverythingInFlight) {
  // Declared outside the engine's scope, so the buffers outlive the writes that read them.
  std::vector<std::string> data(64, std::string(4096, 'z'));
  std::vector<channel::OneShotReceiver<IoReply>> replies;
  {
    auto io = engine(2, 4);
    for (int i = 0; i < 64; ++i) {
      replies.push_back(*io->writev_at_async({segment(data[i].data(), 4096)}, 4096ull * i));
    }
    // A caller that stops waiting: the write still happens.
    io->writev_at_async({segment(data[0].data(), 4096)}, 4096ull * 64);
  }  // joins every shard
  // The replies can still be received after the engine is gone.
  for (auto& r : replies) EXPECT_EQ(r.recv(), IoReply(4096));
  // 65 pages: the 64 awaited writes and the last one, at 4096 * 64, whose receiver was discarded.
  EXPECT_EQ(lseek(fd_, 0, SEEK_END), 4096 * 65);
}

}  // namespace
}  // namespace kvharbor_core
