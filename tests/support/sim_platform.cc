/*
 * Looks up the hooks that the simulated CUDA driver and runtime export and keeps them in one table
 * of function pointers, filled on first use and shared by the helpers below. The trace helpers
 * read the driver's log text through that table and cut it into entries. The two scoped classes
 * hold no state of their own: they change a setting inside the driver and reset it at the end, so
 * nested scopes of one class do not restore the outer setting.
 */
#include "tests/support/sim_platform.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace kvharbor_test {
namespace {

void* open_or_die(const char* name) {
  // A library that is already loaded is not loaded again, so the hooks act on the copy the engine
  // calls into. The handle is never closed, which keeps the looked-up pointers valid.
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
    bind(driver, "kvharbor_sim_hold_streams", h.hold_streams);
    bind(driver, "kvharbor_sim_set_faults", h.set_faults);
    bind(driver, "kvharbor_sim_trace_count", h.trace_count);
    bind(driver, "kvharbor_sim_trace_read", h.trace_read);
    bind(runtime, "kvharbor_sim_live_host_allocations", h.live_host_allocations);
    bind(runtime, "kvharbor_sim_live_host_registrations", h.live_host_registrations);
    return h;
  }();
  return hooks;
}

std::vector<std::string> sim_trace_since(std::uint64_t from) {
  // With no buffer the call gives the size to start from. If it gives 40 and the next read returns
  // 55, the text grows to 55 and is read again.
  std::string text(sim_cuda().trace_read(from, nullptr, 0), '\0');
  // Entries appended meanwhile are cut off at the buffer's end: read again
  // until the text fits whole.
  while (true) {
    const std::size_t size = sim_cuda().trace_read(from, text.data(), text.size() + 1);
    if (size <= text.size()) {
      text.resize(size);
      break;
    }
    text.assign(size, '\0');
  }
  std::vector<std::string> entries;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    entries.push_back(text.substr(start, end - start));
  }
  return entries;
}

std::vector<std::string> sim_calls_since(std::uint64_t from, const std::string& call) {
  std::vector<std::string> calls;
  for (std::string& entry : sim_trace_since(from)) {
    // The added space keeps a longer name that begins with `call` from matching.
    if (entry.starts_with(call + " ")) calls.push_back(std::move(entry));
  }
  return calls;
}

ScopedStreamHold::ScopedStreamHold(std::int64_t operations) { allow(operations); }

// -1 lifts the hold, whereas 0 lets nothing more run.
ScopedStreamHold::~ScopedStreamHold() { sim_cuda().hold_streams(-1); }

void ScopedStreamHold::allow(std::int64_t operations) { sim_cuda().hold_streams(operations); }

ScopedSimFaults::ScopedSimFaults(const std::string& spec) {
  if (sim_cuda().set_faults(spec.c_str()) != 0) {
    std::fprintf(stderr, "fault rules do not parse: %s\n", spec.c_str());
    std::abort();
  }
}

ScopedSimFaults::~ScopedSimFaults() { sim_cuda().set_faults(nullptr); }

}  // namespace kvharbor_test
