#include "proto/engine_client.h"

#include <grpc/byte_buffer.h>
#include <grpc/byte_buffer_reader.h>
#include <grpc/grpc_security.h>
#include <grpc/support/alloc.h>
#include <grpc/support/time.h>

#include <climits>
#include <optional>

#include <fmt/format.h>

#include "proto/decode.h"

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

grpc_arg int_arg(const char* key, int value) {
  grpc_arg arg{};
  arg.type = GRPC_ARG_INTEGER;
  arg.key = const_cast<char*>(key);
  arg.value.integer = value;
  return arg;
}

grpc_arg string_arg(const char* key, const std::string& value) {
  grpc_arg arg{};
  arg.type = GRPC_ARG_STRING;
  arg.key = const_cast<char*>(key);
  arg.value.string = const_cast<char*>(value.c_str());
  return arg;
}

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

  // Polls until the batch or watch tagged `tag` is done; returns its
  // success flag.
  bool wait(void* tag) const {
    const grpc_event event =
        grpc_completion_queue_pluck(queue_, tag, gpr_inf_future(GPR_CLOCK_REALTIME), nullptr);
    return event.type == GRPC_OP_COMPLETE && event.success != 0;
  }

 private:
  grpc_completion_queue* queue_;
};

gpr_timespec after(std::chrono::milliseconds delay) {
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                      gpr_time_from_millis(delay.count(), GPR_TIMESPAN));
}

// Asks the channel to connect and waits, polling on this thread, until it
// is ready (true), or the attempt failed or kConnectTimeout passed (false).
bool wait_connected(grpc_channel* channel) {
  const gpr_timespec deadline = after(kConnectTimeout);
  const PluckQueue queue;
  grpc_connectivity_state state = grpc_channel_check_connectivity_state(channel, 1);
  bool changed = true;  // false once the deadline has passed
  while (changed && state != GRPC_CHANNEL_READY && state != GRPC_CHANNEL_TRANSIENT_FAILURE &&
         state != GRPC_CHANNEL_SHUTDOWN) {
    grpc_channel_watch_connectivity_state(channel, state, deadline, queue.get(), &state);
    changed = queue.wait(&state);
    state = grpc_channel_check_connectivity_state(channel, 1);
  }
  return state == GRPC_CHANNEL_READY;
}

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
  UnaryCall(grpc_channel* channel, const char* path, grpc_byte_buffer* request)
      : request_(request) {
    call_ = grpc_channel_create_call(channel, nullptr, GRPC_PROPAGATE_DEFAULTS, queue_.get(),
                                     grpc_slice_from_static_string(path), nullptr,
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
    if (sent != GRPC_CALL_OK) {
      start_error_ = grpc_call_error_to_string(sent);
      grpc_call_cancel(call_, nullptr);  // so that the status still arrives
    } else if (queue_.wait(&first_) && first_ != nullptr) {
      read_to_end();
    }
    const grpc_call_error watched = grpc_call_start_batch(call_, status, 1, &status_, nullptr);
    if (watched != GRPC_CALL_OK) {
      start_error_ = grpc_call_error_to_string(watched);
      return;
    }
    queue_.wait(&status_);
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
      if (!queue_.wait(&further) || further == nullptr) return;
      grpc_byte_buffer_destroy(std::exchange(further, nullptr));
    }
  }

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
  return fmt::format("Error, {} message length too large: found {} bytes, the limit is: {} bytes",
                     direction, found, kMaxMessageBytes);
}

}  // namespace

std::string ConnectError::display() const {
  return kind_ == Kind::kInvalidUri ? "invalid URI" : "transport error";
}

std::string ConnectError::debug() const {
  return kind_ == Kind::kInvalidUri ? "InvalidUri" : "Transport";
}

// One gRPC channel to the server's resolved addresses.
class EngineClient::Channel {
 public:
  explicit Channel(grpc_channel* channel) : channel_(channel) {}
  ~Channel() { grpc_channel_destroy(channel_); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Resolves the host and creates the channel (which connects lazily). The
  // error is the resolver's text.
  static std::expected<std::shared_ptr<Channel>, std::string> open(const ServerAddress& address) {
    auto target = resolve(address);
    if (!target) return std::unexpected(std::move(target.error()));
    grpc_arg args[] = {
        // Both limits are checked by the client itself, with its own texts;
        // gRPC holds a whole message before it would check anyway.
        int_arg(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, -1),
        int_arg(GRPC_ARG_MAX_SEND_MESSAGE_LENGTH, -1),
        int_arg(GRPC_ARG_ENABLE_RETRIES, 0),
        // Keep-alive pings every 30 s, also with no call open; the ping's
        // acknowledgement timeout stays gRPC's 20 s.
        int_arg(GRPC_ARG_KEEPALIVE_TIME_MS, 30'000),
        int_arg(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1),
        int_arg(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0),
        // Each connection attempt may take kConnectTimeout: gRPC's attempt
        // deadline is the larger of the minimum and the first back-off.
        int_arg(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(kConnectTimeout.count())),
        int_arg(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, static_cast<int>(kConnectTimeout.count())),
        // One connection per client, kept while the client lives.
        int_arg(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1),
        int_arg(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, INT_MAX),
        // Straight to the endpoint: no proxy from the environment.
        int_arg(GRPC_ARG_ENABLE_HTTP_PROXY, 0),
        // Identity only: no message compression offered or accepted.
        int_arg(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1),
        string_arg(GRPC_ARG_DEFAULT_AUTHORITY, address.authority),
    };
    // TCP no-delay needs no setting: gRPC sets it on every connection.
    const grpc_channel_args channel_args{sizeof args / sizeof args[0], args};
    grpc_channel_credentials* credentials = grpc_insecure_credentials_create();
    grpc_channel* channel = grpc_channel_create(target->c_str(), credentials, &channel_args);
    grpc_channel_credentials_release(credentials);
    return std::make_shared<Channel>(channel);
  }

  grpc_channel* get() const { return channel_; }

 private:
  grpc_channel* channel_;
};

EngineClient::EngineClient(ServerAddress address, RpcRuntime& runtime,
                           std::shared_ptr<Channel> channel)
    : address_(std::move(address)), runtime_(runtime), channel_(std::move(channel)) {}

EngineClient::~EngineClient() = default;

std::expected<std::unique_ptr<EngineClient>, ConnectError> EngineClient::connect(
    std::string_view endpoint, RpcRuntime& runtime) {
  const std::optional<Uri> uri = parse_uri(endpoint);
  if (!uri) return std::unexpected(ConnectError(ConnectError::Kind::kInvalidUri));
  std::optional<ServerAddress> address = server_address(*uri);
  if (!address) return std::unexpected(ConnectError(ConnectError::Kind::kTransport));
  auto channel = Channel::open(*address);
  if (!channel || !wait_connected((*channel)->get())) {
    return std::unexpected(ConnectError(ConnectError::Kind::kTransport));
  }
  return std::unique_ptr<EngineClient>(
      new EngineClient(std::move(*address), runtime, std::move(*channel)));
}

std::expected<std::shared_ptr<EngineClient::Channel>, RpcStatus> EngineClient::channel_for_call()
    const {
  std::shared_ptr<Channel> current;
  {
    std::lock_guard lock(mu_);
    current = channel_;
  }
  if (grpc_channel_check_connectivity_state(current->get(), 0) != GRPC_CHANNEL_TRANSIENT_FAILURE) {
    return current;
  }
  // gRPC would fail every call until its back-off ends; a fresh channel
  // makes this call's own connection attempt, as after a lost connection.
  auto fresh = Channel::open(address_);
  if (!fresh) return std::unexpected(RpcStatus(RpcStatus::kUnavailable, std::move(fresh.error())));
  std::lock_guard lock(mu_);
  if (channel_ == current) channel_ = std::move(*fresh);  // else another call replaced it first
  return channel_;
}

template <typename Response>
EngineClient::Result<Response> EngineClient::unary(
    const char* path, const google::protobuf::MessageLite& request) const {
  const std::size_t request_size = request.ByteSizeLong();
  if (request_size > kMaxMessageBytes) {
    return std::unexpected(RpcStatus(RpcStatus::kOutOfRange, too_large("encoded", request_size)));
  }
  const ByteBuffer encoded = encode(request);
  runtime_.drive_io();  // notice a connection closed since the last call
  auto channel = channel_for_call();
  if (!channel) return std::unexpected(std::move(channel.error()));
  UnaryCall call((*channel)->get(), path, encoded.get());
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
  if (status.code() != GRPC_STATUS_OK) return std::unexpected(std::move(status));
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
