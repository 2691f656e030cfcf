// Runs a platform tool as a child process and collects what it printed:
// started without a shell (the program is looked up on PATH), with an empty
// standard input, standard output and standard error captured, and a bound
// on how long the caller waits.
//
// Thread-safety: safe from any thread; each call owns its child.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace kvharbor_core {

struct CommandOutput {
  // Exited normally with status 0; also when the kernel reaped the child
  // before its status could be read (the process ignores SIGCHLD).
  bool success = false;
  std::string out;  // standard output, raw bytes
  std::string err;  // standard error, raw bytes
};

// Appends what `out_fd` and `err_fd` deliver to `out` and `err` until both
// reach their end. Returns false when `deadline` passed first.
bool read_until_closed(int out_fd, int err_fd, std::string& out, std::string& err,
                       std::optional<std::chrono::steady_clock::time_point> deadline);

// Runs argv[0] with the arguments argv[1..]. Fails with the system error
// text when the program cannot be started ("No such file or directory (os
// error 2)") or waited for, and with "timed out after {} ms" when it has not
// ended within `timeout`; the child is then killed and reaped.
// REQUIRES: argv is not empty.
std::expected<CommandOutput, std::string> run_command(std::span<const std::string> argv,
                                                      std::chrono::milliseconds timeout);

}  // namespace kvharbor_core
