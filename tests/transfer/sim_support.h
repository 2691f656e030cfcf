// Helpers for tests that run the transfer library against the simulated
// adapter: environment settings restored at scope exit, the adapter's
// object counts, bounded waiting, hex forms of session identifiers,
// initialised backends with registered memory, and control messages of a
// chosen encoded size.
#pragma once

#include <dlfcn.h>
#include <infiniband/verbs.h>
#include <stdlib.h>

#include <dirent.h>
#include <fcntl.h>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/base/logging.h"
#include "tests/support/child_process.h"
#include "tests/support/fixtures.h"
#include "transfer/rdma_backend.h"
#include "transfer/verbs.h"

namespace kvharbor_test {

// The simulated adapter's test hook `symbol`, or null.
template <typename Fn>
Fn* sim_hook(const char* symbol) {
  (void)kvharbor_transfer::verbs::Library::instance();
  void* handle = dlopen(kvharbor_transfer::verbs::kLibraryName, RTLD_NOW | RTLD_NOLOAD);
  return reinterpret_cast<Fn*>(handle != nullptr ? dlsym(handle, symbol) : nullptr);
}

// The simulated adapter's count of live objects of `kind` ("qp", "mr", ...).
inline int sim_live(const char* kind) {
  auto* fn = sim_hook<int(const char*)>("kvharbor_sim_verbs_live");
  return fn != nullptr ? fn(kind) : -1;
}

// The queue pairs and regions that the data of a write in progress pins.
inline int sim_pinned() {
  auto* fn = sim_hook<int()>("kvharbor_sim_verbs_pinned");
  return fn != nullptr ? fn() : -1;
}

// The receives posted and not yet consumed on queue pair `qp_num`.
inline int sim_recvs_posted(std::uint32_t qp_num) {
  auto* fn = sim_hook<int(std::uint32_t)>("kvharbor_sim_verbs_recvs_posted");
  return fn != nullptr ? fn(qp_num) : -1;
}

inline ibv_ah_attr sim_last_ah() {
  auto* fn = sim_hook<void(ibv_ah_attr*)>("kvharbor_sim_verbs_last_ah");
  ibv_ah_attr attr{};
  if (fn != nullptr) fn(&attr);
  return attr;
}

// Posts one signalled UD send of `len` bytes at `addr` (registered with
// `lkey`) through `ah` to queue pair `remote_qpn` with `qkey`; returns what
// ibv_post_send returned.
inline int post_ud_send(ibv_qp* qp, ibv_ah* ah, std::uint64_t wr_id, std::uint64_t addr,
                        std::uint32_t len, std::uint32_t lkey, std::uint32_t remote_qpn,
                        std::uint32_t qkey) {
  ibv_sge sge{addr, len, lkey};
  ibv_send_wr wr{};
  wr.wr_id = wr_id;
  wr.sg_list = &sge;
  wr.num_sge = 1;
  wr.opcode = IBV_WR_SEND;
  wr.send_flags = IBV_SEND_SIGNALED;
  wr.wr.ud.ah = ah;
  wr.wr.ud.remote_qpn = remote_qpn;
  wr.wr.ud.remote_qkey = qkey;
  ibv_send_wr* bad = nullptr;
  return kvharbor_transfer::verbs::Library::post_send(qp, &wr, &bad);
}

// Polls `done` until it holds or `limit` passes; returns its last value.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Threads of this process whose kernel name is `comm`.
inline int threads_named(const std::string& comm) {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(in, name);
    if (name == comm) ++count;
  }
  closedir(dir);
  return count;
}

// A device context, protection domain and completion queue on the first
// simulated device.
struct DeviceObjects {
  std::shared_ptr<ibv_context> context;
  std::shared_ptr<ibv_pd> pd;
  std::shared_ptr<ibv_cq> cq;

  static DeviceObjects open(const kvharbor_transfer::verbs::Library& lib, int cqe) {
    using kvharbor_transfer::verbs::adopt;
    const kvharbor_transfer::verbs::DeviceList list(lib);
    DeviceObjects d;
    d.context = adopt(lib.open_device(list.devices()[0]), lib.close_device);
    d.pd = adopt(lib.alloc_pd(d.context.get()), lib.dealloc_pd, d.context);
    d.cq =
        adopt(lib.create_cq(d.context.get(), cqe, nullptr, nullptr, 0), lib.destroy_cq, d.context);
    return d;
  }

  // A queue pair of `type` on the protection domain, both queues completing
  // on the completion queue.
  std::shared_ptr<ibv_qp> queue_pair(const kvharbor_transfer::verbs::Library& lib, ibv_qp_type type,
                                     ibv_qp_cap cap) const {
    ibv_qp_init_attr init{};
    init.qp_type = type;
    init.send_cq = cq.get();
    init.recv_cq = cq.get();
    init.cap = cap;
    return kvharbor_transfer::verbs::adopt(lib.create_qp(pd.get(), &init), lib.destroy_qp, pd, cq);
  }
};

// The kernel's name of a control thread.
inline constexpr char kControlThreadComm[] = "kvharbor-rdma-c";

// Waits (up to 30 s) until the control threads of runtimes dropped earlier
// have ended; returns whether they did. Each is detached and lets its
// runtime's adapter objects go as it ends, so the simulated adapter's live
// counts hold still from then on (session workers stay for the process).
inline bool earlier_runtimes_gone() { return wait_until_no_thread_named(kControlThreadComm); }

inline int thread_count() {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// run_in_child, for a process that may already run threads of earlier
// tests (a fork would inherit their locks mid-use) or have set up logging
// (a child would keep that set-up, whatever its environment says): then
// the current test runs again, alone, in a fresh process, its outcome is
// checked here, and the result is nullopt.
inline std::optional<ChildResult> run_in_fresh_child(const std::function<void()>& body,
                                                     const std::vector<EnvSetting>& env = {}) {
  if (thread_count() == 1 && !kvharbor_core::logging::is_active()) return run_in_child(body, env);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const auto rerun = run_in_child([&] {
    execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  });
  EXPECT_EQ(rerun.exit_code, 0) << rerun.out << rerun.err;
  return std::nullopt;
}

template <typename Bytes>
std::string to_hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

inline std::vector<std::uint8_t> from_hex(const std::string& text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A backend initialised on `nic`; a failure fails the test.
inline std::shared_ptr<kvharbor_transfer::RdmaBackend> started(const char* nic = "mlx5_0",
                                                               std::uint16_t port = 5000) {
  auto backend = std::make_shared<kvharbor_transfer::RdmaBackend>();
  const auto ok = kvharbor_transfer::RdmaBackend::initialize(
      backend, kvharbor_transfer::TransferConfig{nic, port});
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().display());
  return backend;
}

// Anonymous memory that is mapped but never touched: large regions cost
// nothing until written.
class Untouched {
 public:
  explicit Untouched(std::size_t size)
      : size_(size),
        data_(mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {}
  ~Untouched() {
    if (data_ != MAP_FAILED) munmap(data_, size_);
  }
  Untouched(const Untouched&) = delete;
  Untouched& operator=(const Untouched&) = delete;
  void* data() const { return data_ == MAP_FAILED ? nullptr : data_; }

 private:
  std::size_t size_;
  void* data_;
};

// A buffer of `size` bytes, filled with a pattern that differs per `seed`
// (0: zeros), registered with `backend` as one region.
class RegisteredBuffer {
 public:
  RegisteredBuffer(kvharbor_transfer::RdmaBackend& backend, std::size_t size, unsigned seed = 0)
      : bytes_(size) {
    if (seed != 0) {
      std::mt19937 rng(seed);
      for (auto& b : bytes_) b = static_cast<std::uint8_t>(rng());
    }
    const auto ok = backend.register_memory(addr(), size);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().display());
  }

  std::uint64_t addr(std::size_t offset = 0) const {
    return reinterpret_cast<std::uint64_t>(bytes_.data()) + offset;
  }
  std::vector<std::uint8_t>& bytes() { return bytes_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// One (local, remote, len) range of a batch.
struct Range {
  std::uint64_t local;
  std::uint64_t remote;
  std::uint64_t len;
};

// Runs the batch from `from` to `to`'s session identifier.
inline std::expected<std::uint64_t, kvharbor_transfer::TransferError> write_batch(
    const std::shared_ptr<kvharbor_transfer::RdmaBackend>& from,
    const kvharbor_transfer::DomainAddress& to, const std::vector<Range>& ranges) {
  std::vector<std::uint64_t> local, remote, lens;
  for (const Range& r : ranges) {
    local.push_back(r.local);
    remote.push_back(r.remote);
    lens.push_back(r.len);
  }
  return kvharbor_transfer::RdmaBackend::batch_transfer_sync(from, kvharbor_transfer::kOpRdmaWrite,
                                                             to.bytes(), local, remote, lens);
}

// `count` ranges of `chunk` bytes from `src` into `dst`, the k-th from
// offset k * src_stride to offset k * dst_stride.
inline std::vector<Range> strided(const RegisteredBuffer& src, const RegisteredBuffer& dst,
                                  std::size_t count, std::size_t chunk, std::size_t src_stride,
                                  std::size_t dst_stride) {
  std::vector<Range> ranges;
  for (std::size_t k = 0; k < count; ++k) {
    ranges.push_back({src.addr(k * src_stride), dst.addr(k * dst_stride), chunk});
  }
  return ranges;
}

// A ConnectResp from `from` whose encoded payload is exactly `size` bytes:
// random regions do not compress, so the payload grows with the record,
// and small regions and the request id's width fill the last bytes.
inline kvharbor_transfer::ConnectResp connect_resp_of_payload_size(
    const kvharbor_transfer::DomainAddress& from, const kvharbor_transfer::RcEndpoint& rc,
    std::size_t size) {
  using kvharbor_transfer::ConnectResp;
  using kvharbor_transfer::RegisteredMemoryRegion;
  std::mt19937_64 rng(99);
  std::vector<RegisteredMemoryRegion> regions;
  while (regions.size() < 400) {
    for (std::uint32_t small = 0; small < 8; ++small) {
      for (std::uint64_t id : {1ull, 300ull, 70000ull, 1ull << 40}) {
        ConnectResp resp{id, from, rc, regions};
        for (std::uint32_t k = 0; k < small; ++k) {
          resp.remote_memory_regions.push_back({3 * k + 1, 3 * k + 2, 3 * k + 3});
        }
        if (kvharbor_transfer::control_protocol::encode_message(resp).size() == size) return resp;
      }
    }
    regions.push_back({rng() | (1ull << 63), rng() | (1ull << 63),
                       static_cast<std::uint32_t>(rng()) | 0x1000000u});
  }
  ADD_FAILURE() << "no message of payload size " << size;
  return ConnectResp{1, from, rc, {}};
}

#ifdef KVHARBOR_CONTROL_PEER
// The control peer (control_peer_main.cc) in a process of its own, driven
// over pipes, with `env` settings on top of this process's environment.
class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<EnvSetting>& env = {}) {
    // Everything the child needs is made before the fork: between fork and
    // exec only async-signal-safe calls are allowed.
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const EnvSetting& setting : env) replaced = replaced || setting.name == name;
      if (!replaced) entries.push_back(entry);
    }
    for (const EnvSetting& setting : env) {
      if (setting.value) entries.push_back(setting.name + "=" + *setting.value);
    }
    std::vector<char*> envp;
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int to_child[2], from_child[2];
    EXPECT_EQ(pipe2(to_child, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(from_child, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], STDIN_FILENO);
      dup2(from_child[1], STDOUT_FILENO);
      execle(KVHARBOR_CONTROL_PEER, KVHARBOR_CONTROL_PEER, static_cast<char*>(nullptr),
             envp.data());
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
  }
  ~PeerProcess() {
    send("quit");
    fclose(in_);
    fclose(out_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  std::string read_line() {
    char line[512] = {};
    if (fgets(line, sizeof line, out_) == nullptr) return {};
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // Sends one command line without waiting for its answer.
  void send(const std::string& text) {
    fprintf(in_, "%s\n", text.c_str());
    fflush(in_);
  }
  // Sends one command line and returns the answer line.
  std::string command(const std::string& text) {
    send(text);
    return read_line();
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};
#endif

}  // namespace kvharbor_test
