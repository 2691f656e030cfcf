// The shard loop
// ==============
//
// A shard alternates between collecting requests and waiting for
// completions. With nothing in flight it blocks on its queue. With
// requests in flight it takes what is already waiting, up to
// max_inflight, and then waits in one io_uring_submit_and_wait(1), which
// submits every prepared entry, for whichever comes first: a completion or
// a new request. All completions present are then reaped in one sweep.
//
// New requests end that wait through an eventfd. While the shard waits
// with room for more, its ring holds a read of the eventfd, and a caller
// that queues a request writes to it, which completes the read. So a
// request reaches the device as soon as a caller has it, not only after
// the next completion: callers that each issue one request after each
// reply would otherwise keep the device queue one or two deep.
//
// Not every hand-over costs a write. The shard raises `waiting` before its
// last look at the queue and its wait, and a caller writes only when it is
// the one that lowers the flag after queueing. Either the shard's look
// finds the request, or the caller finds the flag raised (the queue's
// mutex orders the two); a write nobody waited for only ends a later wait
// early.
//
// The kernel may refuse a submission for a moment: EAGAIN (no memory for
// the requests just now) or EBUSY (completions it could not post yet).
// It then took none of the entries, so the shard keeps them, reaps what
// completed meanwhile, backs off briefly and submits again. Only a refusal
// that outlasts the retries, or any other error, stops the shard.
//
// A request (UringOp) stays at one address from hand-over until its
// completion is reaped: its address is the entry's user data, and the kernel
// reads the iovec array from it. A one-shot request is a heap object that
// answers its reply channel and frees itself in complete(); a batch's
// requests belong to their caller.
//
// Work a completion defers (UringIoEngine::defer) runs once the shard has
// handed the kernel what the completions handed over: before it waits for
// the kernel, with a submit that does not wait first when entries are
// prepared, and before it blocks on its queue or stops. A completion that
// wakes another thread directly would otherwise stand that thread's
// wake-up, and often its run on this very core, between the kernel's
// completion and the next request reaching the device. Requests the work
// hands over are prepared and submitted before the shard waits, in a
// submission of their own.
//
// A completion runs on the shard's thread and may hand over more requests.
// Those for this shard go to the shard's own list, taken before the queue: a
// blocking send into the shard's full queue would wait for the very thread that
// sends, and each such hand-over needs no wake-up at all. After a failed submit
// the shard stops, but only once the kernel holds none of its requests: it
// closes its queue, answers what it can at once (requests still queued, entries
// the kernel never took, completions already present) and waits for the rest,
// so that no caller's memory is released while the kernel may still read or
// write it. The eventfd read is retired the same way before the shard goes.
//
// Which entries the kernel took: it consumes the submission queue in order,
// and each submit call returns how many it consumed, so the prepared
// entries are kept in preparation order and that many are dropped from the
// front after every submit. Those left after a failed submit are exactly
// the ones the kernel never saw (without submission polling; with it the
// kernel's own thread may still take them, so the shard waits for them).

#include "core/platform/uring.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <liburing.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "core/base/logging.h"
#include "core/base/os_error.h"
#include "core/base/thread.h"

namespace kvharbor_core {

namespace {

constexpr char kTarget[] = "kvharbor_core::uring";

// The pauses between transient refusals (doubling, capped): some 40 ms over
// UringIoEngine::kTransientRetries, enough to outlast a short memory squeeze
// without leaving callers unanswered for long.
constexpr std::chrono::microseconds kFirstBackoff{100};
constexpr std::chrono::microseconds kMaxBackoff{10'000};

bool is_transient(int error) { return error == EAGAIN || error == EBUSY; }

const char* kind_name(UringOp::Kind kind) {
  return kind == UringOp::Kind::kRead ? "readv" : "writev";
}

IoError closed_error(UringOp::Kind kind) {
  return IoError::broken_pipe(
      fmt::format("io_uring {} send failed: {}", kind_name(kind), "sending on a closed channel"));
}

int submit_and_wait(io_uring& ring, unsigned wait_nr) {
  return io_uring_submit_and_wait(&ring, wait_nr);
}

// Adds 1 to an eventfd's counter; it never blocks, since its reader keeps
// the counter far below the limit.
void signal_eventfd(int fd) {
  const std::uint64_t one = 1;
  while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace

// A request handed over with readv_at_async / writev_at_async: it owns its
// segment array and the sender of its reply, and frees itself once answered.
struct UringIoEngine::Request final : UringOp {
  std::vector<iovec> iovecs;
  std::optional<channel::OneShotSender<IoReply>> reply;

  // A caller that stopped waiting is simply not told.
  void complete(IoReply outcome) override {
    std::unique_ptr<Request> self(this);
    if (reply) std::move(*reply).send(std::move(outcome));
  }
};

// Shared by the engine's callers and one shard; the eventfd closes when
// both are done with it.
struct UringIoEngine::Wakeup {
  explicit Wakeup(int fd) : eventfd(fd) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  ~Wakeup() { close(eventfd); }

  // A caller, after queueing a request: ends the shard's wait if it waits.
  void notify() {
    if (waiting.exchange(false)) signal_eventfd(eventfd);
  }

  const int eventfd;
  // Raised by the shard before it may wait with a read of `eventfd` in its
  // ring; lowered by the caller that writes `eventfd`, or by the shard once
  // its wait is over. The shard raises it before a look at the queue and a
  // caller lowers it after queueing; the queue's mutex orders those two, so
  // one of them sees the other.
  std::atomic<bool> waiting{false};
};

namespace {

using Wakeup = UringIoEngine::Wakeup;

class Shard;
// The shard whose loop runs on this thread, if any.
thread_local Shard* t_running_shard = nullptr;

// One shard: its ring and its queue, owned by its thread.
class Shard {
 public:
  Shard(channel::Receiver<UringOp*> queue, io_uring ring, std::size_t max_inflight, int fd,
        std::shared_ptr<Wakeup> wakeup, UringSubmit submit)
      : queue_(std::move(queue)),
        ring_(ring),
        max_inflight_(max_inflight),
        fd_(fd),
        wakeup_(std::move(wakeup)),
        submit_(std::move(submit)) {}
  ~Shard() { io_uring_queue_exit(&ring_); }

  void run();

  // On the shard's own thread: whether `wakeup` is this shard's.
  bool serves(const Wakeup* wakeup) const { return wakeup_.get() == wakeup; }
  // On the shard's own thread: keeps a request a completion handed over;
  // false once the shard has failed and takes nothing more.
  bool keep_local(UringOp& op) {
    if (failed_) return false;
    local_.push_back(&op);
    return true;
  }
  // On the shard's own thread: keeps work to run after the next submit.
  void keep_deferred(UringDeferred& work) { deferred_.push_back(&work); }

 private:
  // Room for one more request: under the in-flight limit, and a free
  // submission slot (entries the kernel refused still hold theirs).
  bool has_room() const { return inflight_ < max_inflight_ && io_uring_sq_space_left(&ring_) > 0; }
  // Prepares the entry of one request; the kernel owns it from submission.
  void prepare(UringOp& op);
  // The next request of the shard's own list, if any.
  UringOp* take_local();
  // Makes sure the ring holds a read of the wake-up eventfd; false when it
  // cannot (no free slot, or such reads have failed).
  bool arm_wakeup();
  // Drops from unconsumed_ the entries a submit that returned `rc` took.
  void note_consumed(int rc);
  // Runs the deferred work, also what it defers in turn.
  void run_deferred();
  // Reaps every completion present.
  void reap(const std::optional<IoError>& override_error);
  // Stops after a failed submit once the kernel holds none of our requests.
  void fail_and_drain(int error);
  // Before the shard goes: ends the wake-up read the kernel holds, so that
  // nothing writes into the shard's memory after it is gone.
  void retire_wakeup(const std::optional<IoError>& override_error);
  // Waits for the next completion outside the submit path; false once
  // waiting fails for good.
  bool wait_for_completion();

  void* wakeup_data() const { return wakeup_target_.get(); }
  // With submission polling the kernel's own thread takes prepared entries.
  bool kernel_polls() const { return (ring_.flags & IORING_SETUP_SQPOLL) != 0; }

  channel::Receiver<UringOp*> queue_;
  io_uring ring_;
  std::size_t max_inflight_;
  int fd_;
  std::shared_ptr<Wakeup> wakeup_;
  UringSubmit submit_;
  std::size_t inflight_ = 0;      // requests taken and not yet answered
  std::deque<void*> unconsumed_;  // user data of entries the kernel has not taken; oldest first
  std::deque<UringOp*> local_;    // handed over by completions on this thread; oldest first
  std::vector<UringDeferred*> deferred_;  // left by completions on this thread; in that order
  std::vector<UringDeferred*> running_deferred_;  // what run_deferred() runs now
  bool failed_ = false;         // a submit failed for good: the shard takes nothing more
  bool wakeup_armed_ = false;   // a read of the eventfd is prepared or in the kernel
  bool wakeup_failed_ = false;  // one failed: requests then wait for completions
  // Where the eventfd read lands; left to the kernel if it cannot be retired.
  std::unique_ptr<std::uint64_t> wakeup_target_ = std::make_unique<std::uint64_t>(0);
};

void Shard::prepare(UringOp& op) {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
  if (sqe == nullptr) {
    // The ring has at least max_inflight slots and never holds more.
    op.complete(std::unexpected(IoError::other("submission queue full")));
    return;
  }
  const auto count = static_cast<unsigned>(op.segment_count);
  if (op.kind == UringOp::Kind::kRead) {
    io_uring_prep_readv(sqe, fd_, op.segments, count, op.offset);
  } else {
    io_uring_prep_writev(sqe, fd_, op.segments, count, op.offset);
  }
  io_uring_sqe_set_data(sqe, &op);
  unconsumed_.push_back(&op);
  ++inflight_;
}

UringOp* Shard::take_local() {
  if (local_.empty()) return nullptr;
  UringOp* op = local_.front();
  local_.pop_front();
  return op;
}

void Shard::note_consumed(int rc) {
  if (kernel_polls()) {
    unconsumed_.clear();  // the kernel's thread takes them all in time
  } else if (rc > 0) {
    const std::size_t consumed = std::min(static_cast<std::size_t>(rc), unconsumed_.size());
    unconsumed_.erase(unconsumed_.begin(), unconsumed_.begin() + consumed);
  }
}

void Shard::run_deferred() {
  while (!deferred_.empty()) {
    // Both lists keep their storage: a sweep that defers work allocates nothing.
    running_deferred_.swap(deferred_);
    for (UringDeferred* work : running_deferred_) work->run();
    running_deferred_.clear();
  }
}

bool Shard::arm_wakeup() {
  if (wakeup_armed_) return true;
  if (wakeup_failed_) return false;
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
  if (sqe == nullptr) return false;
  io_uring_prep_read(sqe, wakeup_->eventfd, wakeup_target_.get(), sizeof(std::uint64_t), 0);
  io_uring_sqe_set_data(sqe, wakeup_data());
  unconsumed_.push_back(wakeup_data());
  wakeup_armed_ = true;
  return true;
}

void Shard::reap(const std::optional<IoError>& override_error) {
  // As io_uring_for_each_cqe, but with the head read atomically: the kernel
  // reads it too, and a ring mapped where an ended shard's ring lay would
  // otherwise look to ThreadSanitizer like memory shared with that shard.
  const unsigned tail = io_uring_smp_load_acquire(ring_.cq.ktail);
  unsigned head = io_uring_smp_load_acquire(ring_.cq.khead);
  unsigned seen = 0;
  for (; head != tail; ++head) {
    io_uring_cqe* cqe = &ring_.cq.cqes[io_uring_cqe_index(&ring_, head, ring_.cq.ring_mask)];
    ++seen;
    void* data = io_uring_cqe_get_data(cqe);
    if (data == nullptr) {
      KVH_WARN(kTarget, "io_uring completion with user_data=0, res={}", cqe->res);
      continue;
    }
    if (data == wakeup_data()) {
      wakeup_armed_ = false;
      if (cqe->res < 0 && !wakeup_failed_) {
        wakeup_failed_ = true;
        KVH_WARN(kTarget, "io_uring shard wake-up read failed: {}; requests wait for completions",
                 os_error_text(-cqe->res));
      }
      continue;
    }
    inflight_ = inflight_ > 0 ? inflight_ - 1 : 0;
    // complete() may hand over more requests; they only join local_.
    UringOp& op = *static_cast<UringOp*>(data);
    if (override_error) {
      op.complete(std::unexpected(*override_error));
    } else if (cqe->res < 0) {
      op.complete(std::unexpected(IoError::os(-cqe->res)));
    } else {
      op.complete(static_cast<std::size_t>(cqe->res));
    }
  }
  io_uring_cq_advance(&ring_, seen);
}

bool Shard::wait_for_completion() {
  io_uring_cqe* cqe = nullptr;
  const int rc = io_uring_wait_cqe(&ring_, &cqe);
  return rc >= 0 || rc == -EINTR || rc == -EAGAIN;
}

void Shard::retire_wakeup(const std::optional<IoError>& override_error) {
  // A read the kernel never took needs nothing (without submission polling
  // nothing submits it any more).
  if (!wakeup_armed_ ||
      (!kernel_polls() && std::ranges::find(unconsumed_, wakeup_data()) != unconsumed_.end())) {
    return;
  }
  signal_eventfd(wakeup_->eventfd);
  while (wakeup_armed_) {
    if (!wait_for_completion()) {
      // The kernel may still complete the read: its target must outlive us.
      static_cast<void>(wakeup_target_.release());
      return;
    }
    reap(override_error);
  }
}

void Shard::fail_and_drain(int error) {
  const std::string text = IoError::os(error).display();
  KVH_WARN(kTarget, "io_uring submit_and_wait failed: {}, shutting down", text);
  const IoError failed = IoError::other(fmt::format("io_uring submit failed: {}", text));
  // From here on hand-overs fail at once, also those of completions on
  // this thread; what is still queued is answered.
  failed_ = true;
  for (UringOp* op : queue_.close()) op->complete(std::unexpected(failed));
  while (UringOp* op = take_local()) op->complete(std::unexpected(failed));
  // Entries the kernel never took can be answered and released at once:
  // without submission polling a failed submit takes none of this round's.
  if (!kernel_polls()) {
    // Their entries stay in the ring unconsumed: the waits below never
    // submit, and the ring is torn down without submitting again.
    for (void* data : unconsumed_) {
      if (data == wakeup_data()) {
        wakeup_armed_ = false;
        continue;
      }
      --inflight_;
      static_cast<UringOp*>(data)->complete(std::unexpected(failed));
    }
  }
  unconsumed_.clear();
  reap(failed);
  // The kernel still holds the rest: wait for each before releasing it.
  while (inflight_ > 0 && wait_for_completion()) reap(failed);
  if (inflight_ == 0) retire_wakeup(failed);
  KVH_INFO(kTarget, "io_uring shard shut down due to submit error");
}

void Shard::run() {
  t_running_shard = this;
  bool closed = false;
  int refusals = 0;  // transient refusals in a row
  std::chrono::microseconds backoff = kFirstBackoff;
  auto stop_gracefully = [&] {
    KVH_INFO(kTarget, "io_uring shard shutting down gracefully");
    retire_wakeup(std::nullopt);
    t_running_shard = nullptr;
  };
  // Closed with nothing left: also no deferred work, which may hand over more.
  auto finished = [&] {
    if (!closed || inflight_ > 0) return false;
    run_deferred();
    return local_.empty();
  };
  while (true) {
    // Collect: first what completions handed over, then the queue.
    while (has_room()) {
      if (UringOp* op = take_local()) {
        prepare(*op);
        continue;
      }
      if (closed) break;
      if (inflight_ == 0) {
        run_deferred();
        if (!local_.empty()) continue;
        std::optional<UringOp*> op = queue_.recv();
        if (!op) {
          KVH_WARN(kTarget, "io_uring shard recv closed: {}", "receiving on a closed channel");
          stop_gracefully();
          return;
        }
        prepare(**op);
      } else {
        std::optional<UringOp*> op = queue_.try_recv();
        if (!op) {
          closed = queue_.is_finished();
          break;
        }
        prepare(**op);
      }
    }
    if (inflight_ == 0) {
      // Only after an unprepared request, or once closed with nothing left.
      if (finished()) {
        stop_gracefully();
        return;
      }
      continue;
    }

    // With room for more, a new request ends the wait as a completion does.
    if (!closed && arm_wakeup() && has_room()) {
      wakeup_->waiting.store(true);
      // One queued before the flag rose woke nobody: take it now.
      if (std::optional<UringOp*> op = queue_.try_recv()) {
        wakeup_->waiting.store(false);
        prepare(**op);
        continue;
      }
    }

    // Submit and wait.
    if (!deferred_.empty()) {
      // A refusal leaves the entries prepared: the submit below meets it.
      if (const int early = submit_(ring_, 0); early >= 0) note_consumed(early);
      run_deferred();
      // What the work handed over goes in before the wait, with a submit of
      // its own.
      if (!local_.empty()) continue;
    }
    const int rc = submit_(ring_, 1);
    wakeup_->waiting.store(false);
    if (rc < 0 && rc != -EINTR) {
      if (!is_transient(-rc) || refusals == UringIoEngine::kTransientRetries) {
        fail_and_drain(-rc);
        run_deferred();
        t_running_shard = nullptr;
        return;
      }
      if (refusals == 0) {
        KVH_WARN(kTarget, "io_uring submit_and_wait refused: {}, retrying", os_error_text(-rc));
      }
      ++refusals;
      reap(std::nullopt);  // what completed meanwhile is answered, and frees room
      std::this_thread::sleep_for(backoff);
      backoff = std::min(2 * backoff, kMaxBackoff);
      continue;
    }
    if (rc >= 0) {
      refusals = 0;
      backoff = kFirstBackoff;
    }
    // A signal while waiting (EINTR) comes only after nothing was consumed.
    note_consumed(rc);
    reap(std::nullopt);

    if (finished()) {
      stop_gracefully();
      return;
    }
  }
}

}  // namespace

std::expected<std::shared_ptr<UringIoEngine>, IoError> UringIoEngine::create(
    int fd, const UringConfig& config) {
  return start(fd, config, submit_and_wait);
}

std::expected<std::shared_ptr<UringIoEngine>, IoError> UringIoEngine::create_for_testing(
    int fd, const UringConfig& config, UringSubmit submit) {
  return start(fd, config, std::move(submit));
}

std::expected<std::shared_ptr<UringIoEngine>, IoError> UringIoEngine::start(
    int fd, const UringConfig& config, UringSubmit submit) {
  if (config.threads == 0) return std::unexpected(IoError::invalid_input("threads must be > 0"));
  std::shared_ptr<UringIoEngine> engine(new UringIoEngine());
  const std::size_t capacity = static_cast<std::size_t>(2 * config.entries);
  auto abandon_started = [&] {
    // The shards already running stop on their own once their queues close.
    for (Thread& t : engine->threads_) t.detach();
    engine->threads_.clear();
    engine->senders_.clear();
  };
  for (std::size_t i = 0; i < config.threads; ++i) {
    auto [sender, receiver] = channel::bounded<UringOp*>(capacity);
    const int eventfd_fd = eventfd(0, EFD_CLOEXEC);
    if (eventfd_fd < 0) {
      const int error = errno;
      abandon_started();
      return std::unexpected(IoError::os(error));
    }
    auto wakeup = std::make_shared<Wakeup>(eventfd_fd);
    io_uring ring{};
    io_uring_params params{};
    if (config.sqpoll) {
      params.flags = IORING_SETUP_SQPOLL;
      params.sq_thread_idle = config.sqpoll_idle_ms;
    }
    const int rc =
        io_uring_queue_init_params(static_cast<unsigned>(config.entries), &ring, &params);
    if (rc < 0) {
      abandon_started();
      return std::unexpected(IoError::os(-rc));
    }
    auto shard = std::make_shared<Shard>(
        std::move(receiver), ring, static_cast<std::size_t>(config.entries), fd, wakeup, submit);
    auto thread = Thread::spawn("kvharbor-uring", [shard] { shard->run(); });
    if (!thread) {
      abandon_started();
      return std::unexpected(IoError::os(thread.error()));
    }
    engine->senders_.push_back(std::move(sender));
    engine->wakeups_.push_back(std::move(wakeup));
    engine->threads_.push_back(std::move(*thread));
  }
  return engine;
}

UringIoEngine::~UringIoEngine() {
  senders_.clear();  // every shard sees its queue close, finishes and stops
  for (Thread& t : threads_) t.join();
}

std::size_t UringIoEngine::shard_for(std::uint64_t offset) const {
  if (senders_.size() == 1) return 0;
  return static_cast<std::size_t>((offset >> 12) % senders_.size());
}

std::optional<IoError> UringIoEngine::enqueue(UringOp& op, std::size_t shard) {
  if (t_running_shard != nullptr && t_running_shard->serves(wakeups_[shard].get())) {
    if (t_running_shard->keep_local(op)) return std::nullopt;
    return closed_error(op.kind);
  }
  UringOp* item = &op;
  if (const std::optional<channel::SendError> refused = senders_[shard].try_send(item)) {
    if (*refused == channel::SendError::kClosed) return closed_error(op.kind);
    // Full: the shard must see what is queued before this caller waits.
    wake(shard);
    if (senders_[shard].send(item).has_value()) return closed_error(op.kind);
  }
  return std::nullopt;
}

void UringIoEngine::wake(std::size_t shard) { wakeups_[shard]->notify(); }

void UringIoEngine::defer(UringDeferred& work) {
  if (t_running_shard != nullptr) {
    t_running_shard->keep_deferred(work);
  } else {
    work.run();
  }
}

std::expected<void, UringIoEngine::Refusal> UringIoEngine::submit_batch(
    std::span<UringOp* const> ops) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t unwoken = kNone;  // the shard that was given requests and not yet woken
  auto wake_pending = [&] {
    if (unwoken != kNone) wake(unwoken);
    unwoken = kNone;
  };
  for (std::size_t i = 0; i < ops.size(); ++i) {
    UringOp& op = *ops[i];
    std::optional<IoError> refused;
    if (op.segment_count == 0 || op.segments == nullptr) {
      refused =
          IoError::invalid_input(fmt::format("{} requires at least one iovec", kind_name(op.kind)));
    } else {
      const std::size_t shard = shard_for(op.offset);
      if (unwoken != shard) wake_pending();
      refused = enqueue(op, shard);
      if (!refused) unwoken = shard;
    }
    if (refused) {
      wake_pending();
      return std::unexpected(Refusal{i, std::move(*refused)});
    }
  }
  wake_pending();
  return {};
}

std::expected<channel::OneShotReceiver<IoReply>, IoError> UringIoEngine::submit(
    UringOp::Kind kind, std::vector<iovec> segments, std::uint64_t offset) {
  auto [reply, receiver] = channel::oneshot<IoReply>();
  auto request = std::make_unique<Request>();
  request->kind = kind;
  request->iovecs = std::move(segments);
  request->segments = request->iovecs.data();
  request->segment_count = request->iovecs.size();
  request->offset = offset;
  request->reply.emplace(std::move(reply));
  UringOp* const op = request.get();
  if (auto handed = submit_batch(std::span(&op, 1)); !handed)
    return std::unexpected(handed.error().error);
  static_cast<void>(request.release());  // it frees itself once answered
  return std::move(receiver);
}

std::expected<channel::OneShotReceiver<IoReply>, IoError> UringIoEngine::readv_at_async(
    std::vector<iovec> segments, std::uint64_t offset) {
  return submit(UringOp::Kind::kRead, std::move(segments), offset);
}

std::expected<channel::OneShotReceiver<IoReply>, IoError> UringIoEngine::writev_at_async(
    std::vector<iovec> segments, std::uint64_t offset) {
  return submit(UringOp::Kind::kWrite, std::move(segments), offset);
}

}  // namespace kvharbor_core
