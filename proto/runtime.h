// RpcRuntime: the process-wide threads that keep engine-server connections
// while no call is driving them.
//
// A call is driven by the thread that makes it (proto/connection.h): that
// thread sends, reads and hands other calls their responses, so a response
// never passes through another thread. The runtime's worker threads
// ("kvharbor-rpc", a fixed number, idle in epoll_wait) step in only while a
// connection has no call in flight: each watches the connections handed to
// it, so that what the server sends then (GOAWAY, the end of the
// connection, PING acknowledgements, SETTINGS) is handled at once, and runs
// their keep-alive timers. The process-wide instance, SHARED_RUNTIME, is
// created once and never shut down. A forked child gets workers of its own
// the first time it uses the runtime; the parent's are not there.
//
// Nothing in the process is changed behind the user's back: no environment
// variable, no process-wide library state; only the fork handlers of
// proto/fork_guard.h are installed.
//
// Thread-safety: internally synchronized.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace kvharbor::rpc {

// What a worker keeps: told when a watched descriptor is ready.
class Watched {
 public:
  virtual ~Watched() = default;
  // The socket (armed, see IdleWatch) or the timer descriptor is ready.
  // Runs on a worker thread.
  virtual void on_ready(bool timer) = 0;
};

// One connection's registration with a worker: the timer descriptor is
// watched for as long as the registration lives, the socket only while
// armed, and then for one report (so that a worker is never woken by what a
// calling thread is about to read itself).
//
// Thread-safety: externally synchronized (its connection's lock); the
// worker side is internally synchronized.
class IdleWatch {
 public:
  virtual ~IdleWatch() = default;
  // Watches the socket for one readiness report.
  virtual void arm() = 0;
  // Stops watching the socket; a report already taken by the worker may
  // still arrive, and must then find the connection busy.
  virtual void disarm() = 0;
};

class RpcRuntime {
 public:
  // Installs the fork handlers and starts `workers` worker threads. The
  // error is the text of the system error that stopped a thread from
  // starting; the threads already started are stopped again.
  static std::expected<std::unique_ptr<RpcRuntime>, std::string> create(std::size_t workers);

  // Stops and joins the workers. REQUIRES: no connection is registered.
  ~RpcRuntime();
  RpcRuntime(const RpcRuntime&) = delete;
  RpcRuntime& operator=(const RpcRuntime&) = delete;

  // Hands `target` to a worker, which calls it when `socket_fd` (while
  // armed) or `timer_fd` is ready, for as long as `target` lives and the
  // returned watch does. The socket starts unarmed. The error is the
  // system error's text (the workers of a forked child could not start).
  // REQUIRES: both descriptors outlive the watch.
  std::expected<std::unique_ptr<IdleWatch>, std::string> watch(std::weak_ptr<Watched> target,
                                                               int socket_fd, int timer_fd);

  std::size_t worker_count() const { return worker_count_; }

 private:
  class Workers;

  explicit RpcRuntime(std::size_t worker_count) : worker_count_(worker_count) {}
  // This process's workers, started here first in a forked child.
  std::expected<Workers*, std::string> workers();

  const std::size_t worker_count_;
  // Replaced only when a forked child first uses the runtime; the parent's
  // workers are left as they were, never touched there. Release/acquire:
  // a thread that loads the pointer sees the workers fully made.
  std::atomic<Workers*> workers_{nullptr};
};

// One worker per CPU this process may run on.
std::size_t default_worker_count();

}  // namespace kvharbor::rpc
