// RpcRuntime: the process-wide gRPC runtime that engine-server calls run on.
//
// A call is driven by the thread that makes it: its batches complete on a
// completion queue of its own, which that thread polls until the call is
// over, so the response is read by the very thread waiting for it (no
// hand-off to another thread on the way back). Between calls no caller
// polls, so the runtime's worker threads ("kvharbor-rpc", a fixed number)
// take turns driving every connection a few milliseconds apart: whatever
// arrived meanwhile (the server closing the connection, a GOAWAY, keep-alive
// acknowledgements) is handled with no call open. A call drives pending I/O
// once more before it picks its channel, so that a connection the server
// closed since the last call is noticed first. The process-wide instance,
// SHARED_RUNTIME, is created once and never shut down.
//
// gRPC's own core log lines are routed into the module's logger under the
// target "kvharbor::rpc::grpc" before gRPC first starts, so that the user
// reads one log format.
//
// Thread-safety: internally synchronized; drive_io() may be called from any
// thread.
#pragma once

#include <grpc/grpc.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvharbor::rpc {

// The log target of gRPC's own records.
inline constexpr char kGrpcLogTarget[] = "kvharbor::rpc::grpc";

// How far apart, at most, the workers drive the connections between calls.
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

  // Handles the I/O pending on any connection, without waiting for more.
  void drive_io();

  std::size_t worker_count() const { return workers_.size(); }

 private:
  RpcRuntime();
  void worker_loop(std::size_t index, std::size_t count);

  // Polled with a zero timeout by drive_io(); nothing is ever queued on it.
  grpc_completion_queue* io_queue_;
  std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by mu_
  // Changed only by create() and the destructor, on the thread that owns
  // the runtime.
  std::vector<std::thread> workers_;
};

// One worker per CPU this process may run on.
std::size_t default_worker_count();

}  // namespace kvharbor::rpc
