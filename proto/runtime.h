// RpcRuntime: the completion-queue runtime that engine-server calls run on.
//
// One gRPC completion queue polled by a fixed set of worker threads
// ("kvharbor-rpc"). The workers are gRPC pollers: they drive the HTTP/2
// connections (reads, keep-alive pings, noticing a closed connection) and
// run the completion of every batch a call starts on the queue, which
// hands the outcome to the thread waiting for it. The process-wide
// instance, SHARED_RUNTIME, is created once and never shut down.
//
// gRPC's own core log lines are routed into the module's logger under the
// target "kvharbor::rpc::grpc" before gRPC first starts, so that the user
// reads one log format.
//
// Thread-safety: internally synchronized. queue() may be used from any
// thread; Completion::complete runs on a worker thread.
#pragma once

#include <grpc/grpc.h>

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

// What a completion-queue tag points at: run on a worker thread when the
// batch (or connectivity watch) that carries it finishes; `ok` is the
// event's success flag.
//
// gRPC's queue orders each hand-off (the starter's writes before the batch,
// the worker's reads after it), but through primitives the thread sanitizer
// cannot see, as the system's gRPC is not built with it. tag() and the
// worker repeat that order on one process-wide atomic that it can see: every
// tag() is a release on it, and a worker acquires it before it touches the
// tag.
class Completion {
 public:
  // The tag to pass to gRPC; call it after the last write the completion
  // will read.
  void* tag();

  // Called by the worker that took the tag off the queue.
  void run(bool ok) { complete(ok); }

 protected:
  ~Completion() = default;
  virtual void complete(bool ok) = 0;
};

// A one-shot signal from a worker to the thread that waits for it.
// notify() happens-before wait() returns. The notifier touches nothing of
// the object after it releases the lock, so the waiter may destroy it as
// soon as wait() returns.
class Notification {
 public:
  void notify();
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;  // guarded by mu_
};

class RpcRuntime {
 public:
  // Starts gRPC (routing its log lines first) and `workers` threads polling
  // a new completion queue. The error is the text of the system error that
  // stopped a thread from starting; the threads already started are
  // stopped again.
  static std::expected<std::unique_ptr<RpcRuntime>, std::string> create(std::size_t workers);

  // Shuts the queue down and joins the workers. REQUIRES: no call or watch
  // is still using the queue.
  ~RpcRuntime();
  RpcRuntime(const RpcRuntime&) = delete;
  RpcRuntime& operator=(const RpcRuntime&) = delete;

  grpc_completion_queue* queue() const { return queue_; }
  std::size_t worker_count() const { return workers_.size(); }

 private:
  RpcRuntime();

  grpc_completion_queue* queue_;
  std::vector<std::thread> workers_;  // written only while no worker runs
};

// One worker per CPU this process may run on.
std::size_t default_worker_count();

}  // namespace kvharbor::rpc
