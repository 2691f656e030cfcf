/*
 * Gives tests scratch directories, temporary environment values, pipes, CPU and thread queries,
 * and a parser for log output. The directory, environment and pipe objects undo their effect in
 * the destructor, so a test that leaves early still cleans up. The waiting helpers poll and give
 * up after 30 seconds, reporting the failure through their result. Log text is first split into
 * records, which are then searched by level and content.
 */
#include "tests/support/fixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace kvharbor_test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string.
  std::string pattern = (fs::temp_directory_path() / "kvharbor_test_XXXXXX").string();
  path_ = mkdtemp(pattern.data());
}

// A moved-from path need not be empty. Clearing it stops the source's destructor from deleting the
// directory that now belongs to the new object.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir::~TempDir() {
  if (!path_.empty()) {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
}

void TempDir::write(const fs::path& relative, std::string_view content) const {
  fs::create_directories((path_ / relative).parent_path());
  // The temporary stream is closed at the end of the statement, so the content is in the file on
  // return.
  std::ofstream(path_ / relative, std::ios::binary) << content;
}

void TempDir::mkdir(const fs::path& relative) const { fs::create_directories(path_ / relative); }

std::string TempDir::script(const std::string& name, std::string_view body) const {
  write(name, "#!/bin/sh\n" + std::string(body) + "\n");
  fs::permissions(path_ / name, fs::perms::owner_all);
  return (path_ / name).string();
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // The old value is copied before setenv or unsetenv can invalidate the pointer. An unset
  // variable leaves old_ empty, and the destructor then unsets it again.
  if (const char* old = std::getenv(name)) old_ = old;
  value ? setenv(name, value->c_str(), 1) : unsetenv(name);
}

ScopedEnv::~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

Pipe::Pipe(std::size_t capacity) {
  // The kernel may round the capacity up, so the pipe can hold more than was asked for.
  if (pipe2(fds_, O_CLOEXEC) != 0 || fcntl(fds_[1], F_SETPIPE_SZ, static_cast<int>(capacity)) < 0) {
    std::perror("pipe");
    std::abort();
  }
}

Pipe::~Pipe() {
  close(fds_[0]);
  close(fds_[1]);
}

// Returns fewer bytes than asked for when 30 seconds pass without data, or on end of file or an
// error. The time limit starts afresh with each wait.
std::string Pipe::read(std::size_t bytes) const {
  std::string text(bytes, '\0');
  std::size_t got = 0;
  while (got < bytes) {
    pollfd readable{fds_[0], POLLIN, 0};
    if (poll(&readable, 1, 30'000) != 1) break;
    const ssize_t n = ::read(fds_[0], text.data() + got, bytes - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

// A write may take only part of the bytes, so the rest is sent again. It blocks while the pipe is
// full and nobody reads.
void Pipe::write(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fds_[1], bytes.data(), bytes.size());
    if (n <= 0) {
      std::perror("pipe write");
      std::abort();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::vector<std::size_t> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::vector<std::size_t> cpus;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Every node lists the same single CPU, the first this thread may run on. With nodes 0 and 1 and
// CPU 2, both cpulist files contain "2".
TempDir node_dir_with(std::initializer_list<unsigned> nodes) {
  TempDir dir;
  const std::vector<std::size_t> cpus = allowed_cpus();
  const std::string cpu = cpus.empty() ? "0" : std::to_string(cpus.front());
  for (unsigned node : nodes) dir.write("node" + std::to_string(node) + "/cpulist", cpu + "\n");
  return dir;
}

// Linux keeps at most 15 characters of a thread name, so a longer one never matches. A thread that
// ends during the scan yields an empty name.
std::vector<pid_t> thread_ids_named(std::string_view name) {
  std::vector<pid_t> tids;
  std::error_code ignored;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ignored)) {
    std::ifstream comm(task.path() / "comm");
    std::string thread_name;
    std::getline(comm, thread_name);
    if (thread_name == name) tids.push_back(std::stoi(task.path().filename().string()));
  }
  return tids;
}

bool wait_until_no_thread_named(std::string_view name) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (thread_ids_named(name).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// 0 means the load is still undecided, so a return of 0 tells the caller that the wait timed out.
std::int64_t await_load_state(const kvharbor_core::LoadState& record) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (record.get() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return record.get();
}

std::ostream& operator<<(std::ostream& os, const LogRecord& r) {
  return os << r.level << " " << r.target << ": " << r.message;
}

std::vector<LogRecord> records_of(const std::string& err) {
  static const std::regex line(R"(-?\d+ +([A-Z]+) (\S+): \S*:\d+ (.*))");
  // Lines that do not match in full are dropped. "7 ERROR kvharbor::transfer: a.cc:12 boom"
  // becomes level ERROR, target kvharbor::transfer and message "boom".
  std::vector<LogRecord> records;
  std::istringstream in(err);
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (std::regex_match(text, m, line)) records.push_back({m[1], m[2], m[3]});
  }
  return records;
}

bool has_record(const std::vector<LogRecord>& records, std::string_view level,
                std::string_view text) {
  for (const LogRecord& r : records) {
    // The level must be equal, while the text may appear anywhere in the message.
    if (r.level == level && r.message.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace kvharbor_test
