#include "proto/runtime.h"

#include <grpc/support/log.h>
#include <grpc/support/time.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <system_error>

#include "core/logging.h"
#include "core/os_error.h"

namespace kvharbor::rpc {

namespace {

namespace logging = kvharbor_core::logging;

// Only ever changed by read-modify-writes, so that a worker's acquire reads
// the last release and thereby follows every tag() before it.
std::atomic<std::uint64_t> g_handoffs{0};

void log_grpc_line(gpr_log_func_args* args) {
  logging::Level level = logging::Level::kError;
  if (args->severity == GPR_LOG_SEVERITY_INFO) level = logging::Level::kInfo;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) level = logging::Level::kDebug;
  logging::write(level, kGrpcLogTarget, args->file, static_cast<std::uint32_t>(args->line),
                 args->message);
}

// gRPC drops lines below its own verbosity before our filter sees them, so
// its verbosity follows what our filter lets through for the target.
void route_grpc_logs() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_log_severity verbosity = GPR_LOG_SEVERITY_ERROR;
    if (logging::enabled(logging::Level::kInfo, kGrpcLogTarget)) verbosity = GPR_LOG_SEVERITY_INFO;
    if (logging::enabled(logging::Level::kDebug, kGrpcLogTarget)) {
      verbosity = GPR_LOG_SEVERITY_DEBUG;
    }
    gpr_set_log_verbosity(verbosity);
    gpr_set_log_function(&log_grpc_line);
  });
}

void worker_loop(grpc_completion_queue* queue) {
  pthread_setname_np(pthread_self(), "kvharbor-rpc");
  while (true) {
    const grpc_event event =
        grpc_completion_queue_next(queue, gpr_inf_future(GPR_CLOCK_MONOTONIC), nullptr);
    if (event.type == GRPC_QUEUE_SHUTDOWN) return;
    if (event.type == GRPC_OP_COMPLETE) {
      g_handoffs.fetch_add(0, std::memory_order_acquire);
      static_cast<Completion*>(event.tag)->run(event.success != 0);
    }
  }
}

}  // namespace

void* Completion::tag() {
  g_handoffs.fetch_add(1, std::memory_order_release);
  return this;
}

void Notification::notify() {
  std::lock_guard lock(mu_);
  notified_ = true;
  // Under the lock: the waiter cannot return (and destroy us) before the
  // lock is released.
  cv_.notify_one();
}

void Notification::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return notified_; });
}

RpcRuntime::RpcRuntime() {
  route_grpc_logs();
  grpc_init();
  queue_ = grpc_completion_queue_create_for_next(nullptr);
}

std::expected<std::unique_ptr<RpcRuntime>, std::string> RpcRuntime::create(std::size_t workers) {
  std::unique_ptr<RpcRuntime> runtime(new RpcRuntime());
  runtime->workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      runtime->workers_.emplace_back(&worker_loop, runtime->queue_);
    } catch (const std::system_error& e) {
      return std::unexpected(kvharbor_core::os_error_text(e.code().value()));
    }
  }
  return runtime;
}

RpcRuntime::~RpcRuntime() {
  grpc_completion_queue_shutdown(queue_);
  for (std::thread& worker : workers_) worker.join();
  grpc_completion_queue_destroy(queue_);
  grpc_shutdown();
}

std::size_t default_worker_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace kvharbor::rpc
