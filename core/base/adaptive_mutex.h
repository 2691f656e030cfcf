// AdaptiveMutex: a mutex whose waiter spins a while before it sleeps
// (glibc's adaptive mutex), for locks that many threads hand to each other
// and hold briefly, so that those hand-offs mostly cost no system call.
// Header-only, so that the stand-ins in sim/ share it without linking core.
//
// Thread-safety: a mutex; Lockable, for std::unique_lock and
// std::lock_guard.
#pragma once

#include <pthread.h>

namespace kvharbor_core {

class AdaptiveMutex {
 public:
  AdaptiveMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mu_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&mu_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock() { pthread_mutex_lock(&mu_); }
  bool try_lock() { return pthread_mutex_trylock(&mu_) == 0; }
  void unlock() { pthread_mutex_unlock(&mu_); }

 private:
  pthread_mutex_t mu_;
};

}  // namespace kvharbor_core
