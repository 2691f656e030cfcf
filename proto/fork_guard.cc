#include "proto/fork_guard.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

namespace kvharbor::rpc {

namespace {

// Which file a fenced descriptor named when it was fenced.
struct Fenced {
  int fd;
  dev_t device;
  ino_t inode;
};

// The fences of this process. A forked child starts from a fresh copy: the
// parent's threads that might have held its lock do not exist there.
struct State {
  std::mutex mu;
  std::uint64_t next_fence = 0;                         // guarded by mu
  std::map<std::uint64_t, std::vector<Fenced>> fences;  // guarded by mu
};

// Replaced only in a forked child, while it has a single thread.
std::atomic<State*> g_state{new State};
std::atomic<std::uint64_t> g_generation{0};

State& state() { return *g_state.load(std::memory_order_acquire); }

void prepare() {
  State& s = state();
  // Held across the fork: no other thread can be half-way through changing
  // the state at the moment the child's copy is taken.
  s.mu.lock();
}

void after_fork_in_parent() { state().mu.unlock(); }

// Points `fd` at a socket whose peer has gone: reads see the end, writes
// fail.
void replace_by_dead_socket(int fd) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    // Without a spare socket, closing still keeps the child off the parent's
    // peer; the number may then be reused, which only this child can see.
    close(fd);
    return;
  }
  close(pair[1]);
  dup3(pair[0], fd, O_CLOEXEC);
  close(pair[0]);
}

void after_fork_in_child() {
  State& old = state();  // its lock is held by this very thread
  for (const auto& [id, fds] : old.fences) {
    for (const Fenced& f : fds) {
      struct stat st {};
      if (fstat(f.fd, &st) == 0 && st.st_dev == f.device && st.st_ino == f.inode) {
        replace_by_dead_socket(f.fd);
      }
    }
  }
  g_generation.fetch_add(1, std::memory_order_release);
  // The old state is left as it is, lock held: nothing may wait on it now.
  g_state.store(new State, std::memory_order_release);
}

}  // namespace

void install_fork_handlers() {
  static std::once_flag once;
  std::call_once(once,
                 [] { pthread_atfork(&prepare, &after_fork_in_parent, &after_fork_in_child); });
}

std::uint64_t process_generation() { return g_generation.load(std::memory_order_acquire); }

ChildFence::ChildFence(const std::vector<int>& fds) {
  std::vector<Fenced> fenced;
  for (int fd : fds) {
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0) fenced.push_back({fd, st.st_dev, st.st_ino});
  }
  generation_ = process_generation();
  State& s = state();
  std::lock_guard lock(s.mu);
  id_ = s.next_fence++;
  s.fences.emplace(id_, std::move(fenced));
}

ChildFence::~ChildFence() {
  if (generation_ != process_generation()) return;
  State& s = state();
  std::lock_guard lock(s.mu);
  s.fences.erase(id_);
}

}  // namespace kvharbor::rpc
