// Forks: what a process must do so that a forked child never reaches the
// connections of its parent.
//
// Inference servers fork their workers. A child holds copies of every
// descriptor of its parent, so anything that ran in the child on a client
// made before the fork (a keep-alive ping, a call) would write into the
// parent's HTTP/2 connection. Handlers installed once, when the RPC runtime
// starts, prepare every fork:
//
//   before the fork  take the fence registry's lock, so that the child's
//                    copy of it is whole;
//   in the parent    release it; calls in flight go on untouched;
//   in the child     replace every descriptor behind a ChildFence by a
//                    socket whose peer is gone (nothing in the child can
//                    reach the parent's peers through them any more) and
//                    advance the process generation: objects made before
//                    the fork see the change and never touch their state
//                    again (its locks may have been held by threads that do
//                    not exist in the child).
//
// Thread-safety: internally synchronized; the handlers run on the forking
// thread.
#pragma once

#include <cstdint>
#include <vector>

namespace kvharbor::rpc {

// Installs the fork handlers; later calls do nothing.
void install_fork_handlers();

// 0 in a process that was not forked from one that had installed the
// handlers; one more in each forked child.
std::uint64_t process_generation();

// Descriptors that a forked child must not use: while the fence stands, a
// child finds each of them replaced by a socket whose peer is gone. A
// descriptor that has since been closed and reused for another file is left
// alone (the fence remembers which file each one named).
class ChildFence {
 public:
  explicit ChildFence(const std::vector<int>& fds);
  ~ChildFence();
  ChildFence(const ChildFence&) = delete;
  ChildFence& operator=(const ChildFence&) = delete;

 private:
  std::uint64_t id_;
  std::uint64_t generation_;  // a fence made before a fork is gone in the child
};

}  // namespace kvharbor::rpc
