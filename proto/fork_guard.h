// Forks and the gRPC runtime: what a process must do so that a forked child
// never reaches the connections of its parent.
//
// Inference servers fork their workers. gRPC's own fork support (1.51) stops
// and restarts gRPC's threads around a fork but leaves the child holding the
// parent's connections: the child's copies of their sockets stay open, and
// anything that runs on them in the child (a keep-alive timer, a call on a
// client made before the fork) writes into the parent's HTTP/2 stream. So
// this process prepares every fork itself, through handlers installed once
// when the RPC runtime starts:
//
//   before the fork  wait until no thread is inside gRPC (every use of gRPC
//                    runs in a GrpcSection; long waits step out of theirs
//                    between slices), then let gRPC stop its threads;
//   in the parent    let gRPC restart its threads; waiting calls go on;
//   in the child     replace every descriptor behind a ChildFence by a
//                    socket whose peer is gone (nothing in the child can
//                    reach the parent's peers through them any more), let
//                    gRPC restart its threads, and advance the process
//                    generation: objects made before the fork see the change
//                    and never use gRPC again.
//
// gRPC must poll with its "poll" engine for this to hold: its default epoll
// engine keeps one epoll set that parent and child would go on sharing. The
// runtime starts gRPC that way (proto/runtime.h).
//
// Thread-safety: internally synchronized; the handlers run on the forking
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace kvharbor::rpc {

// How long a thread waiting inside gRPC may hold up a fork.
inline constexpr std::chrono::milliseconds kForkSlice{50};

// Installs the fork handlers; later calls do nothing.
void install_fork_handlers();

// 0 in a process that was not forked from one that had installed the
// handlers; one more in each forked child.
std::uint64_t process_generation();

// Marks a thread as using gRPC. A fork waits until no thread is inside a
// section; a section begun while a fork is being prepared waits for it to
// end.
//
// REQUIRES: nothing inside a section blocks on a lock that a thread waiting
// to begin a section may hold (sections hold gRPC calls only).
class GrpcSection {
 public:
  GrpcSection();
  ~GrpcSection();
  GrpcSection(const GrpcSection&) = delete;
  GrpcSection& operator=(const GrpcSection&) = delete;

  // Steps out of the section while a fork is being prepared and back in
  // once it is over; returns at once when none is. For a long wait inside
  // gRPC: called between slices of at most kForkSlice.
  void let_fork_through();
};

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
