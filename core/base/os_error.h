// The one place that turns an operating-system error number into the text
// users see: the system's description, " (os error ", the number, ")".
//
// Thread-safety: safe from any thread (uses the reentrant strerror_r).
#pragma once

#include <string>

namespace kvharbor_core {

// os_error_text(2) == "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// os_error_text(errno), read at the call.
std::string last_os_error_text();

}  // namespace kvharbor_core
