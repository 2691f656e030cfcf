#include "core/base/read_mostly_lock.h"

#include <atomic>

namespace kvharbor_core {

namespace {

// This thread's slot number, handed out in turn on the thread's first read:
// the first kSlots threads that read get slots of their own.
std::size_t this_thread_slot() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

}  // namespace

ReadMostlyLock::ReadMostlyLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  for (Slot& slot : slots_) pthread_rwlock_init(&slot.lock, &attr);
  pthread_rwlockattr_destroy(&attr);
}

ReadMostlyLock::~ReadMostlyLock() {
  for (Slot& slot : slots_) pthread_rwlock_destroy(&slot.lock);
}

ReadMostlyLock::ReadGuard ReadMostlyLock::read() const {
  pthread_rwlock_t* slot = &slots_[this_thread_slot() % kSlots].lock;
  pthread_rwlock_rdlock(slot);
  return ReadGuard(slot);
}

ReadMostlyLock::ReadGuard::ReadGuard(pthread_rwlock_t* slot) : slot_(slot) {}

ReadMostlyLock::ReadGuard::~ReadGuard() { pthread_rwlock_unlock(slot_); }

ReadMostlyLock::WriteGuard ReadMostlyLock::write() {
  // Always in slot order, so that two writers cannot each hold a slot the
  // other waits for.
  for (Slot& slot : slots_) pthread_rwlock_wrlock(&slot.lock);
  return WriteGuard(this);
}

ReadMostlyLock::WriteGuard::WriteGuard(ReadMostlyLock* lock) : lock_(lock) {}

ReadMostlyLock::WriteGuard::~WriteGuard() {
  for (Slot& slot : lock_->slots_) pthread_rwlock_unlock(&slot.lock);
}

}  // namespace kvharbor_core
