// Small fixtures shared by the C++ suites: scratch directories, scoped
// environment variables, the CPUs this process may use, and log records
// parsed back out of captured standard error.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/load_state.h"

namespace kvharbor_test {

// A scratch directory, removed with everything in it when dropped.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

  // Writes `content` to `relative`, creating its directories.
  void write(const std::filesystem::path& relative, std::string_view content) const;
  void mkdir(const std::filesystem::path& relative) const;
  // An executable shell script; returns its path.
  std::string script(const std::string& name, std::string_view body) const;

 private:
  std::filesystem::path path_;
};

// Sets an environment variable (or unsets it) until dropped. Tests run on
// one thread, and the children they start read the environment as it is.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A pipe, closed when dropped: stands in for a file whose I/O waits until
// the test lets it finish (a write waits for room, a read for bytes).
class Pipe {
 public:
  // `capacity`: the pipe's buffer in bytes (the kernel rounds it up to a
  // page).
  explicit Pipe(std::size_t capacity);
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }

  // Reads `bytes` bytes, or what arrived until nothing came for 30 s.
  std::string read(std::size_t bytes) const;
  // Writes all of `bytes`.
  void write(std::string_view bytes) const;

 private:
  int fds_[2];
};

// The CPUs this process may run on, ascending.
std::vector<std::size_t> allowed_cpus();

// A sysfs node directory in which each of `nodes` (node numbers) lists the
// first CPU this process may use, so that pinning to any of them works.
TempDir node_dir_with(std::initializer_list<unsigned> nodes);

// The threads of this process that carry `name`, by thread id.
std::vector<pid_t> thread_ids_named(std::string_view name);

// Waits (up to 30 s) until no thread of this process carries `name`;
// returns whether that happened. For threads nobody joins.
bool wait_until_no_thread_named(std::string_view name);

// Waits (up to 30 s) for a load-state record to leave 0; returns its state.
std::int64_t await_load_state(const kvharbor_core::LoadState& record);

// One log record of the plain layout, without its time, file and line.
struct LogRecord {
  std::string level;
  std::string target;
  std::string message;
  friend bool operator==(const LogRecord&, const LogRecord&) = default;
};
std::ostream& operator<<(std::ostream& os, const LogRecord& record);

// The records in captured standard error, in order; other lines are skipped.
std::vector<LogRecord> records_of(const std::string& err);

// Whether some record's message contains `text`.
bool has_record(const std::vector<LogRecord>& records, std::string_view level,
                std::string_view text);

}  // namespace kvharbor_test
