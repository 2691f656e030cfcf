// A fatal error: a failure the engine cannot continue from and that it does
// not return as an ordinary error (a pinned pool that cannot be built, the
// logger found installed by someone else). It travels as a value out of the
// core; only the Python boundary turns it into its fatal-error exception
// and prints the fatal-error report.
//
// Thread-safety: a plain value; report_fatal is safe from any thread.
#pragma once

#include <string>

namespace kvharbor_core {

struct Fatal {
  std::string message;
};

// Writes the fatal-error report for `fatal` on standard error in one write,
// naming the calling thread: where the error ends the operation (the Python
// boundary), or where a thread that failed fatally ends without handing
// anything back.
void report_fatal(const Fatal& fatal);

// Stops the process on a broken invariant, a condition that correct callers
// never produce: writes the fatal-error report for `message`, then aborts.
// Unlike assert it holds in every build.
[[noreturn]] void fail_invariant(const char* message);

}  // namespace kvharbor_core
