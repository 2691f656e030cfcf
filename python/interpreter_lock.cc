#include "python/interpreter_lock.h"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kvharbor::python {

namespace {

// What this module knows of the interpreter lock, for threads coming back
// from a call: one word, so that a returning thread reads one consistent
// snapshot. A hint and nothing more: nothing is published through it (the
// lock itself orders what threads share), so relaxed accesses suffice;
// its compare-exchanges only decide which waiting thread goes.
//
//   kIdle      nothing known: no thread of this module has the lock, or
//              one lost it unseen
//   kReleased  an AllowThreads released the lock and no returning thread
//              has claimed that release yet: the lock is most likely free
//   kClaimed   a returning thread claimed a release at the stamped time
//              and is taking the lock, which takes well under kClaimNs
//   kHeld      a thread of this module took the lock back at the stamped
//              time
//
// kBackToBack, on a claim or a hold, marks a thread that calls back to
// back: its holds, from taking the lock back to releasing it for its next
// call, are short (see AllowThreads()), so it will most likely release
// the lock again within a microsecond or two. The stamp is steady-clock
// nanoseconds, in the bits above the flag.
enum Phase : std::uint64_t { kIdle = 0, kReleased = 1, kClaimed = 2, kHeld = 3 };
constexpr std::uint64_t kPhaseMask = 3;
constexpr std::uint64_t kBackToBack = 4;
constexpr int kStampShift = 3;

std::atomic<std::uint64_t> g_lock_state{kIdle};

// When this thread last took the lock back through an AllowThreads, and
// whether its hold before that was short (both only read by this thread).
thread_local std::uint64_t t_taken_at = 0;
thread_local bool t_back_to_back = false;

// A hold shorter than this is a back-to-back caller's: the interpreter
// returns, runs a loop's few bytecodes and converts the next call's
// arguments, about a microsecond. A thread that slept (time.sleep releases
// the lock unseen) or ran Python code for a while held it longer.
constexpr std::uint64_t kShortHoldNs = 10'000;
// A back-to-back caller's hold stretched by a moment of other work on the
// machine, or by a switch CPython forced, leaves it a back-to-back caller;
// a paced caller's hold (a sleep of 200 us and more) is longer than this.
constexpr std::uint64_t kStretchedHoldNs = 100'000;
// A claimer is between a release and the lock for about as long as
// CPython needs to hand it over.
constexpr std::uint64_t kClaimNs = 4'000;
// How long a returning thread waits for a back-to-back holder: its hold
// may stretch while the machine runs other work or CPython switches, and
// a thread that gave up would wait in CPython, behind every back-to-back
// caller, until CPython's switch interval (5 ms) runs out.
constexpr std::uint64_t kBackToBackWaitNs = 200'000;

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::uint64_t stamp_of(std::uint64_t word) { return word >> kStampShift; }

// Spins while that pays off; returns whether this thread claimed a release.
bool claim_a_release() {
  const std::uint64_t start = now_ns();
  for (;;) {
    std::uint64_t state = g_lock_state.load(std::memory_order_relaxed);
    const std::uint64_t now = now_ns();
    std::uint64_t wait_ns = 0;
    switch (state & kPhaseMask) {
      case kReleased:
        if (g_lock_state.compare_exchange_weak(
                state, now << kStampShift | kClaimed | (t_back_to_back ? kBackToBack : 0),
                std::memory_order_relaxed)) {
          return true;
        }
        continue;  // another thread claimed it: look again
      case kClaimed:
        wait_ns = (state & kBackToBack) != 0 ? kBackToBackWaitNs : kClaimNs;
        break;
      case kHeld:
        wait_ns = (state & kBackToBack) != 0 ? kBackToBackWaitNs : 0;
        break;
      default:
        break;  // nobody of ours holds it: it is free or held by others
    }
    // Counted from when the holder took the lock, and never longer than
    // the longest such wait in all.
    if (now - stamp_of(state) >= wait_ns || now - start >= kBackToBackWaitNs) return false;
    __builtin_ia32_pause();
  }
}

}  // namespace

AllowThreads::AllowThreads() {
  if (t_taken_at != 0) {
    const std::uint64_t held = now_ns() - t_taken_at;
    t_back_to_back = held < kShortHoldNs || (t_back_to_back && held < kStretchedHoldNs);
  }
  // While this thread holds the lock, only claims of an earlier release
  // change the state; so whatever it is now becomes this release, unless
  // CPython handed the lock to another thread of ours while releasing it
  // (a switch it forced), whose mark then stands.
  std::uint64_t before = g_lock_state.load(std::memory_order_relaxed);
  saved_ = PyEval_SaveThread();
  g_lock_state.compare_exchange_strong(before, kReleased, std::memory_order_relaxed);
}

AllowThreads::~AllowThreads() noexcept(false) {
  claim_a_release();
  PyEval_RestoreThread(saved_);
  t_taken_at = now_ns();
  g_lock_state.store(t_taken_at << kStampShift | kHeld | (t_back_to_back ? kBackToBack : 0),
                     std::memory_order_relaxed);
}

}  // namespace kvharbor::python
