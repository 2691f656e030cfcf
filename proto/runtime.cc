#include "proto/runtime.h"

#include <grpc/support/log.h>
#include <grpc/support/time.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/base/fd.h"
#include "core/base/logging.h"
#include "core/base/os_error.h"
#include "proto/fork_guard.h"
#include "proto/relay.h"

namespace kvharbor::rpc {

namespace {

namespace logging = kvharbor_core::logging;

// What an epoll event carries for a relay's socket: the relay, and in the
// low bit (free in an aligned pointer) whether it is the TCP socket.
std::uint64_t tag(Relay* relay, bool server_side) {
  return reinterpret_cast<std::uint64_t>(relay) | (server_side ? 1 : 0);
}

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

// Sets environment variables for as long as it lives, then puts back what
// was there. gRPC reads its settings from the environment when it first
// starts in a process, and nothing else should see ours.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      setenv(name, value, 1);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        setenv(name, old->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

void start_grpc() {
  route_grpc_logs();
  install_fork_handlers();
  // The poll engine keeps no kernel object that a forked child would share
  // with its parent, as the epoll engine's epoll set is; fork support lets
  // gRPC stop and restart its threads around a fork.
  const ScopedEnvironment env({{"GRPC_POLL_STRATEGY", "poll"}, {"GRPC_ENABLE_FORK_SUPPORT", "1"}});
  const GrpcSection section;
  grpc_init();
}

}  // namespace

// The worker threads of one process and what they carry.
class RpcRuntime::Workers {
 public:
  static std::expected<std::unique_ptr<Workers>, std::string> start(std::size_t count);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  std::uint64_t generation() const { return generation_; }
  grpc_completion_queue* io_queue() const { return io_queue_; }
  void adopt(std::shared_ptr<Relay> relay);

 private:
  struct Worker {
    kvharbor_core::Fd epoll;
    kvharbor_core::Fd wake;  // an eventfd: new relays, or stop
    std::mutex mu;
    std::vector<std::shared_ptr<Relay>> incoming;  // guarded by mu
    bool stopping = false;                         // guarded by mu
    std::thread thread;
    // Touched by the worker's thread only.
    std::unordered_map<Relay*, std::shared_ptr<Relay>> relays;
  };

  Workers();
  void run(Worker& worker, std::size_t index, std::size_t count);
  void take_incoming(Worker& worker);
  void pump(Worker& worker, Relay* relay, bool server_side, std::uint32_t events);
  void drive_io();

  const std::uint64_t generation_;
  // Polled with a zero timeout; transports bound to it are driven.
  grpc_completion_queue* io_queue_;
  std::vector<std::unique_ptr<Worker>> workers_;  // fixed once start() returns
  std::atomic<std::size_t> next_{0};              // round robin; any order will do
};

RpcRuntime::Workers::Workers() : generation_(process_generation()) {
  const GrpcSection section;
  io_queue_ = grpc_completion_queue_create_for_next(nullptr);
}

std::expected<std::unique_ptr<RpcRuntime::Workers>, std::string> RpcRuntime::Workers::start(
    std::size_t count) {
  std::unique_ptr<Workers> workers(new Workers());
  for (std::size_t i = 0; i < count; ++i) {
    auto worker = std::make_unique<Worker>();
    worker->epoll = kvharbor_core::Fd(epoll_create1(EPOLL_CLOEXEC));
    worker->wake = kvharbor_core::Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!worker->epoll || !worker->wake)
      return std::unexpected(kvharbor_core::last_os_error_text());
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = 0;  // the wake-up
    if (epoll_ctl(worker->epoll.get(), EPOLL_CTL_ADD, worker->wake.get(), &event) != 0) {
      return std::unexpected(kvharbor_core::last_os_error_text());
    }
    Worker& w = *worker;
    workers->workers_.push_back(std::move(worker));
    try {
      w.thread = std::thread([self = workers.get(), &w, i, count] { self->run(w, i, count); });
      // Named from here rather than by the worker itself, so that every
      // worker carries its name by the time start() returns.
      pthread_setname_np(w.thread.native_handle(), "kvharbor-rpc");
    } catch (const std::system_error& e) {
      workers->workers_.pop_back();
      return std::unexpected(kvharbor_core::os_error_text(e.code().value()));
    }
  }
  return workers;
}

RpcRuntime::Workers::~Workers() {
  for (const auto& w : workers_) {
    {
      std::lock_guard lock(w->mu);
      w->stopping = true;
    }
    const std::uint64_t one = 1;
    (void)!write(w->wake.get(), &one, sizeof one);
  }
  for (const auto& w : workers_) w->thread.join();
  const GrpcSection section;
  grpc_completion_queue_shutdown(io_queue_);
  while (grpc_completion_queue_next(io_queue_, gpr_inf_future(GPR_CLOCK_REALTIME), nullptr).type !=
         GRPC_QUEUE_SHUTDOWN) {
  }
  grpc_completion_queue_destroy(io_queue_);
}

void RpcRuntime::Workers::adopt(std::shared_ptr<Relay> relay) {
  Worker& w = *workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()];
  {
    std::lock_guard lock(w.mu);
    w.incoming.push_back(std::move(relay));
  }
  const std::uint64_t one = 1;
  (void)!write(w.wake.get(), &one, sizeof one);
}

void RpcRuntime::Workers::take_incoming(Worker& w) {
  std::uint64_t count;
  (void)!read(w.wake.get(), &count, sizeof count);
  std::vector<std::shared_ptr<Relay>> incoming;
  {
    std::lock_guard lock(w.mu);
    incoming.swap(w.incoming);
  }
  for (std::shared_ptr<Relay>& relay : incoming) {
    Relay* r = relay.get();
    w.relays.emplace(r, std::move(relay));
    epoll_event event{};
    // Edge-triggered: pump() always runs a side until it would block.
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.u64 = tag(r, /*server_side=*/true);
    epoll_ctl(w.epoll.get(), EPOLL_CTL_ADD, r->server_fd(), &event);
    event.data.u64 = tag(r, /*server_side=*/false);
    epoll_ctl(w.epoll.get(), EPOLL_CTL_ADD, r->relay_fd(), &event);
    pump(w, r, /*server_side=*/true, 0);
  }
}

void RpcRuntime::Workers::pump(Worker& w, Relay* relay, bool server_side, std::uint32_t events) {
  if (relay->pump(server_side, events)) return;
  epoll_ctl(w.epoll.get(), EPOLL_CTL_DEL, relay->server_fd(), nullptr);
  epoll_ctl(w.epoll.get(), EPOLL_CTL_DEL, relay->relay_fd(), nullptr);
  w.relays.erase(relay);
}

void RpcRuntime::Workers::drive_io() {
  const GrpcSection section;
  // A zero deadline still polls once: the queue polls before it looks at
  // the clock. What it returns (a finished connection's bookkeeping) needs
  // nothing more.
  grpc_completion_queue_next(io_queue_, gpr_time_0(GPR_CLOCK_MONOTONIC), nullptr);
}

void RpcRuntime::Workers::run(Worker& w, std::size_t index, std::size_t count) {
  using Clock = std::chrono::steady_clock;
  // The workers' turns interleave: one of them drives gRPC every period.
  const auto stride = kIdleDrivePeriod * static_cast<int>(count);
  auto next_drive = Clock::now() + kIdleDrivePeriod * static_cast<int>(index + 1);
  epoll_event events[64];
  while (true) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_drive - Clock::now());
    const int n =
        epoll_wait(w.epoll.get(), events, 64, static_cast<int>(std::max<long>(0, wait.count())));
    for (int i = 0; i < n; ++i) {
      const std::uint64_t data = events[i].data.u64;
      auto* relay = reinterpret_cast<Relay*>(data & ~std::uint64_t{1});
      if (relay == nullptr) {
        {
          std::lock_guard lock(w.mu);
          if (w.stopping) return;
        }
        take_incoming(w);
      } else if (w.relays.contains(relay)) {
        pump(w, relay, (data & 1) != 0, events[i].events);
      }
    }
    if (Clock::now() >= next_drive) {
      drive_io();
      next_drive = std::max(next_drive + stride, Clock::now());
    }
  }
}

RpcRuntime::RpcRuntime(std::size_t worker_count) : worker_count_(worker_count) { start_grpc(); }

std::expected<std::unique_ptr<RpcRuntime>, std::string> RpcRuntime::create(std::size_t workers) {
  std::unique_ptr<RpcRuntime> runtime(new RpcRuntime(workers));
  auto started = Workers::start(workers);
  if (!started) return std::unexpected(std::move(started.error()));
  runtime->workers_.store(started->release(), std::memory_order_release);
  return runtime;
}

RpcRuntime::~RpcRuntime() {
  Workers* workers = workers_.load(std::memory_order_acquire);
  // A forked child's copy holds the parent's workers, whose threads are not
  // there to join: it is left alone.
  if (workers == nullptr || workers->generation() != process_generation()) return;
  delete workers;
  const GrpcSection section;
  grpc_shutdown();
}

std::expected<RpcRuntime::Workers*, std::string> RpcRuntime::workers() {
  Workers* current = workers_.load(std::memory_order_acquire);
  const std::uint64_t generation = process_generation();
  if (current != nullptr && current->generation() == generation) return current;
  auto started = Workers::start(worker_count_);
  if (!started) return std::unexpected(std::move(started.error()));
  Workers* fresh = started->get();
  if (workers_.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) {
    // The parent's workers stay as they were: their threads are not here.
    started->release();
    return fresh;
  }
  return current;  // another thread of this child started them first
}

std::expected<void, std::string> RpcRuntime::adopt(std::shared_ptr<Relay> relay) {
  auto workers = this->workers();
  if (!workers) return std::unexpected(std::move(workers.error()));
  (*workers)->adopt(std::move(relay));
  return {};
}

grpc_completion_queue* RpcRuntime::io_queue() {
  auto workers = this->workers();
  return workers ? (*workers)->io_queue() : nullptr;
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
