/*
 * Runs real child processes through run_command and checks what comes back. A child that starts
 * and ends within the time limit gives a value, even if it exits with an error or is killed by a
 * signal, and success tells these apart. Only a program that cannot be started or one that exceeds
 * the limit gives an error text.
 */
#include "core/platform/command.h"

#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kvharbor_core {
namespace {

using namespace std::chrono_literals;

std::expected<CommandOutput, std::string> sh(const std::string& script,
                                             std::chrono::milliseconds timeout = 10s) {
  const std::vector<std::string> argv = {"/bin/sh", "-c", script};
  return run_command(argv, timeout);
}

TEST(Command, CapturesBothOutputsAndTheExitStatus) {
  auto run = sh("printf 'out\\n'; printf 'err' >&2; exit 0");
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_TRUE(run->success);
  EXPECT_EQ(run->out, "out\n");
  EXPECT_EQ(run->err, "err");

  run = sh("printf partial; exit 3");
  ASSERT_TRUE(run.has_value());
  EXPECT_FALSE(run->success);
  EXPECT_EQ(run->out, "partial");

  run = sh("kill -9 $$");
  ASSERT_TRUE(run.has_value());
  EXPECT_FALSE(run->success);
}

TEST(Command, StandardInputIsEmpty) {
  // If the child's input were left open, cat would wait for data until the time limit, and the run
  // would fail instead of printing "done".
  auto run = sh("cat; echo done");
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->out, "done\n");
}

TEST(Command, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  const std::vector<std::string> argv = {"printf", "%s|", "a b", "$HOME", "*"};
  auto run = run_command(argv, 10s);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->out, "a b|$HOME|*|");
}

TEST(Command, LargeOutputOnBothStreamsDoesNotBlock) {
  // Each stream carries more than a pipe usually holds (64 KiB on Linux). A parent that read one
  // stream to its end before the other would leave the child blocked on the full one.
  auto run = sh("head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2");
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->out.size(), 300000u);
  EXPECT_EQ(run->err.size(), 300000u);
}

TEST(Command, AMissingProgramIsTheSystemError) {
  const std::vector<std::string> argv = {"kvharbor-no-such-tool"};
  auto run = run_command(argv, 10s);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error(), "No such file or directory (os error 2)");
}

TEST(Command, AChildTheSystemReapsStillGivesItsOutput) {
  // An embedding process that ignores SIGCHLD has its children reaped by
  // the kernel: the exit status is lost, the output is not.
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &saved), 0);
  auto run = sh("printf 'out\\n'; sleep 0.05");
  // The signal setting belongs to the whole process, so it is restored before the assertions,
  // which could leave the test early.
  sigaction(SIGCHLD, &saved, nullptr);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_TRUE(run->success);
  EXPECT_EQ(run->out, "out\n");
}

TEST(Command, AChildThatOutlivesTheBoundIsKilled) {
  // With exec, sleep replaces the shell, so the killed process is the sleeping one itself.
  auto run = sh("exec sleep 30", 100ms);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error(), "timed out after 100 ms");
  // Closing its outputs does not buy a child more time.
  run = sh("exec >/dev/null 2>&1; exec sleep 30", 100ms);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error(), "timed out after 100 ms");
}

}  // namespace
}  // namespace kvharbor_core
