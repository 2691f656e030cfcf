// Batched RDMA writes between two transfer engines in this process on the
// simulated adapter: 1,000 ranges of 4 KiB, 64 KiB and 1 MiB per batch,
// scattered on the remote side. Every round also times a plain memcpy of
// the same ranges between the same buffers and reports the ratio of the
// medians (`vs_memcpy`; the goal is at least 0.8 from 64 KiB on), and the
// work requests per second (`wr_per_s`). The simulated adapter copies the
// bytes itself, so what the ratio shows is what the engine and the adapter
// add to the copy: the engine's bookkeeping must not be what limits a NIC.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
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

void BM_BatchWrite(benchmark::State& state) {
  const std::size_t chunk = static_cast<std::size_t>(state.range(0)) << 10;
  Engines& e = engines();
  // Range k goes from slot k to slot k * 7 mod n, so that neighbours in the
  // list are not neighbours on the remote side.
  std::vector<std::uint64_t> local, remote;
  const std::vector<std::size_t> lens(kRanges, chunk);
  for (std::size_t k = 0; k < kRanges; ++k) {
    local.push_back(Engines::addr(e.src, k * chunk));
    remote.push_back(Engines::addr(e.dst, ((k * 7) % kRanges) * chunk));
  }
  std::vector<double> write_times, memcpy_times;
  for (auto _ : state) {
    memcpy_times.push_back(time_of([&] {
      for (std::size_t k = 0; k < kRanges; ++k) {
        std::memcpy(reinterpret_cast<void*>(remote[k]), reinterpret_cast<const void*>(local[k]),
                    chunk);
      }
    }));
    bool ok = true;
    const double seconds = time_of([&] {
      auto written = e.a.batch_transfer_sync_write(*e.peer, local, remote, lens);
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

BENCHMARK(BM_BatchWrite)
    ->ArgName("range_kib")
    ->Arg(4)
    ->Arg(64)
    ->Arg(1024)
    ->UseManualTime()
    ->MinTime(0.5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kvharbor_transfer

BENCHMARK_MAIN();
