/*
 * Keeps a fixed number of threads blocked in epoll_wait, each on its own epoll set, and calls
 * Watched::on_ready when a registered socket or timer is ready. RpcRuntime::watch() picks a worker
 * in turn; the worker files a weak reference under a new number, and the epoll event brings that
 * number back so that run() can look the target up. The Registration handed to the caller arms and
 * disarms the socket, and its destructor ends the registration. Threads do not survive a fork, so
 * workers() compares process generations first and starts a new set when they differ.
 */
#include "proto/runtime.h"

#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/base/fd.h"
#include "core/base/os_error.h"
#include "proto/fork_guard.h"

namespace kvharbor::rpc {

namespace {

// What an epoll event carries: the registration's number, and in the low
// bit whether the event is its timer's. Number 0 is the worker's wake-up.
std::uint64_t tag(std::uint64_t id, bool timer) { return id << 1 | (timer ? 1 : 0); }

// One worker thread, its epoll set and the connections registered with it.
class Worker {
 public:
  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  std::expected<void, std::string> start() {
    epoll_ = kvharbor_core::Fd(epoll_create1(EPOLL_CLOEXEC));
    // Nonblocking, so neither the write in stop() nor the read in run() can hold up its thread.
    wake_ = kvharbor_core::Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll_ || !wake_) return std::unexpected(kvharbor_core::last_os_error_text());
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = tag(0, false);
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0) {
      return std::unexpected(kvharbor_core::last_os_error_text());
    }
    // std::thread reports failure by throwing; it is turned into the same kind of error as the
    // steps above. thread_ then stays without a thread, which stop() checks for.
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return std::unexpected(kvharbor_core::os_error_text(e.code().value()));
    }
    // Named from here rather than by the worker itself, so that every
    // worker carries its name by the time start() returns.
    pthread_setname_np(thread_.native_handle(), "kvharbor-rpc");
    return {};
  }

  void stop() {
    // True for a worker whose start() failed, and on a second call.
    if (!thread_.joinable()) return;
    {
      // The flag must be set before the wake-up is written. In the other order the thread could
      // wake, still read false and go back to waiting, and join() would never return.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    const std::uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
    thread_.join();
  }

  std::expected<std::uint64_t, std::string> add(std::weak_ptr<Watched> target, int socket_fd,
                                                int timer_fd) {
    // The timer can fire as soon as it is in the epoll set. run() then waits for this lock, and
    // finds the target already in the map.
    std::lock_guard lock(mu_);
    // Numbers are not reused, so a late event of an ended registration finds no entry instead of a
    // newer connection. A failed add() just leaves a gap.
    const std::uint64_t id = next_id_++;
    epoll_event event{};
    event.events = EPOLLIN;
    // Registration 5 gets 11 for its timer and 10 for its socket; run() shifts either one right to
    // get 5 back.
    event.data.u64 = tag(id, true);
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, timer_fd, &event) != 0) {
      return std::unexpected(kvharbor_core::last_os_error_text());
    }
    event.events = EPOLLONESHOT;  // unarmed
    event.data.u64 = tag(id, false);
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, socket_fd, &event) != 0) {
      // Left in the set, a due timer would wake the worker again and again for a number with no
      // target.
      epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, timer_fd, nullptr);
      return std::unexpected(kvharbor_core::last_os_error_text());
    }
    targets_.emplace(id, std::move(target));
    return id;
  }

  // Needs no lock, as it touches only the epoll set, which the kernel synchronizes. The change
  // also re-enables a socket whose one report was used up, and data already waiting is reported at
  // once. It replaces the event's data too, so the tag is given again.
  void set_socket(std::uint64_t id, int socket_fd, bool armed) {
    epoll_event event{};
    event.events = EPOLLONESHOT | (armed ? EPOLLIN | EPOLLRDHUP : 0);
    event.data.u64 = tag(id, false);
    epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, socket_fd, &event);
  }

  // Does not wait for an on_ready() already running, so the target may still be called once while
  // this returns. Events looked up later find nothing.
  void remove(std::uint64_t id, int socket_fd, int timer_fd) {
    std::lock_guard lock(mu_);
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, socket_fd, nullptr);
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, timer_fd, nullptr);
    targets_.erase(id);
  }

 private:
  void run() {
    epoll_event events[64];
    while (true) {
      // Interrupted by a signal, this returns -1; the loop below then does nothing and the wait
      // starts over.
      const int n = epoll_wait(epoll_.get(), events, 64, -1);
      for (int i = 0; i < n; ++i) {
        const std::uint64_t data = events[i].data.u64;
        const std::uint64_t id = data >> 1;
        if (id == 0) {
          // Reading resets the eventfd's counter; unread, it would stay ready and the loop would
          // spin.
          std::uint64_t count;
          (void)!read(wake_.get(), &count, sizeof count);
          std::lock_guard lock(mu_);
          if (stopping_) return;
          continue;
        }
        // Holds the target alive through on_ready(), and is declared outside the locked block so
        // that it is released after mu_. A last reference dropped under the lock could end the
        // registration, and remove() would then lock mu_ a second time.
        std::shared_ptr<Watched> target;
        {
          std::lock_guard lock(mu_);
          const auto found = targets_.find(id);
          if (found != targets_.end()) target = found->second.lock();
        }
        // Called without mu_: the target may end its registration (and
        // even be destroyed here, when this was the last reference).
        if (target) target->on_ready((data & 1) != 0);
      }
    }
  }

  kvharbor_core::Fd epoll_;
  kvharbor_core::Fd wake_;  // an eventfd: stop
  std::thread thread_;
  std::mutex mu_;
  bool stopping_ = false;                                              // guarded by mu_
  std::uint64_t next_id_ = 1;                                          // guarded by mu_
  std::unordered_map<std::uint64_t, std::weak_ptr<Watched>> targets_;  // guarded by mu_
};

// Borrows the worker and both descriptors, so all three must outlive it. A descriptor closed
// earlier might have its number taken by another file before remove() uses it.
class Registration final : public IdleWatch {
 public:
  Registration(Worker& worker, std::uint64_t id, int socket_fd, int timer_fd)
      : worker_(worker), id_(id), socket_fd_(socket_fd), timer_fd_(timer_fd) {}
  ~Registration() override { worker_.remove(id_, socket_fd_, timer_fd_); }
  void arm() override { worker_.set_socket(id_, socket_fd_, true); }
  void disarm() override { worker_.set_socket(id_, socket_fd_, false); }

 private:
  Worker& worker_;
  const std::uint64_t id_;
  const int socket_fd_;
  const int timer_fd_;
};

}  // namespace

// The worker threads of one process.
class RpcRuntime::Workers {
 public:
  static std::expected<std::unique_ptr<Workers>, std::string> start(std::size_t count) {
    std::unique_ptr<Workers> workers(new Workers());
    for (std::size_t i = 0; i < count; ++i) {
      workers->workers_.push_back(std::make_unique<Worker>());
      // On failure the return destroys `workers`, whose destructor stops the threads already
      // running.
      if (auto started = workers->workers_.back()->start(); !started) {
        return std::unexpected(std::move(started.error()));
      }
    }
    return workers;
  }

  ~Workers() {
    for (const auto& w : workers_) w->stop();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  std::uint64_t generation() const { return generation_; }

  std::expected<std::unique_ptr<IdleWatch>, std::string> watch(std::weak_ptr<Watched> target,
                                                               int socket_fd, int timer_fd) {
    // With 4 workers, the sixth call reads 5 and gets worker 1. The division needs at least one
    // worker, which create() ensures by turning 0 into 1.
    Worker& w = *workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()];
    auto id = w.add(std::move(target), socket_fd, timer_fd);
    if (!id) return std::unexpected(std::move(id.error()));
    return std::make_unique<Registration>(w, *id, socket_fd, timer_fd);
  }

 private:
  Workers() : generation_(process_generation()) {}

  // Taken when the set is made; RpcRuntime uses or deletes the set only while process_generation()
  // still returns this value.
  const std::uint64_t generation_;
  std::vector<std::unique_ptr<Worker>> workers_;  // fixed once start() returns
  std::atomic<std::size_t> next_{0};              // round robin; any order will do
};

std::expected<std::unique_ptr<RpcRuntime>, std::string> RpcRuntime::create(std::size_t workers) {
  install_fork_handlers();
  std::unique_ptr<RpcRuntime> runtime(new RpcRuntime(workers == 0 ? 1 : workers));
  auto started = Workers::start(runtime->worker_count_);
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
}

std::expected<RpcRuntime::Workers*, std::string> RpcRuntime::workers() {
  Workers* current = workers_.load(std::memory_order_acquire);
  const std::uint64_t generation = process_generation();
  if (current != nullptr && current->generation() == generation) return current;
  auto started = Workers::start(worker_count_);
  if (!started) return std::unexpected(std::move(started.error()));
  Workers* fresh = started->get();
  // Several threads may get here at once, each with its own new set. The exchange lets one win;
  // for a loser it loads the winner's pointer into `current`, and `started` still owns the surplus
  // set and stops it on return.
  if (workers_.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) {
    // The parent's workers stay as they were: their threads are not here.
    started->release();
    return fresh;
  }
  return current;  // another thread of this child started them first
}

std::expected<std::unique_ptr<IdleWatch>, std::string> RpcRuntime::watch(
    std::weak_ptr<Watched> target, int socket_fd, int timer_fd) {
  auto workers = this->workers();
  if (!workers) return std::unexpected(std::move(workers.error()));
  return (*workers)->watch(std::move(target), socket_fd, timer_fd);
}

std::size_t default_worker_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs in the affinity mask, so a process pinned to 2 of 16 gets 2. If the call
  // fails, the hardware count is used, which may itself be 0 when unknown.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace kvharbor::rpc
