#include "core/base/os_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kvharbor_core {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer to the description, which may or may
  // not be `buf`.
  const char* description = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", description, errnum);
}

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace kvharbor_core
