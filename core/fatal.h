// A fatal error: a failure the engine cannot continue from and that it does
// not return as an ordinary error (a pinned pool that cannot be built, the
// logger found installed by someone else). It travels as a value out of the
// core; only the Python boundary turns it into its fatal-error exception
// and prints the fatal-error report.
//
// Thread-safety: a plain value.
#pragma once

#include <string>

namespace kvharbor_core {

struct Fatal {
  std::string message;
};

}  // namespace kvharbor_core
