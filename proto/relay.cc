/*
 * Carries bytes both ways between two non-blocking sockets, with one queue per direction. Poller
 * reports set readiness flags, then four read and write steps repeat until a whole round makes no
 * progress. pump_mu_ covers that movement, while the scanner's findings and the end text are
 * copied out under mu_, so that queries need not wait for socket work. Where both locks are held,
 * pump_mu_ is taken first.
 */
#include "proto/relay.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <span>

#include "core/base/os_error.h"

namespace kvharbor::rpc {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

ssize_t Relay::receive(int fd, std::vector<std::uint8_t>& buffer, Readiness& ready) {
  const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
  // 1,000 bytes read into the 65,536-byte buffer clear the flag; a full buffer leaves it set for
  // another try. After a hang-up it stays set, so that reads reach the 0 or the error that ends
  // the side.
  if ((n < 0 && would_block(errno)) ||
      (n > 0 && static_cast<std::size_t>(n) < buffer.size() && !ready.hung_up)) {
    ready.readable = false;
  }
  return n;
}

void Relay::Pending::consume(std::size_t n) {
  sent += n;
  if (sent == bytes.size()) drop();
}

Relay::Sent Relay::send_pending(int fd, Pending& pending, Readiness& ready) {
  if (pending.empty() || !ready.writable) return Sent::kNothing;
  // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE could end
  // the process.
  const ssize_t n = send(fd, pending.bytes.data() + pending.sent, pending.size(), MSG_NOSIGNAL);
  if (n < 0 && !would_block(errno)) {
    pending.drop();
    return Sent::kFailed;
  }
  if (n < 0 || static_cast<std::size_t>(n) < pending.size()) ready.writable = false;
  if (n <= 0) return Sent::kNothing;
  pending.consume(static_cast<std::size_t>(n));
  return Sent::kSome;
}

// fence_ takes the descriptors from the members because the parameters have been moved from by
// then. This relies on server_ and relay_end_ being declared before it.
Relay::Relay(kvharbor_core::Fd server, kvharbor_core::Fd relay_end, int grpc_end,
             std::uint64_t max_message_bytes)
    : server_(std::move(server)),
      relay_end_(std::move(relay_end)),
      fence_({server_.get(), relay_end_.get(), grpc_end}),
      inbound_(max_message_bytes),
      buffer_(kReadChunk) {}

bool Relay::pump(bool server_side, std::uint32_t events) {
  const std::lock_guard lock(pump_mu_);
  Readiness& r = server_side ? server_ready_ : client_ready_;
  // Flags are only set here; receive() and send_pending() clear them. EPOLLHUP and EPOLLERR set
  // both directions, so that the next socket call is tried and meets the error.
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) r.readable = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) r.writable = true;
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) r.hung_up = true;
  return pump_locked();
}

void Relay::push() {
  std::unique_lock lock(pump_mu_, std::try_to_lock);
  // Whoever holds the lock moves the bytes: ours are there for it to see.
  if (lock.owns_lock()) pump_locked();
}

bool Relay::pump_locked() {
  // One step can free another: write_client() draining its queue lets read_server() go on. The |=
  // does not short-circuit as || would, so every step runs in each round.
  for (bool moved = true; moved;) {
    moved = read_server();
    moved |= write_client();
    moved |= read_client();
    moved |= write_server();
  }
  return !(server_read_done_ && client_read_done_ && (to_server_.empty() || server_write_done_));
}

bool Relay::read_server() {
  if (server_read_done_ || !server_ready_.readable || to_client_.size() >= kRelayBuffer) {
    return false;
  }
  const ssize_t n = receive(server_.get(), buffer_, server_ready_);
  if (n < 0 && would_block(errno)) return false;
  if (n <= 0) {
    end_server_side(n == 0 ? "the engine server closed the connection"
                           : kvharbor_core::last_os_error_text());
    return true;
  }
  InboundScanner::Output out;
  inbound_.feed(std::span(buffer_.data(), static_cast<std::size_t>(n)), out);
  // The scanner is fed even when gRPC's end is gone, so that its frames for the server and its
  // GOAWAY note stay current; only gRPC's bytes are discarded.
  if (!client_write_done_) to_client_.bytes += out.to_client;
  own_frames_ += out.to_server;
  note_scanner();
  return true;
}

bool Relay::write_client() {
  bool moved = false;
  if (!client_write_done_) {
    const Sent sent = send_pending(relay_end_.get(), to_client_, client_ready_);
    // gRPC's end is gone when it fails: nothing more can reach it.
    if (sent == Sent::kFailed) client_write_done_ = true;
    moved = sent != Sent::kNothing;
  }
  if (server_read_done_ && to_client_.empty() && !client_write_done_) {
    // gRPC reads the end of its socket after everything that came before.
    shutdown(relay_end_.get(), SHUT_WR);
    client_write_done_ = true;
    moved = true;
  }
  return moved;
}

bool Relay::read_client() {
  bool moved = false;
  if (!client_read_done_ && client_ready_.readable && to_server_.size() < kRelayBuffer) {
    const ssize_t n = receive(relay_end_.get(), buffer_, client_ready_);
    if (n > 0) {
      const std::span bytes(buffer_.data(), static_cast<std::size_t>(n));
      const std::optional<std::size_t> boundary = outbound_.feed(bytes);
      const auto* chars = reinterpret_cast<const char*>(bytes.data());
      if (server_write_done_) {
        // The connection is gone: what gRPC still writes goes nowhere.
      } else if (!own_frames_.empty() && boundary) {
        // With 100 bytes read and the boundary at 40, the queue gets 40 bytes, then the relay's
        // own frames, then the other 60.
        to_server_.bytes.append(chars, *boundary);
        to_server_.bytes += own_frames_;
        own_frames_.clear();
        to_server_.bytes.append(chars + *boundary, bytes.size() - *boundary);
      } else {
        to_server_.bytes.append(chars, bytes.size());
      }
      moved = true;
    } else if (n == 0 || !would_block(errno)) {
      client_read_done_ = true;
      moved = true;
    }
  }
  // Serves the case where gRPC is quiet and there is nothing to splice into. While the write side
  // is open, all bytes fed to outbound_ are already queued, so its boundary is also the end of
  // to_server_.
  if (!own_frames_.empty() && outbound_.at_boundary() && !server_write_done_) {
    to_server_.bytes += own_frames_;
    own_frames_.clear();
    moved = true;
  }
  return moved;
}

bool Relay::write_server() {
  bool moved = false;
  if (!server_write_done_) {
    const Sent sent = send_pending(server_.get(), to_server_, server_ready_);
    if (sent == Sent::kFailed) {
      server_write_done_ = true;
      // Ending the read side too lets write_client() shut down gRPC's end once its queue is empty.
      end_server_side(kvharbor_core::last_os_error_text());
    }
    moved = sent != Sent::kNothing;
  }
  if (client_read_done_ && to_server_.empty() && !server_write_done_) {
    // gRPC has let go of the connection: close it, and stop reading too, so
    // that a server that never closes its side cannot keep the relay alive.
    shutdown(server_.get(), SHUT_RDWR);
    server_write_done_ = true;
    moved = true;
  }
  return moved;
}

void Relay::end_server_side(std::string text) {
  server_read_done_ = true;
  {
    std::lock_guard lock(mu_);
    // The first reason stays: a write that fails after the server's close does not replace the
    // text of that close.
    if (!end_text_) end_text_ = std::move(text);
  }
  changed_.notify_all();
}

void Relay::note_scanner() {
  {
    std::lock_guard lock(mu_);
    settings_seen_ = inbound_.settings_seen();
    not_http2_ = inbound_.not_http2();
    goaway_seen_ = inbound_.goaway_seen();
  }
  changed_.notify_all();
}

bool Relay::wait_for_settings(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  changed_.wait_until(lock, deadline,
                      [&] { return settings_seen_ || not_http2_ || end_text_.has_value(); });
  return settings_seen_;
}

bool Relay::takes_new_streams() const {
  {
    std::lock_guard lock(mu_);
    if (goaway_seen_ || end_text_) return false;
  }
  // The zero timeout keeps this from blocking. poll() reports POLLHUP and POLLERR unasked, so a
  // reset also counts, and a failing poll() gives false.
  pollfd p{server_.get(), POLLRDHUP, 0};
  return poll(&p, 1, 0) == 0;
}

std::optional<std::string> Relay::end_text() const {
  std::lock_guard lock(mu_);
  return end_text_;
}

}  // namespace kvharbor::rpc
