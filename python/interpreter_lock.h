// AllowThreads: the interpreter lock released around an engine call, and
// taken back without queueing threads that call back to back on CPython's
// wake-ups.
//
// Thread-safety: each AllowThreads belongs to the thread that made it; the
// module-wide state its threads share is one atomic word (interpreter_lock.cc).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace kvharbor::python {
// Releases the interpreter lock for its lifetime. Nothing may touch a
// Python object while it is alive, nor while the frames around it unwind.
//
// Taking the lock back: a thread that finds the lock held is parked by
// CPython on a condition variable, and waking it again costs several times
// what a short engine call does; worse, a parked thread loses every race
// for the lock to threads that spin, until CPython's switch interval (5 ms)
// runs out. So threads calling back to back would queue on those wake-ups.
// Yet a spin pays off only while the lock is about to be released where
// this thread can see it, and the destructor spins only then:
//   - while another thread of this module is between a release it claimed
//     and taking the lock, or holds the lock having taken it back, and
//     that thread calls back to back: its last hold, from taking the lock
//     back to releasing it for its next call, was short (under 10 us, or
//     under 100 us when the one before was short). Such a thread releases
//     the lock again within a microsecond or two; the spin then claims
//     that release and takes the lock while it is free;
//   - for at most 200 us in all, counted from when that holder took the
//     lock (its hold stretched by other work on the machine) and from when
//     this thread began.
// When no thread of this module holds the lock, when the holder is not a
// back-to-back caller (it sleeps or runs Python code between calls, and
// may have released the lock unseen), or when a release is unclaimed (the
// lock is most likely free), the destructor asks CPython at once. The lock
// is always taken through PyEval_RestoreThread; the wait only picks the
// moment.
//
// A daemon thread that takes the lock back while the interpreter finalizes
// is ended there by CPython with pthread_exit, which unwinds the thread's
// stack. The destructor therefore lets that unwinding through (a noexcept
// frame on its way would turn it into std::terminate and abort the exiting
// process), and so does every frame between here and the interpreter.
class AllowThreads {
 public:
  AllowThreads();
  ~AllowThreads() noexcept(false);
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* saved_;
};

}  // namespace kvharbor::python
