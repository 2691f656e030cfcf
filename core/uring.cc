// The shard loop
// ==============
//
// A shard alternates between collecting requests and waiting for
// completions. With nothing in flight it blocks on its queue; with requests
// in flight it only takes what is already waiting, up to max_inflight, so
// that it never sleeps on the queue while the kernel holds its work. One
// io_uring_submit_and_wait(1) submits every prepared entry and waits for a
// completion; all completions present are then reaped in one sweep.
//
// A request lives on the heap from hand-over until its completion is
// reaped: its address is the entry's user data, and the kernel reads the
// iovec array from it. After a failed submit the shard stops, but only once
// the kernel holds none of its requests: it answers what it can at once
// (entries the kernel never took, completions already present) and waits
// for the rest, so that no caller's memory is released while the kernel may
// still read or write it.
//
// Which entries the kernel took: it consumes the submission queue in order,
// and each submit call returns how many it consumed, so the prepared
// requests are kept in preparation order and that many are dropped from the
// front after every submit. Those left after a failed submit are exactly
// the ones the kernel never saw (without submission polling; with it the
// kernel's own thread may still take them, so the shard waits for them).

#include "core/uring.h"

#include <liburing.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include <fmt/format.h>

#include "core/logging.h"
#include "core/thread.h"

namespace kvharbor_core {

namespace {

constexpr char kTarget[] = "kvharbor_core::uring";
constexpr int kRead = 0;
constexpr int kWrite = 1;

const char* kind_name(int kind) { return kind == kRead ? "readv" : "writev"; }

}  // namespace

struct UringIoEngine::Request {
  std::vector<iovec> iovecs;
  std::uint64_t offset;
  int kind;
  std::optional<channel::OneShotSender<IoReply>> reply;

  // Sends the outcome; a caller that stopped waiting is simply not told.
  void answer(IoReply outcome) {
    if (reply) std::move(*reply).send(std::move(outcome));
    reply.reset();
  }
};

namespace {

using Request = UringIoEngine::Request;

// One shard: its ring and its queue, owned by its thread.
class Shard {
 public:
  Shard(channel::Receiver<std::unique_ptr<Request>> queue, io_uring ring, std::size_t max_inflight,
        int fd)
      : queue_(std::move(queue)), ring_(ring), max_inflight_(max_inflight), fd_(fd) {}
  ~Shard() { io_uring_queue_exit(&ring_); }

  void run();

 private:
  // Prepares the entry of one request; the kernel owns it from submission.
  void prepare(std::unique_ptr<Request> request);
  // Reaps every completion present; returns how many.
  std::size_t reap(const std::optional<IoError>& override_error);
  // Stops after a failed submit once the kernel holds none of our requests.
  void fail_and_drain(int error);

  channel::Receiver<std::unique_ptr<Request>> queue_;
  io_uring ring_;
  std::size_t max_inflight_;
  int fd_;
  std::size_t inflight_ = 0;         // taken and not yet answered
  std::deque<Request*> unconsumed_;  // prepared, not yet taken by the kernel; oldest first
};

void Shard::prepare(std::unique_ptr<Request> request) {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
  if (sqe == nullptr) {
    // The ring has at least max_inflight slots and never holds more.
    request->answer(std::unexpected(IoError::other("submission queue full")));
    return;
  }
  Request* raw = request.release();
  if (raw->kind == kRead) {
    io_uring_prep_readv(sqe, fd_, raw->iovecs.data(), static_cast<unsigned>(raw->iovecs.size()),
                        raw->offset);
  } else {
    io_uring_prep_writev(sqe, fd_, raw->iovecs.data(), static_cast<unsigned>(raw->iovecs.size()),
                         raw->offset);
  }
  io_uring_sqe_set_data(sqe, raw);
  unconsumed_.push_back(raw);
  ++inflight_;
}

std::size_t Shard::reap(const std::optional<IoError>& override_error) {
  io_uring_cqe* cqe = nullptr;
  unsigned head = 0;
  std::size_t seen = 0;
  io_uring_for_each_cqe(&ring_, head, cqe) {
    ++seen;
    auto* raw = static_cast<Request*>(io_uring_cqe_get_data(cqe));
    if (raw == nullptr) {
      KVH_WARN(kTarget, "io_uring completion with user_data=0, res={}", cqe->res);
      continue;
    }
    std::unique_ptr<Request> request(raw);
    if (override_error) {
      request->answer(std::unexpected(*override_error));
    } else if (cqe->res < 0) {
      request->answer(std::unexpected(IoError::os(-cqe->res)));
    } else {
      request->answer(static_cast<std::size_t>(cqe->res));
    }
    inflight_ = inflight_ > 0 ? inflight_ - 1 : 0;
  }
  io_uring_cq_advance(&ring_, static_cast<unsigned>(seen));
  return seen;
}

void Shard::fail_and_drain(int error) {
  const std::string text = IoError::os(error).display();
  KVH_WARN(kTarget, "io_uring submit_and_wait failed: {}, shutting down", text);
  const IoError failed = IoError::other(fmt::format("io_uring submit failed: {}", text));
  // Entries the kernel never took can be answered and released at once:
  // without submission polling a failed submit takes none of this round's.
  const bool kernel_polls = (ring_.flags & IORING_SETUP_SQPOLL) != 0;
  if (!kernel_polls) {
    // Their entries stay in the ring unconsumed: the waits below never
    // submit, and the ring is torn down without submitting again.
    for (Request* raw : unconsumed_) {
      std::unique_ptr<Request> request(raw);
      request->answer(std::unexpected(failed));
      --inflight_;
    }
  }
  unconsumed_.clear();
  reap(failed);
  // The kernel still holds the rest: wait for each before releasing it.
  while (inflight_ > 0) {
    io_uring_cqe* cqe = nullptr;
    const int rc = io_uring_wait_cqe(&ring_, &cqe);
    if (rc < 0 && rc != -EINTR && rc != -EAGAIN) break;
    reap(failed);
  }
  KVH_INFO(kTarget, "io_uring shard shut down due to submit error");
}

void Shard::run() {
  bool closed = false;
  while (true) {
    // Collect.
    while (!closed && inflight_ < max_inflight_) {
      if (inflight_ == 0) {
        std::optional<std::unique_ptr<Request>> request = queue_.recv();
        if (!request) {
          KVH_WARN(kTarget, "io_uring shard recv closed: {}", "receiving on a closed channel");
          KVH_INFO(kTarget, "io_uring shard shutting down gracefully");
          return;
        }
        prepare(std::move(*request));
      } else {
        std::optional<std::unique_ptr<Request>> request = queue_.try_recv();
        if (!request) {
          closed = queue_.is_finished();
          break;
        }
        prepare(std::move(*request));
      }
    }
    if (inflight_ == 0) continue;  // only possible after an unprepared request

    // Submit and wait.
    const int rc = io_uring_submit_and_wait(&ring_, 1);
    if (rc < 0 && rc != -EINTR) {
      fail_and_drain(-rc);
      return;
    }
    if ((ring_.flags & IORING_SETUP_SQPOLL) != 0) {
      unconsumed_.clear();  // the kernel's thread takes them all in time
    } else if (rc > 0) {
      // A signal while waiting (EINTR) comes only after nothing was consumed.
      const std::size_t consumed = std::min(static_cast<std::size_t>(rc), unconsumed_.size());
      unconsumed_.erase(unconsumed_.begin(), unconsumed_.begin() + consumed);
    }
    reap(std::nullopt);

    if (closed && inflight_ == 0) {
      KVH_INFO(kTarget, "io_uring shard shutting down gracefully");
      return;
    }
  }
}

}  // namespace

std::expected<std::shared_ptr<UringIoEngine>, IoError> UringIoEngine::create(
    int fd, const UringConfig& config) {
  if (config.threads == 0) return std::unexpected(IoError::invalid_input("threads must be > 0"));
  std::shared_ptr<UringIoEngine> engine(new UringIoEngine());
  const std::size_t capacity = static_cast<std::size_t>(2 * config.entries);
  for (std::size_t i = 0; i < config.threads; ++i) {
    auto [sender, receiver] = channel::bounded<std::unique_ptr<Request>>(capacity);
    io_uring ring{};
    io_uring_params params{};
    if (config.sqpoll) {
      params.flags = IORING_SETUP_SQPOLL;
      params.sq_thread_idle = config.sqpoll_idle_ms;
    }
    const int rc =
        io_uring_queue_init_params(static_cast<unsigned>(config.entries), &ring, &params);
    auto abandon_started = [&] {
      // The shards already running stop on their own once their queues close.
      for (Thread& t : engine->threads_) t.detach();
      engine->threads_.clear();
      engine->senders_.clear();
    };
    if (rc < 0) {
      abandon_started();
      return std::unexpected(IoError::os(-rc));
    }
    auto shard = std::make_shared<Shard>(std::move(receiver), ring,
                                         static_cast<std::size_t>(config.entries), fd);
    auto thread = Thread::spawn("kvharbor-uring", [shard] { shard->run(); });
    if (!thread) {
      abandon_started();
      return std::unexpected(IoError::os(thread.error()));
    }
    engine->senders_.push_back(std::move(sender));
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

std::expected<channel::OneShotReceiver<IoReply>, IoError> UringIoEngine::submit(
    int kind, std::vector<iovec> segments, std::uint64_t offset) {
  if (segments.empty()) {
    return std::unexpected(
        IoError::invalid_input(fmt::format("{} requires at least one iovec", kind_name(kind))));
  }
  auto [reply, receiver] = channel::oneshot<IoReply>();
  auto request =
      std::make_unique<Request>(Request{std::move(segments), offset, kind, std::move(reply)});
  if (senders_[shard_for(offset)].send(std::move(request)).has_value()) {
    return std::unexpected(IoError::broken_pipe(fmt::format(
        "io_uring {} send failed: {}", kind_name(kind), "sending on a closed channel")));
  }
  return std::move(receiver);
}

std::expected<channel::OneShotReceiver<IoReply>, IoError> UringIoEngine::readv_at_async(
    std::vector<iovec> segments, std::uint64_t offset) {
  return submit(kRead, std::move(segments), offset);
}

std::expected<channel::OneShotReceiver<IoReply>, IoError> UringIoEngine::writev_at_async(
    std::vector<iovec> segments, std::uint64_t offset) {
  return submit(kWrite, std::move(segments), offset);
}

}  // namespace kvharbor_core
