// Named threads started without exceptions: a start failure comes back as
// the system's error number, which callers turn into their own texts
// ("Failed to spawn NUMA thread: ..."). The thread's name is what tools and
// the kernel show (truncated to the kernel's 15 bytes).
//
// Thread-safety: a Thread handle is owned by one thread at a time; the
// started thread runs independently of it.
#pragma once

#include <pthread.h>

#include <chrono>
#include <expected>
#include <functional>
#include <string>

namespace kvharbor_core {

class Thread {
 public:
  // Starts `body` on a new thread named `name`. Returns the error number of
  // pthread_create (EAGAIN when the process is out of threads) on failure.
  // Everything the caller did before spawn() happens-before `body` starts.
  static std::expected<Thread, int> spawn(std::string name, std::move_only_function<void()> body);

  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Detaches a thread that was neither joined nor detached: dropping the
  // handle never waits and never ends the thread.
  ~Thread();

  // Waits for the thread to end; everything it did happens-before join()
  // returns. REQUIRES: not yet joined or detached.
  void join();

  // Lets the thread finish on its own. REQUIRES: not yet joined or detached.
  void detach();

 private:
  explicit Thread(pthread_t handle) : handle_(handle), joinable_(true) {}

  pthread_t handle_{};
  bool joinable_ = false;
};

// The CPU's spin-wait hint, for a thread that busy-waits on memory: it
// lets a sibling hardware thread run and saves power meanwhile.
inline void spin_wait_hint() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Watches `ready` without sleeping for up to `spin`; true once it holds.
// The clock is read only every few pauses: it costs more than one.
template <typename Ready, typename Rep, typename Period>
bool spin_until(Ready&& ready, std::chrono::duration<Rep, Period> spin) {
  const auto until = std::chrono::steady_clock::now() + spin;
  for (unsigned turn = 1; !ready(); ++turn) {
    spin_wait_hint();
    if (turn % 16 == 0 && std::chrono::steady_clock::now() >= until) return ready();
  }
  return true;
}

}  // namespace kvharbor_core
