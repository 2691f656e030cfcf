// UringIoEngine: vectored positional reads and writes on one open file
// descriptor through io_uring, sharded over threads named "kvharbor-uring".
// Each shard owns one ring and drains one bounded request queue, taking new
// requests also while the kernel holds earlier ones; a caller hands over a
// request and at once gets the receiving end of a one-shot reply that later
// carries the byte count or the operating-system error.
//
// The caller keeps the memory its segments point to valid until the reply
// has arrived or the reply channel has closed. The engine does not own the
// descriptor, which must stay open while the engine lives.
//
// A caller that keeps many requests going can instead hand over several
// requests of its own (UringOp) at once with submit_batch(): no reply
// channel and no allocation per request, one wake-up of the shard per
// batch, and each request's completion runs on the shard's thread, where it
// may hand over the next request without a thread hop in between, and
// leave work (UringDeferred) to run once that request has gone to the
// kernel.
//
// Thread-safety: internally synchronized; hand requests over from any
// thread. Dropping the engine closes the queues, lets every shard finish
// what it holds and joins the shard threads.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/base/channel.h"
#include "core/base/io_error.h"
#include "core/base/thread.h"

struct io_uring;

namespace kvharbor_core {

struct UringConfig {
  std::size_t threads;           // shards, at least 1
  std::uint64_t entries;         // ring size and in-flight limit per shard
  std::uint32_t sqpoll_idle_ms;  // kernel polling thread's idle time (sqpoll only)
  bool sqpoll;                   // kernel-side submission polling
};

// Bytes transferred, or the failure.
using IoReply = std::expected<std::size_t, IoError>;

// How a shard hands its prepared entries to the kernel and waits for
// `wait_nr` completions, with io_uring_submit_and_wait's contract: the
// number of entries the kernel took, or a negated error number (after
// which the kernel took none). Called on the shard's thread only.
using UringSubmit = std::function<int(io_uring& ring, unsigned wait_nr)>;

// One request handed over with UringIoEngine::submit_batch(). The caller
// owns it and keeps it, its segment array and the memory the segments point
// to valid until complete() has run.
class UringOp {
 public:
  enum class Kind { kRead, kWrite };

  Kind kind = Kind::kRead;
  const iovec* segments = nullptr;
  std::size_t segment_count = 0;  // at least 1
  std::uint64_t offset = 0;

  // Runs exactly once per request handed over, with the byte count or the
  // failure, on the thread of the shard that served it; the request is the
  // caller's again from then on. The kernel's completion happens-before the
  // call. It may call submit_batch() itself: requests for its own shard are
  // then kept in a list of the shard's and never wait for room.
  virtual void complete(IoReply reply) = 0;

 protected:
  ~UringOp() = default;
};

// Work that a completion leaves for its shard's thread to do after the
// shard has handed the kernel the requests completions handed over, and
// before it waits for the kernel again or stops: waking another thread
// then costs the device no time between one request ending and the next
// beginning. The caller owns it and keeps it valid until run() has run.
class UringDeferred {
 public:
  virtual void run() = 0;

 protected:
  ~UringDeferred() = default;
};

class UringIoEngine {
 public:
  // Transient refusals of a submission (EAGAIN, EBUSY) in a row that a
  // shard retries; the next one stops it, so a refusal that persists costs
  // kTransientRetries + 1 submit attempts. A signal (EINTR) is no refusal.
  static constexpr int kTransientRetries = 10;

  static std::expected<std::shared_ptr<UringIoEngine>, IoError> create(int fd,
                                                                       const UringConfig& config);
  // As create(), with every shard submitting through `submit` instead of
  // io_uring_submit_and_wait, so that a test can make the kernel refuse.
  static std::expected<std::shared_ptr<UringIoEngine>, IoError> create_for_testing(
      int fd, const UringConfig& config, UringSubmit submit);

  UringIoEngine(const UringIoEngine&) = delete;
  UringIoEngine& operator=(const UringIoEngine&) = delete;
  ~UringIoEngine();

  // Hands over a vectored read (write) at `offset`. Waits while the chosen
  // shard's queue is full. Fails at once for an empty segment list or a
  // stopped shard.
  std::expected<channel::OneShotReceiver<IoReply>, IoError> readv_at_async(
      std::vector<iovec> segments, std::uint64_t offset);
  std::expected<channel::OneShotReceiver<IoReply>, IoError> writev_at_async(
      std::vector<iovec> segments, std::uint64_t offset);

  // Why submit_batch() stopped: `handed` requests went over; the next one
  // was refused (no segments, or its shard has stopped) and it and the rest
  // were not handed over: they are the caller's again, complete() never runs
  // for them.
  struct Refusal {
    std::size_t handed;
    IoError error;
  };

  // Hands `ops` over in order, waking each shard once for the batch. Waits
  // while a shard's queue is full, except for requests a completion hands to
  // its own shard.
  std::expected<void, Refusal> submit_batch(std::span<UringOp* const> ops);

  // Inside a complete() on a shard's thread: runs `work` once, after that
  // shard has submitted what completions handed over and before it waits
  // or stops; requests the work hands over to that shard go to the kernel
  // in a submission of their own before it waits. On any other thread:
  // runs it at once.
  static void defer(UringDeferred& work);

  // The shard a request at `offset` goes to: by 4 KiB page number.
  std::size_t shard_for(std::uint64_t offset) const;

  struct Request;  // one request, as the shard holds it
  struct Wakeup;   // how a caller ends a shard's wait for completions

 private:
  UringIoEngine() = default;
  static std::expected<std::shared_ptr<UringIoEngine>, IoError> start(int fd,
                                                                      const UringConfig& config,
                                                                      UringSubmit submit);
  std::expected<channel::OneShotReceiver<IoReply>, IoError> submit(UringOp::Kind kind,
                                                                   std::vector<iovec> segments,
                                                                   std::uint64_t offset);
  // Queues one checked request for its shard without waking it; the error
  // when the shard has stopped.
  std::optional<IoError> enqueue(UringOp& op, std::size_t shard);
  void wake(std::size_t shard);

  std::vector<channel::Sender<UringOp*>> senders_;  // one per shard
  std::vector<std::shared_ptr<Wakeup>> wakeups_;    // one per shard, as senders_
  std::vector<Thread> threads_;
};

}  // namespace kvharbor_core
