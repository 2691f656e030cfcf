/*
 * Sends each engine operation as one unary gRPC call and turns the answer into a decoded message
 * or a status. connect() takes the endpoint through parsing, address checks, resolution and
 * connecting, and stops at the first step that fails. The public operations only pair a path with
 * a response type; unary() does the work: it checks the process generation and the size, encodes,
 * gets a connection from connection_for_call() and sorts the outcome. Calls change nothing in the
 * client but the connection, which is swapped under mu_, and each call works on its own shared_ptr
 * to it.
 */
#include "proto/engine_client.h"

#include <unistd.h>

#include <optional>

#include <fmt/format.h>

#include "core/base/logging.h"
#include "proto/decode.h"
#include "proto/fork_guard.h"

namespace kvharbor::rpc {

namespace {

// The request paths: "/kvharbor.Engine/" and the method name. Static
// storage: the connection sends them without copying.
constexpr char kLoadPath[] = "/kvharbor.Engine/Load";
constexpr char kSavePath[] = "/kvharbor.Engine/Save";
constexpr char kQueryPath[] = "/kvharbor.Engine/Query";
constexpr char kQueryPrefetchPath[] = "/kvharbor.Engine/QueryPrefetch";
constexpr char kUnpinPath[] = "/kvharbor.Engine/Unpin";
constexpr char kRegisterContextPath[] = "/kvharbor.Engine/RegisterContext";
constexpr char kUnregisterContextPath[] = "/kvharbor.Engine/UnregisterContext";
constexpr char kHealthPath[] = "/kvharbor.Engine/Health";
constexpr char kShutdownPath[] = "/kvharbor.Engine/Shutdown";

// A connection that took no new stream is replaced this many times for one
// call before the call fails (each replacement is a fresh connection, which
// takes its first stream unless the server refuses at once).
constexpr int kConnectionAttempts = 2;

std::string too_large(std::string_view direction, std::size_t found) {
  return message_too_large(direction, found, kMaxMessageBytes);
}

ConnectError transport_error(std::string_view cause) {
  KVH_DEBUG(kTransportLogTarget, "could not connect: {}", cause);
  return ConnectError(ConnectError::Kind::kTransport);
}

}  // namespace

std::string ConnectError::display() const {
  return kind_ == Kind::kInvalidUri ? "invalid URI" : "transport error";
}

std::string ConnectError::debug() const {
  return kind_ == Kind::kInvalidUri ? "InvalidUri" : "Transport";
}

// generation_ is read when the connection is already open. A later fork advances
// process_generation() in the child only, and that difference is how unary() recognizes the child.
EngineClient::EngineClient(ServerAddress address, RpcRuntime& runtime, Resolver resolver,
                           KeepAlive keep_alive, std::shared_ptr<Connection> connection)
    : address_(std::move(address)),
      runtime_(runtime),
      resolver_(std::move(resolver)),
      keep_alive_(keep_alive),
      generation_(process_generation()),
      connection_(std::move(connection)) {}

EngineClient::~EngineClient() = default;

std::expected<std::unique_ptr<EngineClient>, ConnectError> EngineClient::connect(
    std::string_view endpoint, RpcRuntime& runtime, Resolver resolver, KeepAlive keep_alive) {
  const std::optional<Uri> uri = parse_uri(endpoint);
  if (!uri) return std::unexpected(ConnectError(ConnectError::Kind::kInvalidUri));
  std::optional<ServerAddress> address = server_address(*uri);
  // Text can be a valid URI reference and still end here: "/x" parses but has neither scheme nor
  // host, so the caller gets kTransport. kInvalidUri is kept for text that does not parse at all.
  if (!address) return std::unexpected(transport_error("not an http URI with a host"));
  const Resolution addresses = resolver(*address);
  if (!addresses) return std::unexpected(transport_error(addresses.error()));
  auto connection = Connection::open(*addresses, address->authority, runtime, keep_alive);
  if (!connection) return std::unexpected(transport_error(connection.error()));
  // The address and the resolver are moved only now, after their last use above; the client keeps
  // both to connect again later. Plain new is needed because std::make_unique cannot reach the
  // private constructor.
  return std::unique_ptr<EngineClient>(new EngineClient(
      std::move(*address), runtime, std::move(resolver), keep_alive, std::move(*connection)));
}

// On either failure connection_ keeps the old, ended connection, so it stays non-null and the next
// call tries again. Since mu_ is held while resolving and connecting, a slow attempt delays the
// other calls that arrive here meanwhile.
std::expected<std::shared_ptr<Connection>, RpcStatus> EngineClient::connection_for_call() const {
  std::lock_guard lock(mu_);
  // Only a snapshot: the connection may stop taking calls once the lock is released, which the
  // loop in unary() allows for.
  if (connection_->takes_new_calls()) return connection_;
  // A host that no longer resolves fails the call before it starts; a
  // connection that cannot be made is the service unavailable.
  const Resolution addresses = resolver_(address_);
  if (!addresses) {
    return std::unexpected(RpcStatus(RpcStatus::kUnknown,
                                     fmt::format("Service was not ready: {}", addresses.error())));
  }
  auto fresh = Connection::open(*addresses, address_.authority, runtime_, keep_alive_);
  if (!fresh) return std::unexpected(RpcStatus(RpcStatus::kUnavailable, std::move(fresh.error())));
  // Drops just the client's own reference. Calls still running on the old connection hold the
  // shared_ptr they were given, which keeps it alive until they end.
  connection_ = std::move(*fresh);
  return connection_;
}

template <typename Response>
EngineClient::Result<Response> EngineClient::unary(
    const char* path, const google::protobuf::MessageLite& request) const {
  // Must come before anything that locks mu_: in a forked child the lock may be held by a thread
  // that does not exist there, and waiting for it would never end.
  if (generation_ != process_generation()) {
    return std::unexpected(RpcStatus(
        RpcStatus::kFailedPrecondition,
        fmt::format("this client was made before process {} was forked from its parent; make a "
                    "new EngineRpcClient in this process",
                    getpid())));
  }
  const std::size_t request_size = request.ByteSizeLong();
  // Judged before encoding, so an oversized request costs no buffer. The limit itself is allowed:
  // at 64 MiB, 67108864 bytes pass and 67108865 fail.
  if (request_size > kMaxMessageBytes) {
    return std::unexpected(RpcStatus(RpcStatus::kOutOfRange, too_large("encoded", request_size)));
  }
  const std::string encoded = request.SerializeAsString();
  std::optional<CallOutcome> outcome;
  // An empty outcome means the connection took no new stream, so trying again does not run the
  // operation twice. Any outcome, even a failure status, ends the loop.
  for (int attempt = 0; attempt < kConnectionAttempts && !outcome; ++attempt) {
    auto connection = connection_for_call();
    if (!connection) return std::unexpected(std::move(connection.error()));
    outcome = (*connection)->call(path, encoded);
  }
  if (!outcome) {
    return std::unexpected(RpcStatus(RpcStatus::kUnavailable,
                                     "the engine server took no new call on a new connection"));
  }
  // The first message is judged before the status, as it is read first.
  std::optional<Response> response;
  if (outcome->message) {
    auto decoded = decode_response<Response>(std::span(
        reinterpret_cast<const std::uint8_t*>(outcome->message->data()), outcome->message->size()));
    // A message that does not decode gives kInternal even if the server also sent an error status,
    // which the caller then does not see.
    if (!decoded)
      return std::unexpected(RpcStatus(RpcStatus::kInternal, decoded.error().display()));
    response = std::move(*decoded);
  }
  // A nonzero status wins over a message that decoded well. Status 0 is not enough for success
  // either: without a message the call fails below.
  if (outcome->status.code() != 0) return std::unexpected(std::move(outcome->status));
  if (!response)
    return std::unexpected(RpcStatus(RpcStatus::kInternal, "Missing response message."));
  return std::move(*response);
}

EngineClient::Result<kvharbor::LoadResponse> EngineClient::load(
    const kvharbor::LoadRequest& request) const {
  return unary<kvharbor::LoadResponse>(kLoadPath, request);
}

EngineClient::Result<kvharbor::SaveResponse> EngineClient::save(
    const kvharbor::SaveRequest& request) const {
  return unary<kvharbor::SaveResponse>(kSavePath, request);
}

EngineClient::Result<kvharbor::QueryResponse> EngineClient::query(
    const kvharbor::QueryRequest& request) const {
  return unary<kvharbor::QueryResponse>(kQueryPath, request);
}

// Shares its message types with query(), so the compiler would not notice if the two paths were
// swapped.
EngineClient::Result<kvharbor::QueryResponse> EngineClient::query_prefetch(
    const kvharbor::QueryRequest& request) const {
  return unary<kvharbor::QueryResponse>(kQueryPrefetchPath, request);
}

EngineClient::Result<kvharbor::UnpinResponse> EngineClient::unpin(
    const kvharbor::UnpinRequest& request) const {
  return unary<kvharbor::UnpinResponse>(kUnpinPath, request);
}

EngineClient::Result<kvharbor::RegisterContextResponse> EngineClient::register_context(
    const kvharbor::RegisterContextRequest& request) const {
  return unary<kvharbor::RegisterContextResponse>(kRegisterContextPath, request);
}

EngineClient::Result<kvharbor::UnregisterResponse> EngineClient::unregister_context(
    const kvharbor::UnregisterRequest& request) const {
  return unary<kvharbor::UnregisterResponse>(kUnregisterContextPath, request);
}

EngineClient::Result<kvharbor::HealthResponse> EngineClient::health(
    const kvharbor::HealthRequest& request) const {
  return unary<kvharbor::HealthResponse>(kHealthPath, request);
}

EngineClient::Result<kvharbor::ShutdownResponse> EngineClient::shutdown(
    const kvharbor::ShutdownRequest& request) const {
  return unary<kvharbor::ShutdownResponse>(kShutdownPath, request);
}

}  // namespace kvharbor::rpc
