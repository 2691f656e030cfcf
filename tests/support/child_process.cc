#include "tests/support/child_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/platform/command.h"

namespace kvharbor_test {

ChildResult run_in_child(const std::function<void()>& body, const std::vector<EnvSetting>& env) {
  return RunningChild(body, env).finish();
}

RunningChild::RunningChild(const std::function<void()>& body, const std::vector<EnvSetting>& env) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0) {
    result_.emplace();
    return;
  }
  if (pipe(err_pipe) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    result_.emplace();
    return;
  }
  // What the parent buffered is written now, or the child would write its
  // copy of it into the pipes.
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    for (const EnvSetting& e : env) {
      if (e.value) {
        setenv(e.name.c_str(), e.value->c_str(), 1);
      } else {
        unsetenv(e.name.c_str());
      }
    }
    body();
    std::fflush(nullptr);  // what the body printed through stdio reaches the pipes
    // A failed expectation in the child shows in its exit code, so that
    // the parent's check of the code catches it.
    _exit(::testing::Test::HasFailure() ? kChildTestFailed : 0);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_ = out_pipe[0];
  err_ = err_pipe[0];
  if (pid_ < 0) finish();
}

RunningChild::~RunningChild() { finish(); }

const ChildResult& RunningChild::finish() {
  if (result_) return *result_;
  ChildResult& result = result_.emplace();
  kvharbor_core::read_until_closed(out_, err_, result.out, result.err, std::nullopt);
  close(out_);
  close(err_);
  int status = 0;
  if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status))
    result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace kvharbor_test
