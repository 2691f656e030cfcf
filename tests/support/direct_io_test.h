// A GoogleTest fixture for suites that need a scratch directory accepting
// direct I/O (and a kernel offering io_uring): where there is none, every
// test of the suite is skipped with the reason.
#pragma once

#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/fixtures.h"
#include "tests/support/storage_fixture.h"

namespace kvharbor_test {

class DirectIoTest : public ::testing::Test {
 protected:
  // Subclasses that set up more call this first and stop when IsSkipped().
  void SetUp() override {
    auto dir = direct_io_dir();
    if (!dir) GTEST_SKIP() << dir.error();
    dir_.emplace(std::move(*dir));
  }

  std::optional<TempDir> dir_;
};

}  // namespace kvharbor_test
