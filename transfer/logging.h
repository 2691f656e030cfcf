// The transfer library's own logging set-up, for programs that use the
// library without the module (whose set-up always runs first and wins).
//
// Thread-safety: safe from any thread; the installing step runs at most
// once per process and concurrent callers return after it has finished.
#pragma once

#include <string_view>

namespace kvharbor_transfer {

// The filter used when the log-filter variable is unset; nothing is
// appended to it.
inline constexpr std::string_view kDefaultLogFilter = "info,kvharbor_transfer=debug";

// Installs a standard-error logger with the filter of KVHARBOR_LOG (else
// kDefaultLogFilter; "info" when the text does not parse) unless a logger
// is already active or this set-up already ran. Never replaces a logger.
void init_logging();

}  // namespace kvharbor_transfer
