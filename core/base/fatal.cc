#include "core/base/fatal.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

namespace kvharbor_core {

void report_fatal(const Fatal& fatal) {
  char thread_name[64] = "<unnamed>";
  pthread_getname_np(pthread_self(), thread_name, sizeof thread_name);
  // One write, like a log record, so the report never interleaves.
  const std::string report =
      fmt::format("kvharbor: fatal error on thread '{}': {}\n", thread_name, fatal.message);
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, report.data(), report.size());
}

void fail_invariant(const char* message) {
  report_fatal(Fatal{message});
  std::abort();
}

}  // namespace kvharbor_core
