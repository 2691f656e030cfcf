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
//
// BM_ZeroCostAdapter measures the engine apart from the simulation: on a
// zero-cost adapter (KVHARBOR_SIM_RDMA_ZERO_COST) a write completes inside
// its post and copies nothing, so a batch of 1, 16 or 1,000 ranges costs
// only what the engine does for it. Its peer is a bare loop on the same
// adapter that posts the same chains (4 work requests each, every one
// signalled, at most 96 in flight) and polls them on one thread; the
// counters are the time per batch of both and their work requests per
// second, and beside them how the batches spend it: CPU time and context
// switches per batch of the requesting thread and of the session workers
// (each thread's CPU clock; the workers' switches from
// /proc/self/task/<tid>/status, the requester's from getrusage), so that a
// hand-off that sleeps shows as switches, and one that spins as worker CPU.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "transfer/engine.h"
#include "transfer/verbs.h"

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

// Two engines on zero-cost adapters (their contexts are opened while the
// setting is on; the other engines' stay as they are), with a session
// between them, and a bare pair of RC queue pairs on the same adapter.
constexpr std::size_t kZeroCostRanges = 1000;
constexpr std::size_t kZeroCostRange = 4096;
constexpr std::size_t kZeroCostBytes = kZeroCostRanges * kZeroCostRange;
constexpr char kZeroCostEnv[] = "KVHARBOR_SIM_RDMA_ZERO_COST";

// The engine's batch loop without the engine: chains of up to 4 signalled
// writes, at most 96 in flight, polled on this thread.
class BareLoop {
 public:
  BareLoop() : lib_(verbs::Library::instance()), src_(kZeroCostBytes), dst_(kZeroCostBytes) {
    const verbs::DeviceList list(lib_);
    if (!list.ok() || list.devices().empty()) die("bare loop: no device");
    context_ = verbs::adopt(lib_.open_device(list.devices()[0]), lib_.close_device);
    if (context_ == nullptr) die("bare loop: open device");
    pd_ = verbs::adopt(lib_.alloc_pd(context_.get()), lib_.dealloc_pd, context_);
    cq_ = verbs::adopt(lib_.create_cq(context_.get(), 128, nullptr, nullptr, 0), lib_.destroy_cq,
                       context_);
    if (pd_ == nullptr || cq_ == nullptr) die("bare loop: protection domain or queue");
    from_ = make_qp();
    to_ = make_qp();
    connect(*from_, *to_);
    connect(*to_, *from_);
    src_mr_ = reg(src_);
    dst_mr_ = reg(dst_);
  }

  // Writes range k of `count` from slot k to slot k * 7 mod count, as the
  // engine's batches do; false when a write failed.
  bool run(std::size_t count) {
    constexpr std::size_t kChain = 4, kInFlight = 96;
    ibv_sge sges[kChain];
    ibv_send_wr wrs[kChain];
    ibv_wc wcs[32];
    std::size_t next = 0, in_flight = 0, done = 0;
    while (done < count) {
      while (next < count && in_flight < kInFlight) {
        const std::size_t chain = std::min({kInFlight - in_flight, count - next, kChain});
        for (std::size_t k = 0; k < chain; ++k) {
          const std::size_t op = next + k;
          sges[k] = ibv_sge{addr(src_, op * kZeroCostRange), kZeroCostRange, src_mr_->lkey};
          wrs[k] = ibv_send_wr{};
          wrs[k].wr_id = op + 1;
          wrs[k].next = k + 1 < chain ? &wrs[k + 1] : nullptr;
          wrs[k].sg_list = &sges[k];
          wrs[k].num_sge = 1;
          wrs[k].opcode = IBV_WR_RDMA_WRITE;
          wrs[k].send_flags = IBV_SEND_SIGNALED;
          wrs[k].wr.rdma.remote_addr = addr(dst_, ((op * 7) % count) * kZeroCostRange);
          wrs[k].wr.rdma.rkey = dst_mr_->rkey;
        }
        ibv_send_wr* bad = nullptr;
        if (verbs::Library::post_send(from_.get(), wrs, &bad) != 0) return false;
        next += chain;
        in_flight += chain;
      }
      const int got = verbs::Library::poll_cq(cq_.get(), 32, wcs);
      if (got < 0) return false;
      for (int i = 0; i < got; ++i) {
        if (wcs[i].status != IBV_WC_SUCCESS) return false;
      }
      in_flight -= static_cast<std::size_t>(got);
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

 private:
  static std::uint64_t addr(const std::vector<std::uint8_t>& v, std::size_t offset) {
    return reinterpret_cast<std::uint64_t>(v.data()) + offset;
  }

  std::shared_ptr<ibv_qp> make_qp() {
    ibv_qp_init_attr init{};
    init.send_cq = cq_.get();
    init.recv_cq = cq_.get();
    init.cap = {128, 16, 1, 1, 0};
    init.qp_type = IBV_QPT_RC;
    auto qp = verbs::adopt(lib_.create_qp(pd_.get(), &init), lib_.destroy_qp, pd_, cq_);
    if (qp == nullptr) die("bare loop: queue pair");
    return qp;
  }

  std::shared_ptr<ibv_mr> reg(std::vector<std::uint8_t>& v) {
    constexpr int kAccess =
        IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;
    auto mr = verbs::adopt(lib_.reg_mr(pd_.get(), v.data(), v.size(), kAccess), lib_.dereg_mr, pd_);
    if (mr == nullptr) die("bare loop: register");
    return mr;
  }

  // Moves `qp` to RTS towards `peer`, both starting from packet number 0.
  void connect(ibv_qp& qp, const ibv_qp& peer) {
    ibv_qp_attr init{};
    init.qp_state = IBV_QPS_INIT;
    init.port_num = 1;
    init.qp_access_flags = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE;
    ibv_qp_attr rtr{};
    rtr.qp_state = IBV_QPS_RTR;
    rtr.path_mtu = IBV_MTU_4096;
    rtr.dest_qp_num = peer.qp_num;
    rtr.max_dest_rd_atomic = 1;
    rtr.min_rnr_timer = 12;
    rtr.ah_attr.is_global = 1;
    lib_.query_gid(context_.get(), 1, 1, &rtr.ah_attr.grh.dgid);
    rtr.ah_attr.grh.sgid_index = 1;
    rtr.ah_attr.grh.hop_limit = 64;
    rtr.ah_attr.port_num = 1;
    ibv_qp_attr rts{};
    rts.qp_state = IBV_QPS_RTS;
    rts.timeout = 14;
    rts.retry_cnt = 7;
    rts.rnr_retry = 7;
    rts.max_rd_atomic = 1;
    if (lib_.modify_qp(&qp, &init,
                       IBV_QP_STATE | IBV_QP_ACCESS_FLAGS | IBV_QP_PKEY_INDEX | IBV_QP_PORT) != 0 ||
        lib_.modify_qp(&qp, &rtr,
                       IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_RQ_PSN |
                           IBV_QP_MIN_RNR_TIMER | IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_DEST_QPN) !=
            0 ||
        lib_.modify_qp(&qp, &rts,
                       IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY |
                           IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC) != 0) {
      die("bare loop: connect");
    }
  }

  const verbs::Library& lib_;
  std::vector<std::uint8_t> src_, dst_;
  std::shared_ptr<ibv_context> context_;
  std::shared_ptr<ibv_pd> pd_;
  std::shared_ptr<ibv_cq> cq_;
  std::shared_ptr<ibv_qp> from_, to_;
  std::shared_ptr<ibv_mr> src_mr_, dst_mr_;
};

// CPU time and context switches of one thread of this process so far:
// the CPU from the thread's own clock (Linux names another thread's as
// ~tid << 3 | 6), the switches from its status.
struct ThreadUse {
  double cpu_ns = 0;
  double switches = 0;
};

ThreadUse use_of_thread(pid_t tid) {
  ThreadUse use;
  timespec cpu{};
  const auto clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
  if (clock_gettime(clock, &cpu) == 0) use.cpu_ns = cpu.tv_sec * 1e9 + cpu.tv_nsec;
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // voluntary_ctxt_switches and nonvoluntary_ctxt_switches
    if (line.find("ctxt_switches:") != std::string::npos) {
      use.switches += std::stod(line.substr(line.find(':') + 1));
    }
  }
  return use;
}

// The same for the calling thread, without reading a file, so that the
// reading costs its window nothing.
ThreadUse use_of_this_thread() {
  ThreadUse use;
  timespec cpu{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) == 0)
    use.cpu_ns = cpu.tv_sec * 1e9 + cpu.tv_nsec;
  rusage usage{};
  if (getrusage(RUSAGE_THREAD, &usage) == 0) {
    use.switches = static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
  }
  return use;
}

// The threads of this process named as session workers (cut to the
// kernel's 15 characters).
std::vector<pid_t> session_workers() {
  std::vector<pid_t> tids;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return tids;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::string comm;
    std::ifstream(std::string("/proc/self/task/") + entry->d_name + "/comm") >> comm;
    if (comm == std::string_view("kvharbor-rdma-session").substr(0, 15)) {
      tids.push_back(static_cast<pid_t>(std::stoi(entry->d_name)));
    }
  }
  closedir(tasks);
  return tids;
}

struct ZeroCost {
  ZeroCost() : src(kZeroCostBytes, 0x5a), dst(kZeroCostBytes, 0) {
    // Read when each initialisation (and the bare loop) opens its device;
    // contexts opened then keep it.
    setenv(kZeroCostEnv, "1", 1);
    if (auto ok = a.initialize("mlx5_0", 5003); !ok) die("zero-cost initialize", &ok.error());
    if (auto ok = b.initialize("mlx5_0", 5004); !ok) die("zero-cost initialize", &ok.error());
    bare.emplace();
    unsetenv(kZeroCostEnv);
    if (auto ok = a.register_memory(Engines::addr(src), kZeroCostBytes); !ok) {
      die("zero-cost register", &ok.error());
    }
    if (auto ok = b.register_memory(Engines::addr(dst), kZeroCostBytes); !ok) {
      die("zero-cost register", &ok.error());
    }
    peer = *b.get_session_id();
    // The session, and with it its worker, before the first round.
    if (auto ok = a.transfer_sync_write(*peer, Engines::addr(src), Engines::addr(dst), 1); !ok) {
      die("zero-cost first write", &ok.error());
    }
    workers = session_workers();
  }

  // The use of the calling thread and of the session workers: the
  // workers' first and the caller's last when `caller_last`, so that
  // between two readings the caller's window holds none of the reading.
  std::pair<ThreadUse, ThreadUse> use_now(bool caller_last) const {
    ThreadUse caller, sum;
    if (!caller_last) caller = use_of_this_thread();
    for (const pid_t tid : workers) {
      const ThreadUse worker = use_of_thread(tid);
      sum.cpu_ns += worker.cpu_ns;
      sum.switches += worker.switches;
    }
    if (caller_last) caller = use_of_this_thread();
    return {caller, sum};
  }

  RdmaTransferEngine a, b;
  std::vector<std::uint8_t> src, dst;
  std::optional<DomainAddress> peer;
  std::optional<BareLoop> bare;
  std::vector<pid_t> workers;
};

ZeroCost& zero_cost() {
  static ZeroCost* z = new ZeroCost();
  return *z;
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

// Batches of `count` ranges of 4 KiB on the zero-cost adapter against the
// bare loop, each round timing enough batches of both, one after the
// other, to make up about 1,000 work requests, and at least 8 batches: the
// session worker waits between rounds (the bare loop's turn and the reading
// of the threads' figures) past its spin and sleeps, and the round's first
// batch pays the wake-up, as a sporadic caller would.
void BM_ZeroCostAdapter(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  ZeroCost& z = zero_cost();
  std::vector<std::uint64_t> local, remote;
  const std::vector<std::uint64_t> lens(count, kZeroCostRange);
  for (std::size_t k = 0; k < count; ++k) {
    local.push_back(Engines::addr(z.src, k * kZeroCostRange));
    remote.push_back(Engines::addr(z.dst, ((k * 7) % count) * kZeroCostRange));
  }
  const std::size_t rounds = std::max<std::size_t>(8, kZeroCostRanges / count);
  auto time_rounds = [&](auto batch) {
    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    for (std::size_t r = 0; r < rounds && ok; ++r) ok = batch();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(rounds);
    return ok ? std::optional(seconds) : std::nullopt;
  };
  std::vector<double> batch_times, bare_times;
  ThreadUse caller, workers;  // over the engine's batches only
  double batches = 0;
  for (auto _ : state) {
    const auto [caller_before, workers_before] = z.use_now(/*caller_last=*/true);
    const auto batch = time_rounds([&] {
      auto written = z.a.batch_transfer_sync_write(*z.peer, local, remote, lens);
      return written && *written == count * kZeroCostRange;
    });
    const auto [caller_after, workers_after] = z.use_now(/*caller_last=*/false);
    caller.cpu_ns += caller_after.cpu_ns - caller_before.cpu_ns;
    caller.switches += caller_after.switches - caller_before.switches;
    workers.cpu_ns += workers_after.cpu_ns - workers_before.cpu_ns;
    workers.switches += workers_after.switches - workers_before.switches;
    batches += static_cast<double>(rounds);
    const auto bare = time_rounds([&] { return z.bare->run(count); });
    if (!batch || !bare) {
      state.SkipWithError(!batch ? "batch write failed" : "bare loop failed");
      return;
    }
    state.SetIterationTime(*batch * static_cast<double>(rounds));
    batch_times.push_back(*batch);
    bare_times.push_back(*bare);
  }
  const double batch = median(batch_times), bare = median(bare_times);
  state.counters["batch_us"] = batch * 1e6;
  state.counters["bare_us"] = bare * 1e6;
  state.counters["wr_per_s"] = static_cast<double>(count) / batch;
  state.counters["bare_wr_per_s"] = static_cast<double>(count) / bare;
  state.counters["caller_cpu_us"] = caller.cpu_ns / 1e3 / batches;
  state.counters["worker_cpu_us"] = workers.cpu_ns / 1e3 / batches;
  state.counters["caller_switches"] = caller.switches / batches;
  state.counters["worker_switches"] = workers.switches / batches;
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

// The zero-cost rows go first, before the copying rows have touched their
// 2 GiB of regions and started their engines: measured after the 1 MiB
// copies, the same 1,000-range batches took 1.2-2.7 times as long, the bare
// loop's time unchanged, in a process holding what those rows left.
BENCHMARK(BM_ZeroCostAdapter)
    ->ArgName("ranges")
    ->Arg(1)
    ->Arg(16)
    ->Arg(1000)
    ->UseManualTime()
    ->MinTime(0.5)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BatchWrite)->Apply(ranges_of_three_sizes);
BENCHMARK(BM_BatchWriteTwoProcesses)->Apply(ranges_of_three_sizes);

}  // namespace
}  // namespace kvharbor_transfer

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == kvharbor_transfer::kPeerFlag) {
    return kvharbor_transfer::run_peer();
  }
  // The transfer library's own default filter writes every batch's debug
  // records; the module's leaves them off, which is how users run it. A
  // filter set in the environment is kept.
  setenv("KVHARBOR_LOG", "info", /*overwrite=*/0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
