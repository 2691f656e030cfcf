// Relay: one TCP connection to the engine server, carried between the
// server's socket and the socket gRPC's transport uses for it.
//
// gRPC never sees the TCP socket. Its transport gets one end of a socket
// pair; the relay holds the other end and the TCP socket, and a worker of
// the RPC runtime (proto/runtime.h) moves the bytes whenever either side is
// ready: the server's through an InboundScanner, which ends a stream whose
// response message is above the size limit as soon as the message's prefix
// arrives, and gRPC's through an OutboundScanner, which finds the frame
// boundaries where the scanner's own frames for the server may go
// (proto/frame_scanner.h). Owning the socket also lets a forked child be
// fenced off it (proto/fork_guard.h).
//
// At most about kRelayBuffer bytes wait in each direction; beyond that the
// relay stops reading the side that sends, and TCP's or the socket pair's
// own flow control holds the sender back.
//
// How the ends travel: when the server closes or resets the connection, gRPC
// gets what came before and then the end of its socket; the relay keeps the
// reason as the connection's end text. When gRPC closes its end (its
// transport is gone), the relay closes the TCP connection. The relay is done
// once both sides are.
//
// Thread-safety: internally synchronized. The worker that carries a relay
// moves its bytes; a calling thread may push its own request out at once
// instead of waiting for the worker to wake (and, a worker being at it,
// leaves it to the worker).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/base/fd.h"
#include "proto/fork_guard.h"
#include "proto/frame_scanner.h"

namespace kvharbor::rpc {

inline constexpr std::size_t kRelayBuffer = 256 * 1024;

class Relay {
 public:
  // `server` is the connected TCP socket, `relay_end` the relay's end of the
  // socket pair and `grpc_end` the other end, which gRPC owns (named here so
  // that a forked child is fenced off it too). Both sockets non-blocking.
  Relay(kvharbor_core::Fd server, kvharbor_core::Fd relay_end, int grpc_end,
        std::uint64_t max_message_bytes);
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int server_fd() const { return server_.get(); }
  int relay_fd() const { return relay_end_.get(); }

  // Notes what the poller reported (epoll event bits) for the TCP socket
  // or, with `server_side` false, for the relay's end of the pair, then
  // moves whatever can move without blocking, until neither side can.
  // Returns false once the relay is done.
  bool pump(bool server_side, std::uint32_t events);

  // Moves what can move now, unless another thread is moving bytes already.
  void push();

  // Waits until the server's first frame has come: true when it was its
  // SETTINGS, false when it was something else, the connection ended or
  // `deadline` passed.
  bool wait_for_settings(std::chrono::steady_clock::time_point deadline) const;

  // Whether a new stream may start: the server has neither ended the
  // connection (as the kernel already knows, before a worker has read the
  // news) nor sent GOAWAY.
  bool takes_new_streams() const;

  // Why the server's side of the connection ended, once it has: "the engine
  // server closed the connection" or the socket error's text.
  std::optional<std::string> end_text() const;

 private:
  // Whether a side may move without blocking, as far as the poller's last
  // report and the last attempt tell; a side is tried only when it may. A
  // read that found less than it asked for drained the socket, unless the
  // peer's end is pending (then reads go on until they see it).
  struct Readiness {
    bool readable = true;
    bool writable = true;
    bool hung_up = false;
  };

  // Bytes waiting to be written, sent from the front.
  struct Pending {
    std::string bytes;
    std::size_t sent = 0;
    std::size_t size() const { return bytes.size() - sent; }
    bool empty() const { return size() == 0; }
    void consume(std::size_t n);
    void drop() { bytes.clear(), sent = 0; }
  };

  enum class Sent { kNothing, kSome, kFailed };
  // Sends what `pending` holds as far as the socket takes it; on failure
  // the bytes are dropped (the socket takes no more).
  static Sent send_pending(int fd, Pending& pending, Readiness& ready);
  // recv() into `buffer`, keeping `ready` up to date.
  static ssize_t receive(int fd, std::vector<std::uint8_t>& buffer, Readiness& ready);

  bool pump_locked();
  bool read_server();
  bool write_client();
  bool read_client();
  bool write_server();
  void end_server_side(std::string text);
  void note_scanner();

  kvharbor_core::Fd server_;
  kvharbor_core::Fd relay_end_;
  const ChildFence fence_;

  // Everything up to mu_ is guarded by pump_mu_.
  std::mutex pump_mu_;
  Readiness server_ready_;
  Readiness client_ready_;
  InboundScanner inbound_;
  OutboundScanner outbound_;
  std::vector<std::uint8_t> buffer_;
  Pending to_client_;
  Pending to_server_;
  std::string own_frames_;  // the scanner's frames, waiting for a boundary
  bool server_read_done_ = false;
  bool server_write_done_ = false;
  bool client_read_done_ = false;
  bool client_write_done_ = false;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool settings_seen_ = false;           // guarded by mu_
  bool not_http2_ = false;               // guarded by mu_
  bool goaway_seen_ = false;             // guarded by mu_
  std::optional<std::string> end_text_;  // guarded by mu_
};

}  // namespace kvharbor::rpc
