#include "proto/connection.h"

#include <grpc/grpc_posix.h>
#include <grpc/grpc_security.h>
#include <grpc/support/time.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/base/fd.h"
#include "core/base/os_error.h"
#include "proto/fork_guard.h"
#include "proto/relay.h"

namespace kvharbor::rpc {

namespace {

using Clock = std::chrono::steady_clock;
using kvharbor_core::Fd;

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

int millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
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

// The channel over gRPC's end of the relay, which it takes over.
grpc_channel* channel_on(int grpc_end, const SocketAddress& address, const std::string& authority) {
  grpc_arg args[] = {
      // Both limits are the client's own: the relay ends a response above
      // it as it arrives, and a request above it is never sent.
      int_arg(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, -1),
      int_arg(GRPC_ARG_MAX_SEND_MESSAGE_LENGTH, -1),
      int_arg(GRPC_ARG_ENABLE_RETRIES, 0),
      // Keep-alive pings every 30 s, also with no call open; the ping's
      // acknowledgement timeout stays gRPC's 20 s.
      int_arg(GRPC_ARG_KEEPALIVE_TIME_MS, 30'000),
      int_arg(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1),
      int_arg(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0),
      // Identity only: no message compression offered or accepted.
      int_arg(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1),
      string_arg(GRPC_ARG_DEFAULT_AUTHORITY, authority),
  };
  const grpc_channel_args channel_args{sizeof args / sizeof args[0], args};
  grpc_channel_credentials* credentials = grpc_insecure_credentials_create();
  grpc_channel* channel =
      grpc_channel_create_from_fd(address.text().c_str(), grpc_end, credentials, &channel_args);
  grpc_channel_credentials_release(credentials);
  return channel;
}

}  // namespace

Connection::Connection(std::shared_ptr<Relay> relay, grpc_channel* channel)
    : relay_(std::move(relay)), channel_(channel), generation_(process_generation()) {}

Connection::~Connection() {
  // A forked child leaves its parent's channel alone: its socket is fenced
  // off, and destroying it would run the parent's gRPC objects here.
  if (generation_ != process_generation()) return;
  const GrpcSection section;
  grpc_channel_destroy(channel_);
}

std::expected<std::shared_ptr<const Connection>, std::string> Connection::open(
    const std::vector<SocketAddress>& addresses, const std::string& authority,
    RpcRuntime& runtime) {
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
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
      return std::unexpected(kvharbor_core::last_os_error_text());
    }
    Fd grpc_end(pair[1]);
    auto relay =
        std::make_shared<Relay>(std::move(*tcp), Fd(pair[0]), grpc_end.get(), kMaxMessageBytes);
    if (auto adopted = runtime.adopt(relay); !adopted) {
      return std::unexpected(fmt::format("the RPC workers could not start: {}", adopted.error()));
    }
    grpc_completion_queue* io_queue = runtime.io_queue();
    grpc_channel* channel;
    {
      const GrpcSection section;
      channel = channel_on(grpc_end.release(), address, authority);
      // A call made on the workers' queue binds the transport to it, so
      // that the workers drive it between calls; the call itself is never
      // started and puts nothing on the wire.
      grpc_call* binder = grpc_channel_create_call(
          channel, nullptr, GRPC_PROPAGATE_DEFAULTS, io_queue, grpc_slice_from_static_string("/"),
          nullptr, gpr_inf_future(GPR_CLOCK_REALTIME), nullptr);
      grpc_call_unref(binder);
    }
    std::shared_ptr<const Connection> connection(new Connection(relay, channel));
    if (relay->wait_for_settings(deadline)) return connection;
    const std::optional<std::string> ended = relay->end_text();
    failure = fmt::format("{}: {}", address.text(),
                          ended ? *ended : "no HTTP/2 settings from the server in time");
  }
  return std::unexpected(failure);
}

bool Connection::takes_new_calls() const {
  return generation_ == process_generation() && relay_->takes_new_streams();
}

std::optional<std::string> Connection::end_text() const { return relay_->end_text(); }

void Connection::push() const { relay_->push(); }

}  // namespace kvharbor::rpc
