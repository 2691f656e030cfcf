#include "proto/engine_client.h"

#include <grpc/byte_buffer.h>
#include <grpc/byte_buffer_reader.h>
#include <grpc/support/alloc.h>
#include <grpc/support/time.h>
#include <unistd.h>

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "proto/decode.h"
#include "proto/fork_guard.h"

namespace kvharbor::rpc {

namespace {

// The request paths: "/kvharbor.Engine/" and the method name. Static
// storage: gRPC keeps the path slices without copying them.
constexpr char kLoadPath[] = "/kvharbor.Engine/Load";
constexpr char kSavePath[] = "/kvharbor.Engine/Save";
constexpr char kQueryPath[] = "/kvharbor.Engine/Query";
constexpr char kQueryPrefetchPath[] = "/kvharbor.Engine/QueryPrefetch";
constexpr char kUnpinPath[] = "/kvharbor.Engine/Unpin";
constexpr char kRegisterContextPath[] = "/kvharbor.Engine/RegisterContext";
constexpr char kUnregisterContextPath[] = "/kvharbor.Engine/UnregisterContext";
constexpr char kHealthPath[] = "/kvharbor.Engine/Health";
constexpr char kShutdownPath[] = "/kvharbor.Engine/Shutdown";

struct ByteBufferDeleter {
  void operator()(grpc_byte_buffer* buffer) const { grpc_byte_buffer_destroy(buffer); }
};
using ByteBuffer = std::unique_ptr<grpc_byte_buffer, ByteBufferDeleter>;

// Owns one slice reference.
class Slice {
 public:
  explicit Slice(grpc_slice slice) : slice_(slice) {}
  ~Slice() { grpc_slice_unref(slice_); }
  Slice(const Slice&) = delete;
  Slice& operator=(const Slice&) = delete;

  std::span<const std::uint8_t> bytes() const {
    return {GRPC_SLICE_START_PTR(slice_), GRPC_SLICE_LENGTH(slice_)};
  }

 private:
  grpc_slice slice_;
};

// A completion queue that the thread owning it polls for the tags it waits
// for.
class PluckQueue {
 public:
  PluckQueue() : queue_(grpc_completion_queue_create_for_pluck(nullptr)) {}
  ~PluckQueue() {
    grpc_completion_queue_shutdown(queue_);
    grpc_completion_queue_destroy(queue_);
  }
  PluckQueue(const PluckQueue&) = delete;
  PluckQueue& operator=(const PluckQueue&) = delete;

  grpc_completion_queue* get() const { return queue_; }

  // Polls until the batch tagged `tag` is done; returns its success flag.
  // Polls in slices, letting a fork through between them.
  bool wait(void* tag, GrpcSection& section) const {
    while (true) {
      const grpc_event event = grpc_completion_queue_pluck(
          queue_, tag,
          gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                       gpr_time_from_millis(kForkSlice.count(), GPR_TIMESPAN)),
          nullptr);
      if (event.type == GRPC_OP_COMPLETE) return event.success != 0;
      section.let_fork_through();
    }
  }

 private:
  grpc_completion_queue* queue_;
};

// One unary call as gRPC runs a server-streaming one: the request with the
// end of the client's stream, then the response stream read to its end,
// the first message kept and any further ones dropped, then the status.
// Reading on past the first message is what lets the status arrive at all
// when a server sends more than one.
//
// The calling thread drives its call: the call's batches complete on a
// queue of its own, which the caller polls until the status is in.
class UnaryCall {
 public:
  UnaryCall(const Connection& connection, const char* path, grpc_byte_buffer* request,
            GrpcSection& section)
      : connection_(connection), section_(section), request_(request) {
    call_ = grpc_channel_create_call(connection.channel(), nullptr, GRPC_PROPAGATE_DEFAULTS,
                                     queue_.get(), grpc_slice_from_static_string(path), nullptr,
                                     gpr_inf_future(GPR_CLOCK_REALTIME), nullptr);
    grpc_metadata_array_init(&initial_metadata_);
    grpc_metadata_array_init(&trailing_metadata_);
    details_ = grpc_empty_slice();
  }

  ~UnaryCall() {
    grpc_call_unref(call_);
    grpc_metadata_array_destroy(&initial_metadata_);
    grpc_metadata_array_destroy(&trailing_metadata_);
    grpc_slice_unref(details_);
    gpr_free(const_cast<char*>(error_string_));
    if (first_ != nullptr) grpc_byte_buffer_destroy(first_);
  }

  UnaryCall(const UnaryCall&) = delete;
  UnaryCall& operator=(const UnaryCall&) = delete;

  // Runs the call to its end. REQUIRES: called once.
  void run() {
    grpc_op ops[5] = {};
    ops[0].op = GRPC_OP_SEND_INITIAL_METADATA;  // no metadata of our own
    ops[1].op = GRPC_OP_SEND_MESSAGE;
    ops[1].data.send_message.send_message = request_;
    ops[2].op = GRPC_OP_SEND_CLOSE_FROM_CLIENT;
    ops[3].op = GRPC_OP_RECV_INITIAL_METADATA;
    ops[3].data.recv_initial_metadata.recv_initial_metadata = &initial_metadata_;
    ops[4].op = GRPC_OP_RECV_MESSAGE;
    ops[4].data.recv_message.recv_message = &first_;
    grpc_op status[1] = {};
    status[0].op = GRPC_OP_RECV_STATUS_ON_CLIENT;
    status[0].data.recv_status_on_client.trailing_metadata = &trailing_metadata_;
    status[0].data.recv_status_on_client.status = &status_;
    status[0].data.recv_status_on_client.status_details = &details_;
    status[0].data.recv_status_on_client.error_string = &error_string_;
    const grpc_call_error sent = grpc_call_start_batch(call_, ops, 5, &first_, nullptr);
    if (sent == GRPC_CALL_OK) connection_.push();
    if (sent != GRPC_CALL_OK) {
      start_error_ = grpc_call_error_to_string(sent);
      grpc_call_cancel(call_, nullptr);  // so that the status still arrives
    } else if (queue_.wait(&first_, section_) && first_ != nullptr) {
      read_to_end();
    }
    const grpc_call_error watched = grpc_call_start_batch(call_, status, 1, &status_, nullptr);
    if (watched != GRPC_CALL_OK) {
      start_error_ = grpc_call_error_to_string(watched);
      return;
    }
    queue_.wait(&status_, section_);
  }

  // After run(): the first response message (null if none came), the
  // status and its message.
  grpc_byte_buffer* response() const { return first_; }
  RpcStatus status() const {
    if (start_error_ != nullptr) {
      return RpcStatus(RpcStatus::kInternal, fmt::format("failed to start call: {}", start_error_));
    }
    return RpcStatus(static_cast<int>(status_),
                     std::string(reinterpret_cast<const char*>(GRPC_SLICE_START_PTR(details_)),
                                 GRPC_SLICE_LENGTH(details_)));
  }

 private:
  // Reads and drops messages until the stream ends.
  void read_to_end() {
    grpc_byte_buffer* further = nullptr;
    grpc_op op = {};
    op.op = GRPC_OP_RECV_MESSAGE;
    op.data.recv_message.recv_message = &further;
    while (true) {
      if (grpc_call_start_batch(call_, &op, 1, &further, nullptr) != GRPC_CALL_OK) {
        grpc_call_cancel(call_, nullptr);  // unread messages would hold the status back
        return;
      }
      if (!queue_.wait(&further, section_) || further == nullptr) return;
      grpc_byte_buffer_destroy(std::exchange(further, nullptr));
    }
  }

  const Connection& connection_;
  GrpcSection& section_;
  const PluckQueue queue_;  // outlives call_
  grpc_call* call_;
  grpc_byte_buffer* request_;  // owned by the caller
  grpc_metadata_array initial_metadata_;
  grpc_metadata_array trailing_metadata_;
  grpc_byte_buffer* first_ = nullptr;
  grpc_status_code status_ = GRPC_STATUS_UNKNOWN;
  grpc_slice details_;
  const char* error_string_ = nullptr;
  const char* start_error_ = nullptr;  // static text
};

ByteBuffer encode(const google::protobuf::MessageLite& request) {
  const std::size_t size = request.ByteSizeLong();
  grpc_slice slice = grpc_slice_malloc(size);
  request.SerializeWithCachedSizesToArray(GRPC_SLICE_START_PTR(slice));
  ByteBuffer buffer(grpc_raw_byte_buffer_create(&slice, 1));
  grpc_slice_unref(slice);
  return buffer;
}

std::string too_large(std::string_view direction, std::size_t found) {
  return message_too_large(direction, found, kMaxMessageBytes);
}

// gRPC's texts for its transport failing under a call: the end of the
// socket, or a failed read or write ("recvmsg:Connection reset by peer").
bool transport_failure_text(std::string_view message) {
  return message == "Socket closed" || message == "Transport closed" ||
         message.starts_with("recvmsg:") || message.starts_with("sendmsg:") ||
         message.starts_with("Endpoint read failed") ||
         message.starts_with("Endpoint write failed");
}

// What a failed call reports, from the status gRPC gave it and what became
// of its connection. gRPC maps a stream reset by its HTTP/2 error code, but
// gives STREAM_CLOSED and FRAME_SIZE_ERROR 13 where the gRPC protocol's
// mapping gives 2; and it reports the connection ending under a call as 14,
// which belongs to a failed connection attempt, where such a transport
// failure is 2 with the transport's own text.
RpcStatus call_failure(RpcStatus status, const Connection& connection) {
  static constexpr std::string_view kReset = "Received RST_STREAM with error code ";
  const std::string_view message = status.message();
  if (message.starts_with(kReset)) {
    std::uint32_t http2_error = 0;
    const std::string_view digits = message.substr(kReset.size());
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), http2_error);
    if (ec == std::errc() && end == digits.data() + digits.size()) {
      return RpcStatus(code_for_http2_error(http2_error), std::string(message));
    }
  }
  if (status.code() == RpcStatus::kUnavailable && transport_failure_text(message)) {
    if (std::optional<std::string> ended = connection.end_text()) {
      return RpcStatus(RpcStatus::kUnknown, std::move(*ended));
    }
  }
  return status;
}

}  // namespace

std::string ConnectError::display() const {
  return kind_ == Kind::kInvalidUri ? "invalid URI" : "transport error";
}

std::string ConnectError::debug() const {
  return kind_ == Kind::kInvalidUri ? "InvalidUri" : "Transport";
}

EngineClient::EngineClient(ServerAddress address, RpcRuntime& runtime, Resolver resolver,
                           std::shared_ptr<const Connection> connection)
    : address_(std::move(address)),
      runtime_(runtime),
      resolver_(std::move(resolver)),
      generation_(process_generation()),
      connection_(std::move(connection)) {}

EngineClient::~EngineClient() = default;

std::expected<std::unique_ptr<EngineClient>, ConnectError> EngineClient::connect(
    std::string_view endpoint, RpcRuntime& runtime, Resolver resolver) {
  const std::optional<Uri> uri = parse_uri(endpoint);
  if (!uri) return std::unexpected(ConnectError(ConnectError::Kind::kInvalidUri));
  std::optional<ServerAddress> address = server_address(*uri);
  if (!address) return std::unexpected(ConnectError(ConnectError::Kind::kTransport));
  const Resolution addresses = resolver(*address);
  if (!addresses) return std::unexpected(ConnectError(ConnectError::Kind::kTransport));
  auto connection = Connection::open(*addresses, address->authority, runtime);
  if (!connection) return std::unexpected(ConnectError(ConnectError::Kind::kTransport));
  return std::unique_ptr<EngineClient>(
      new EngineClient(std::move(*address), runtime, std::move(resolver), std::move(*connection)));
}

std::expected<std::shared_ptr<const Connection>, RpcStatus> EngineClient::connection_for_call()
    const {
  std::lock_guard lock(mu_);
  if (connection_->takes_new_calls()) return connection_;
  // The channel reports an error before the call when the host no longer
  // resolves; a connection that cannot be made is the service unavailable.
  const Resolution addresses = resolver_(address_);
  if (!addresses) {
    return std::unexpected(RpcStatus(RpcStatus::kUnknown,
                                     fmt::format("Service was not ready: {}", addresses.error())));
  }
  auto fresh = Connection::open(*addresses, address_.authority, runtime_);
  if (!fresh) return std::unexpected(RpcStatus(RpcStatus::kUnavailable, std::move(fresh.error())));
  connection_ = std::move(*fresh);
  return connection_;
}

template <typename Response>
EngineClient::Result<Response> EngineClient::unary(
    const char* path, const google::protobuf::MessageLite& request) const {
  if (generation_ != process_generation()) {
    return std::unexpected(RpcStatus(
        RpcStatus::kFailedPrecondition,
        fmt::format("this client was made before process {} was forked from its parent; make a "
                    "new EngineRpcClient in this process",
                    getpid())));
  }
  const std::size_t request_size = request.ByteSizeLong();
  if (request_size > kMaxMessageBytes) {
    return std::unexpected(RpcStatus(RpcStatus::kOutOfRange, too_large("encoded", request_size)));
  }
  auto connection = connection_for_call();
  if (!connection) return std::unexpected(std::move(connection.error()));
  GrpcSection section;
  const ByteBuffer encoded = encode(request);
  UnaryCall call(**connection, path, encoded.get(), section);
  call.run();
  // The first message is judged before the status, as it is read first.
  std::optional<Response> response;
  if (grpc_byte_buffer* message = call.response()) {
    const std::size_t size = grpc_byte_buffer_length(message);
    if (size > kMaxMessageBytes) {
      return std::unexpected(RpcStatus(RpcStatus::kOutOfRange, too_large("decoded", size)));
    }
    grpc_byte_buffer_reader reader;
    if (!grpc_byte_buffer_reader_init(&reader, message)) {
      return std::unexpected(RpcStatus(RpcStatus::kInternal, "failed to read response message"));
    }
    const Slice bytes(grpc_byte_buffer_reader_readall(&reader));
    grpc_byte_buffer_reader_destroy(&reader);
    auto decoded = decode_response<Response>(bytes.bytes());
    if (!decoded)
      return std::unexpected(RpcStatus(RpcStatus::kInternal, decoded.error().display()));
    response = std::move(*decoded);
  }
  RpcStatus status = call.status();
  if (status.code() != GRPC_STATUS_OK) {
    return std::unexpected(call_failure(std::move(status), **connection));
  }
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
