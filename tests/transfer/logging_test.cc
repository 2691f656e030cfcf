/*
 * Runs init_logging in child processes and searches their stderr for records, covering the default
 * filter, the KVHARBOR_LOG variable, a logger that is already installed and repeated calls. Each
 * scenario gets a fresh child because an installed logger stays in place for the rest of its
 * process, so one scenario would otherwise decide the outcome of the next.
 */
#include "transfer/logging.h"

#include <gtest/gtest.h>

#include "core/base/logging.h"
#include "tests/support/child_process.h"
#include "tests/transfer/sim_support.h"

namespace kvharbor_transfer {
namespace {

using kvharbor_test::run_in_fresh_child;

constexpr char kTarget[] = "kvharbor_transfer::rdma_backend";

TEST(TransferLoggingTest, InstallsTheTransferDefaultWhenNoLoggerIsActive) {
  const auto child = run_in_fresh_child(
      [] {
        init_logging();
        KVH_DEBUG(kTarget, "debug record");
        // Same level, different target: the default lets debug through for the transfer target,
        // but not for others.
        KVH_DEBUG("other", "other debug record");
        KVH_INFO("other", "other info record");
      },
      {{"KVHARBOR_LOG", std::nullopt}});
  if (!child) return;
  const auto& result = *child;
  EXPECT_NE(result.err.find("DEBUG kvharbor_transfer::rdma_backend: logging_test.cc:"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("other debug record"), std::string::npos);
  EXPECT_NE(result.err.find("other info record"), std::string::npos);
}

TEST(TransferLoggingTest, TakesTheFilterVariableVerbatimAndFallsBackToInfo) {
  struct Case {
    const char* filter;
    bool debug_written;
    bool info_written;
  };
  // warn drops both records. kvharbor_transfer=debug names one target, so even an info record from
  // another is dropped. A bad level in one directive discards the whole filter, its valid warn
  // part included, and info applies instead.
  for (const Case& c : {Case{"warn", false, false}, Case{"kvharbor_transfer=debug", true, false},
                        Case{"warn,kvharbor_transfer=bogus", false, true}}) {
    const auto child = run_in_fresh_child(
        [] {
          init_logging();
          KVH_DEBUG(kTarget, "debug record");
          KVH_INFO("other", "info record");
        },
        {{"KVHARBOR_LOG", c.filter}});
    if (!child) return;
    const auto& result = *child;
    EXPECT_EQ(result.err.find("debug record") != std::string::npos, c.debug_written) << c.filter;
    EXPECT_EQ(result.err.find("info record") != std::string::npos, c.info_written) << c.filter;
  }
}

TEST(TransferLoggingTest, LeavesTheModuleLoggerInPlace) {
  const auto child = run_in_fresh_child(
      [] {
        (void)kvharbor_core::logging::init_stderr(kvharbor_core::logging::kDefaultFilter);
        init_logging();
        init_logging();
        // Dropped, because the filter installed first still rules; the default of init_logging
        // would have let it through for this target.
        KVH_DEBUG(kTarget, "debug record");
        KVH_INFO(kTarget, "info record");
      },
      {{"KVHARBOR_LOG", std::nullopt}});
  if (!child) return;
  const auto& result = *child;
  EXPECT_EQ(result.err.find("debug record"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("info record"), std::string::npos);
}

TEST(TransferLoggingTest, RunsOnceAndWritesEachRecordOnce) {
  const auto child = run_in_fresh_child(
      [] {
        init_logging();
        init_logging();
        KVH_INFO(kTarget, "single record");
      },
      {{"KVHARBOR_LOG", std::nullopt}});
  if (!child) return;
  const auto& result = *child;
  const auto first = result.err.find("single record");
  ASSERT_NE(first, std::string::npos);
  // Searching on from first + 1 finds a second copy, which a logger installed twice would write.
  EXPECT_EQ(result.err.find("single record", first + 1), std::string::npos);
}

}  // namespace
}  // namespace kvharbor_transfer
