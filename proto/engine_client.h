// EngineClient: the client stub of service kvharbor.Engine over one
// plain-text HTTP/2 channel, one operation per method.
//
// Each operation encodes its request, runs one unary call driven by the
// calling thread (see RpcRuntime), and yields the decoded response or the
// RpcStatus of the failure. There is no deadline and no
// retry: one operation is at most one gRPC call. Requests and responses
// above 64 MiB fail with OUT_OF_RANGE; a request that large is not sent.
//
// The channel is connected once by connect(). A connection that is lost is
// re-established by the next call that needs it; a channel whose last
// connection attempt failed is replaced by a fresh one (resolving the host
// again) when the next call starts, so that every call after an outage
// makes its own connection attempt rather than waiting out gRPC's back-off.
//
// Thread-safety: internally synchronized; any number of threads may call
// one client at once, and their calls share its connection.
#pragma once

#include <grpc/grpc.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "proto/endpoint.h"
#include "proto/engine.pb.h"
#include "proto/rpc_status.h"
#include "proto/runtime.h"

namespace kvharbor::rpc {

// The largest message encoded or decoded: 64 MiB.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

// How long one connection attempt may take.
inline constexpr std::chrono::milliseconds kConnectTimeout{500};

// Why connect() failed: the endpoint text is not a URI, or no connection
// could be made (an unusable URI, an unresolvable host, a refused or timed
// out connection). The texts are what the caller reads; the cause stays in
// gRPC's log records.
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
  // Parses `endpoint`, resolves its host, opens the channel and waits until
  // it has connected, at most kConnectTimeout.
  // REQUIRES: `runtime` outlives the client.
  static std::expected<std::unique_ptr<EngineClient>, ConnectError> connect(
      std::string_view endpoint, RpcRuntime& runtime);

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
  class Channel;

  EngineClient(ServerAddress address, RpcRuntime& runtime, std::shared_ptr<Channel> channel);

  template <typename Response>
  Result<Response> unary(const char* path, const google::protobuf::MessageLite& request) const;

  // The channel a call should use: the current one, or a fresh one when the
  // current one's last connection attempt failed.
  std::expected<std::shared_ptr<Channel>, RpcStatus> channel_for_call() const;

  const ServerAddress address_;
  RpcRuntime& runtime_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<Channel> channel_;  // guarded by mu_; never null
};

}  // namespace kvharbor::rpc
