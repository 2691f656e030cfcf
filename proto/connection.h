// Connection: one HTTP/2 connection to the engine server as gRPC uses it:
// the TCP connection, made here to the first address that answers, the
// relay that carries it (proto/relay.h), and the gRPC channel over the
// relay's socket, which multiplexes every call of a client.
//
// A connection is made once and never remade: when the server ends it or
// sends GOAWAY, takes_new_calls() turns false and the client opens another
// (proto/engine_client.h). Calls already on it finish there.
//
// Thread-safety: immutable after open(); every method is safe from any
// thread.
#pragma once

#include <grpc/grpc.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proto/endpoint.h"
#include "proto/runtime.h"

namespace kvharbor::rpc {

class Relay;

// How long one connection attempt may take, over all the addresses tried.
inline constexpr std::chrono::milliseconds kConnectTimeout{500};

// The largest message encoded or decoded: 64 MiB.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

class Connection {
 public:
  // Tries `addresses` in their order until one answers: its TCP connection
  // is made and the server's first HTTP/2 frame, its SETTINGS, has come.
  // All within kConnectTimeout: each address gets an even share of the time
  // still left, so one that refuses at once leaves its share to those after
  // it. The error names the last address tried and why it failed.
  // `authority` is what the requests carry as ":authority".
  // REQUIRES: `runtime` outlives the connection.
  static std::expected<std::shared_ptr<const Connection>, std::string> open(
      const std::vector<SocketAddress>& addresses, const std::string& authority,
      RpcRuntime& runtime);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  grpc_channel* channel() const { return channel_; }

  // Sends what gRPC has just written for the server from this thread, not
  // waiting for the worker to wake; for a call that has just started.
  void push() const;

  // A new call may start here: the connection was made in this process and
  // the server has neither ended it nor sent GOAWAY.
  bool takes_new_calls() const;

  // Why the server's side of the connection ended, once it has.
  std::optional<std::string> end_text() const;

 private:
  Connection(std::shared_ptr<Relay> relay, grpc_channel* channel);

  const std::shared_ptr<Relay> relay_;
  grpc_channel* const channel_;
  const std::uint64_t generation_;  // the process that made it
};

}  // namespace kvharbor::rpc
