// The simulated `nvidia-smi`: answers the two queries the engine asks from
// the same variables as the simulated driver (see sim/cuda/config.h). Values are
// printed as they stand, so tests can hand the engine any answer text.
// "nvidia-smi" in KVHARBOR_SIM_CUDA_FAIL makes every query fail as the real
// tool does without a driver.
//
// A guess about the real tool: its answer lines are the shapes the engine
// parses ("NUMA IDs of closest CPU: 0"); a real nvidia-smi's wording, its
// failure texts and exit codes differ between driver versions.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sim/cuda/config.h"

namespace {

int fail_without_driver() {
  std::fputs(
      "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver. Make sure "
      "that the latest NVIDIA driver is installed and running.\n",
      stdout);
  std::fputs("nvidia-smi: no driver\n", stderr);
  return 9;
}

int usage() {
  std::fputs("nvidia-smi (simulated): unsupported arguments\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  kvharbor_sim::FaultRules faults;
  if (faults.check("nvidia-smi", 1)) return fail_without_driver();

  if (args == std::vector<std::string_view>{"--query-gpu=count", "--format=csv,noheader"}) {
    std::printf("%s\n", kvharbor_sim::gpus_text().c_str());
    return 0;
  }
  if (args.size() == 4 && args[0] == "topo" && args[1] == "--get-numa-id-of-nearby-cpu" &&
      args[2] == "-i") {
    const std::string index(args[3]);
    char* end = nullptr;
    const unsigned long gpu = std::strtoul(index.c_str(), &end, 10);
    if (index.empty() || *end != '\0' ||
        gpu >= static_cast<unsigned long>(kvharbor_sim::gpu_count())) {
      std::fprintf(stderr, "No devices were found with index %s\n", index.c_str());
      return 6;
    }
    std::printf("NUMA IDs of closest CPU: %s\n", kvharbor_sim::gpu_numa_entry(gpu).c_str());
    return 0;
  }
  return usage();
}
