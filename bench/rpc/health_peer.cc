// The C++ side of the health benchmark, two roles in one binary:
//
//   health_peer server PORT
//       A minimal engine server: answers Health with an ok status on
//       127.0.0.1:PORT (0: a free port) and prints the port it bound.
//   health_peer client ENDPOINT THREADS SECONDS
//       A bare C++ gRPC client: THREADS threads calling Health through the
//       generated stub for SECONDS seconds; prints "calls seconds p50_us
//       p99_us switches_per_call" (the process's context switches, voluntary
//       and not, over the timed calls).
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "proto/engine.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

class HealthService final
    : public kvharbor::Engine::WithCallbackMethod_Health<kvharbor::Engine::Service> {
  grpc::ServerUnaryReactor* Health(grpc::CallbackServerContext* context,
                                   const kvharbor::HealthRequest*,
                                   kvharbor::HealthResponse* response) override {
    response->mutable_status()->set_ok(true);
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

int serve(int port) {
  HealthService service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                           &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return 1;
  std::printf("%d\n", port);
  std::fflush(stdout);
  server->Wait();
  return 0;
}

long context_switches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

int run_client(const std::string& target, int threads, double seconds) {
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  auto stub = kvharbor::Engine::NewStub(channel);
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(threads));
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  const long switches_before = context_switches();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::vector<double>& mine = latencies[static_cast<std::size_t>(t)];
      while (Clock::now() < end) {
        grpc::ClientContext context;
        kvharbor::HealthResponse response;
        const auto t0 = Clock::now();
        const grpc::Status status = stub->Health(&context, kvharbor::HealthRequest(), &response);
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (!status.ok()) failed = true;
      }
    });
  }
  for (std::thread& w : workers) w.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const long switches = context_switches() - switches_before;
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  if (failed || all.empty()) return 1;
  std::sort(all.begin(), all.end());
  const auto at = [&](double q) { return all[static_cast<std::size_t>(q * (all.size() - 1))]; };
  std::printf("%zu %.3f %.1f %.1f %.3f\n", all.size(), elapsed, at(0.50), at(0.99),
              static_cast<double>(switches) / static_cast<double>(all.size()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string role = argc > 1 ? argv[1] : "";
  if (role == "server" && argc == 3) return serve(std::atoi(argv[2]));
  if (role == "client" && argc == 5) {
    return run_client(argv[2], std::atoi(argv[3]), std::atof(argv[4]));
  }
  std::fprintf(stderr, "usage: %s server PORT | client HOST:PORT THREADS SECONDS\n", argv[0]);
  return 2;
}
