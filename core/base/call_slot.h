// CallSlot: a synchronous call from any number of threads to one serving
// thread, through one request slot and one reply slot that every call
// reuses. Each slot has a cache line of its own with one counter that says
// what it holds, so a call moves about four cache lines between the two
// threads and allocates nothing: a queue and a fresh reply channel per call
// cost several times that on a machine whose cores share no cache. For the
// same reason neither end writes a line the other watches more than the
// call needs: a request that fits in its line beside the counter (56 bytes)
// travels in one transfer, a trivially destructible request is not written
// again when the call ends, and taking the result leaves the reply's line
// as the server wrote it (for a Result whose move leaves its source as it
// was, as SlotResult's does for a success). The reference counts live apart
// from the slots, and a Reply holds none, so that taking a call writes no
// line the caller uses.
//
// Callers take turns: a caller holds the slot (an AdaptiveMutex, which
// spins before it sleeps) from posting its request until it has the
// result, so calls are served one at a time in the order their callers
// took the slot, and each caller gets its own call's result. Both ends
// watch their slot without sleeping for a bounded time (the `spin` each
// passes; the server's bound is how long an idle server keeps its core
// busy after its last call), then block without a time limit until the
// other end wakes them.
//
// Closing: dropping the CallSlotServer makes later calls fail as kClosed
// and a call it had not taken fail as kDropped; dropping a Reply unsent
// fails its call as kDropped; dropping the CallSlotClient makes the
// server's recv return nullopt once it has served what was posted.
//
// Happens-before: everything a caller did before call() is visible to the
// server once recv returns that request (the request counter, stored
// after the request, is loaded before it is read); everything the server
// did before Reply::send is visible to the caller once call() returns (the
// same through the reply counter). Both counters are seq_cst so that a
// thread that is about to sleep and one that is about to wake it cannot
// miss each other (see Waker).
//
// Thread-safety: CallSlotClient::call may be called from any number of
// threads at once; CallSlotServer and Reply belong to the serving thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/base/adaptive_mutex.h"
#include "core/base/thread.h"

namespace kvharbor_core::channel {

namespace detail {

// Sleeping and waking for threads that watch atomics. A waiter counts
// itself in `sleepers` before it checks its condition under the mutex, and
// a notifier stores its change before it reads `sleepers` (all seq_cst):
// either the notifier sees the sleeper and wakes it under the mutex, or
// the sleeper's check comes after the change and sees it. A notifier that
// finds no sleeper costs one load of a line that only sleepers write.
class Waker {
 public:
  template <typename Ready, typename Rep, typename Period>
  void wait(Ready&& ready, std::chrono::duration<Rep, Period> spin) {
    if (spin_until(ready, spin)) return;
    std::unique_lock lock(mu_);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    woken_.wait(lock, ready);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }

  // REQUIRES: the change a waiter waits for was stored seq_cst before.
  void notify() {
    if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
    std::lock_guard lock(mu_);
    woken_.notify_all();
  }

 private:
  alignas(64) std::atomic<std::uint32_t> sleepers_{0};
  std::mutex mu_;
  std::condition_variable woken_;  // both ends wait on it, each for its own condition
};

// Storage for one object whose lifetime others track: the request slot
// holds a request exactly while a call is posted (the counters say when),
// so it needs no flag of its own beside the request in its line.
template <typename T>
class InPlace {
 public:
  InPlace() = default;
  InPlace(const InPlace&) = delete;
  InPlace& operator=(const InPlace&) = delete;

  template <typename... Args>
  void emplace(Args&&... args) {
    std::construct_at(reinterpret_cast<T*>(bytes_), std::forward<Args>(args)...);
  }
  // REQUIRES: an object constructed and not yet destroyed.
  T& get() { return *std::launder(reinterpret_cast<T*>(bytes_)); }
  void destroy() { std::destroy_at(&get()); }

 private:
  alignas(T) unsigned char bytes_[sizeof(T)];
};

template <typename Request, typename Result>
struct CallState {
  // Held by one caller from posting its request until it has the result;
  // only callers touch its line.
  alignas(64) AdaptiveMutex turn;

  // The request line: written by the caller holding `turn`, only read by
  // the server. `request` is constructed before `posted` counts it and read
  // by the server after it has seen the count, until it answers; the
  // caller destroys it after the answer.
  alignas(64) std::atomic<std::uint64_t> posted{0};
  InPlace<Request> request;

  // The reply line: written by the server, read by the waiting caller.
  // `answered` reaches a call's number once its `result` is stored (empty:
  // dropped); the server writes `result` again only for a later request,
  // which the caller posts after taking this one.
  alignas(64) std::atomic<std::uint64_t> answered{0};
  std::optional<Result> result;

  // 0 while the server lives; then 1 + the number of requests it took, so
  // that a caller can tell a request it will never take (dropped with the
  // server) from one whose Reply is still out.
  alignas(64) std::atomic<std::uint64_t> server_gone{0};
  std::atomic<bool> client_gone{false};

  Waker waker;
};

}  // namespace detail

enum class CallError {
  kClosed,   // the server was gone before the call was posted
  kDropped,  // the server took the call, or went, without answering it
};

template <typename Request, typename Result>
class CallSlotServer;

template <typename Request, typename Result>
class CallSlotClient {
 public:
  CallSlotClient(CallSlotClient&&) noexcept = default;
  CallSlotClient& operator=(CallSlotClient&&) = delete;
  CallSlotClient(const CallSlotClient&) = delete;
  CallSlotClient& operator=(const CallSlotClient&) = delete;
  ~CallSlotClient() {
    if (!state_) return;
    state_->client_gone.store(true, std::memory_order_seq_cst);
    state_->waker.notify();
  }

  // Posts `request` and waits, watching for `spin` and then sleeping, with
  // no time limit, for its result.
  template <typename Rep, typename Period>
  std::expected<Result, CallError> call(Request request,
                                        std::chrono::duration<Rep, Period> spin) const {
    detail::CallState<Request, Result>& s = *state_;
    std::lock_guard turn(s.turn);
    if (s.server_gone.load(std::memory_order_seq_cst) != 0) {
      return std::unexpected(CallError::kClosed);
    }
    s.request.emplace(std::move(request));
    // The server is done with the request once it answered or went: what
    // the request holds is let go here, on the thread that made it (a
    // trivially destructible one is not written again).
    const auto release = [&s] {
      if constexpr (!std::is_trivially_destructible_v<Request>) s.request.destroy();
    };
    // Only the caller holding `turn` stores `posted`.
    const std::uint64_t number = s.posted.load(std::memory_order_relaxed) + 1;
    s.posted.store(number, std::memory_order_seq_cst);
    s.waker.notify();
    // A server that went before taking this request never will.
    auto never_taken = [&] {
      const std::uint64_t gone = s.server_gone.load(std::memory_order_seq_cst);
      return gone != 0 && gone - 1 < number;
    };
    s.waker.wait(
        [&] { return s.answered.load(std::memory_order_seq_cst) == number || never_taken(); },
        spin);
    release();
    if (s.answered.load(std::memory_order_seq_cst) != number || !s.result.has_value()) {
      return std::unexpected(CallError::kDropped);
    }
    // Moved out, not reset: the server overwrites it for the next call.
    return std::move(*s.result);
  }

 private:
  template <typename Q, typename R>
  friend std::pair<CallSlotClient<Q, R>, CallSlotServer<Q, R>> call_slot();
  explicit CallSlotClient(std::shared_ptr<detail::CallState<Request, Result>> state)
      : state_(std::move(state)) {}
  std::shared_ptr<detail::CallState<Request, Result>> state_;  // null only after a move
};

// The server's answer to one call. Sending it, or dropping it unsent
// (kDropped), ends the call. It holds the slot by plain pointer, so that
// taking a call touches no reference count.
// REQUIRES: sent or dropped before its server is destroyed (the server
// keeps the slot alive for it; the caller may let go of it once answered).
template <typename Request, typename Result>
class CallReply {
 public:
  CallReply(CallReply&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), number_(other.number_) {}
  CallReply& operator=(CallReply&&) = delete;
  CallReply(const CallReply&) = delete;
  CallReply& operator=(const CallReply&) = delete;
  ~CallReply() {
    if (state_) settle(std::nullopt);
  }

  // Delivers the result. Always taken: the caller waits for it (the value
  // comes back only from a reply already spent).
  std::optional<Result> send(Result result) && {
    if (!state_) return std::optional<Result>(std::move(result));
    settle(std::move(result));
    return std::nullopt;
  }

 private:
  friend class CallSlotServer<Request, Result>;
  CallReply(detail::CallState<Request, Result>* state, std::uint64_t number)
      : state_(state), number_(number) {}

  void settle(std::optional<Result> result) {
    detail::CallState<Request, Result>* state = std::exchange(state_, nullptr);  // spent
    state->result = std::move(result);
    state->answered.store(number_, std::memory_order_seq_cst);
    state->waker.notify();
  }

  detail::CallState<Request, Result>* state_;  // null once spent
  std::uint64_t number_;
};

template <typename Request, typename Result>
class CallSlotServer {
 public:
  // The request stays in its slot until the reply ends the call; the
  // caller releases it then, so the server neither writes the request's
  // line nor frees what the caller allocated.
  struct Incoming {
    Request& request;  // valid until `reply` is sent or dropped
    CallReply<Request, Result> reply;
  };

  CallSlotServer(CallSlotServer&& other) noexcept
      : state_(std::move(other.state_)), taken_(other.taken_) {}
  CallSlotServer& operator=(CallSlotServer&&) = delete;
  CallSlotServer(const CallSlotServer&) = delete;
  CallSlotServer& operator=(const CallSlotServer&) = delete;
  ~CallSlotServer() {
    if (!state_) return;
    state_->server_gone.store(taken_ + 1, std::memory_order_seq_cst);
    state_->waker.notify();
  }

  // The next call, watching for `spin` and then sleeping, with no time
  // limit, until one is posted; nullopt once the client is gone and
  // everything posted has been taken.
  template <typename Rep, typename Period>
  std::optional<Incoming> recv_spinning(std::chrono::duration<Rep, Period> spin) {
    detail::CallState<Request, Result>& s = *state_;
    auto posted = [&] { return s.posted.load(std::memory_order_seq_cst) != taken_; };
    s.waker.wait([&] { return posted() || s.client_gone.load(std::memory_order_seq_cst); }, spin);
    if (!posted()) return std::nullopt;
    ++taken_;
    return Incoming{s.request.get(), CallReply<Request, Result>(state_.get(), taken_)};
  }

 private:
  template <typename Q, typename R>
  friend std::pair<CallSlotClient<Q, R>, CallSlotServer<Q, R>> call_slot();
  explicit CallSlotServer(std::shared_ptr<detail::CallState<Request, Result>> state)
      : state_(std::move(state)) {}
  std::shared_ptr<detail::CallState<Request, Result>> state_;  // null only after a move
  std::uint64_t taken_ = 0;  // requests taken so far; only the serving thread
};

template <typename Request, typename Result>
std::pair<CallSlotClient<Request, Result>, CallSlotServer<Request, Result>> call_slot() {
  // Not make_shared: the counts would share the turn's line, which the
  // server's Reply would then take from the caller at every call.
  std::shared_ptr<detail::CallState<Request, Result>> state(
      new detail::CallState<Request, Result>());
  return {CallSlotClient<Request, Result>(state), CallSlotServer<Request, Result>(state)};
}

}  // namespace kvharbor_core::channel
