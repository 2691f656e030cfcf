// The control channel's meeting points and lifetimes: ControlChannelState,
// where a thread that awaits a control reply meets the control loop that
// receives it (one per runtime, shared by reference); ControlThread, the
// runtime's hold on the thread that runs its control loop; PassGate, the
// backend's guard for the passes of its control threads.
//
// A requester enters its request id before it sends its request; the
// control thread stores a reply only under an id that is present and wakes
// every waiter; the requester removes its entry when it takes the reply out
// or gives up.
//
// Thread-safety: internally synchronized. The reply is stored and the
// waiters notified under mu_, so a waiter that finds its entry filled sees
// the whole message.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "core/base/thread.h"
#include "transfer/control_protocol.h"

namespace kvharbor_transfer {

class ControlChannelState {
 public:
  ControlChannelState() = default;
  ControlChannelState(const ControlChannelState&) = delete;
  ControlChannelState& operator=(const ControlChannelState&) = delete;

  // The counter's value before one sequentially consistent increment:
  // request ids and packet sequence numbers never repeat within a runtime.
  std::uint64_t take_counter() { return counter_.fetch_add(1, std::memory_order_seq_cst); }

  // Enters `request_id` with no reply yet.
  void expect_reply(std::uint64_t request_id);

  // Stores `reply` under its request id when that id is awaited (replacing
  // an earlier reply) and wakes all waiters; otherwise drops it. Returns
  // whether it was stored.
  bool deliver_reply(ControlMessage reply);

  // Waits until a reply for `request_id` is stored or `until` passes. A
  // reply is taken out with its entry; on time-out (nullopt) the entry
  // stays, still awaited.
  std::optional<ControlMessage> take_reply(std::uint64_t request_id,
                                           std::chrono::steady_clock::time_point until);

  // Waits until a reply for `request_id` is stored or `deadline` passes;
  // either way the entry is gone afterwards. nullopt on time-out.
  std::optional<ControlMessage> wait_reply(std::uint64_t request_id,
                                           std::chrono::steady_clock::time_point deadline);

  // Removes the entry of a requester that gives up.
  void forget(std::uint64_t request_id);

  std::size_t pending_count() const;

 private:
  std::atomic<std::uint64_t> counter_{0};  // seq_cst increments, no other data depends on it
  mutable std::mutex mu_;
  std::condition_variable cv_;  // notified under mu_ whenever a reply is stored
  std::unordered_map<std::uint64_t, std::optional<ControlMessage>> pending_;  // guarded by mu_
};

// The thread that runs one runtime's control loop, held by that runtime
// (declared last, so destroyed first): when the runtime's last holder lets
// go, it asks the thread to end and waits until it has, before anything the
// thread uses is released.
//
// Thread-safety: set once by spawn_control_loop before the runtime is
// shared; `stopping` is atomic; destroyed with the runtime.
class ControlThread {
 public:
  ControlThread() = default;
  ControlThread(const ControlThread&) = delete;
  ControlThread& operator=(const ControlThread&) = delete;
  // Asks the thread to end and waits until it has.
  ~ControlThread();

  // REQUIRES: called once, with the thread that serves the runtime at
  // `runtime` (used only to recognise that thread).
  void adopt(kvharbor_core::Thread thread, const void* runtime) {
    thread_.emplace(std::move(thread));
    runtime_ = runtime;
  }

  // Whether the runtime is being released; the thread then ends before its
  // next pass.
  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }

 private:
  std::optional<kvharbor_core::Thread> thread_;
  const void* runtime_ = nullptr;
  // Relaxed: it only tells the thread to end; the join orders what
  // follows.
  std::atomic<bool> stopping_{false};
};

// Lets a control thread use its backend by plain reference, one poll pass
// at a time, while the backend may be dropped on any other thread: a pass
// runs with the gate held shared, and the backend's destructor closes it
// exclusively, so it waits for a pass in progress, and no pass starts
// after.
//
// Thread-safety: internally synchronized; held by std::shared_ptr by the
// backend and by each of its control threads.
class PassGate {
 public:
  // Runs `pass` unless the gate is closed; false when it is.
  template <typename Fn>
  bool run(Fn&& pass) {
    std::shared_lock lock(mu_);
    if (closed_) return false;
    pass();
    return true;
  }

  void close() {
    std::unique_lock lock(mu_);
    closed_ = true;
  }

 private:
  std::shared_mutex mu_;
  bool closed_ = false;  // guarded by mu_
};

}  // namespace kvharbor_transfer
