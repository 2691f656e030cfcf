// ControlChannelState: where a thread that awaits a control reply meets the
// control loop that receives it. One per runtime, shared by reference.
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
#include <unordered_map>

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

}  // namespace kvharbor_transfer
