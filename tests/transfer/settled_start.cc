// Every test of this program starts once the control threads of earlier
// tests' runtimes (in the same process) have ended. A control thread is
// detached and lets its runtime's adapter objects go as it ends, and the
// tests count the simulated adapter's live objects: run as one process, a
// test would otherwise see an earlier test's objects come and go. (Session
// workers stay for the life of the process by design.)
#include <gtest/gtest.h>

#include "tests/support/fixtures.h"

namespace {

class SettledStart : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& test) override {
    if (!kvharbor_test::wait_until_no_thread_named("kvharbor-rdma-c")) {
      ADD_FAILURE() << "a control thread of an earlier test is still running at the start of "
                    << test.name();
    }
  }
};

const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SettledStart);
  return true;
}();

}  // namespace
