// Batched RDMA writes on the simulated adapter: 1,000 ranges of 4 KiB, 64
// KiB and 1 MiB per batch, scattered on the remote side, between two
// transfer engines in this process (BM_BatchWrite) and from this process
// to an engine in another one (BM_BatchWriteTwoProcesses, this program
// started again as the peer). Every round also times a plain memcpy of the
// same ranges in this process and reports the ratio of the medians
// (`vs_memcpy`; the goal is at least 0.85 from 64 KiB on in one process),
// and the work requests per second (`wr_per_s`). The simulated adapter
// copies the bytes itself, so what the ratio shows is what the engine and
// the adapter add to the copy: the engine's bookkeeping must not be what
// limits a NIC. Between two processes the simulated wire is a datagram
// socket: each 32 KiB segment is copied into the kernel and out again
// before it lands, and acknowledged by a datagram of its own.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "transfer/engine.h"

namespace kvharbor_transfer {
namespace {

using kvharbor_bench::median;
using kvharbor_bench::time_of;

constexpr std::size_t kRanges = 1000;
constexpr std::size_t kLargestRange = std::size_t{1} << 20;
constexpr std::size_t kBytes = kRanges * kLargestRange;

[[noreturn]] void die(const char* what, const TransferError* error = nullptr) {
  std::fprintf(stderr, "rdma_transfer_bench: %s%s%s\n", what, error != nullptr ? ": " : "",
               error != nullptr ? error->display().c_str() : "");
  std::exit(1);
}

// Two initialised engines, a source region registered with the first and a
// destination region with the second, and a session between them.
struct Engines {
  Engines() : src(kBytes, 0x5a), dst(kBytes, 0) {
    if (auto ok = a.initialize("mlx5_0", 5000); !ok) die("initialize", &ok.error());
    if (auto ok = b.initialize("mlx5_0", 5001); !ok) die("initialize", &ok.error());
    if (auto ok = a.register_memory(addr(src), kBytes); !ok) die("register", &ok.error());
    if (auto ok = b.register_memory(addr(dst), kBytes); !ok) die("register", &ok.error());
    peer = *b.get_session_id();
    if (auto ok = a.transfer_sync_write(*peer, addr(src), addr(dst), kBytes); !ok) {
      die("first write", &ok.error());
    }
  }

  static std::uint64_t addr(const std::vector<std::uint8_t>& v, std::size_t offset = 0) {
    return reinterpret_cast<std::uint64_t>(v.data()) + offset;
  }

  RdmaTransferEngine a, b;
  std::vector<std::uint8_t> src, dst;
  std::optional<DomainAddress> peer;
};

Engines& engines() {
  static Engines* e = new Engines();
  return *e;
}

// The peer of the two-process case: this program started again with this
// flag runs an engine with a destination region and reports its session
// identifier and the region's address on standard output (raw bytes),
// then serves until its standard input closes.
constexpr char kPeerFlag[] = "--rdma-peer";

int run_peer() {
  RdmaTransferEngine engine;
  if (auto ok = engine.initialize("mlx5_0", 5002); !ok) die("peer initialize", &ok.error());
  // Left untouched until the writes land: it costs no memory before.
  const std::unique_ptr<std::uint8_t[]> region(new std::uint8_t[kBytes]);
  const auto base = reinterpret_cast<std::uint64_t>(region.get());
  if (auto ok = engine.register_memory(base, kBytes); !ok) die("peer register", &ok.error());
  // The identifier's bytes, then the region's address.
  std::uint8_t report[DomainAddress::kSize + sizeof base];
  std::memcpy(report, engine.get_session_id()->bytes().data(), DomainAddress::kSize);
  std::memcpy(report + DomainAddress::kSize, &base, sizeof base);
  if (write(STDOUT_FILENO, report, sizeof report) != static_cast<ssize_t>(sizeof report)) {
    die("peer report");
  }
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}

// The peer process, started on first use and ended with this one.
class Peer {
 public:
  Peer() {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) die("pipe");
    // Only async-signal-safe calls between fork and exec: the threads of
    // this process may hold locks the child would inherit.
    char* const argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(kPeerFlag),
                          nullptr};
    pid_ = fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
      dup2(to_child[0], STDIN_FILENO);
      dup2(from_child[1], STDOUT_FILENO);
      execv(argv[0], argv);
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    to_child_ = to_child[1];
    std::uint8_t report[DomainAddress::kSize + sizeof region];
    std::size_t got = 0;
    while (got < sizeof report) {
      const ssize_t n = read(from_child[0], report + got, sizeof report - got);
      if (n <= 0) die("peer did not start");
      got += static_cast<std::size_t>(n);
    }
    close(from_child[0]);
    session = DomainAddress::from_bytes(std::span(report, DomainAddress::kSize));
    std::memcpy(&region, report + DomainAddress::kSize, sizeof region);
  }
  ~Peer() {
    close(to_child_);
    waitpid(pid_, nullptr, 0);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::optional<DomainAddress> session;
  std::uint64_t region = 0;

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
};

Peer& peer() {
  static Peer p;  // ended at exit, so that the peer goes with this process
  return p;
}

// Batches of kRanges ranges of `chunk` bytes from the first engine's
// source region to `remote_base` at `target`; range k goes from slot k to
// slot k * 7 mod n, so that neighbours in the list are not neighbours on
// the remote side. The memcpy peer copies the same ranges between the two
// regions of this process.
void run_batches(benchmark::State& state, const DomainAddress& target, std::uint64_t remote_base) {
  const std::size_t chunk = static_cast<std::size_t>(state.range(0)) << 10;
  Engines& e = engines();
  std::vector<std::uint64_t> local, remote, copy_to;
  const std::vector<std::size_t> lens(kRanges, chunk);
  for (std::size_t k = 0; k < kRanges; ++k) {
    const std::size_t slot = ((k * 7) % kRanges) * chunk;
    local.push_back(Engines::addr(e.src, k * chunk));
    remote.push_back(remote_base + slot);
    copy_to.push_back(Engines::addr(e.dst, slot));
  }
  std::vector<double> write_times, memcpy_times;
  for (auto _ : state) {
    memcpy_times.push_back(time_of([&] {
      for (std::size_t k = 0; k < kRanges; ++k) {
        std::memcpy(reinterpret_cast<void*>(copy_to[k]), reinterpret_cast<const void*>(local[k]),
                    chunk);
      }
    }));
    bool ok = true;
    const double seconds = time_of([&] {
      auto written = e.a.batch_transfer_sync_write(target, local, remote, lens);
      ok = written && *written == kRanges * chunk;
    });
    if (!ok) {
      state.SkipWithError("batch write failed");
      return;
    }
    state.SetIterationTime(seconds);
    write_times.push_back(seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRanges * chunk));
  const double write = median(write_times);
  state.counters["vs_memcpy"] = median(memcpy_times) / write;
  state.counters["wr_per_s"] = static_cast<double>(kRanges) / write;
}

void BM_BatchWrite(benchmark::State& state) {
  Engines& e = engines();
  run_batches(state, *e.peer, Engines::addr(e.dst));
}

void BM_BatchWriteTwoProcesses(benchmark::State& state) {
  const Peer& p = peer();
  run_batches(state, *p.session, p.region);
}

void ranges_of_three_sizes(benchmark::internal::Benchmark* b) {
  b->ArgName("range_kib")
      ->Arg(4)
      ->Arg(64)
      ->Arg(1024)
      ->UseManualTime()
      ->MinTime(0.5)
      ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_BatchWrite)->Apply(ranges_of_three_sizes);
BENCHMARK(BM_BatchWriteTwoProcesses)->Apply(ranges_of_three_sizes);

}  // namespace
}  // namespace kvharbor_transfer

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == kvharbor_transfer::kPeerFlag) {
    return kvharbor_transfer::run_peer();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
