#include "proto/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <semaphore>
#include <unordered_map>

#include <fmt/format.h>

#include "core/base/adaptive_mutex.h"
#include "core/base/fd.h"
#include "core/base/logging.h"
#include "core/base/os_error.h"
#include "proto/fork_guard.h"
#include "proto/response_stream.h"

namespace kvharbor::rpc {

namespace {

using Clock = std::chrono::steady_clock;
using kvharbor_core::Fd;

// The receive windows this client offers: per stream, and for the whole
// connection (so that several large responses stream at once).
constexpr std::int32_t kStreamWindow = 4 * 1024 * 1024;
constexpr std::int32_t kConnectionWindow = 16 * 1024 * 1024;
constexpr std::size_t kReadBuffer = 256 * 1024;
// Frames are taken from the session until this much waits for the socket.
constexpr std::size_t kSendBatch = 256 * 1024;

constexpr char kClosedText[] = "the engine server closed the connection";

int millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1'000'000));
}

// A TCP connection to `address`, made by `deadline`, with no-delay on.
std::expected<Fd, std::string> connect_tcp(const SocketAddress& address,
                                           Clock::time_point deadline) {
  Fd fd(socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(kvharbor_core::last_os_error_text());
  const int on = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (connect(fd.get(), address.get(), address.length) == 0) return fd;
  if (errno != EINPROGRESS) return std::unexpected(kvharbor_core::last_os_error_text());
  pollfd p{fd.get(), POLLOUT, 0};
  int ready;
  do {
    ready = poll(&p, 1, millis_until(deadline));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return std::unexpected(kvharbor_core::last_os_error_text());
  if (ready == 0) return std::unexpected(std::string("connection timed out"));
  int error = 0;
  socklen_t length = sizeof error;
  getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
  if (error != 0) return std::unexpected(kvharbor_core::os_error_text(error));
  return fd;
}

nghttp2_nv header(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

// The connection's lock is held for short stretches by many threads at
// once (the leader while it reads, each caller while it sends).
using kvharbor_core::AdaptiveMutex;
using Lock = std::unique_lock<AdaptiveMutex>;

struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* callbacks) const {
    nghttp2_session_callbacks_del(callbacks);
  }
};

}  // namespace

// Everything of one connection. All its state is guarded by mu_; the
// threads that touch it are the callers (their own calls), the leader among
// them (the socket's input) and a runtime worker (while no call is in
// flight, and the keep-alive timer).
class Connection::Session final : public Watched, public std::enable_shared_from_this<Session> {
 public:
  Session(Fd socket, Fd wake, Fd timer, std::string authority, KeepAlive keep_alive)
      : socket_(std::move(socket)),
        wake_(std::move(wake)),
        timer_(std::move(timer)),
        fence_({socket_.get()}),
        authority_(std::move(authority)),
        keep_alive_(keep_alive),
        buffer_(kReadBuffer) {}

  ~Session() override {
    watch_.reset();  // no worker calls in once it is gone
    if (h2_ != nullptr) nghttp2_session_del(h2_);
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Makes the HTTP/2 session and waits for the server's SETTINGS.
  std::expected<void, std::string> handshake(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    nghttp2_session_callbacks* raw = nullptr;
    if (nghttp2_session_callbacks_new(&raw) != 0)
      return std::unexpected(std::string("out of memory"));
    const std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> callbacks(raw);
    nghttp2_session_callbacks_set_on_frame_recv_callback(raw, &Session::on_frame_recv);
    nghttp2_session_callbacks_set_on_header_callback(raw, &Session::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw, &Session::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(raw, &Session::on_stream_close);
    if (nghttp2_session_client_new(&h2_, raw, this) != 0) {
      return std::unexpected(std::string("out of memory"));
    }
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
    };
    nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    next_ping_ = Clock::now() + keep_alive_.interval;
    set_timer_locked();
    flush_locked();
    while (!settings_seen_ && !ended_ && Clock::now() < deadline) {
      poll_once(lock, deadline);
    }
    if (settings_seen_ && !ended_) return {};
    if (ended_) return std::unexpected(ended_->message());
    return std::unexpected(std::string("no HTTP/2 settings from the server in time"));
  }

  // Registers with a worker of `runtime`, which keeps the connection idle.
  std::expected<void, std::string> watch_with(RpcRuntime& runtime) {
    auto watch = runtime.watch(weak_from_this(), socket_.get(), timer_.get());
    if (!watch) return std::unexpected(std::move(watch.error()));
    std::lock_guard lock(mu_);
    watch_ = std::move(*watch);
    arm_locked();
    return {};
  }

  bool takes_new_calls() {
    std::lock_guard lock(mu_);
    return !ended_ && !goaway_;
  }

  std::optional<CallOutcome> call(const char* path, std::string_view message) {
    std::unique_lock lock(mu_);
    // What came while the connection was idle (GOAWAY, its end) decides
    // whether it takes the call; a worker may not have read it yet.
    if (calls_.empty() && !leading_) read_input_locked();
    if (ended_ || goaway_) return std::nullopt;
    Call call(message);
    const nghttp2_nv headers[] = {
        header(":method", "POST"),
        header(":scheme", "http"),
        header(":path", path),
        header(":authority", authority_),
        header("te", "trailers"),
        header("content-type", "application/grpc"),
        header("user-agent", "kvharbor-rpc"),
    };
    nghttp2_data_provider body{};
    body.source.ptr = &call;
    body.read_callback = &Session::read_request;
    const std::int32_t id =
        nghttp2_submit_request(h2_, nullptr, headers, std::size(headers), &body, &call);
    if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
      goaway_ = true;  // stream numbers used up: the next call goes elsewhere
      return std::nullopt;
    }
    if (id < 0) {
      return CallOutcome{std::nullopt,
                         RpcStatus(RpcStatus::kInternal,
                                   fmt::format("failed to start call: {}", nghttp2_strerror(id)))};
    }
    if (calls_.empty()) disarm_locked();
    calls_.emplace(id, &call);
    flush_locked();
    if (write_blocked_) wake_leader_locked();
    while (!call.done.load(std::memory_order_relaxed)) {  // under mu_
      if (!leading_) {
        lead_locked(lock, call);
        // The lead passes to a call still in flight; its thread waits for
        // its own signal.
        if (!calls_.empty()) {
          to_wake_.push_back(calls_.begin()->second->waiter);
        } else {
          arm_locked();
        }
        break;
      }
      unlock_and_wake(lock);
      // Woken when the call is done or the lead is free (or by a signal
      // left over from an earlier call of this thread, which only costs a
      // look).
      call.waiter->signal.acquire();
      if (call.done.load(std::memory_order_acquire)) return std::move(call.outcome);
      lock.lock();
    }
    unlock_and_wake(lock);
    return std::move(call.outcome);
  }

  void on_ready(bool timer) override {
    std::unique_lock lock(mu_);
    if (timer) {
      std::uint64_t expirations;
      (void)!read(timer_.get(), &expirations, sizeof expirations);
      keep_alive_locked();
      flush_locked();
      set_timer_locked();
      unlock_and_wake(lock);
      return;
    }
    armed_ = false;
    if (!calls_.empty() || leading_) return;  // a caller reads
    read_input_locked();
    keep_alive_locked();
    flush_locked();
    arm_locked();
  }

 private:
  // What a thread waits on while another leads: one per thread, shared so
  // that a signal sent after mu_ is released can never reach a thread that
  // has gone.
  struct Waiter {
    std::counting_semaphore<> signal{0};
  };

  static const std::shared_ptr<Waiter>& this_thread_waiter() {
    thread_local const std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();
    return waiter;
  }

  // One call in flight. Lives on its caller's stack until its stream is
  // over; the session refers to it only while it is in calls_.
  struct Call {
    explicit Call(std::string_view body)
        : message(body), response(kMaxMessageBytes), waiter(this_thread_waiter()) {
      const auto n = static_cast<std::uint32_t>(message.size());
      prefix[1] = static_cast<char>(n >> 24);
      prefix[2] = static_cast<char>(n >> 16);
      prefix[3] = static_cast<char>(n >> 8);
      prefix[4] = static_cast<char>(n);
    }
    char prefix[5] = {};
    std::string_view message;  // the caller's, who waits for the call
    std::size_t sent = 0;      // of the prefix and the message
    ResponseStream response;
    bool remote_ended = false;
    bool reset_sent = false;
    std::optional<std::uint32_t> reset_code;  // RST_STREAM received
    std::optional<CallOutcome> outcome;
    const std::shared_ptr<Waiter> waiter;
    // Stored (release) under mu_ once `outcome` is written, after which the
    // session never touches the call again: a waiter that loads true
    // (acquire) without mu_ may take the outcome and go.
    std::atomic<bool> done{false};
  };

  // Releases mu_, then signals the threads whose calls finished (or that
  // take the lead) meanwhile, so that none wakes only to wait for mu_.
  void unlock_and_wake(Lock& lock) {
    std::vector<std::shared_ptr<Waiter>> wake;
    wake.swap(to_wake_);
    lock.unlock();
    for (const auto& waiter : wake) waiter->signal.release();
  }

  // Polls the socket (and the wake-up) until something happens or
  // `deadline`, with mu_ released, then handles what happened.
  void poll_once(Lock& lock, Clock::time_point deadline) {
    pollfd fds[2] = {
        {socket_.get(), static_cast<short>(POLLIN | (write_blocked_ ? POLLOUT : 0)), 0},
        {wake_.get(), POLLIN, 0}};
    const int timeout = millis_until(std::min(deadline, keep_alive_deadline()));
    polling_ = true;
    unlock_and_wake(lock);
    const int ready = poll(fds, 2, timeout);
    lock.lock();
    polling_ = false;
    if (ready > 0) {
      if (fds[1].revents != 0) {
        std::uint64_t count;
        (void)!read(wake_.get(), &count, sizeof count);
      }
      if ((fds[0].revents & POLLOUT) != 0) write_blocked_ = false;
      if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) read_input_locked();
    }
    keep_alive_locked();
    flush_locked();
  }

  // Leads until `call` is done.
  void lead_locked(Lock& lock, const Call& call) {
    leading_ = true;
    while (!call.done.load(std::memory_order_relaxed)) poll_once(lock, Clock::time_point::max());
    leading_ = false;
  }

  void read_input_locked() {
    while (!ended_) {
      const ssize_t n = recv(socket_.get(), buffer_.data(), buffer_.size(), 0);
      if (n > 0) {
        const ssize_t used =
            nghttp2_session_mem_recv(h2_, buffer_.data(), static_cast<std::size_t>(n));
        if (used < 0) {
          end_locked(RpcStatus(
              RpcStatus::kUnknown,
              fmt::format("HTTP/2 protocol error: {}", nghttp2_strerror(static_cast<int>(used)))));
          return;
        }
        if (static_cast<std::size_t>(n) < buffer_.size()) return;  // drained, most likely
        continue;
      }
      if (n == 0) {
        end_locked(RpcStatus(RpcStatus::kUnknown, kClosedText));
        return;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        end_locked(RpcStatus(RpcStatus::kUnknown, kvharbor_core::last_os_error_text()));
      }
      return;
    }
  }

  // Sends what the session has to send, as far as the socket takes it.
  void flush_locked() {
    while (!ended_) {
      while (outbound_.size() - outbound_sent_ < kSendBatch) {
        const std::uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(h2_, &data);
        if (n < 0) {
          end_locked(RpcStatus(
              RpcStatus::kUnknown,
              fmt::format("HTTP/2 protocol error: {}", nghttp2_strerror(static_cast<int>(n)))));
          return;
        }
        if (n == 0) break;
        outbound_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (outbound_sent_ == outbound_.size()) break;
      const ssize_t n = send(socket_.get(), outbound_.data() + outbound_sent_,
                             outbound_.size() - outbound_sent_, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          write_blocked_ = true;
          return;
        }
        // What the read side sees (the server's end, a reset) says more
        // than the failed write.
        const std::string text = kvharbor_core::last_os_error_text();
        read_input_locked();
        end_locked(RpcStatus(RpcStatus::kUnknown, text));
        return;
      }
      outbound_sent_ += static_cast<std::size_t>(n);
      if (outbound_sent_ == outbound_.size()) {
        outbound_.clear();
        outbound_sent_ = 0;
      } else {
        write_blocked_ = true;
        return;
      }
    }
    // The session is over once it wants neither to read nor to write (it
    // sent GOAWAY for a broken frame, or GOAWAY came and no stream is left).
    if (!ended_ && !nghttp2_session_want_read(h2_) && !nghttp2_session_want_write(h2_)) {
      end_locked(RpcStatus(RpcStatus::kUnknown, "the HTTP/2 session ended"));
    }
  }

  // The connection is over: every call in flight fails with `status`.
  void end_locked(RpcStatus status) {
    if (ended_) return;
    ended_ = status;
    // The server learns at once that this side is gone too (a server that
    // sent GOAWAY waits for that); the descriptor stays until the session
    // goes, so that its number is not reused under the fence meanwhile.
    shutdown(socket_.get(), SHUT_RDWR);
    for (auto& [id, call] : calls_) finish_locked(*call, *ended_);
    calls_.clear();
    wake_leader_locked();
  }

  void finish_locked(Call& call, RpcStatus status) {
    call.outcome = CallOutcome{std::move(call.response.message()), std::move(status)};
    to_wake_.push_back(call.waiter);
    call.done.store(true, std::memory_order_release);
  }

  void wake_leader_locked() {
    if (!polling_) return;
    const std::uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
  }

  void arm_locked() {
    if (armed_ || ended_ || watch_ == nullptr) return;
    watch_->arm();
    armed_ = true;
  }

  void disarm_locked() {
    if (!armed_) return;
    watch_->disarm();
    armed_ = false;
  }

  Clock::time_point keep_alive_deadline() const { return ack_due_ ? *ack_due_ : next_ping_; }

  void keep_alive_locked() {
    if (ended_) return;
    const Clock::time_point now = Clock::now();
    if (ack_due_) {
      if (now >= *ack_due_)
        end_locked(RpcStatus(RpcStatus::kUnavailable, "keepalive watchdog timeout"));
      return;
    }
    if (now < next_ping_) return;
    nghttp2_submit_ping(h2_, NGHTTP2_FLAG_NONE, nullptr);
    ack_due_ = now + keep_alive_.timeout;
    set_timer_locked();
  }

  void set_timer_locked() {
    const auto at = keep_alive_deadline().time_since_epoch();
    itimerspec spec{};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at);
    spec.it_value.tv_sec = seconds.count();
    spec.it_value.tv_nsec =
        std::chrono::duration_cast<std::chrono::nanoseconds>(at - seconds).count();
    // steady_clock is CLOCK_MONOTONIC.
    timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
  }

  Call* find(std::int32_t id) {
    const auto found = calls_.find(id);
    return found == calls_.end() ? nullptr : found->second;
  }

  // nghttp2's callbacks, run inside mem_recv / mem_send with mu_ held.
  static Session& self(void* user_data) { return *static_cast<Session*>(user_data); }

  static ssize_t read_request(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source* source, void*) {
    Call& call = *static_cast<Call*>(source->ptr);
    std::size_t written = 0;
    while (written < length && call.sent < 5 + call.message.size()) {
      const char* from =
          call.sent < 5 ? call.prefix + call.sent : call.message.data() + call.sent - 5;
      const std::size_t available =
          call.sent < 5 ? 5 - call.sent : 5 + call.message.size() - call.sent;
      const std::size_t n = std::min(available, length - written);
      std::memcpy(buf + written, from, n);
      written += n;
      call.sent += n;
    }
    if (call.sent == 5 + call.message.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(written);
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Session& s = self(user_data);
    switch (frame->hd.type) {
      case NGHTTP2_DATA:
      case NGHTTP2_HEADERS:
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
          if (Call* call = s.find(frame->hd.stream_id)) call->remote_ended = true;
        }
        break;
      case NGHTTP2_RST_STREAM:
        if (Call* call = s.find(frame->hd.stream_id))
          call->reset_code = frame->rst_stream.error_code;
        break;
      case NGHTTP2_SETTINGS:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) s.settings_seen_ = true;
        break;
      case NGHTTP2_PING:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0 && s.ack_due_) {
          s.ack_due_.reset();
          s.next_ping_ = Clock::now() + s.keep_alive_.interval;
          s.set_timer_locked();
        }
        break;
      case NGHTTP2_GOAWAY:
        s.goaway_ = true;
        s.goaway_last_stream_ = frame->goaway.last_stream_id;
        if (frame->goaway.error_code != NGHTTP2_NO_ERROR) {
          KVH_INFO(kTransportLogTarget, "GOAWAY received with error code {} ({}), last stream {}",
                   frame->goaway.error_code, nghttp2_http2_strerror(frame->goaway.error_code),
                   frame->goaway.last_stream_id);
        }
        break;
      default:
        break;
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (Call* call = self(user_data).find(frame->hd.stream_id)) {
      call->response.on_header({reinterpret_cast<const char*>(name), name_length},
                               {reinterpret_cast<const char*>(value), value_length});
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t length, void* user_data) {
    Call* call = self(user_data).find(stream_id);
    if (call == nullptr || call->reset_sent) return 0;
    if (!call->response.on_data({data, length})) {
      call->reset_sent = true;
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                             void* user_data) {
    Session& s = self(user_data);
    Call* call = s.find(stream_id);
    if (call == nullptr) return 0;
    s.calls_.erase(stream_id);
    s.finish_locked(*call, s.stream_status(*call, stream_id, error_code));
    return 0;
  }

  RpcStatus stream_status(const Call& call, std::int32_t stream_id,
                          std::uint32_t error_code) const {
    if (call.response.refusal()) return *call.response.refusal();
    if (call.remote_ended) return call.response.status_at_end();
    if (call.reset_code) {
      return RpcStatus(code_for_http2_error(*call.reset_code),
                       fmt::format("Received RST_STREAM with error code {}", *call.reset_code));
    }
    // A stream the server never took may go elsewhere.
    if (goaway_ && stream_id > goaway_last_stream_) {
      return RpcStatus(RpcStatus::kUnavailable, "GOAWAY received");
    }
    return RpcStatus(code_for_http2_error(error_code),
                     fmt::format("the stream was reset: {}", nghttp2_http2_strerror(error_code)));
  }

  const Fd socket_;
  const Fd wake_;   // an eventfd: wakes the leader from poll
  const Fd timer_;  // a timerfd: the next keep-alive deadline, for the worker
  const ChildFence fence_;
  const std::string authority_;
  const KeepAlive keep_alive_;

  AdaptiveMutex mu_;
  nghttp2_session* h2_ = nullptr;                  // guarded by mu_
  std::unordered_map<std::int32_t, Call*> calls_;  // guarded by mu_; the calls in flight
  std::vector<std::shared_ptr<Waiter>> to_wake_;   // guarded by mu_; signalled once it is free
  std::unique_ptr<IdleWatch> watch_;               // guarded by mu_
  bool armed_ = false;                             // guarded by mu_
  bool leading_ = false;                           // guarded by mu_
  bool polling_ = false;                           // the leader is in poll(); guarded by mu_
  bool write_blocked_ = false;                     // guarded by mu_
  bool settings_seen_ = false;                     // guarded by mu_
  bool goaway_ = false;                            // guarded by mu_
  std::int32_t goaway_last_stream_ = 0;            // guarded by mu_
  std::optional<RpcStatus> ended_;                 // guarded by mu_
  Clock::time_point next_ping_;                    // guarded by mu_
  std::optional<Clock::time_point> ack_due_;       // guarded by mu_
  std::vector<std::uint8_t> buffer_;               // guarded by mu_
  std::string outbound_;                           // guarded by mu_
  std::size_t outbound_sent_ = 0;                  // guarded by mu_
};

Connection::Connection(std::shared_ptr<Session> session)
    : session_(std::move(session)), generation_(process_generation()) {}

Connection::~Connection() {
  // A forked child leaves its parent's session alone: its locks may be held
  // by threads that are not there, and its watch is the parent's worker's.
  if (generation_ != process_generation()) new std::shared_ptr<Session>(session_);
}

std::expected<std::shared_ptr<Connection>, std::string> Connection::open(
    const std::vector<SocketAddress>& addresses, const std::string& authority, RpcRuntime& runtime,
    KeepAlive keep_alive) {
  const Clock::time_point end = Clock::now() + kConnectTimeout;
  std::string failure = "no address to connect to";
  for (std::size_t i = 0; i < addresses.size() && Clock::now() < end; ++i) {
    const SocketAddress& address = addresses[i];
    const Clock::time_point deadline = Clock::now() + (end - Clock::now()) / (addresses.size() - i);
    auto tcp = connect_tcp(address, deadline);
    if (!tcp) {
      failure = fmt::format("{}: {}", address.text(), tcp.error());
      continue;
    }
    Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    Fd timer(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!wake || !timer) return std::unexpected(kvharbor_core::last_os_error_text());
    auto session = std::make_shared<Session>(std::move(*tcp), std::move(wake), std::move(timer),
                                             authority, keep_alive);
    if (auto shaken = session->handshake(deadline); !shaken) {
      failure = fmt::format("{}: {}", address.text(), shaken.error());
      continue;
    }
    if (auto watched = session->watch_with(runtime); !watched) {
      return std::unexpected(fmt::format("the RPC workers could not start: {}", watched.error()));
    }
    return std::shared_ptr<Connection>(new Connection(std::move(session)));
  }
  return std::unexpected(failure);
}

std::optional<CallOutcome> Connection::call(const char* path, std::string_view message) {
  return session_->call(path, message);
}

bool Connection::takes_new_calls() const {
  return generation_ == process_generation() && session_->takes_new_calls();
}

}  // namespace kvharbor::rpc
