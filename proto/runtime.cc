#include "proto/runtime.h"

#include <grpc/support/log.h>
#include <grpc/support/time.h>
#include <pthread.h>
#include <sched.h>

#include <system_error>

#include "core/logging.h"
#include "core/os_error.h"

namespace kvharbor::rpc {

namespace {

namespace logging = kvharbor_core::logging;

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

}  // namespace

RpcRuntime::RpcRuntime() {
  route_grpc_logs();
  grpc_init();
  io_queue_ = grpc_completion_queue_create_for_next(nullptr);
}

std::expected<std::unique_ptr<RpcRuntime>, std::string> RpcRuntime::create(std::size_t workers) {
  std::unique_ptr<RpcRuntime> runtime(new RpcRuntime());
  runtime->workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      runtime->workers_.emplace_back(
          [r = runtime.get(), i, workers] { r->worker_loop(i, workers); });
      // Named from here rather than by the worker itself, so that every
      // worker carries its name by the time create() returns.
      pthread_setname_np(runtime->workers_.back().native_handle(), "kvharbor-rpc");
    } catch (const std::system_error& e) {
      return std::unexpected(kvharbor_core::os_error_text(e.code().value()));
    }
  }
  return runtime;
}

RpcRuntime::~RpcRuntime() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  grpc_completion_queue_shutdown(io_queue_);
  grpc_completion_queue_destroy(io_queue_);
  grpc_shutdown();
}

void RpcRuntime::drive_io() {
  // A zero deadline still polls once: the queue polls before it looks at
  // the clock.
  grpc_completion_queue_next(io_queue_, gpr_time_0(GPR_CLOCK_MONOTONIC), nullptr);
}

void RpcRuntime::worker_loop(std::size_t index, std::size_t count) {
  // The workers' turns interleave: one of them drives every period.
  const auto stride = kIdleDrivePeriod * static_cast<int>(count);
  auto next = std::chrono::steady_clock::now() + kIdleDrivePeriod * static_cast<int>(index + 1);
  std::unique_lock lock(mu_);
  while (!stop_cv_.wait_until(lock, next, [this] { return stopping_; })) {
    lock.unlock();
    drive_io();
    next += stride;
    lock.lock();
  }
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
