// A reader-writer lock for a table that every call of many threads reads
// and that changes rarely (the engine's instances). One reader-writer lock
// would make every reader write the lock's cache line, which every other
// reader writes too, so that calls from many threads queue on that line
// even though none waits for another. Here each thread reads through a
// slot of its own (slots are handed out to threads in turn, each on its
// own cache line), so readers of different threads write different lines
// until more threads read than there are slots; a writer takes every slot.
//
// Writers are preferred: a writer waiting for a slot holds back new
// readers of that slot, so that back-to-back readers cannot starve it.
// Hence a thread must not take a read lock while it holds one already.
//
// Thread-safety: internally synchronized. Everything a writer did before
// it released the lock happens-before what a later reader does after
// taking it, and the other way round (each slot is a pthread rwlock).
#pragma once

#include <pthread.h>

#include <cstddef>

namespace kvharbor_core {

class ReadMostlyLock {
 public:
  ReadMostlyLock();
  ~ReadMostlyLock();
  ReadMostlyLock(const ReadMostlyLock&) = delete;
  ReadMostlyLock& operator=(const ReadMostlyLock&) = delete;

  class ReadGuard {
   public:
    ~ReadGuard();
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

   private:
    friend class ReadMostlyLock;
    explicit ReadGuard(pthread_rwlock_t* slot);
    pthread_rwlock_t* slot_;
  };

  class WriteGuard {
   public:
    ~WriteGuard();
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;

   private:
    friend class ReadMostlyLock;
    explicit WriteGuard(ReadMostlyLock* lock);
    ReadMostlyLock* lock_;
  };

  // REQUIRES: this thread holds no lock of this object.
  [[nodiscard]] ReadGuard read() const;
  // REQUIRES: this thread holds no lock of this object.
  [[nodiscard]] WriteGuard write();

 private:
  static constexpr std::size_t kSlots = 32;

  struct alignas(64) Slot {
    pthread_rwlock_t lock;
  };

  mutable Slot slots_[kSlots];
};

}  // namespace kvharbor_core
