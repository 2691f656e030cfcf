/*
 * Pins the text given for system error numbers, passed in directly or taken from errno, as a
 * message followed by the number.
 */
#include "core/base/os_error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace kvharbor_core {
namespace {

TEST(OsError, DescribesTheNumberThenNamesIt) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EINVAL), "Invalid argument (os error 22)");
  errno = EACCES;
  EXPECT_EQ(last_os_error_text(), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace kvharbor_core
