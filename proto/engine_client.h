// EngineClient: the client stub of service kvharbor.Engine over one
// HTTP/2 connection (proto/connection.h), one operation per method.
//
// Each operation encodes its request, runs one unary call driven by the
// calling thread (proto/connection.h), and yields the decoded response or the
// RpcStatus of the failure. There is no deadline and no
// retry: one operation is at most one gRPC call. Requests and responses
// above 64 MiB fail with OUT_OF_RANGE; a request that large is not sent.
//
// The connection is made once by connect(). A call that finds it ended by
// the server (or told by GOAWAY to go elsewhere) first connects again,
// resolving the host anew: a failed resolution fails the call with UNKNOWN
// ("Service was not ready: ..."), a failed connection with UNAVAILABLE. So
// every call after an outage makes its own connection attempt.
//
// In a process forked from the one that made the client, every operation
// fails at once with FAILED_PRECONDITION and touches nothing of the
// parent's; a client made in the child works there.
//
// Thread-safety: internally synchronized; any number of threads may call
// one client at once, and their calls share its connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "proto/connection.h"
#include "proto/endpoint.h"
#include "proto/engine.pb.h"
#include "proto/rpc_status.h"
#include "proto/runtime.h"

namespace kvharbor::rpc {

// Why connect() failed: the endpoint text is not a URI, or no connection
// could be made (an unusable URI, an unresolvable host, a refused or timed
// out connection). The texts are what the caller reads; the cause goes to
// the log (target "kvharbor::rpc::grpc", level debug).
class ConnectError {
 public:
  enum class Kind { kInvalidUri, kTransport };
  explicit ConnectError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  // "invalid URI" or "transport error".
  std::string display() const;
  // "InvalidUri" or "Transport".
  std::string debug() const;
  friend bool operator==(const ConnectError&, const ConnectError&) = default;

 private:
  Kind kind_;
};

class EngineClient {
 public:
  // Parses `endpoint`, resolves its host with `resolver` and connects to
  // the first of its addresses that answers, within kConnectTimeout.
  // `keep_alive` is for tests only: the module always keeps the default.
  // REQUIRES: `runtime` outlives the client.
  static std::expected<std::unique_ptr<EngineClient>, ConnectError> connect(
      std::string_view endpoint, RpcRuntime& runtime, Resolver resolver = resolve,
      KeepAlive keep_alive = {});

  ~EngineClient();
  EngineClient(const EngineClient&) = delete;
  EngineClient& operator=(const EngineClient&) = delete;

  template <typename Response>
  using Result = std::expected<Response, RpcStatus>;

  Result<kvharbor::LoadResponse> load(const kvharbor::LoadRequest& request) const;
  Result<kvharbor::SaveResponse> save(const kvharbor::SaveRequest& request) const;
  Result<kvharbor::QueryResponse> query(const kvharbor::QueryRequest& request) const;
  Result<kvharbor::QueryResponse> query_prefetch(const kvharbor::QueryRequest& request) const;
  Result<kvharbor::UnpinResponse> unpin(const kvharbor::UnpinRequest& request) const;
  Result<kvharbor::RegisterContextResponse> register_context(
      const kvharbor::RegisterContextRequest& request) const;
  Result<kvharbor::UnregisterResponse> unregister_context(
      const kvharbor::UnregisterRequest& request) const;
  Result<kvharbor::HealthResponse> health(const kvharbor::HealthRequest& request) const;
  Result<kvharbor::ShutdownResponse> shutdown(const kvharbor::ShutdownRequest& request) const;

 private:
  EngineClient(ServerAddress address, RpcRuntime& runtime, Resolver resolver, KeepAlive keep_alive,
               std::shared_ptr<Connection> connection);

  template <typename Response>
  Result<Response> unary(const char* path, const google::protobuf::MessageLite& request) const;

  // The connection a call should use: the current one, or a new one when
  // the current one takes no new calls.
  std::expected<std::shared_ptr<Connection>, RpcStatus> connection_for_call() const;

  const ServerAddress address_;
  RpcRuntime& runtime_;
  const Resolver resolver_;
  const KeepAlive keep_alive_;
  const std::uint64_t generation_;  // the process that made the client
  // Held while a new connection is made, so that concurrent calls wait for
  // one attempt rather than each making their own.
  mutable std::mutex mu_;
  mutable std::shared_ptr<Connection> connection_;  // guarded by mu_; never null
};

}  // namespace kvharbor::rpc
