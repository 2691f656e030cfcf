// The client's own HTTP/2 transport against real and silent peers: every
// method against the gRPC C++ server, many threads whose large and small
// responses interleave on one connection, and the keep-alive that fails a
// connection whose server stops answering PINGs.
#include "proto/connection.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proto/engine.grpc.pb.h"
#include "proto/engine_client.h"
#include "tests/proto/test_runtime.h"

namespace {

using kvharbor::rpc::EngineClient;
using kvharbor::rpc::KeepAlive;
using kvharbor::rpc::RpcStatus;
using kvharbor::rpc::testing::runtime;

// A response message of `size` bytes that only this request can have
// caused: the request's id, repeated.
std::string filler(const std::string& id, std::size_t size) {
  std::string out;
  out.reserve(size);
  while (out.size() < size) out += id + ";";
  out.resize(size);
  return out;
}

template <typename Response>
void set_status(Response* response, std::string message) {
  response->mutable_status()->set_ok(true);
  response->mutable_status()->set_message(std::move(message));
}

// Each method answers with a text made from its request's fields, as the
// server's own protocol-buffers runtime read them. Query pads its message
// to the size its block_hashes' count asks for, in KiB.
class EchoEngine final : public kvharbor::Engine::Service {
 public:
  std::atomic<int> health_delay_ms{0};

  grpc::Status Load(grpc::ServerContext*, const kvharbor::LoadRequest* r,
                    kvharbor::LoadResponse* out) override {
    set_status(out,
               fmt::format("load {} {} {} {} {} {} {}", r->instance_id(), r->tp_rank(),
                           r->device_id(), r->load_state_shm(), fmt::join(r->layer_names(), ","),
                           fmt::join(r->block_ids(), ","), fmt::join(r->block_hashes(), ",")));
    return grpc::Status::OK;
  }
  grpc::Status Save(grpc::ServerContext*, const kvharbor::SaveRequest* r,
                    kvharbor::SaveResponse* out) override {
    std::string layers;
    for (const auto& s : r->saves()) {
      layers += fmt::format("[{} {} {}]", s.layer_name(), fmt::join(s.block_ids(), ","),
                            fmt::join(s.block_hashes(), ","));
    }
    set_status(out, fmt::format("save {} {} {} {}", r->instance_id(), r->tp_rank(), r->device_id(),
                                layers));
    return grpc::Status::OK;
  }
  grpc::Status Query(grpc::ServerContext*, const kvharbor::QueryRequest* r,
                     kvharbor::QueryResponse* out) override {
    const std::size_t size = static_cast<std::size_t>(r->block_hashes_size()) * 1024;
    set_status(out, size > 0 ? filler(r->instance_id(), size) : "query " + r->instance_id());
    out->set_hit_blocks(static_cast<std::uint64_t>(r->block_hashes_size()));
    out->set_prefetch_state(1);
    out->set_loading_blocks(7);
    out->set_missing_blocks(9);
    return grpc::Status::OK;
  }
  grpc::Status QueryPrefetch(grpc::ServerContext* c, const kvharbor::QueryRequest* r,
                             kvharbor::QueryResponse* out) override {
    Query(c, r, out);
    out->mutable_status()->set_message("prefetch " + r->instance_id());
    return grpc::Status::OK;
  }
  grpc::Status Unpin(grpc::ServerContext*, const kvharbor::UnpinRequest* r,
                     kvharbor::UnpinResponse* out) override {
    set_status(out,
               fmt::format("unpin {} {}", r->instance_id(), fmt::join(r->block_hashes(), ",")));
    return grpc::Status::OK;
  }
  grpc::Status RegisterContext(grpc::ServerContext*, const kvharbor::RegisterContextRequest* r,
                               kvharbor::RegisterContextResponse* out) override {
    set_status(out,
               fmt::format("register {} {} {} {} {} {} {} {} {} {} {} {} {}", r->instance_id(),
                           r->device_id(), r->layer_name(), r->wrapper_bytes(), r->num_blocks(),
                           r->bytes_per_block(), r->kv_stride_bytes(), r->segments(), r->tp_rank(),
                           r->tp_size(), r->num_layers(), r->namespace_(), r->world_size()));
    return grpc::Status::OK;
  }
  grpc::Status UnregisterContext(grpc::ServerContext*, const kvharbor::UnregisterRequest* r,
                                 kvharbor::UnregisterResponse* out) override {
    set_status(out, "unregister " + r->instance_id());
    return grpc::Status::OK;
  }
  grpc::Status Health(grpc::ServerContext*, const kvharbor::HealthRequest*,
                      kvharbor::HealthResponse* out) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(health_delay_ms.load()));
    set_status(out, "healthy");
    return grpc::Status::OK;
  }
  grpc::Status Shutdown(grpc::ServerContext*, const kvharbor::ShutdownRequest*,
                        kvharbor::ShutdownResponse* out) override {
    set_status(out, "bye");
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "no shutdown here");
  }
};

class GrpcServer {
 public:
  GrpcServer() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    builder.SetMaxReceiveMessageSize(-1);
    builder.SetMaxSendMessageSize(-1);
    // The keep-alive test pings far more often than gRPC servers allow by
    // default.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 0);
    server_ = builder.BuildAndStart();
  }
  ~GrpcServer() { server_->Shutdown(); }
  std::string endpoint() const { return fmt::format("http://127.0.0.1:{}", port_); }
  EchoEngine& service() { return service_; }

 private:
  EchoEngine service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

template <typename Result>
std::string message_of(const Result& result) {
  if (!result) return "failed: " + result.error().debug();
  return result->status().message();
}

TEST(Connection, EveryMethodAgainstTheGrpcServer) {
  GrpcServer server;
  auto client = EngineClient::connect(server.endpoint(), runtime());
  ASSERT_TRUE(client.has_value());
  EngineClient& c = **client;

  kvharbor::LoadRequest load;
  load.set_instance_id("i");
  load.set_tp_rank(1);
  load.set_device_id(-1);
  load.set_load_state_shm("/shm");
  load.add_layer_names("l0");
  load.add_layer_names("l1");
  load.add_block_ids(3);
  load.add_block_ids(-4);
  load.add_block_hashes("h");
  EXPECT_EQ(message_of(c.load(load)), "load i 1 -1 /shm l0,l1 3,-4 h");

  kvharbor::SaveRequest save;
  save.set_instance_id("i");
  save.set_tp_rank(2);
  save.set_device_id(5);
  auto* layer = save.add_saves();
  layer->set_layer_name("l0");
  layer->add_block_ids(1);
  layer->add_block_hashes("x");
  save.add_saves()->set_layer_name("l1");
  EXPECT_EQ(message_of(c.save(save)), "save i 2 5 [l0 1 x][l1  ]");

  kvharbor::QueryRequest query;
  query.set_instance_id("q");
  const auto queried = c.query(query);
  EXPECT_EQ(message_of(queried), "query q");
  ASSERT_TRUE(queried.has_value());
  EXPECT_EQ(queried->prefetch_state(), 1);
  EXPECT_EQ(queried->loading_blocks(), 7u);
  EXPECT_EQ(queried->missing_blocks(), 9u);
  EXPECT_EQ(message_of(c.query_prefetch(query)), "prefetch q");

  kvharbor::UnpinRequest unpin;
  unpin.set_instance_id("u");
  unpin.add_block_hashes("a");
  unpin.add_block_hashes("b");
  EXPECT_EQ(message_of(c.unpin(unpin)), "unpin u a,b");

  kvharbor::RegisterContextRequest reg;
  reg.set_instance_id("r");
  reg.set_device_id(1);
  reg.set_layer_name("l");
  reg.set_wrapper_bytes("w");
  reg.set_num_blocks(2);
  reg.set_bytes_per_block(3);
  reg.set_kv_stride_bytes(4);
  reg.set_segments(5);
  reg.set_tp_rank(6);
  reg.set_tp_size(7);
  reg.set_num_layers(8);
  reg.set_namespace_("n");
  reg.set_world_size(9);
  EXPECT_EQ(message_of(c.register_context(reg)), "register r 1 l w 2 3 4 5 6 7 8 n 9");

  kvharbor::UnregisterRequest unregister;
  unregister.set_instance_id("gone");
  EXPECT_EQ(message_of(c.unregister_context(unregister)), "unregister gone");
  EXPECT_EQ(message_of(c.health({})), "healthy");
  // A failing status wins over the message that came with it.
  const auto shut = c.shutdown({});
  ASSERT_FALSE(shut.has_value());
  EXPECT_EQ(shut.error(), RpcStatus(5, "no shutdown here"));
}

TEST(Connection, ManyThreadsWithLargeAndSmallResponsesEachGetTheirOwn) {
  GrpcServer server;
  auto client = EngineClient::connect(server.endpoint(), runtime());
  ASSERT_TRUE(client.has_value());
  // Sizes in KiB: near the 64 MiB limit, a few MiB, and small ones, so that
  // large responses stream while small ones come and go between their
  // frames; every thread leads the connection at times.
  constexpr int kThreads = 8;
  const std::vector<std::vector<int>> sizes = {
      {63 * 1024, 0, 1, 63 * 1024},
      {0, 2, 0, 3, 0, 1},
      {4096, 1, 4096, 0},
      {1, 0, 1, 0, 1, 0},
      {0, 60 * 1024, 0},
      {2, 2, 2, 2, 2},
      {8192, 0, 8192},
      {0, 1, 0, 1, 0, 1},
  };
  std::vector<std::vector<std::string>> wrong(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < sizes[t].size(); ++i) {
        kvharbor::QueryRequest request;
        request.set_instance_id(fmt::format("t{}-{}", t, i));
        for (int k = 0; k < sizes[t][i]; ++k) request.add_block_hashes("");
        const std::size_t bytes = static_cast<std::size_t>(sizes[t][i]) * 1024;
        const std::string expected =
            bytes > 0 ? filler(request.instance_id(), bytes) : "query " + request.instance_id();
        const auto result = (*client)->query(request);
        if (!result) {
          wrong[t].push_back(request.instance_id() + ": " + result.error().debug());
        } else if (result->status().message() != expected ||
                   result->hit_blocks() != static_cast<std::uint64_t>(sizes[t][i])) {
          wrong[t].push_back(request.instance_id() + ": another response");
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<std::vector<std::string>>(kThreads));
}

// Runs `call` on a thread of its own; a call that never returns ends the
// test program instead of hanging it.
template <typename Call>
auto within_a_minute(Call call) {
  auto result = std::async(std::launch::async, call);
  if (result.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    std::fprintf(stderr, "the call did not return within a minute\n");
    std::_Exit(1);
  }
  return result.get();
}

// Voluntary context switches of the runtime's worker threads so far: each
// is one time a worker slept and was woken.
long worker_wakeups() {
  long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "kvharbor-rpc") continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) total += std::stol(line.substr(24));
    }
  }
  return total;
}

TEST(Connection, ACallAloneIsDrivenByItsOwnThreadWithoutWakingAWorker) {
  GrpcServer server;
  auto client = EngineClient::connect(server.endpoint(), runtime());
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE((*client)->health({}).has_value());
  constexpr int kCalls = 200;
  const long before = worker_wakeups();
  for (int i = 0; i < kCalls; ++i) ASSERT_TRUE((*client)->health({}).has_value());
  // Between calls the workers watch the idle connection; what the server
  // sends on its own then (a PING of its own) may wake one, a response
  // never does.
  EXPECT_LT(worker_wakeups() - before, kCalls / 10);
}

TEST(Connection, ResponsesCutAtTheLimitGiveTheirBytesBackToTheConnection) {
  GrpcServer server;
  auto client = EngineClient::connect(server.endpoint(), runtime());
  ASSERT_TRUE(client.has_value());
  // Each cut stream leaves what the server had already sent (up to a
  // stream's window) unread; were it not returned to the connection's
  // window, a few cuts would stall the connection for good.
  kvharbor::QueryRequest over;
  over.set_instance_id("over");
  for (int k = 0; k < 65 * 1024; ++k) over.add_block_hashes("");
  for (int i = 0; i < 8; ++i) {
    const auto cut = within_a_minute([&] { return (*client)->query(over); });
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().code(), RpcStatus::kOutOfRange);
  }
  kvharbor::QueryRequest near;
  near.set_instance_id("near");
  for (int k = 0; k < 60 * 1024; ++k) near.add_block_hashes("");
  const auto read = within_a_minute([&] { return (*client)->query(near); });
  EXPECT_EQ(message_of(read), filler("near", 60 * 1024 * 1024));
}

// A peer that completes the HTTP/2 handshake (its SETTINGS) on every
// connection it accepts and then reads and drops everything: it answers no
// call and acknowledges no PING.
class SilentPeer {
 public:
  SilentPeer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listener_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentPeer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  std::string endpoint() const { return fmt::format("http://127.0.0.1:{}", port_); }
  int connections() const { return connections_.load(); }

 private:
  void serve() {
    std::vector<int> open;
    while (!stopping_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (int fd : open) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents != 0) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        static constexpr std::uint8_t kSettings[9] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
        (void)!write(fd, kSettings, sizeof kSettings);
        open.push_back(fd);
        ++connections_;
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char drop[4096];
        if (read(fds[i].fd, drop, sizeof drop) <= 0) {
          close(fds[i].fd);
          std::erase(open, fds[i].fd);
        }
      }
    }
    for (int fd : open) close(fd);
  }

  int listener_;
  int port_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

constexpr KeepAlive kQuickKeepAlive{std::chrono::milliseconds(100), std::chrono::milliseconds(200)};

TEST(Connection, AServerThatStopsAnsweringPingsFailsTheCallsInFlight) {
  SilentPeer peer;
  auto client =
      EngineClient::connect(peer.endpoint(), runtime(), kvharbor::rpc::resolve, kQuickKeepAlive);
  ASSERT_TRUE(client.has_value());
  const auto result = within_a_minute([&] { return (*client)->health({}); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), RpcStatus(14, "keepalive watchdog timeout"));
  EXPECT_EQ(peer.connections(), 1);
}

TEST(Connection, AnIdleConnectionWhosePingsGoUnansweredIsReplaced) {
  SilentPeer peer;
  auto client =
      EngineClient::connect(peer.endpoint(), runtime(), kvharbor::rpc::resolve, kQuickKeepAlive);
  ASSERT_TRUE(client.has_value());
  // No call in flight: the runtime's worker pings, and ends the connection
  // when no acknowledgement comes; the next call connects anew.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const auto result = within_a_minute([&] { return (*client)->health({}); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), 14);
  EXPECT_EQ(peer.connections(), 2);
}

TEST(Connection, ACallOutlastsTheKeepAliveTimeoutWhileThePingsAreAnswered) {
  GrpcServer server;
  server.service().health_delay_ms = 1000;  // five ping intervals and more
  auto client =
      EngineClient::connect(server.endpoint(), runtime(), kvharbor::rpc::resolve, kQuickKeepAlive);
  ASSERT_TRUE(client.has_value());
  const auto result = within_a_minute([&] { return (*client)->health({}); });
  EXPECT_EQ(message_of(result), "healthy");
}

}  // namespace
