#include "core/platform/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/fd.h"
#include "core/base/os_error.h"

extern char** environ;

namespace kvharbor_core {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  Fd read_end;
  Fd write_end;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  // Close-on-exec, so that a child started concurrently by another thread
  // does not inherit our ends and hold them open.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// spawn file actions, destroyed when dropped.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

bool read_until_closed(int out_fd, int err_fd, std::string& out, std::string& err,
                       std::optional<std::chrono::steady_clock::time_point> deadline) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  while (open > 0) {
    const int ready = poll(fds, 2, deadline ? remaining_ms(*deadline) : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return false;
    if (ready < 0) return true;  // nothing more can be read
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // at its end; the caller closes it
        --open;
      }
    }
  }
  return true;
}

std::expected<CommandOutput, std::string> run_command(std::span<const std::string> argv,
                                                      std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(os_error_text(out_pipe.error()));
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(os_error_text(err_pipe.error()));

  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out_pipe->write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err_pipe->write_end.get(), STDERR_FILENO);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ);
  if (rc != 0) return std::unexpected(os_error_text(rc));
  out_pipe->write_end.reset();
  err_pipe->write_end.reset();

  CommandOutput output;
  bool timed_out = !read_until_closed(out_pipe->read_end.get(), err_pipe->read_end.get(),
                                      output.out, output.err, deadline);

  // The child may close its outputs and still run: keep to the deadline
  // while waiting for it to exit.
  int status = 0;
  std::chrono::milliseconds nap{1};
  while (!timed_out) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno == ECHILD) {
      // The kernel reaped the child itself (the process ignores SIGCHLD):
      // its exit status is lost, but it has ended and its output is all
      // here. Like CPython's subprocess, count it as having exited with 0;
      // and never signal a pid that may belong to another process by now.
      status = 0;
      break;
    }
    if (done < 0 && errno != EINTR) {
      const int error = errno;
      kill(pid, SIGKILL);
      return std::unexpected(os_error_text(error));
    }
    if (remaining_ms(deadline) == 0) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(nap);
    nap = std::min(nap * 2, std::chrono::milliseconds{20});
  }
  if (timed_out) {
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(fmt::format("timed out after {} ms", timeout.count()));
  }
  output.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return output;
}

}  // namespace kvharbor_core
