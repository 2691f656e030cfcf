// RpcRuntime: the process-wide gRPC runtime that engine-server calls run on.
//
// A call is driven by the thread that makes it: its batches complete on a
// completion queue of its own, which that thread polls until the call is
// over, so the response is read by the very thread waiting for it (no
// hand-off to another thread on the way back). The runtime's worker threads
// ("kvharbor-rpc", a fixed number) drive the connections: each carries the
// relays handed to it (proto/relay.h), moving their bytes as soon as a side
// is ready, and, a few milliseconds apart in turn, polls gRPC's side of
// every connection, so that what arrives with no call open (keep-alive
// acknowledgements, the server's SETTINGS) is handled then. The
// process-wide instance, SHARED_RUNTIME, is created once and never shut
// down.
//
// gRPC is started with its "poll" engine and with fork support, as the fork
// handling needs (proto/fork_guard.h): GRPC_POLL_STRATEGY and
// GRPC_ENABLE_FORK_SUPPORT are set for as long as gRPC takes to start, over
// whatever the environment says, and put back afterwards. (gRPC reads them
// when it first starts in a process: had something else in the process
// started the same gRPC library before, its settings would stand.) A forked
// child gets workers of its own the first time it uses the runtime; the
// parent's are not there.
//
// gRPC's own core log lines are routed into the module's logger under the
// target "kvharbor::rpc::grpc" before gRPC first starts, so that the user
// reads one log format.
//
// Thread-safety: internally synchronized.
#pragma once

#include <grpc/grpc.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace kvharbor::rpc {

class Relay;

// The log target of gRPC's own records.
inline constexpr char kGrpcLogTarget[] = "kvharbor::rpc::grpc";

// How far apart, at most, the workers poll gRPC's side between calls.
inline constexpr std::chrono::milliseconds kIdleDrivePeriod{10};

class RpcRuntime {
 public:
  // Starts gRPC (routing its log lines first) and `workers` worker threads.
  // The error is the text of the system error that stopped a thread from
  // starting; the threads already started are stopped again.
  static std::expected<std::unique_ptr<RpcRuntime>, std::string> create(std::size_t workers);

  // Stops and joins the workers. REQUIRES: no call is using the runtime.
  ~RpcRuntime();
  RpcRuntime(const RpcRuntime&) = delete;
  RpcRuntime& operator=(const RpcRuntime&) = delete;

  // Hands `relay` to a worker, which moves its bytes until it is done. The
  // error is the system error's text when the workers of a forked child
  // could not start.
  std::expected<void, std::string> adopt(std::shared_ptr<Relay> relay);

  // The completion queue the workers poll: a connection whose transport is
  // bound to it is driven between calls. Null when the workers of a forked
  // child could not start.
  grpc_completion_queue* io_queue();

  std::size_t worker_count() const { return worker_count_; }

 private:
  class Workers;

  explicit RpcRuntime(std::size_t worker_count);
  // This process's workers, started here first in a forked child.
  std::expected<Workers*, std::string> workers();

  const std::size_t worker_count_;
  // Replaced only when a forked child first uses the runtime; the parent's
  // workers are left as they were, never touched there.
  std::atomic<Workers*> workers_{nullptr};
};

// One worker per CPU this process may run on.
std::size_t default_worker_count();

}  // namespace kvharbor::rpc
