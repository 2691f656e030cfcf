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

class UringIoEngine {
 public:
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

  // The shard a request at `offset` goes to: by 4 KiB page number.
  std::size_t shard_for(std::uint64_t offset) const;

  struct Request;  // one request, as the shard holds it
  struct Wakeup;   // how a caller ends a shard's wait for completions

 private:
  UringIoEngine() = default;
  static std::expected<std::shared_ptr<UringIoEngine>, IoError> start(int fd,
                                                                      const UringConfig& config,
                                                                      UringSubmit submit);
  std::expected<channel::OneShotReceiver<IoReply>, IoError> submit(int kind,
                                                                   std::vector<iovec> segments,
                                                                   std::uint64_t offset);

  std::vector<channel::Sender<std::unique_ptr<Request>>> senders_;  // one per shard
  std::vector<std::shared_ptr<Wakeup>> wakeups_;                    // one per shard, as senders_
  std::vector<Thread> threads_;
};

}  // namespace kvharbor_core
