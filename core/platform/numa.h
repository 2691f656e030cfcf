// NUMA topology and thread placement: which NUMA nodes the host has, which
// node lies nearest to each GPU, which CPUs belong to each node, and
// running work on a node's CPUs. Facts come from the sysfs node directory
// and from `nvidia-smi`, run as a child process; every missing or
// unreadable fact degrades to a single node or to an unknown node, so
// nothing here ever fails the engine.
//
// All records use the target "kvharbor_core::numa".
//
// Thread-safety: NumaNode and NumaTopology are immutable values, readable
// from any thread. The free functions are safe from any thread;
// pin_thread_to_numa_node affects only the calling thread.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/channel.h"
#include "core/base/fatal.h"
#include "core/base/format.h"
#include "core/base/os_error.h"
#include "core/base/thread.h"

namespace kvharbor_core {

// A NUMA node number; all bits set is UNKNOWN. Shown as "NUMA0" or
// "UNKNOWN"; its debug form is "NumaNode(0)".
class NumaNode {
 public:
  static constexpr std::uint32_t kUnknownValue = UINT32_MAX;

  constexpr NumaNode() = default;  // UNKNOWN
  constexpr explicit NumaNode(std::uint32_t value) : value_(value) {}
  static constexpr NumaNode unknown() { return NumaNode(); }

  constexpr std::uint32_t value() const { return value_; }
  constexpr bool is_unknown() const { return value_ == kUnknownValue; }

  std::string display() const;
  std::string debug() const;

  friend constexpr auto operator<=>(NumaNode, NumaNode) = default;

 private:
  std::uint32_t value_ = kUnknownValue;
};

// The debug form of an optional node: "Some(NumaNode(1))", or "None".
std::string debug_node(std::optional<NumaNode> node);

// The host's nodes and each GPU's nearest node, detected once per engine.
class NumaTopology {
 public:
  // What detection reads; production uses the defaults.
  struct Sources {
    std::string node_dir = "/sys/devices/system/node";
    std::string nvidia_smi = "nvidia-smi";  // looked up on PATH
  };

  // Never fails: see the file comment for what each failure degrades to.
  // Blocks for one `nvidia-smi` run plus one per GPU, one after the other.
  static NumaTopology detect();
  static NumaTopology detect(const Sources& sources);

  NumaTopology(std::vector<NumaNode> nodes, std::vector<NumaNode> gpu_nodes)
      : nodes_(std::move(nodes)), gpu_nodes_(std::move(gpu_nodes)) {}

  // Strictly ascending; never empty.
  const std::vector<NumaNode>& nodes() const { return nodes_; }
  std::size_t node_count() const { return nodes_.size(); }
  // One entry per GPU index from 0 to the GPU count minus one.
  const std::vector<NumaNode>& gpu_nodes() const { return gpu_nodes_; }
  // UNKNOWN for an index the map does not hold.
  NumaNode gpu_node(std::uint32_t gpu_index) const;

  // Logs "=== GPU-NUMA Topology ===", the node count, then each GPU's node
  // or a warning that no GPU affinity is known.
  void log_summary() const;

 private:
  std::vector<NumaNode> nodes_;
  std::vector<NumaNode> gpu_nodes_;
};

namespace numa {

inline constexpr char kSysfsNodeDir[] = "/sys/devices/system/node";

// How long one `nvidia-smi` query may take before it is killed and counts
// as failed to execute.
inline constexpr std::chrono::milliseconds kNvidiaSmiTimeout{10'000};

// The most GPUs a host is believed to have. A larger count from
// `nvidia-smi` is a broken tool, not a host: believing it would start one
// child process per index and reserve the GPU map for all of them.
inline constexpr std::uint32_t kMaxGpuCount = 1024;

// CPU numbers from this one up are refused in a cpulist: no kernel numbers
// CPUs that high (NR_CPUS is at most 8192 today), and a range reaching past
// it ("0-18446744073709551615") would be listed CPU by CPU until memory ran
// out.
inline constexpr std::size_t kMaxCpus = 1 << 16;

// Node number to its CPUs, ascending and without duplicates (possibly
// none: a node with memory but no CPUs).
using CpuTopology = std::map<std::uint32_t, std::vector<std::size_t>>;

// GPU count from `nvidia-smi --query-gpu=count --format=csv,noheader`;
// 0 with a warning when the tool is missing, fails, prints no number or a
// count above kMaxGpuCount.
std::uint32_t query_gpu_count(const std::string& nvidia_smi = "nvidia-smi");

// Nearest node of one GPU from `nvidia-smi topo --get-numa-id-of-nearby-cpu
// -i <index>`; UNKNOWN, without a record, on any failure.
NumaNode get_device_numa_node(std::uint32_t gpu_index,
                              const std::string& nvidia_smi = "nvidia-smi");

// The parsing halves of the two queries, on the tool's standard output.
std::expected<std::uint32_t, std::string> parse_gpu_count(std::string_view output);
NumaNode parse_nearby_numa_id(std::string_view output);

// Parses a cpulist ("0-3,8-11"). Errors: "Invalid CPU range format: {}",
// "Invalid CPU ID: {}" (also for a CPU number of kMaxCpus or more).
std::expected<std::vector<std::size_t>, std::string> parse_cpulist(std::string_view text);

// Reads every "node<N>/cpulist" below `node_dir`.
std::expected<CpuTopology, std::string> read_cpu_topology_from_sysfs(
    const std::string& node_dir = kSysfsNodeDir);

// Binds the calling thread to the CPUs of `node`, read from sysfs afresh.
std::expected<void, std::string> pin_thread_to_numa_node(
    NumaNode node, const std::string& node_dir = kSysfsNodeDir);

namespace detail {

template <typename T>
struct IsFatalResult : std::false_type {};
template <typename T>
struct IsFatalResult<std::expected<T, Fatal>> : std::true_type {};

std::string spawn_error_text(int error);

}  // namespace detail

// Runs `producer` on a new thread "numa{}-init" bound to `node` and returns
// what it produced; the caller blocks until the thread has handed its value
// over and ended. The producer thus runs, and touches its memory first, on
// the node's CPUs.
//
// A producer that returns std::expected<T, Fatal> and fails fatally ends
// its thread without a value, after the fatal-error report was written on
// standard error there: the caller then gets "NUMA thread panicked or
// closed channel".
//
// Errors: "Cannot run on unknown NUMA node" (no thread is started),
// "Failed to spawn NUMA thread: {}", "NUMA thread panicked or closed
// channel", or the thread's pinning error.
//
// Happens-before: everything the producer did happens-before this returns
// (the value crosses a channel, then the thread is joined).
template <typename F>
requires std::invocable<F&>
auto run_on_numa(NumaNode node, F producer, const std::string& node_dir = kSysfsNodeDir)
    -> std::expected<std::invoke_result_t<F&>, std::string> {
  using Value = std::invoke_result_t<F&>;
  using Message = std::expected<Value, std::string>;
  if (node.is_unknown()) return std::unexpected(std::string("Cannot run on unknown NUMA node"));

  auto [tx, rx] = channel::oneshot<Message>();
  auto thread =
      Thread::spawn(fmt::format("numa{}-init", node.value()),
                    [node, node_dir, producer = std::move(producer), tx = std::move(tx)]() mutable {
                      auto pinned = pin_thread_to_numa_node(node, node_dir);
                      if (!pinned) {
                        std::move(tx).send(Message(std::unexpect, std::move(pinned.error())));
                        return;
                      }
                      Value value = producer();
                      if constexpr (detail::IsFatalResult<Value>::value) {
                        if (!value.has_value()) {
                          report_fatal(value.error());
                          return;  // the sender goes with this closure: the channel closes empty
                        }
                      }
                      std::move(tx).send(Message(std::in_place, std::move(value)));
                    });
  if (!thread) return std::unexpected(detail::spawn_error_text(thread.error()));

  std::optional<Message> message = rx.recv();
  if (!message) {
    thread->detach();  // let it finish on its own
    return std::unexpected(std::string("NUMA thread panicked or closed channel"));
  }
  thread->join();
  return std::move(*message);
}

}  // namespace numa
}  // namespace kvharbor_core
