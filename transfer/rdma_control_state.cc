/*
 * Matches control replies to waiting requesters through a mutex-guarded map from request id to an
 * optional reply, empty while awaited. An id must be entered before its request goes out, since a
 * reply without an entry is dropped. Taking the reply, timing out or forgetting removes the entry.
 */
#include "transfer/rdma_control.h"

namespace kvharbor_transfer {

void ControlChannelState::expect_reply(std::uint64_t request_id) {
  std::lock_guard lock(mu_);
  pending_.insert_or_assign(request_id, std::nullopt);
}

bool ControlChannelState::deliver_reply(ControlMessage reply) {
  std::lock_guard lock(mu_);
  const auto it = pending_.find(message_request_id(reply));
  if (it == pending_.end()) return false;
  it->second.emplace(std::move(reply));
  cv_.notify_all();
  return true;
}

// GCC 12 takes the moved-from variant's inactive alternatives for
// uninitialised reads here (a known false positive with std::variant).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::optional<ControlMessage> ControlChannelState::wait_reply(
    std::uint64_t request_id, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  while (true) {
    // Looked up afresh after each wakeup: notify_all also wakes waiters for other ids, and forget
    // may have erased this entry while the mutex was released, leaving an old iterator dangling.
    const auto it = pending_.find(request_id);
    if (it == pending_.end()) return std::nullopt;
    if (it->second.has_value()) {
      ControlMessage reply = std::move(*it->second);
      pending_.erase(it);
      return reply;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      pending_.erase(it);
      return std::nullopt;
    }
    cv_.wait_until(lock, deadline);
  }
}
#pragma GCC diagnostic pop

void ControlChannelState::forget(std::uint64_t request_id) {
  std::lock_guard lock(mu_);
  pending_.erase(request_id);
}

std::size_t ControlChannelState::pending_count() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

}  // namespace kvharbor_transfer
