// Connection: one HTTP/2 connection to the engine server, spoken by this
// client itself (libnghttp2 frames it), carrying every call of a client as
// gRPC unary calls multiplexed on it.
//
// Who drives the connection when:
//   - A calling thread drives it while its call is in flight: it sends, and
//     as the leader it polls the socket, reads, and dispatches what it reads
//     to the calls it belongs to. A call made while no other is in flight
//     is driven to its end by its own thread, with no other thread woken.
//     With several calls in flight one thread leads; the others wait on
//     their own condition, and the leader hands each its response directly.
//     A leader whose call is done hands the lead to a waiting call.
//   - While no call is in flight, a worker of the RpcRuntime keeps it: it
//     reads what the server sends (GOAWAY, the end of the connection,
//     SETTINGS, PING acknowledgements) as it comes.
//   - Whoever holds the lock runs the keep-alive: a PING every keep-alive
//     interval (30 s), and when its acknowledgement has not come within the
//     timeout (20 s), the connection fails, and every call in flight with
//     it, with UNAVAILABLE.
// The size cut: a response message whose length prefix claims more than
// kMaxMessageBytes fails its call with OUT_OF_RANGE the moment the prefix
// arrives; the stream is reset and nothing more of it is held (what the
// server still sends is returned to the connection's window as it comes).
// A fork: the socket sits behind a ChildFence; in a forked child it leads
// nowhere, and the child never touches the parent's connection state.
//
// A connection is made once and never remade: when the server ends it or
// sends GOAWAY, it takes no new calls and the client opens another
// (proto/engine_client.h). Calls already on it finish there.
//
// Thread-safety: internally synchronized; every method is safe from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/endpoint.h"
#include "proto/rpc_status.h"
#include "proto/runtime.h"

namespace kvharbor::rpc {

// The log target of the transport's own records (its name kept from when
// gRPC's library was the transport: filters name it).
inline constexpr char kTransportLogTarget[] = "kvharbor::rpc::grpc";

// How long one connection attempt may take, over all the addresses tried.
inline constexpr std::chrono::milliseconds kConnectTimeout{500};

// The largest message encoded or decoded: 64 MiB.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

// When keep-alive PINGs go out and how long their acknowledgement may take.
struct KeepAlive {
  std::chrono::milliseconds interval{30'000};
  std::chrono::milliseconds timeout{20'000};
};

// What one call yields: the first response message, if one came whole,
// and the status the stream ended with.
struct CallOutcome {
  std::optional<std::string> message;
  RpcStatus status{0, ""};
};

class Connection {
 public:
  // Tries `addresses` in their order until one answers: its TCP connection
  // is made and the server's first HTTP/2 frame, its SETTINGS, has come.
  // All within kConnectTimeout: each address gets an even share of the time
  // still left, so one that refuses at once leaves its share to those after
  // it. The error names the last address tried and why it failed.
  // `authority` is what the requests carry as ":authority".
  // REQUIRES: `runtime` outlives the connection.
  static std::expected<std::shared_ptr<Connection>, std::string> open(
      const std::vector<SocketAddress>& addresses, const std::string& authority,
      RpcRuntime& runtime, KeepAlive keep_alive = {});

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one unary call: `message` (the encoded request) to `path`, on the
  // calling thread until its stream ends. nullopt when the connection took
  // no new stream (ended, or GOAWAY came, possibly just now): nothing was
  // sent and the call may go to a new connection.
  std::optional<CallOutcome> call(const char* path, std::string_view message);

  // A new call may start here: the connection was made in this process and
  // the server has neither ended it nor sent GOAWAY, as far as known.
  bool takes_new_calls() const;

 private:
  class Session;
  explicit Connection(std::shared_ptr<Session> session);

  const std::shared_ptr<Session> session_;
  const std::uint64_t generation_;  // the process that made it
};

}  // namespace kvharbor::rpc
