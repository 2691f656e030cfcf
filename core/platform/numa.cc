/*
 * Finds out which NUMA nodes the host has and which node each GPU is nearest to, and binds the
 * calling thread to one node's CPUs. GPU facts come from running nvidia-smi, first for the count
 * and then per index; node facts come from the sysfs node directory. Parsing is split from running
 * and reading, so the parsers work on plain text. Helpers report failure as an error text, zero or
 * UNKNOWN, and detect() turns these into a usable topology. Pinning doesn't use a detected
 * topology: it reads sysfs again and needs a node that is listed there with at least one CPU.
 */
#include "core/platform/numa.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/base/format.h"
#include "core/base/logging.h"
#include "core/base/text.h"
#include "core/platform/command.h"

namespace kvharbor_core {
namespace {

constexpr std::string_view kTarget = "kvharbor_core::numa";

// The affinity mask the kernel is handed at least: CPUs 0 to 1023.
constexpr std::size_t kMinMaskCpus = 1024;

// Reads a whole file as text. Fails with the system error text, or with the
// text a UTF-8 check gives for content that is not UTF-8.
std::expected<std::string, std::string> read_text_file(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of child processes such as the nvidia-smi runs, which
  // another thread may start at the same moment.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error_text());
  std::string text;
  char buf[4096];
  // Reads until a read returns 0 rather than trusting a file size, since sysfs files don't report
  // the length of their content. A read interrupted by a signal is simply repeated.
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close() may overwrite errno, and the text must describe the failed
      // read.
      const int error = errno;
      ::close(fd);
      return std::unexpected(os_error_text(error));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(text))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string NumaNode::display() const {
  return is_unknown() ? std::string("UNKNOWN") : fmt::format("NUMA{}", value_);
}

std::string NumaNode::debug() const { return fmt::format("NumaNode({})", value_); }

std::string debug_node(std::optional<NumaNode> node) {
  return node ? fmt::format("Some({})", node->debug()) : std::string("None");
}

// The bounds check also covers the empty map left when the GPU count could not be queried: every
// index then gives UNKNOWN.
NumaNode NumaTopology::gpu_node(std::uint32_t gpu_index) const {
  return gpu_index < gpu_nodes_.size() ? gpu_nodes_[gpu_index] : NumaNode::unknown();
}

NumaTopology NumaTopology::detect() { return detect(Sources{}); }

NumaTopology NumaTopology::detect(const Sources& sources) {
  // A failed query gives 0, so the loop starts no further child processes and the GPU map stays
  // empty. A failure for a single GPU still adds an UNKNOWN entry, which keeps positions equal to
  // GPU indices.
  const std::uint32_t gpu_count = numa::query_gpu_count(sources.nvidia_smi);
  std::vector<NumaNode> gpu_nodes;
  gpu_nodes.reserve(gpu_count);
  for (std::uint32_t gpu = 0; gpu < gpu_count; ++gpu) {
    gpu_nodes.push_back(numa::get_device_numa_node(gpu, sources.nvidia_smi));
  }
  std::vector<NumaNode> nodes;
  // The result is a map ordered by node number, so the nodes come out ascending whatever order the
  // directory was listed in. One malformed node name or cpulist fails the whole read and leads to
  // the single node 0 below.
  if (auto cpus = numa::read_cpu_topology_from_sysfs(sources.node_dir)) {
    for (const auto& [node, cpu_list] : *cpus) nodes.emplace_back(node);
  } else {
    nodes.emplace_back(0);  // a host without a readable node directory is one node
  }
  return NumaTopology(std::move(nodes), std::move(gpu_nodes));
}

void NumaTopology::log_summary() const {
  KVH_INFO(kTarget, "=== GPU-NUMA Topology ===");
  KVH_INFO(kTarget, "NUMA nodes: {}", nodes_.size());
  if (gpu_nodes_.empty()) {
    KVH_WARN(kTarget, "No GPU NUMA affinity detected (nvidia-smi unavailable?)");
    return;
  }
  for (std::size_t gpu = 0; gpu < gpu_nodes_.size(); ++gpu) {
    KVH_INFO(kTarget, "  GPU {} -> {}", gpu, gpu_nodes_[gpu]);
  }
}

namespace numa {

// Only the first line counts: nvidia-smi prints one row per GPU, each repeating the total, so two
// GPUs give "2" twice and the result is 2. The limit is inclusive: 1024 is accepted, 1025 refused.
std::expected<std::uint32_t, std::string> parse_gpu_count(std::string_view output) {
  const std::string_view text = trim_whitespace(first_line(output));
  auto count = parse_u32(text);
  if (!count)
    return std::unexpected(fmt::format("Failed to parse GPU count '{}': {}", text, count.error()));
  if (*count > kMaxGpuCount) {
    return std::unexpected(
        fmt::format("Failed to parse GPU count '{}': more than {} GPUs is not a plausible count",
                    text, kMaxGpuCount));
  }
  return *count;
}

std::uint32_t query_gpu_count(const std::string& nvidia_smi) {
  const std::string argv[] = {nvidia_smi, "--query-gpu=count", "--format=csv,noheader"};
  auto run = run_command(argv, kNvidiaSmiTimeout);
  // Two separate failures: no result at all when the tool could not be run or timed out, and a
  // finished run that reports failure, whose standard error is then logged.
  if (!run) {
    KVH_WARN(kTarget, "nvidia-smi not found or failed to execute: {}", run.error());
    return 0;
  }
  if (!run->success) {
    KVH_WARN(kTarget, "nvidia-smi failed: {}", lossy_utf8(run->err));
    return 0;
  }
  auto count = parse_gpu_count(lossy_utf8(run->out));
  if (!count) {
    KVH_WARN(kTarget, "{}", count.error());
    return 0;
  }
  return *count;
}

// Takes the text between the first colon and the second, or the end of the line. "node: 1" and
// "node: 1: x" both give node 1; a line without a colon, or with no number in that field, gives
// UNKNOWN.
NumaNode parse_nearby_numa_id(std::string_view output) {
  const std::string_view line = first_line(output);
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return NumaNode::unknown();
  std::string_view field = line.substr(colon + 1);
  field = field.substr(0, field.find(':'));
  auto id = parse_u32(trim_whitespace(field));
  return id ? NumaNode(*id) : NumaNode::unknown();
}

NumaNode get_device_numa_node(std::uint32_t gpu_index, const std::string& nvidia_smi) {
  const std::string argv[] = {nvidia_smi, "topo", "--get-numa-id-of-nearby-cpu", "-i",
                              std::to_string(gpu_index)};
  auto run = run_command(argv, kNvidiaSmiTimeout);
  if (!run || !run->success || !is_valid_utf8(run->out)) return NumaNode::unknown();
  return parse_nearby_numa_id(run->out);
}

// Blank text is valid and gives an empty list, the case of a node without CPUs. Otherwise each
// comma-separated piece is one number or one range with both ends included: "0-2,2,5" gives 0, 1,
// 2, 5.
std::expected<std::vector<std::size_t>, std::string> parse_cpulist(std::string_view text) {
  text = trim_whitespace(text);
  std::vector<std::size_t> cpus;
  if (text.empty()) return cpus;
  auto parse_id = [](std::string_view part) -> std::expected<std::size_t, std::string> {
    auto id = parse_u64(part);
    // This limit keeps every index inside the bit table and bounds the range loop below, so
    // neither needs a check of its own.
    if (!id || *id >= kMaxCpus) return std::unexpected(fmt::format("Invalid CPU ID: {}", part));
    return static_cast<std::size_t>(*id);
  };
  // One bit per possible CPU: overlapping pieces cost nothing extra, and
  // the list comes out ascending and without duplicates.
  std::vector<bool> listed(kMaxCpus);
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    // For the last piece comma is npos, and the huge count this gives is cut by substr to the rest
    // of the text.
    const std::string_view piece = text.substr(start, comma - start);
    if (piece.find('-') != std::string_view::npos) {
      const std::size_t dash = piece.find('-');
      if (piece.find('-', dash + 1) != std::string_view::npos) {
        return std::unexpected(fmt::format("Invalid CPU range format: {}", piece));
      }
      auto first = parse_id(piece.substr(0, dash));
      if (!first) return std::unexpected(first.error());
      auto last = parse_id(piece.substr(dash + 1));
      if (!last) return std::unexpected(last.error());
      // A range whose first number is above its last, such as "5-3", marks nothing and is no
      // error.
      for (std::size_t cpu = *first; cpu <= *last; ++cpu) listed[cpu] = true;
    } else {
      auto id = parse_id(piece);
      if (!id) return std::unexpected(id.error());
      listed[*id] = true;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  for (std::size_t cpu = 0; cpu < kMaxCpus; ++cpu) {
    if (listed[cpu]) cpus.push_back(cpu);
  }
  return cpus;
}

std::expected<CpuTopology, std::string> read_cpu_topology_from_sysfs(const std::string& node_dir) {
  if (!path_exists(node_dir)) {
    return std::unexpected(fmt::format("NUMA not supported: {} not found", node_dir));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(node_dir.c_str()), closedir);
  if (!dir)
    return std::unexpected(fmt::format("Failed to read node directory: {}", last_os_error_text()));

  CpuTopology topology;
  while (true) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) break;  // the end, or an entry that cannot be read
    // The view points into the entry readdir returned, which the next readdir may overwrite, so it
    // must not be kept beyond this pass of the loop.
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The directory also holds entries that are not nodes, such as "online"; these are skipped. A
    // name that does start with "node" must go on with a number, or the whole read fails.
    if (!is_valid_utf8(name) || !name.starts_with("node")) continue;
    auto node = parse_u32(name.substr(4));
    if (!node) return std::unexpected(fmt::format("Invalid node directory name: {}", name));
    const std::string cpulist = fmt::format("{}/{}/cpulist", node_dir, name);
    // A node without a cpulist file is left out of the map, while one with an empty file is kept
    // with no CPUs. Pinning reports the two cases with different errors.
    if (!path_exists(cpulist)) continue;
    auto content = read_text_file(cpulist);
    if (!content)
      return std::unexpected(fmt::format("Failed to read {}: {}", cpulist, content.error()));
    auto cpus = parse_cpulist(*content);
    if (!cpus) return std::unexpected(std::move(cpus.error()));
    topology[*node] = std::move(*cpus);
  }
  if (topology.empty()) return std::unexpected(std::string("No NUMA nodes found"));
  return topology;
}

std::expected<void, std::string> pin_thread_to_numa_node(NumaNode node,
                                                         const std::string& node_dir) {
  if (node.is_unknown()) return std::unexpected(std::string("Cannot pin to unknown NUMA node"));
  auto topology = read_cpu_topology_from_sysfs(node_dir);
  if (!topology) {
    return std::unexpected(fmt::format("Failed to get NUMA topology: {}", topology.error()));
  }
  const auto found = topology->find(node.value());
  if (found == topology->end()) {
    return std::unexpected(fmt::format("No CPUs found for NUMA node {}", node.value()));
  }
  const std::vector<std::size_t>& cpus = found->second;
  if (cpus.empty()) {
    return std::unexpected(fmt::format("CPU list is empty for NUMA node {}", node.value()));
  }
  // Hosts with more than 1024 CPUs get a mask large enough for their
  // highest CPU rather than losing the CPUs above 1023.
  const std::size_t mask_cpus = std::max(kMinMaskCpus, cpus.back() + 1);
  auto free_mask = [](cpu_set_t* set) { CPU_FREE(set); };
  std::unique_ptr<cpu_set_t, decltype(free_mask)> mask(CPU_ALLOC(mask_cpus), free_mask);
  if (!mask)
    return std::unexpected(fmt::format("sched_setaffinity failed: {}", os_error_text(ENOMEM)));
  // The size is rounded up to whole mask words, 192 bytes for 1501 CPUs on a 64-bit host.
  // CPU_ALLOC does not clear the memory, so it is zeroed before bits are set.
  const std::size_t mask_bytes = CPU_ALLOC_SIZE(mask_cpus);
  CPU_ZERO_S(mask_bytes, mask.get());
  for (std::size_t cpu : cpus) CPU_SET_S(cpu, mask_bytes, mask.get());
  // Thread id 0 means the calling thread, so other threads keep their affinity.
  if (sched_setaffinity(0, mask_bytes, mask.get()) != 0) {
    return std::unexpected(fmt::format("sched_setaffinity failed: {}", last_os_error_text()));
  }
  return {};
}

namespace detail {

std::string spawn_error_text(int error) {
  return fmt::format("Failed to spawn NUMA thread: {}", os_error_text(error));
}

}  // namespace detail
}  // namespace numa
}  // namespace kvharbor_core
