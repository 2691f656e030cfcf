// The simulated platform's configuration, read from the environment:
//
//   KVHARBOR_SIM_GPUS       number of GPUs (default 1). nvidia-smi prints it
//                           as it stands; the driver reads a non-number as 0.
//   KVHARBOR_SIM_GPU_NUMA   comma list, the nearest NUMA node of GPU 0, 1, ...
//                           (default 0 for a GPU the list does not reach);
//                           nvidia-smi prints each entry as it stands.
//   KVHARBOR_SIM_CUDA_FAIL  comma list of fault rules NAME[@N][=CODE]: the
//                           entry point NAME (or "nvidia-smi") fails every
//                           call, or only its N-th call (counting from 1),
//                           returning CODE (default CUDA_ERROR_UNKNOWN for
//                           driver calls, cudaErrorMemoryAllocation for
//                           runtime calls).
//
// The simulated driver reads these again at every cuInit (and the runtime
// at each allocation and registration), so a test that sets them, or a
// forked child, sees its own values; nvidia-smi reads them at each run.
//
// Thread-safety: FaultRules is internally synchronized; the other functions
// only read the environment.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvharbor_sim {

inline constexpr char kGpusVar[] = "KVHARBOR_SIM_GPUS";
inline constexpr char kGpuNumaVar[] = "KVHARBOR_SIM_GPU_NUMA";
inline constexpr char kCudaFailVar[] = "KVHARBOR_SIM_CUDA_FAIL";

// The raw text of KVHARBOR_SIM_GPUS, "1" when unset.
std::string gpus_text();

// The most GPUs the simulation offers.
inline constexpr int kMaxGpus = 1024;

// A KVHARBOR_SIM_GPUS text as a number; 0 when it is not a decimal from 0
// to kMaxGpus.
int parse_gpu_count(std::string_view text);

// KVHARBOR_SIM_GPUS as a number (parse_gpu_count of gpus_text()).
int gpu_count();

// The KVHARBOR_SIM_GPU_NUMA entry of `gpu`, "0" when the list has none.
std::string gpu_numa_entry(std::size_t gpu);

// `text` split at every comma.
std::vector<std::string_view> split_commas(std::string_view text);

struct FaultRule {
  std::string name;
  std::uint64_t nth = 0;  // 0: every call
  std::optional<int> code;
  std::uint64_t calls = 0;
};

// Parses a rule list; nullopt when an entry does not parse.
std::optional<std::vector<FaultRule>> parse_fault_rules(std::string_view spec);

class FaultRules {
 public:
  // Starts with the rules of KVHARBOR_SIM_CUDA_FAIL; a malformed variable
  // ends the process with a message (a test set-up error).
  FaultRules();

  // Takes the rules of KVHARBOR_SIM_CUDA_FAIL again when its text differs
  // from the text last taken from it; rules set by replace() stay as they
  // are otherwise. A malformed variable ends the process, as above.
  void reload_from_environment();

  // Replaces the rules (and restarts their call counts); false, with the
  // rules unchanged, when `spec` does not parse.
  bool replace(std::string_view spec);

  // The code a call of `name` returns now, or nullopt when it succeeds.
  std::optional<int> check(std::string_view name, int default_code);

 private:
  std::atomic<bool> any_{false};  // rules_ is not empty; lets the common case skip the lock
  std::mutex mu_;
  std::vector<FaultRule> rules_;  // guarded by mu_
  std::string env_text_;          // guarded by mu_; the variable's text last taken
};

}  // namespace kvharbor_sim
