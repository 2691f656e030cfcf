// EngineClient against a real gRPC server in the same process whose replies
// are scripted byte for byte: what a call yields for every shape of answer,
// connecting and reconnecting, and calls from many threads at once.
#include "proto/engine_client.h"
#include "tests/proto/test_runtime.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using kvharbor::rpc::ConnectError;
using kvharbor::rpc::EngineClient;
using kvharbor::rpc::kMaxMessageBytes;
using kvharbor::rpc::Resolution;
using kvharbor::rpc::RpcStatus;
using kvharbor::rpc::ServerAddress;
using kvharbor::rpc::SocketAddress;
using kvharbor::rpc::testing::runtime;

// What the server answers to every call: these messages, then this status.
struct Reply {
  // Raw message bytes, sent as they are. An empty vector sends no message at all, while a vector
  // holding "" sends one message of zero bytes; the client must tell these apart.
  std::vector<std::string> messages;
  grpc::Status status = grpc::Status::OK;
};

// Also builds the server's default reply, which goes out for every operation, so the other
// response types have to decode these bytes too.
std::string status_message(bool ok, const std::string& message) {
  kvharbor::HealthResponse response;
  response.mutable_status()->set_ok(ok);
  response.mutable_status()->set_message(message);
  return response.SerializeAsString();
}

// A generic service accepts any method path, so one handler serves every operation and can send
// bytes that a typed service could not. gRPC runs one Reactor per call on its own threads; the
// script and the log of requests are what they share with the test thread, under mu_.
class ScriptedServer {
 public:
  // Listens on `host` ("127.0.0.1", "[::1]") at `port`, a free one for 0.
  explicit ScriptedServer(int port = 0, const std::string& host = "127.0.0.1") {
    grpc::ServerBuilder builder;
    // BuildAndStart fills in port_ with the port it bound and leaves 0 if it could not bind, which
    // is what listening() tests.
    builder.AddListeningPort(fmt::format("{}:{}", host, port), grpc::InsecureServerCredentials(),
                             &port_);
    builder.RegisterCallbackGenericService(&service_);
    // -1 lifts gRPC's own size limits, so a reply above kMaxMessageBytes does leave the server and
    // it is the client that has to refuse it.
    builder.SetMaxReceiveMessageSize(-1);
    builder.SetMaxSendMessageSize(-1);
    server_ = builder.BuildAndStart();
  }
  // Has to stop the server before the members go: running reactors use mu_, reply_ and requests_,
  // which are destroyed before server_ because they are declared after it.
  ~ScriptedServer() { stop(); }

  int port() const { return port_; }
  bool listening() const { return port_ != 0; }
  // Names the IPv4 loopback whatever host the server was given, so a server on "[::1]" has to be
  // reached through port() and a resolver.
  std::string endpoint() const { return fmt::format("http://127.0.0.1:{}", port_); }

  // Takes effect for calls whose request is read from now on; a call already being answered works
  // from its own copy.
  void reply_with(Reply reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }

  // (method path, request bytes) of every call received.
  std::vector<std::pair<std::string, std::string>> requests() {
    // The log is copied under the lock, so the caller can walk it while further calls arrive.
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Can be called again, and does nothing if the server failed to start. Shutdown() without a
  // deadline lets running calls finish, so no reactor still points at this object when it returns.
  void stop() {
    if (!server_) return;
    server_->Shutdown();
    server_->Wait();
    server_.reset();
  }

 private:
  // Reads the request, writes the scripted messages one by one, finishes.
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    // Reading may start before gRPC has been handed the reactor: operations begun in the
    // constructor are held back until then.
    Reactor(ScriptedServer* server, grpc::GenericCallbackServerContext* context)
        : server_(server), context_(context) {
      StartRead(&request_);
    }

    void OnReadDone(bool ok) override {
      // A read that fails means the client ended its side without sending a message.
      if (!ok) {
        Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
        return;
      }
      // A ByteBuffer can hold its bytes in several slices, so they are joined into one string.
      std::vector<grpc::Slice> slices;
      (void)request_.Dump(&slices);
      std::string bytes;
      for (const grpc::Slice& s : slices)
        bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
      {
        // The request is logged before the first write. A client that has its reply can therefore
        // rely on finding the call in requests(), as the tests that count requests do. Copying the
        // reply under the same lock keeps this call's script fixed even if reply_with() runs
        // meanwhile.
        std::lock_guard lock(server_->mu_);
        server_->requests_.emplace_back(context_->method(), std::move(bytes));
        reply_ = server_->reply_;
      }
      WriteNext();
    }

    void OnWriteDone(bool ok) override {
      // The write could not be delivered, for instance because the client gave up the call after
      // an earlier message.
      if (!ok) {
        Finish(grpc::Status::CANCELLED);
        return;
      }
      WriteNext();
    }

    // gRPC's last callback for the call, after which nothing uses the reactor, so it frees itself
    // here.
    void OnDone() override { delete this; }

   private:
    // Called once after the read and once after each successful write. With two messages it writes
    // the first, then the second, and on the third call next_ is 2 and it finishes with the
    // scripted status. With no messages it finishes at once.
    void WriteNext() {
      if (next_ == reply_.messages.size()) {
        Finish(reply_.status);
        return;
      }
      const std::string& message = reply_.messages[next_++];
      grpc::Slice slice(message);
      // The buffer is a member because it must stay alive until OnWriteDone; a local would be gone
      // while the write is still running.
      response_ = grpc::ByteBuffer(&slice, 1);
      StartWrite(&response_);
    }

    ScriptedServer* server_;
    grpc::GenericCallbackServerContext* context_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer response_;
    Reply reply_;
    std::size_t next_ = 0;
  };

  class Service final : public grpc::CallbackGenericService {
   public:
    explicit Service(ScriptedServer* server) : server_(server) {}
    grpc::ServerGenericBidiReactor* CreateReactor(
        grpc::GenericCallbackServerContext* context) override {
      // Owned by nobody here: the reactor lives until its OnDone deletes it.
      return new Reactor(server_, context);
    }

   private:
    ScriptedServer* server_;
  };

  Service service_{this};
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::mutex mu_;
  Reply reply_{{status_message(true, "")}};                    // guarded by mu_
  std::vector<std::pair<std::string, std::string>> requests_;  // guarded by mu_
};

// Returns null when the connection fails, since a fatal assertion cannot be used in a function
// that returns a value. Callers assert on the pointer before using it.
std::unique_ptr<EngineClient> connect_to(const ScriptedServer& server) {
  auto client = EngineClient::connect(server.endpoint(), runtime());
  EXPECT_TRUE(client.has_value());
  return client ? std::move(*client) : nullptr;
}

TEST(EngineClient, ConnectFailures) {
  // The space makes this no URI at all, so it fails before any connecting. The texts in the loop
  // below do parse and fail later, with a different error.
  EXPECT_EQ(EngineClient::connect("http://127.0.0.1 :1", runtime()).error(),
            ConnectError(ConnectError::Kind::kInvalidUri));
  EXPECT_EQ(ConnectError(ConnectError::Kind::kInvalidUri).display(), "invalid URI");
  // A port bound but not listening refuses at once.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, and getsockname() then tells which. The socket
  // stays open until after the loop so that no other process can take the port and answer.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string endpoint = fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));
  // Refused, https, no scheme and an unknown host: four causes that must all show the caller the
  // same text.
  for (const std::string& text :
       {endpoint, std::string("https://127.0.0.1:1"), std::string("127.0.0.1:1"),
        std::string("http://no-such-host.invalid")}) {
    const auto client = EngineClient::connect(text, runtime());
    ASSERT_FALSE(client.has_value()) << text;
    EXPECT_EQ(client.error().display(), "transport error") << text;
  }
  close(fd);
}

struct CallCase {
  const char* name;
  Reply reply;
  // Either the status the call fails with, or the response's status.
  std::optional<RpcStatus> failure;
  // Checked when failure is empty. If both are empty, the call must succeed with a response that
  // has no status.
  std::optional<std::pair<bool, std::string>> status;
};

// The rows settle which part of an answer wins. An error status outranks a message that came
// before it, and an OK status without any message is itself an error, code 13. The oversized reply
// is one byte above the limit: 67108864 + 1 = 67108865.
std::vector<CallCase> call_cases() {
  return {
      {"ok", {{status_message(true, "fine")}}, std::nullopt, {{true, "fine"}}},
      {"not ok is a response", {{status_message(false, "busy")}}, std::nullopt, {{false, "busy"}}},
      {"no status", {{""}}, std::nullopt, std::nullopt},
      {"further messages are dropped",
       {{status_message(true, "first"), status_message(false, "second")}},
       std::nullopt,
       {{true, "first"}}},
      {"no message", {{}}, RpcStatus(13, "Missing response message."), std::nullopt},
      {"an error status",
       {{}, grpc::Status(grpc::StatusCode::NOT_FOUND, "gone")},
       RpcStatus(5, "gone"),
       std::nullopt},
      {"an error status after a message",
       {{status_message(true, "")}, grpc::Status(grpc::StatusCode::ABORTED, "late")},
       RpcStatus(10, "late"),
       std::nullopt},
      {"an undecodable message",
       {{std::string("\x0a\x02\x0a\x00", 4)}},
       RpcStatus(13,
                 "failed to decode Protobuf message: ResponseStatus.ok: HealthResponse.status: "
                 "invalid wire type: LengthDelimited (expected Varint)"),
       std::nullopt},
      {"a message above the limit",
       {{std::string(kMaxMessageBytes + 1, '\0')}},
       RpcStatus(11,
                 "Error, decoded message length too large: found 67108865 bytes, the limit is: "
                 "67108864 bytes"),
       std::nullopt},
  };
}

TEST(EngineClient, CallOutcomes) {
  ScriptedServer server;
  // One client serves all the rows, so a call that fails must leave it able to make the next one.
  const auto client = connect_to(server);
  ASSERT_TRUE(client);
  for (CallCase& c : call_cases()) {
    SCOPED_TRACE(c.name);
    // Moved because the row is not needed again and one of the replies is over 64 MiB.
    server.reply_with(std::move(c.reply));
    const auto result = client->health(kvharbor::HealthRequest());
    if (c.failure) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.failure) << result.error().debug();
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().debug();
    ASSERT_EQ(result->has_status(), c.status.has_value());
    if (c.status) {
      EXPECT_EQ(result->status().ok(), c.status->first);
      EXPECT_EQ(result->status().message(), c.status->second);
    }
  }
}

TEST(EngineClient, EachOperationUsesItsPath) {
  ScriptedServer server;
  const auto client = connect_to(server);
  ASSERT_TRUE(client);
  kvharbor::QueryRequest query;
  query.set_instance_id("q");
  ASSERT_TRUE(client->load({}).has_value());
  ASSERT_TRUE(client->save({}).has_value());
  ASSERT_TRUE(client->query(query).has_value());
  ASSERT_TRUE(client->query_prefetch(query).has_value());
  ASSERT_TRUE(client->unpin({}).has_value());
  ASSERT_TRUE(client->register_context({}).has_value());
  ASSERT_TRUE(client->unregister_context({}).has_value());
  ASSERT_TRUE(client->health({}).has_value());
  ASSERT_TRUE(client->shutdown({}).has_value());
  // The calls run one after another, so the log has their order. Comparing the whole log also
  // shows that connecting sends no call and that none is sent twice. A request with no fields set
  // is zero bytes long; instance_id "q" is a key byte, the length 1 and the letter.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/kvharbor.Engine/Load", ""},
      {"/kvharbor.Engine/Save", ""},
      {"/kvharbor.Engine/Query", "\x0a\x01q"},
      {"/kvharbor.Engine/QueryPrefetch", "\x0a\x01q"},
      {"/kvharbor.Engine/Unpin", ""},
      {"/kvharbor.Engine/RegisterContext", ""},
      {"/kvharbor.Engine/UnregisterContext", ""},
      {"/kvharbor.Engine/Health", ""},
      {"/kvharbor.Engine/Shutdown", ""},
  };
  EXPECT_EQ(server.requests(), expected);
}

TEST(EngineClient, RequestAboveTheLimitIsNotSent) {
  ScriptedServer server;
  const auto client = connect_to(server);
  ASSERT_TRUE(client);
  kvharbor::RegisterContextRequest request;
  // The content alone is exactly at the limit, and its framing pushes the message over: one key
  // byte and four bytes for the length, as 67108864 is 2^26 and a varint holds 7 bits per byte.
  // 67108864 + 5 = 67108869.
  request.set_wrapper_bytes(std::string(kMaxMessageBytes, 'w'));
  const auto result = client->register_context(request);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), RpcStatus(11,
                                      "Error, encoded message length too large: found 67108869 "
                                      "bytes, the limit is: 67108864 bytes"));
  // An empty log shows that the client refused the request itself and did not leave it to the
  // server.
  EXPECT_TRUE(server.requests().empty());
}

TEST(EngineClient, ReconnectsOnTheNextCall) {
  auto server = std::make_unique<ScriptedServer>();
  // Kept because each restart must listen where the client already expects the server.
  const int port = server->port();
  const auto client = connect_to(*server);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->health({}).has_value());
  // Stopped and restarted between two calls.
  server.reset();
  // The reset above matters: make_unique builds the new server before the assignment would drop
  // the old one, and both want the same port.
  server = std::make_unique<ScriptedServer>(port);
  ASSERT_TRUE(client->health({}).has_value());
  // Stopped: a call fails as unavailable; every later call tries again.
  server.reset();
  // The second round starts from a connection attempt that has already failed, so it shows that a
  // failure does not leave the client stuck.
  for (int i = 0; i < 2; ++i) {
    const auto down = client->health({});
    ASSERT_FALSE(down.has_value());
    EXPECT_EQ(down.error().code(), RpcStatus::kUnavailable) << down.error().debug();
  }
  server = std::make_unique<ScriptedServer>(port);
  EXPECT_TRUE(client->health({}).has_value());
}

TEST(EngineClient, ManyThreadsShareOneClient) {
  ScriptedServer server;
  const auto client = connect_to(server);
  ASSERT_TRUE(client);
  constexpr int kThreads = 8, kCalls = 25;
  std::vector<std::thread> threads;
  // Each thread writes just its own element, so no lock is needed; the counts are read after the
  // joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      kvharbor::UnregisterRequest request;
      request.set_instance_id(fmt::format("t{}", t));
      for (int i = 0; i < kCalls; ++i) {
        if (!client->unregister_context(request).has_value()) ++failures[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  std::vector<int> seen(kThreads, 0);
  for (const auto& [path, bytes] : server.requests()) {
    kvharbor::UnregisterRequest request;
    ASSERT_TRUE(request.ParseFromString(bytes));
    // The thread number comes back out of the request: "t3" without its first letter is 3. The
    // final comparison wants 25 requests from each of the 8 threads, so a lost, repeated or
    // mixed-up request shows.
    ++seen[std::stoi(request.instance_id().substr(1))];
  }
  EXPECT_EQ(seen, std::vector<int>(kThreads, kCalls));
}

// ip must be a numeric address, as inet_pton() looks up no names; a colon in it selects IPv6. The
// port is stored in network byte order, and length must fit the family because bind() and
// connect() are given it.
SocketAddress socket_address(const std::string& ip, int port) {
  SocketAddress a;
  if (ip.find(':') != std::string::npos) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr);
    a.length = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &in->sin_addr);
    a.length = sizeof(sockaddr_in);
  }
  return a;
}

// A socket bound to an address: with no listen() connections to it are
// refused at once; listening with its backlog filled, connection requests
// go unanswered.
class BoundSocket {
 public:
  BoundSocket(const std::string& ip, int port, bool unanswered = false)
      : address_(socket_address(ip, port)) {
    fd_ = socket(address_.family(), SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // False if the port is taken or the machine has no such address, which is how ipv6_loopback()
    // finds out about IPv6.
    ok_ = bind(fd_, address_.get(), address_.length) == 0;
    socklen_t length = address_.length;
    // Replaces a port of 0 with the one the kernel chose, so address() can be connected to.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address_.storage), &length);
    if (ok_ && unanswered) {
      listen(fd_, 0);
      for (int i = 0; i < 3; ++i) {
        // Non-blocking, since a blocking connect() would hang here as soon as the queue is full.
        // The sockets are kept open until the destructor so that the queue stays full.
        fillers_.push_back(socket(address_.family(), SOCK_STREAM | SOCK_NONBLOCK, 0));
        connect(fillers_.back(), address_.get(), address_.length);
      }
      // The connects return before their handshakes are done; the pause lets them settle into the
      // queue.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~BoundSocket() {
    for (int f : fillers_) close(f);
    close(fd_);
  }
  bool ok() const { return ok_; }
  const SocketAddress& address() const { return address_; }

 private:
  SocketAddress address_;
  int fd_;
  bool ok_;
  std::vector<int> fillers_;
};

// A resolver that answers for any name with what the test sets.
class FixedResolver {
 public:
  void answer(Resolution resolution) {
    std::lock_guard lock(mu_);
    answer_ = std::move(resolution);
  }
  // The function keeps a pointer to this object, so the FixedResolver must outlive any client
  // given it; the tests declare it before the client. The answer is looked up on every call, so
  // answer() also changes what an already connected client finds next.
  kvharbor::rpc::Resolver resolver() {
    return [this](const ServerAddress&) {
      std::lock_guard lock(mu_);
      return answer_;
    };
  }

 private:
  std::mutex mu_;
  Resolution answer_ = std::unexpected(std::string("nothing set"));  // guarded by mu_
};

bool ipv6_loopback() { return BoundSocket("::1", 0).ok(); }

TEST(EngineClient, ConnectsToTheFirstAddressThatAnswers) {
  // A name that resolves to both families while the server listens on one,
  // in either order; an address that never answers before the one that
  // does; and two servers, of which only the first is used.
  ScriptedServer v4;
  std::optional<ScriptedServer> v6;
  // Built in place, because a ScriptedServer holds a mutex and cannot be moved.
  if (ipv6_loopback()) v6.emplace(0, "[::1]");
  ScriptedServer other;
  // Held, so that nothing else can answer at these addresses.
  const BoundSocket refused_v6("::1", v4.port());
  const BoundSocket refused_v4("127.0.0.1", v6 && v6->listening() ? v6->port() : 0);
  const BoundSocket unanswered("127.0.0.1", 0, /*unanswered=*/true);
  ASSERT_TRUE(unanswered.ok());
  // Without IPv6 these binds may fail, and that is accepted: connecting to refused_v6 fails there
  // as well, which is what its cases need.
  if (v6) {
    ASSERT_TRUE(refused_v6.ok());
    ASSERT_TRUE(refused_v4.ok());
  }
  struct Case {
    const char* name;
    std::vector<SocketAddress> addresses;
    ScriptedServer* reached;  // null: the connection fails
  };
  std::vector<Case> cases = {
      {"IPv6 first, the server on IPv4",
       {refused_v6.address(), socket_address("127.0.0.1", v4.port())},
       &v4},
      {"an unanswered address first",
       {unanswered.address(), socket_address("127.0.0.1", v4.port())},
       &v4},
      {"the first of two servers",
       {socket_address("127.0.0.1", v4.port()), socket_address("127.0.0.1", other.port())},
       &v4},
      {"none answers", {refused_v6.address(), unanswered.address()}, nullptr},
  };
  if (v6 && v6->listening()) {
    cases.push_back({"IPv4 first, the server on IPv6",
                     {refused_v4.address(), socket_address("::1", v6->port())},
                     &*v6});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixedResolver resolver;
    resolver.answer(c.addresses);
    // Summed over all the servers. A total that grows by exactly one, together with the count of
    // the reached server, shows that no other server was sent the call.
    const auto before =
        v4.requests().size() + other.requests().size() + (v6 ? v6->requests().size() : 0);
    // Host and port in the URI lead nowhere; the addresses come from the resolver and bring their
    // own ports.
    const auto client =
        EngineClient::connect("http://dualstack.test:1", runtime(), resolver.resolver());
    if (c.reached == nullptr) {
      ASSERT_FALSE(client.has_value());
      EXPECT_EQ(client.error(), ConnectError(ConnectError::Kind::kTransport));
      continue;
    }
    ASSERT_TRUE(client.has_value());
    const std::size_t reached_before = c.reached->requests().size();
    ASSERT_TRUE((*client)->health({}).has_value());
    EXPECT_EQ(c.reached->requests().size(), reached_before + 1);
    const auto after =
        v4.requests().size() + other.requests().size() + (v6 ? v6->requests().size() : 0);
    EXPECT_EQ(after, before + 1);
  }
}

TEST(EngineClient, AHostThatNoLongerResolvesFailsTheCallAsNotReady) {
  auto server = std::make_unique<ScriptedServer>();
  const int port = server->port();
  FixedResolver resolver;
  resolver.answer(std::vector<SocketAddress>{socket_address("127.0.0.1", port)});
  const auto client = EngineClient::connect("http://engine.test:1", runtime(), resolver.resolver());
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE((*client)->health({}).has_value());
  // The connection ends; the next call resolves the host again.
  server.reset();
  // Set after the connection has ended, so the next call has to resolve again and gets this error.
  // Its text must reach the caller behind "Service was not ready: ", with code 2 and not
  // kUnavailable.
  resolver.answer(std::unexpected(std::string("failed to resolve host engine.test: gone")));
  const auto not_ready = (*client)->health({});
  ASSERT_FALSE(not_ready.has_value());
  EXPECT_EQ(not_ready.error(),
            RpcStatus(2, "Service was not ready: failed to resolve host engine.test: gone"));
  // Resolving again but finding nobody there is the service unavailable.
  resolver.answer(std::vector<SocketAddress>{socket_address("127.0.0.1", port)});
  // Now the name resolves but nobody listens at the port, which has to be told apart from the
  // failure above.
  const auto unavailable = (*client)->health({});
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error().code(), RpcStatus::kUnavailable) << unavailable.error().debug();
  server = std::make_unique<ScriptedServer>(port);
  // The same client recovers once a server is back at the address the resolver still gives.
  EXPECT_TRUE((*client)->health({}).has_value());
}

}  // namespace
