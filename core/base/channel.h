// The concurrency toolkit the workers are built from: a multi-producer,
// single-consumer channel (unbounded, or bounded with a capacity), a
// one-shot channel for a single reply, and a counting semaphore.
//
// Closing: a channel closes for its receiver when the last Sender is
// dropped (recv() then drains what is queued and returns nullopt), and for
// its senders when the Receiver is dropped (send() then fails and hands the
// value back). This is how worker threads learn to stop: their owner drops
// the last sender.
//
// Happens-before: everything a thread did before send() is visible to the
// thread whose recv() returns that value (the queue's mutex orders them).
//
// Thread-safety: internally synchronized. Sender is copyable and may be
// used from any number of threads; Receiver is move-only and meant for one
// consumer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kvharbor_core::channel {

namespace detail {

template <typename T>
struct Queue {
  explicit Queue(std::size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::condition_variable readable;  // an item arrived or the senders are gone
  std::condition_variable writable;  // room appeared or the receiver is gone
  std::deque<T> items;               // guarded by mu
  std::size_t senders = 1;           // guarded by mu
  bool receiver_alive = true;        // guarded by mu
  const std::size_t capacity;        // 0: unbounded
};

}  // namespace detail

enum class SendError { kFull, kClosed };

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : queue_(other.queue_) {
    if (queue_) {
      std::lock_guard lock(queue_->mu);
      ++queue_->senders;
    }
  }
  Sender& operator=(const Sender& other) {
    Sender copy(other);
    std::swap(queue_, copy.queue_);
    return *this;
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    Sender moved(std::move(other));
    std::swap(queue_, moved.queue_);
    return *this;
  }
  ~Sender() {
    if (!queue_) return;
    std::lock_guard lock(queue_->mu);
    if (--queue_->senders == 0) queue_->readable.notify_all();
  }

  // Queues `value`, waiting for room in a bounded channel. Returns the value
  // back when the receiver is gone.
  std::optional<T> send(T value) const {
    std::unique_lock lock(queue_->mu);
    queue_->writable.wait(lock, [&] {
      return !queue_->receiver_alive || queue_->capacity == 0 ||
             queue_->items.size() < queue_->capacity;
    });
    if (!queue_->receiver_alive) return std::optional<T>(std::move(value));
    queue_->items.push_back(std::move(value));
    queue_->readable.notify_one();
    return std::nullopt;
  }

  // Queues `value` only if that needs no wait. On failure the value stays
  // with the caller.
  std::optional<SendError> try_send(T& value) const {
    std::lock_guard lock(queue_->mu);
    if (!queue_->receiver_alive) return SendError::kClosed;
    if (queue_->capacity != 0 && queue_->items.size() >= queue_->capacity) return SendError::kFull;
    queue_->items.push_back(std::move(value));
    queue_->readable.notify_one();
    return std::nullopt;
  }

  // True once the receiver is gone (or this sender was moved from).
  bool is_closed() const {
    if (!queue_) return true;
    std::lock_guard lock(queue_->mu);
    return !queue_->receiver_alive;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::Queue<T>> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<detail::Queue<T>> queue_;  // null only after a move
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    Receiver moved(std::move(other));
    std::swap(queue_, moved.queue_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!queue_) return;
    std::deque<T> left;  // nobody will take them: release them, outside the lock
    std::lock_guard lock(queue_->mu);
    queue_->receiver_alive = false;
    left.swap(queue_->items);
    queue_->writable.notify_all();
  }

  // The next value, waiting for one; nullopt once every sender is gone and
  // nothing is left.
  std::optional<T> recv() {
    std::unique_lock lock(queue_->mu);
    queue_->readable.wait(lock, [&] { return !queue_->items.empty() || queue_->senders == 0; });
    return pop(lock);
  }

  // The next value if one waits now.
  std::optional<T> try_recv() {
    std::unique_lock lock(queue_->mu);
    return pop(lock);
  }

  // The next value, waiting at most `timeout`.
  template <typename Rep, typename Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(queue_->mu);
    queue_->readable.wait_for(lock, timeout,
                              [&] { return !queue_->items.empty() || queue_->senders == 0; });
    return pop(lock);
  }

  // Closes the channel for its senders (their sends fail from now on) and
  // hands back what was still queued, so that nothing queued is lost
  // unnoticed.
  std::deque<T> close() {
    std::deque<T> left;
    std::lock_guard lock(queue_->mu);
    queue_->receiver_alive = false;
    left.swap(queue_->items);
    queue_->writable.notify_all();
    return left;
  }

  // True once every sender is gone and nothing is queued.
  bool is_finished() const {
    std::lock_guard lock(queue_->mu);
    return queue_->senders == 0 && queue_->items.empty();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::Queue<T>> queue) : queue_(std::move(queue)) {}

  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (queue_->items.empty()) return std::nullopt;
    std::optional<T> value(std::move(queue_->items.front()));
    queue_->items.pop_front();
    queue_->writable.notify_one();
    return value;
  }

  std::shared_ptr<detail::Queue<T>> queue_;  // null only after a move
};

// A channel holding at most `capacity` values (0: unbounded).
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto queue = std::make_shared<detail::Queue<T>>(capacity);
  return {Sender<T>(queue), Receiver<T>(queue)};
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  return make_channel<T>(0);
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  return make_channel<T>(capacity);
}

// A channel for exactly one value. Dropping the sender without sending
// makes recv() return nullopt; dropping the receiver makes send() fail.
// One allocation holds the value and the state, so a reply costs no queue.
namespace detail {

template <typename T>
struct Slot {
  std::mutex mu;
  std::condition_variable settled_cv;  // the value arrived or the sender is gone
  std::optional<T> value;              // guarded by mu
  bool sender_alive = true;            // guarded by mu
  bool receiver_alive = true;          // guarded by mu
};

}  // namespace detail

template <typename T>
class OneShotReceiver;

template <typename T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    OneShotSender moved(std::move(other));
    std::swap(slot_, moved.slot_);
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() {
    if (!slot_) return;
    std::lock_guard lock(slot_->mu);
    settle_locked(*slot_);
  }

  // Delivers the value; returns it back when the receiver is gone.
  std::optional<T> send(T value) && {
    if (!slot_) return std::optional<T>(std::move(value));
    const std::shared_ptr<detail::Slot<T>> slot = std::move(slot_);  // leaves this one spent
    std::lock_guard lock(slot->mu);
    if (!slot->receiver_alive) {
      slot->sender_alive = false;
      return std::optional<T>(std::move(value));
    }
    slot->value.emplace(std::move(value));
    settle_locked(*slot);
    return std::nullopt;
  }

  // True once the receiver is gone (or the value was sent).
  bool is_closed() const {
    if (!slot_) return true;
    std::lock_guard lock(slot_->mu);
    return !slot_->receiver_alive;
  }

 private:
  template <typename U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  explicit OneShotSender(std::shared_ptr<detail::Slot<T>> slot) : slot_(std::move(slot)) {}

  // REQUIRES: slot.mu held. The sender is done with the slot.
  static void settle_locked(detail::Slot<T>& slot) {
    slot.sender_alive = false;
    slot.settled_cv.notify_all();
  }

  std::shared_ptr<detail::Slot<T>> slot_;  // null once spent
};

template <typename T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    OneShotReceiver moved(std::move(other));
    std::swap(slot_, moved.slot_);
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() {
    if (!slot_) return;
    std::optional<T> left;  // nobody will take it: released outside the lock
    std::lock_guard lock(slot_->mu);
    slot_->receiver_alive = false;
    left.swap(slot_->value);
  }

  // The value, waiting for it; nullopt when the sender was dropped unsent.
  std::optional<T> recv() {
    std::unique_lock lock(slot_->mu);
    slot_->settled_cv.wait(lock, [&] { return settled_locked(); });
    return take(lock);
  }

  template <typename Rep, typename Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(slot_->mu);
    slot_->settled_cv.wait_for(lock, timeout, [&] { return settled_locked(); });
    return take(lock);
  }

 private:
  template <typename U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::Slot<T>> slot) : slot_(std::move(slot)) {}

  bool settled_locked() const { return slot_->value.has_value() || !slot_->sender_alive; }
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    std::optional<T> value;
    value.swap(slot_->value);
    return value;
  }

  std::shared_ptr<detail::Slot<T>> slot_;  // null only after a move
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto slot = std::make_shared<detail::Slot<T>>();
  return {OneShotSender<T>(slot), OneShotReceiver<T>(slot)};
}

// A counting semaphore whose permits return when their holder is dropped.
class Semaphore {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : sem_(std::exchange(other.sem_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit() {
      if (sem_ != nullptr) sem_->release();
    }

   private:
    friend class Semaphore;
    explicit Permit(Semaphore* sem) : sem_(sem) {}
    Semaphore* sem_;
  };

  explicit Semaphore(std::size_t permits) : available_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits for a permit. REQUIRES: the semaphore outlives the permit.
  Permit acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return available_ > 0; });
    --available_;
    return Permit(this);
  }

  std::optional<Permit> try_acquire() {
    std::lock_guard lock(mu_);
    if (available_ == 0) return std::nullopt;
    --available_;
    return Permit(this);
  }

  std::size_t available() const {
    std::lock_guard lock(mu_);
    return available_;
  }

 private:
  void release() {
    std::lock_guard lock(mu_);
    ++available_;
    cv_.notify_one();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t available_;  // guarded by mu_
};

}  // namespace kvharbor_core::channel
