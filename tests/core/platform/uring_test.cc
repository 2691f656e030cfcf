#include "core/platform/uring.h"

#include <dirent.h>
#include <fcntl.h>
#include <liburing.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kvharbor_core {

// A failed comparison shows the reply as a reader knows it.
static void PrintTo(const IoReply& reply, std::ostream* out) {
  if (reply) {
    *out << *reply << " bytes";
  } else {
    *out << "error \"" << reply.error().display() << "\"";
  }
}

namespace {

// A scratch file, removed with the fixture.
class UringTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
  EXPECT_EQ(written->recv(), IoReply(14));

  std::string x(6, '\0'), y(8, '\0');
  auto read = io->readv_at_async({segment(x.data(), x.size()), segment(y.data(), y.size())}, 4096);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->recv(), IoReply(14));
  EXPECT_EQ(x + y, "hello kv world");

  // Reading past the end: a short count, 0 at the very end.
  std::string tail(100, '\0');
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
  std::thread producer([&] {
    for (int i = 0; i < kRequests; ++i) {
      replies.push_back(*io->writev_at_async({segment(data[i].data(), 512)}, 512ull * i));
    }
  });
  producer.join();
  for (auto& r : replies) EXPECT_EQ(r.recv(), IoReply(512));
  std::string back(512, '\0');
  EXPECT_EQ(io->readv_at_async({segment(back.data(), 512)}, 512ull * 27)->recv(), IoReply(512));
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
      for (int spins = 0; !completed && spins < 30000; ++spins) {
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
  for (int k = 0; k < kReads; ++k) EXPECT_GE(got[k], 'a' + std::max(0, k - 1)) << "request " << k;
}

TEST_F(UringTest, DroppingTheEngineAnswersEverythingInFlight) {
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
  for (auto& r : replies) EXPECT_EQ(r.recv(), IoReply(4096));
  EXPECT_EQ(lseek(fd_, 0, SEEK_END), 4096 * 65);
}

// Long enough for any answer that is coming; reaching it means none is.
constexpr auto kPatience = std::chrono::seconds(10);

// A submit function that answers the shard's first `refusals` calls (all
// of them when negative) with -`error` without asking the kernel, and hands
// the others to io_uring_submit_and_wait.
struct RefusingSubmit {
  int error;
  int refusals;
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  UringSubmit function() const {
    return [*this](io_uring& ring, unsigned wait_nr) {
      const int call = ++*calls;
      if (refusals < 0 || call <= refusals) return -error;
      return io_uring_submit_and_wait(&ring, wait_nr);
    };
  }
};

struct Refusal {
  const char* name;
  int error;
  int refusals;  // < 0: every call
};
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class UringRefusalTest : public UringTest, public ::testing::WithParamInterface<Refusal> {};

// A refusal the kernel lifts on its own (or a signal) costs nothing: every
// request is performed and answered once, and the shard goes on serving.
TEST_P(UringRefusalTest, ATransientRefusalIsRetried) {
  const Refusal refusal = GetParam();
  const RefusingSubmit submit{refusal.error, refusal.refusals};
  auto made = UringIoEngine::create_for_testing(fd_, {1, 4, 0, false}, submit.function());
  ASSERT_TRUE(made.has_value());
  std::shared_ptr<UringIoEngine> io = *made;
  std::vector<std::string> data;
  for (int i = 0; i < 12; ++i) data.push_back(std::string(512, static_cast<char>('a' + i)));
  std::vector<channel::OneShotReceiver<IoReply>> replies;
  for (int i = 0; i < 12; ++i) {
    replies.push_back(*io->writev_at_async({segment(data[i].data(), 512)}, 512ull * i));
  }
  for (auto& reply : replies) EXPECT_EQ(reply.recv_for(kPatience), IoReply(512));
  EXPECT_GT(submit.calls->load(), refusal.refusals);
  std::string back(512, '\0');
  auto read = io->readv_at_async({segment(back.data(), 512)}, 512 * 7);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->recv_for(kPatience), IoReply(512));
  EXPECT_EQ(back, data[7]);
}

INSTANTIATE_TEST_SUITE_P(Refusals, UringRefusalTest,
                         ::testing::Values(Refusal{"OneSignal", EINTR, 1},
                                           // More signals in a row than the
                                           // retries of a refusal.
                                           Refusal{"ManySignals", EINTR, 40},
                                           Refusal{"ThreeEagain", EAGAIN, 3},
                                           Refusal{"ThreeEbusy", EBUSY, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

class UringPersistentRefusalTest : public UringTest,
                                   public ::testing::WithParamInterface<Refusal> {};

// A refusal that does not pass, or an error that cannot, ends the shard:
// the request is answered with the failure and later hand-overs fail.
TEST_P(UringPersistentRefusalTest, ARefusalThatPersistsEndsTheShard) {
  const Refusal refusal = GetParam();
  const RefusingSubmit submit{refusal.error, -1};
  auto made = UringIoEngine::create_for_testing(fd_, {1, 4, 0, false}, submit.function());
  ASSERT_TRUE(made.has_value());
  std::shared_ptr<UringIoEngine> io = *made;
  std::string data(512, 'q');
  auto write = io->writev_at_async({segment(data.data(), 512)}, 0);
  ASSERT_TRUE(write.has_value());
  const IoError failed =
      IoError::other("io_uring submit failed: " + IoError::os(refusal.error).display());
  EXPECT_EQ(write->recv_for(kPatience), IoReply(std::unexpected(failed)));
  if (refusal.refusals < 0) {
    // The header promises ten retries: eleven attempts in all.
    EXPECT_EQ(submit.calls->load(), 11)
        << "a transient refusal ends the shard only when it persists";
  } else {
    EXPECT_EQ(submit.calls->load(), 1) << "only transient refusals are retried";
  }
  auto later = io->readv_at_async({segment(data.data(), 512)}, 0);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(),
            IoError::broken_pipe("io_uring readv send failed: sending on a closed channel"));
  EXPECT_EQ(lseek(fd_, 0, SEEK_END), 0) << "nothing was written";
}

INSTANTIATE_TEST_SUITE_P(Refusals, UringPersistentRefusalTest,
                         ::testing::Values(Refusal{"Eagain", EAGAIN, -1},
                                           Refusal{"Ebusy", EBUSY, -1}, Refusal{"Eio", EIO, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A pipe whose read end an engine reads from; both ends closed with it.
struct Pipe {
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    close(fds[0]);
    close(fds[1]);
  }
  void put(char byte) const { ASSERT_EQ(write(fds[1], &byte, 1), 1); }
  int fds[2] = {-1, -1};
};

// A failed submit: the request the kernel never took is answered with the
// failure at once, hand-overs fail from then on, and a request the kernel
// still holds is answered only once the kernel is done with its memory.
TEST_F(UringTest, AFailedSubmitAnswersEveryRequestOnceTheKernelIsDone) {
  Pipe pipe;
  std::atomic<int> calls{0};
  std::atomic<bool> refuse{false};
  // Every submit goes to the kernel until the test says otherwise: a wait
  // the kernel ends early (a signal) then submits again.
  auto submit = [&](io_uring& ring, unsigned wait_nr) {
    const bool refused = refuse.load();  // before the count the test waits for
    ++calls;
    if (refused) return -EIO;
    return io_uring_submit_and_wait(&ring, wait_nr);
  };
  auto made = UringIoEngine::create_for_testing(pipe.fds[0], {1, 4, 0, false}, submit);
  ASSERT_TRUE(made.has_value());
  std::shared_ptr<UringIoEngine> io = *made;
  char held = '\0', refused = '\0';
  auto in_kernel = io->readv_at_async({segment(&held, 1)}, 0);
  ASSERT_TRUE(in_kernel.has_value());
  // The first submit has gone to the kernel, which holds the read until a
  // byte arrives; the next request makes the shard submit again.
  while (calls.load() == 0) std::this_thread::yield();
  const int before = calls.load();
  refuse = true;
  auto never_taken = io->readv_at_async({segment(&refused, 1)}, 0);
  if (!never_taken.has_value()) {
    pipe.put('x');  // lets the shard end, so that the engine can be dropped
    FAIL() << "the shard stopped before the second request: " << never_taken.error().display();
  }
  const IoError failed = IoError::other("io_uring submit failed: " + IoError::os(EIO).display());
  EXPECT_EQ(never_taken->recv_for(kPatience), IoReply(std::unexpected(failed)));
  EXPECT_EQ(calls.load(), before + 1);
  EXPECT_FALSE(io->readv_at_async({segment(&refused, 1)}, 0).has_value());
  // The kernel may still write into `held`: no answer before it is done.
  EXPECT_FALSE(in_kernel->recv_for(std::chrono::milliseconds(50)).has_value());
  pipe.put('x');
  EXPECT_EQ(in_kernel->recv_for(kPatience), IoReply(std::unexpected(failed)));
  EXPECT_EQ(held, 'x');
  io.reset();  // the shard has stopped: dropping the engine only joins it
}

// The threads of this process named `name`.
std::vector<pid_t> threads_named(const std::string& name) {
  std::vector<pid_t> found;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return found;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) found.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
  }
  closedir(dir);
  return found;
}

// The system call the thread is blocked in, or -1 when it runs.
long syscall_of(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  file >> first;
  return first.empty() || first == "running" ? -1 : std::atol(first.c_str());
}

// A signal that interrupts the shard's wait in the kernel: the shard waits
// again and the read it holds is answered with what the kernel did.
TEST_F(UringTest, ASignalDuringTheWaitIsNotAFailure) {
  struct sigaction quiet {
  }, previous{};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  quiet.sa_flags = 0;  // no restart: the wait returns EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &quiet, &previous), 0);
  Pipe pipe;
  std::atomic<int> interrupted{0};
  auto submit = [&](io_uring& ring, unsigned wait_nr) {
    const int rc = io_uring_submit_and_wait(&ring, wait_nr);
    if (rc == -EINTR) ++interrupted;
    return rc;
  };
  {
    auto made = UringIoEngine::create_for_testing(pipe.fds[0], {1, 4, 0, false}, submit);
    ASSERT_TRUE(made.has_value());
    std::shared_ptr<UringIoEngine> io = *made;
    char byte = '\0';
    auto read = io->readv_at_async({segment(&byte, 1)}, 0);
    ASSERT_TRUE(read.has_value());
    // Signal every shard that waits in io_uring_enter until ours has been
    // interrupted (other engines' shards handle the signal as well).
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (interrupted.load() == 0 && std::chrono::steady_clock::now() < give_up) {
      for (pid_t tid : threads_named("kvharbor-uring")) {
        if (syscall_of(tid) == __NR_io_uring_enter) syscall(SYS_tgkill, getpid(), tid, SIGUSR1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(interrupted.load(), 0) << "the wait was never interrupted";
    pipe.put('s');
    EXPECT_EQ(read->recv_for(kPatience), IoReply(1));
    EXPECT_EQ(byte, 's');
  }
  sigaction(SIGUSR1, &previous, nullptr);
}

// While one request waits in the kernel, a later one is taken and
// performed: the shard does not wait for a completion before it takes it.
TEST_F(UringTest, ARequestIsTakenWhileAnotherWaitsInTheKernel) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  {
    auto made = UringIoEngine::create(pair[0], {1, 4, 0, false});
    ASSERT_TRUE(made.has_value());
    std::shared_ptr<UringIoEngine> io = *made;
    char incoming = '\0', outgoing = 'w';
    auto waiting = io->readv_at_async({segment(&incoming, 1)}, 0);  // nothing to read yet
    ASSERT_TRUE(waiting.has_value());
    for (int i = 0; i < 3; ++i) {
      auto sent = io->writev_at_async({segment(&outgoing, 1)}, 0);
      ASSERT_TRUE(sent.has_value());
      EXPECT_EQ(sent->recv_for(kPatience), IoReply(1)) << "write " << i;
    }
    char peer[3] = {};
    EXPECT_EQ(read(pair[1], peer, 3), 3);
    const char byte = 'r';
    ASSERT_EQ(write(pair[1], &byte, 1), 1);
    EXPECT_EQ(waiting->recv_for(kPatience), IoReply(1));
    EXPECT_EQ(incoming, 'r');
  }
  close(pair[0]);
  close(pair[1]);
}

// A request of a batch that reports each outcome it gets, with its id.
struct ReportingOp final : UringOp {
  using Answers = channel::Sender<std::pair<int, IoReply>>;
  ReportingOp(int op_id, Kind op_kind, void* data, std::size_t len, std::uint64_t at, Answers to)
      : id(op_id), segment{data, len}, answers(std::move(to)) {
    kind = op_kind;
    segments = &segment;
    segment_count = 1;
    offset = at;
  }
  // The answer goes last: once it is out, the test may free the request.
  void complete(IoReply reply) override {
    ++completions;
    if (then) then();
    answers.send({id, reply});
  }
  int id;
  iovec segment;
  Answers answers;
  std::atomic<int> completions{0};
  std::function<void()> then;  // run on the shard's thread before the answer
};

// Collects the answers of `ops` (by id), waiting at most kPatience for each.
std::map<int, IoReply> answers_of(channel::Receiver<std::pair<int, IoReply>>& answers,
                                  std::size_t count) {
  std::map<int, IoReply> got;
  while (got.size() < count) {
    auto answer = answers.recv_for(kPatience);
    if (!answer) break;
    EXPECT_TRUE(got.emplace(answer->first, answer->second).second) << "answered twice";
  }
  return got;
}

std::vector<UringOp*> pointers(std::vector<std::unique_ptr<ReportingOp>>& ops) {
  std::vector<UringOp*> out;
  for (auto& op : ops) out.push_back(op.get());
  return out;
}

// Batches of writes, then reads of the same blocks: each request is
// answered once with its byte count, and the bytes are where they belong.
// Dropping the engine with requests still in flight answers each of them.
TEST_F(UringTest, EveryRequestOfABatchIsAnsweredOnce) {
  constexpr int kBlocks = 48;
  auto [tx, rx] = channel::unbounded<std::pair<int, IoReply>>();
  std::vector<std::string> data, back(kBlocks, std::string(512, '\0'));
  for (int i = 0; i < kBlocks; ++i) data.push_back(std::string(512, static_cast<char>('A' + i)));
  std::vector<std::unique_ptr<ReportingOp>> writes, reads;
  for (int i = 0; i < kBlocks; ++i) {
    writes.push_back(std::make_unique<ReportingOp>(i, UringOp::Kind::kWrite, data[i].data(), 512,
                                                   512ull * i, tx));
    reads.push_back(std::make_unique<ReportingOp>(kBlocks + i, UringOp::Kind::kRead, back[i].data(),
                                                  512, 512ull * i, tx));
  }
  {
    auto io = engine(1, 4);  // 4 in flight, 8 waiting: batches of 16 must wait for room
    const std::vector<UringOp*> w = pointers(writes);
    for (int i = 0; i < kBlocks; i += 16)
      ASSERT_TRUE(io->submit_batch(std::span(w).subspan(i, 16)).has_value());
    const std::map<int, IoReply> written = answers_of(rx, kBlocks);
    ASSERT_EQ(written.size(), std::size_t{kBlocks});
    for (const auto& [id, reply] : written) EXPECT_EQ(reply, IoReply(512)) << "write " << id;
    const std::vector<UringOp*> r = pointers(reads);
    ASSERT_TRUE(io->submit_batch(r).has_value());
  }  // dropped while the reads may still be in flight
  const std::map<int, IoReply> read = answers_of(rx, kBlocks);
  ASSERT_EQ(read.size(), std::size_t{kBlocks});
  for (const auto& [id, reply] : read) EXPECT_EQ(reply, IoReply(512)) << "read " << id;
  for (int i = 0; i < kBlocks; ++i) {
    EXPECT_EQ(back[i], data[i]) << "block " << i;
    EXPECT_EQ(writes[i]->completions.load(), 1);
    EXPECT_EQ(reads[i]->completions.load(), 1);
  }
}

TEST_F(UringTest, ABatchStopsAtTheFirstRequestItCannotHandOver) {
  auto [tx, rx] = channel::unbounded<std::pair<int, IoReply>>();
  std::string bytes(512, 'b');
  ReportingOp good(0, UringOp::Kind::kWrite, bytes.data(), 512, 0, tx);
  ReportingOp empty(1, UringOp::Kind::kRead, bytes.data(), 512, 0, tx);
  empty.segment_count = 0;
  ReportingOp after(2, UringOp::Kind::kWrite, bytes.data(), 512, 512, tx);
  auto io = engine();
  UringOp* ops[] = {&good, &empty, &after};
  const auto handed = io->submit_batch(ops);
  ASSERT_FALSE(handed.has_value());
  EXPECT_EQ(handed.error().handed, 1u);
  EXPECT_EQ(handed.error().error.display(), "readv requires at least one iovec");
  EXPECT_EQ(answers_of(rx, 1), (std::map<int, IoReply>{{0, IoReply(512)}}));
  io.reset();
  EXPECT_EQ(empty.completions.load() + after.completions.load(), 0);
}

// A completion that hands over its successor while its own shard's queue
// is full: waiting for room there would wait for the shard itself.
TEST_F(UringTest, ACompletionHandsOverIntoItsOwnFullQueueWithoutWaiting) {
  Pipe pipe;
  auto [tx, rx] = channel::unbounded<std::pair<int, IoReply>>();
  char bytes[4] = {};
  // One in flight, two waiting: the first read holds the shard's only
  // slot, the next two fill its queue.
  auto made = UringIoEngine::create(pipe.fds[0], {1, 1, 0, false});
  ASSERT_TRUE(made.has_value());
  std::shared_ptr<UringIoEngine> io = *made;
  ReportingOp first(0, UringOp::Kind::kRead, &bytes[0], 1, 0, tx);
  ReportingOp queued1(1, UringOp::Kind::kRead, &bytes[1], 1, 0, tx);
  ReportingOp queued2(2, UringOp::Kind::kRead, &bytes[2], 1, 0, tx);
  ReportingOp successor(3, UringOp::Kind::kRead, &bytes[3], 1, 0, tx);
  std::atomic<bool> handed_on{false};
  first.then = [&] {
    UringOp* next = &successor;
    handed_on = io->submit_batch(std::span(&next, 1)).has_value();
  };
  UringOp* ops[] = {&first, &queued1, &queued2};
  ASSERT_TRUE(io->submit_batch(ops).has_value());
  for (char c : {'w', 'x', 'y', 'z'}) pipe.put(c);
  const std::map<int, IoReply> got = answers_of(rx, 4);
  if (got.size() != 4) {
    ADD_FAILURE() << "the shard is stuck in its own hand-over";
    static_cast<void>(new std::shared_ptr<UringIoEngine>(std::move(io)));  // cannot be joined
    return;
  }
  EXPECT_TRUE(handed_on.load());
  for (const auto& [id, reply] : got) EXPECT_EQ(reply, IoReply(1)) << "read " << id;
  io.reset();
  EXPECT_EQ(std::string(bytes, 4), "wyzx") << "the successor goes before the queue";
}

// Work a completion defers runs once the successor that completion handed
// over has gone to the kernel, and before the shard waits for any
// completion: the successor either finds its byte in the pipe at once
// (the work must find the pipe emptied) or waits for one (the work must
// run meanwhile). A successor the work itself hands over goes to the
// kernel like any other, here while nothing else is in flight. Deferred
// from any other thread, work runs at once.
TEST_F(UringTest, DeferredWorkRunsAfterTheSuccessorIsSubmittedAndBeforeTheShardWaits) {
  // What the pipe and the successor look like when the work runs; with
  // `engine`, the work hands the successor over itself.
  struct Probe final : UringDeferred {
    Probe(int fd, ReportingOp& op, channel::Sender<bool> to, UringIoEngine* engine)
        : pipe_fd(fd), successor(op), ran(std::move(to)), io(engine) {}
    void run() override {
      ioctl(pipe_fd, FIONREAD, &unread);
      successor_answers = successor.completions.load();
      UringOp* next = &successor;
      handed = io == nullptr || io->submit_batch(std::span(&next, 1)).has_value();
      ran.send(true);
    }
    const int pipe_fd;
    ReportingOp& successor;
    channel::Sender<bool> ran;
    UringIoEngine* const io;
    int unread = -1;
    int successor_answers = -1;
    bool handed = false;
  };
  {
    Pipe pipe;
    auto [tx, rx] = channel::unbounded<std::pair<int, IoReply>>();
    auto [ran, seen] = channel::unbounded<bool>();
    char byte = '\0';
    ReportingOp idle(0, UringOp::Kind::kRead, &byte, 1, 0, tx);
    Probe probe(pipe.fds[0], idle, std::move(ran), nullptr);
    UringIoEngine::defer(probe);
    EXPECT_TRUE(seen.try_recv().has_value()) << "deferred off a shard's thread, it runs at once";
  }
  enum class Successor { kCompletesAsSubmitted, kWaitsInTheKernel, kHandedOverByTheWork };
  for (const Successor mode : {Successor::kCompletesAsSubmitted, Successor::kWaitsInTheKernel,
                               Successor::kHandedOverByTheWork}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Pipe pipe;
    auto made = UringIoEngine::create(pipe.fds[0], {1, 4, 0, false});
    ASSERT_TRUE(made.has_value());
    std::shared_ptr<UringIoEngine> io = *made;
    auto [tx, rx] = channel::unbounded<std::pair<int, IoReply>>();
    auto [ran, seen] = channel::unbounded<bool>();
    char bytes[2] = {};
    ReportingOp first(0, UringOp::Kind::kRead, &bytes[0], 1, 0, tx);
    ReportingOp successor(1, UringOp::Kind::kRead, &bytes[1], 1, 0, tx);
    const bool by_work = mode == Successor::kHandedOverByTheWork;
    Probe probe(pipe.fds[0], successor, std::move(ran), by_work ? io.get() : nullptr);
    first.then = [&] {
      UringOp* next = &successor;
      if (!by_work) {
        EXPECT_TRUE(io->submit_batch(std::span(&next, 1)).has_value());
      }
      UringIoEngine::defer(probe);
    };
    UringOp* ops[] = {&first};
    ASSERT_TRUE(io->submit_batch(ops).has_value());
    const std::string sent = mode == Successor::kCompletesAsSubmitted ? "ab" : "a";
    ASSERT_EQ(write(pipe.fds[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    const bool probed = seen.recv_for(kPatience).has_value();
    if (mode != Successor::kCompletesAsSubmitted) pipe.put('b');
    EXPECT_TRUE(probed) << "the deferred work waited for a completion";
    EXPECT_EQ(probe.unread, 0) << "the deferred work ran before the successor was submitted";
    EXPECT_EQ(probe.successor_answers, 0);
    EXPECT_TRUE(probe.handed);
    const std::map<int, IoReply> got = answers_of(rx, 2);
    if (got.size() != 2) {
      ADD_FAILURE() << "the successor never reached the kernel";
      static_cast<void>(new std::shared_ptr<UringIoEngine>(std::move(io)));  // cannot be joined
      return;
    }
    EXPECT_EQ(got, (std::map<int, IoReply>{{0, IoReply(1)}, {1, IoReply(1)}}));
    io.reset();
    EXPECT_EQ(std::string(bytes, 2), "ab");
  }
}

// A shard that fails for good while requests wait in its queue (and in its
// own list) answers every one of them with the failure, once.
TEST_F(UringTest, AShardThatFailsAnswersEverythingQueuedWithTheFailure) {
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batch hand-over" : "one-shot hand-over");
    Pipe pipe;
    std::atomic<int> calls{0};
    auto submit = [&](io_uring& ring, unsigned wait_nr) {
      if (++calls > 1) return -EIO;
      return io_uring_submit_and_wait(&ring, wait_nr);
    };
    // One in flight: the first read holds the slot until a byte arrives,
    // the others wait in the queue behind it.
    auto made = UringIoEngine::create_for_testing(pipe.fds[0], {1, 1, 0, false}, submit);
    ASSERT_TRUE(made.has_value());
    std::shared_ptr<UringIoEngine> io = *made;
    const IoError failed = IoError::other("io_uring submit failed: " + IoError::os(EIO).display());
    char bytes[5] = {};
    if (batched) {
      auto [tx, rx] = channel::unbounded<std::pair<int, IoReply>>();
      std::vector<std::unique_ptr<ReportingOp>> ops;
      for (int i = 0; i < 5; ++i)
        ops.push_back(std::make_unique<ReportingOp>(i, UringOp::Kind::kRead, &bytes[i], 1, 0, tx));
      // The first one's completion hands the last two to the shard's list:
      // one takes the free slot, the other stays in the list.
      ops[0]->then = [&] {
        UringOp* next[] = {ops[3].get(), ops[4].get()};
        EXPECT_TRUE(io->submit_batch(next).has_value());
      };
      const std::vector<UringOp*> all = pointers(ops);
      ASSERT_TRUE(io->submit_batch(std::span(all).first(3)).has_value());
      pipe.put('a');
      const std::map<int, IoReply> got = answers_of(rx, 5);
      EXPECT_EQ(got, (std::map<int, IoReply>{{0, IoReply(1)},
                                             {1, std::unexpected(failed)},
                                             {2, std::unexpected(failed)},
                                             {3, std::unexpected(failed)},
                                             {4, std::unexpected(failed)}}));
      io.reset();
      for (auto& op : ops) EXPECT_EQ(op->completions.load(), 1) << "op " << op->id;
    } else {
      std::vector<channel::OneShotReceiver<IoReply>> replies;
      for (int i = 0; i < 3; ++i)
        replies.push_back(*io->readv_at_async({segment(&bytes[i], 1)}, 0));
      pipe.put('a');
      EXPECT_EQ(replies[0].recv_for(kPatience), IoReply(1));
      for (int i = 1; i < 3; ++i)
        EXPECT_EQ(replies[i].recv_for(kPatience), IoReply(std::unexpected(failed))) << i;
      io.reset();
    }
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(bytes[0], 'a');
  }
}

}  // namespace
}  // namespace kvharbor_core
