// Every test of this program starts once the control threads of earlier
// tests' runtimes (in the same process) have ended: the tests count the
// simulated adapter's live objects, and run as one process a test would
// otherwise see an earlier test's objects go while it counts.
#include <gtest/gtest.h>

#include "tests/transfer/sim_support.h"

namespace {

class SettledStart : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& test) override {
    if (!kvharbor_test::earlier_runtimes_gone()) {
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
