// Helpers for tests that run the transfer library against the simulated
// adapter: environment settings restored at scope exit, the adapter's
// object counts, bounded waiting, and hex forms of session identifiers.
#pragma once

#include <dlfcn.h>
#include <infiniband/verbs.h>
#include <stdlib.h>

#include <dirent.h>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/child_process.h"
#include "transfer/verbs.h"

namespace kvharbor_test {

// Sets (or with nullopt unsets) an environment variable until destroyed.
// REQUIRES: no other thread reads the environment meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The simulated adapter's count of live objects of `kind` ("qp", "mr", ...).
inline int sim_live(const char* kind) {
  (void)kvharbor_transfer::verbs::Library::instance();
  void* handle = dlopen(kvharbor_transfer::verbs::kLibraryName, RTLD_NOW | RTLD_NOLOAD);
  auto fn = reinterpret_cast<int (*)(const char*)>(dlsym(handle, "kvharbor_sim_verbs_live"));
  return fn != nullptr ? fn(kind) : -1;
}

inline ibv_ah_attr sim_last_ah() {
  (void)kvharbor_transfer::verbs::Library::instance();
  void* handle = dlopen(kvharbor_transfer::verbs::kLibraryName, RTLD_NOW | RTLD_NOLOAD);
  auto fn = reinterpret_cast<void (*)(ibv_ah_attr*)>(dlsym(handle, "kvharbor_sim_verbs_last_ah"));
  ibv_ah_attr attr{};
  if (fn != nullptr) fn(&attr);
  return attr;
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
// tests (a fork would inherit their locks mid-use): then the current test
// runs again, alone, in a fresh process, its outcome is checked here, and
// the result is nullopt.
inline std::optional<ChildResult> run_in_fresh_child(const std::function<void()>& body,
                                                     const std::vector<EnvSetting>& env = {}) {
  if (thread_count() == 1) return run_in_child(body, env);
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

}  // namespace kvharbor_test
