/*
 * Installs the default logger through a once-flag, which stays unspent while some other logger is
 * active.
 */
#include "transfer/logging.h"

#include <mutex>

#include "core/base/logging.h"

namespace kvharbor_transfer {

void init_logging() {
  if (kvharbor_core::logging::is_active()) return;
  static std::once_flag once;
  std::call_once(once, [] { kvharbor_core::logging::init_unless_active(kDefaultLogFilter); });
}

}  // namespace kvharbor_transfer
