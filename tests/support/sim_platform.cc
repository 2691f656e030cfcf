#include "tests/support/sim_platform.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace kvharbor_test {
namespace {

void* open_or_die(const char* name) {
  void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "simulated CUDA library %s not found: %s\n", name, dlerror());
    std::abort();
  }
  return handle;
}

template <typename F>
void bind(void* handle, const char* name, F*& slot) {
  slot = reinterpret_cast<F*>(dlsym(handle, name));
  if (slot == nullptr) {
    std::fprintf(stderr, "%s is not the simulated CUDA library: %s\n", name, dlerror());
    std::abort();
  }
}

}  // namespace

const SimCuda& sim_cuda() {
  static const SimCuda hooks = [] {
    SimCuda h{};
    void* driver = open_or_die("libcuda.so");
    void* runtime = open_or_die("libcudart.so");
    bind(driver, "kvharbor_sim_htod_copies", h.htod_copies);
    bind(driver, "kvharbor_sim_dtoh_copies", h.dtoh_copies);
    bind(driver, "kvharbor_sim_copied_bytes", h.copied_bytes);
    bind(driver, "kvharbor_sim_live_streams", h.live_streams);
    bind(driver, "kvharbor_sim_live_events", h.live_events);
    bind(driver, "kvharbor_sim_primary_context_retains", h.primary_context_retains);
    bind(driver, "kvharbor_sim_set_faults", h.set_faults);
    bind(runtime, "kvharbor_sim_live_host_allocations", h.live_host_allocations);
    bind(runtime, "kvharbor_sim_live_host_registrations", h.live_host_registrations);
    return h;
  }();
  return hooks;
}

ScopedSimFaults::ScopedSimFaults(const std::string& spec) {
  if (sim_cuda().set_faults(spec.c_str()) != 0) {
    std::fprintf(stderr, "fault rules do not parse: %s\n", spec.c_str());
    std::abort();
  }
}

ScopedSimFaults::~ScopedSimFaults() { sim_cuda().set_faults(nullptr); }

}  // namespace kvharbor_test
