// Runs a piece of test code in a forked child and captures what it writes
// to standard output and standard error, for behaviour that is once per
// process (logging set-up) or that another process must observe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kvharbor_test {

// The exit code of a child in which a GoogleTest expectation failed.
inline constexpr int kChildTestFailed = 86;

struct ChildResult {
  int exit_code = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
};

struct EnvSetting {
  std::string name;
  std::optional<std::string> value;  // nullopt unsets
};

// Forks, applies `env` in the child, runs `body` there with standard output
// and standard error redirected into pipes, and exits the child with 0, or
// kChildTestFailed when an expectation failed in it (or whatever `body`
// passes to _exit). REQUIRES: no other thread running.
ChildResult run_in_child(const std::function<void()>& body,
                         const std::vector<EnvSetting>& env = {});

// A child started like run_in_child that runs on while the parent goes on,
// for behaviour that needs two live processes. What the child writes waits
// in the pipes until finish() (or the destructor) reads it, so the child
// must not write more than a pipe holds (64 KiB) before then.
class RunningChild {
 public:
  RunningChild(const std::function<void()>& body, const std::vector<EnvSetting>& env = {});
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;
  ~RunningChild();

  // Waits for the child to end and returns what it wrote and its exit
  // code. Only the first call waits; later ones return the same result.
  const ChildResult& finish();

 private:
  int pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::optional<ChildResult> result_;
};

}  // namespace kvharbor_test
