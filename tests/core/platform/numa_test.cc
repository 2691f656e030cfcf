/*
 * Checks NUMA discovery and thread pinning, from the text parsers up to whole detection runs. Node
 * directories are built in temporary folders and passed in as paths, while GPU answers come from
 * an nvidia-smi found on PATH, steered by environment variables or replaced by small scripts.
 * Tests of log output run detection in a child process and compare the records parsed from its
 * stderr. Where a pin could take hold, the work runs on a separate thread, because affinity
 * outlasts the call and would narrow the test runner's own thread.
 */
#include "core/platform/numa.h"

#include <sched.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/logging.h"
#include "tests/support/child_process.h"
#include "tests/support/fixtures.h"

namespace kvharbor_core {
namespace {

namespace fs = std::filesystem;
using numa::CpuTopology;

using kvharbor_test::LogRecord;
using kvharbor_test::records_of;
using kvharbor_test::ScopedEnv;
using kvharbor_test::TempDir;

// The first CPU this process may run on.
std::size_t first_allowed_cpu() { return kvharbor_test::allowed_cpus().front(); }

// The calling thread's CPUs (sched_getaffinity of 0 is the calling thread).
std::vector<std::size_t> affinity_of_this_thread() { return kvharbor_test::allowed_cpus(); }

// A node directory with node0 holding the first CPU we may use, and a node1
// with memory but no CPUs.
TempDir usable_node_dir() {
  // The CPU comes from the allowed set instead of being fixed at 0, because a cpuset may exclude
  // CPU 0 and sched_setaffinity would then fail with EINVAL.
  TempDir dir;
  dir.write("node0/cpulist", std::to_string(first_allowed_cpu()) + "\n");
  dir.write("node1/cpulist", "\n");
  return dir;
}

// Runs detection and the summary in a child with logging set up, and
// returns the records; the sim's nvidia-smi answers from `env`.
std::vector<LogRecord> detect_and_log(const std::vector<kvharbor_test::EnvSetting>& env,
                                      const std::string& node_dir) {
  // The caller's list is const, so the filter goes into a copy. It has to admit info, the level of
  // the summary lines.
  auto env_with_filter = env;
  env_with_filter.push_back({logging::kFilterEnvVar, "info"});
  const auto result = kvharbor_test::run_in_child(
      [&] {
        // Logging must be up before detection starts, since the tests also expect the warnings
        // that come ahead of the summary header.
        ASSERT_TRUE(logging::init_stderr(logging::kDefaultFilter).has_value());
        NumaTopology::detect({.node_dir = node_dir}).log_summary();
      },
      env_with_filter);
  // EXPECT is used because ASSERT needs a function that returns void. The child's stderr is
  // attached so that a failed child explains itself.
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return records_of(result.err);
}

// The unknown node is the largest 32-bit value, 4294967295, and also the default-constructed one.
// That is why it sorts after real nodes, while display() has to treat it apart from the NUMA<n>
// form.
TEST(NumaNode, DisplayDebugAndOrder) {
  EXPECT_EQ(NumaNode(0).display(), "NUMA0");
  EXPECT_EQ(NumaNode(1).display(), "NUMA1");
  EXPECT_EQ(NumaNode::unknown().display(), "UNKNOWN");
  EXPECT_EQ(NumaNode(4294967295u), NumaNode::unknown());
  EXPECT_EQ(NumaNode(1).debug(), "NumaNode(1)");
  EXPECT_EQ(NumaNode().debug(), "NumaNode(4294967295)");
  EXPECT_EQ(fmt::format("{}", NumaNode(3)), "NUMA3");
  EXPECT_LT(NumaNode(1), NumaNode(2));
  EXPECT_LT(NumaNode(2), NumaNode::unknown());
}

TEST(NumaCpulist, Grammar) {
  struct Case {
    std::string_view text;
    std::vector<std::size_t> cpus;
    std::string error;
  };
  // Results are sorted and free of duplicates: "3,1,1-2" names 3, 1, 1 and 2 and gives {1, 2, 3}.
  // A reversed range such as 5-3 adds nothing and is no error. Whitespace is dropped around the
  // whole text but not around an item, so "0, 1" fails on " 1". The first bad item decides the
  // error, as in "1,0-3-5,x".
  const Case cases[] = {
      {"0-3,8-11", {0, 1, 2, 3, 8, 9, 10, 11}, ""},
      {"3,1,1-2", {1, 2, 3}, ""},
      {"5-3", {}, ""},
      {"0,5-3", {0}, ""},
      {" \t\n", {}, ""},
      {"0-14\n", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, ""},
      {"+2,+3-+4", {2, 3, 4}, ""},
      {"0-3-5", {}, "Invalid CPU range format: 0-3-5"},
      {"1,0-3-5,x", {}, "Invalid CPU range format: 0-3-5"},
      {"0, 1", {}, "Invalid CPU ID:  1"},
      {"0,,1", {}, "Invalid CPU ID: "},
      {"0,", {}, "Invalid CPU ID: "},
      {"-5", {}, "Invalid CPU ID: "},
      {"5-", {}, "Invalid CPU ID: "},
      {"0-x", {}, "Invalid CPU ID: x"},
      {"cpu0", {}, "Invalid CPU ID: cpu0"},
      {"99999999999999999999", {}, "Invalid CPU ID: 99999999999999999999"},
      // CPU numbers stop short of numa::kMaxCpus (65536).
      {"65534-65535,1,65535", {1, 65534, 65535}, ""},
      {"65536", {}, "Invalid CPU ID: 65536"},
      {"0-65536", {}, "Invalid CPU ID: 65536"},
      {"0-18446744073709551615", {}, "Invalid CPU ID: 18446744073709551615"},
  };
  for (const Case& c : cases) {
    const auto parsed = numa::parse_cpulist(c.text);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the assertion fails, so parsed.error() is not
      // touched on a successful parse.
      ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, c.cpus) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
}

// A node with a blank cpulist stays in the map with an empty set, while a node without the file is
// absent. Pinning relies on the difference: it reports "CPU list is empty" for the first and "No
// CPUs found" for the second.
TEST(NumaSysfs, ReadsEveryNodeWithACpulistAndSkipsTheRest) {
  TempDir dir;
  dir.write("node0/cpulist", "0-3,8-11\n");
  dir.write("node1/cpulist", "   \n");  // memory only: listed, no CPUs
  dir.mkdir("node2");                   // no cpulist: left out
  dir.write("possible", "0-2\n");       // not a node directory
  dir.write("online", "0-2\n");
  dir.mkdir("power");
  dir.write("has_cpu", "0\n");
  const auto topology = numa::read_cpu_topology_from_sysfs(dir.str());
  ASSERT_TRUE(topology.has_value()) << topology.error();
  // The inner parentheses keep the commas of the braced value from being taken as macro argument
  // separators.
  EXPECT_EQ(*topology, (CpuTopology{{0, {0, 1, 2, 3, 8, 9, 10, 11}}, {1, {}}}));
}

// One bad entry fails the whole read, and no partial topology comes back. Each case that builds a
// tree uses its own subdirectory, a to h, so its bad entry cannot affect another case.
TEST(NumaSysfs, Failures) {
  TempDir dir;
  const std::string root = dir.str();
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string node_dir;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing directory", [] {}, root + "/absent",
       "NUMA not supported: " + root + "/absent not found"},
      {"not a directory", [&] { dir.write("file", ""); }, root + "/file",
       "Failed to read node directory: Not a directory (os error 20)"},
      {"no node has a cpulist", [&] { dir.mkdir("a/node0"); }, root + "/a", "No NUMA nodes found"},
      {"empty directory", [&] { dir.mkdir("b"); }, root + "/b", "No NUMA nodes found"},
      {"node followed by a letter",
       [&] {
         // A valid node0 sits beside nodeX, which shows that a malformed node name is an error
         // even when another node could be read.
         dir.write("c/node0/cpulist", "0");
         dir.mkdir("c/nodeX");
       },
       root + "/c", "Invalid node directory name: nodeX"},
      {"bare node", [&] { dir.mkdir("d/node"); }, root + "/d", "Invalid node directory name: node"},
      {"node number too large", [&] { dir.mkdir("e/node4294967296"); }, root + "/e",
       "Invalid node directory name: node4294967296"},
      {"unreadable cpulist", [&] { dir.mkdir("f/node0/cpulist"); }, root + "/f",
       "Failed to read " + root + "/f/node0/cpulist: Is a directory (os error 21)"},
      {"cpulist not UTF-8", [&] { dir.write("g/node0/cpulist", "0\xff"); }, root + "/g",
       "Failed to read " + root + "/g/node0/cpulist: stream did not contain valid UTF-8"},
      {"bad cpulist",
       [&] {
         // node0 parses to CPUs 0 and 1, yet the result is still the error from node1, where 2 is
         // accepted and x is not.
         dir.write("h/node0/cpulist", "0-1");
         dir.write("h/node1/cpulist", "2,x");
       },
       root + "/h", "Invalid CPU ID: x"},
  };
  for (const Case& c : cases) {
    // Setup runs just before the read, so a case sees its own tree plus whatever earlier cases
    // left under other names.
    c.setup();
    const auto topology = numa::read_cpu_topology_from_sysfs(c.node_dir);
    ASSERT_FALSE(topology.has_value()) << c.name;
    EXPECT_EQ(topology.error(), c.error) << c.name;
  }
  EXPECT_STREQ(numa::kSysfsNodeDir, "/sys/devices/system/node");
}

TEST(NumaNvidiaSmi, GpuCountParsing) {
  struct Case {
    std::string_view output;
    std::expected<std::uint32_t, std::string> count;
  };
  // Only the first line counts, after trimming: " 8 \r\nignored\n" gives 8, while "\n2\n" fails
  // because its first line is empty. Parsing comes before the plausibility limit, so 4294967296 is
  // too large for 32 bits, whereas 4294967295 fits and is then refused for exceeding 1024.
  const Case cases[] = {
      {"2\n", 2u},
      {" 8 \r\nignored\n", 8u},
      {"+1", 1u},
      {"0\n", 0u},
      {"abc\n", std::unexpected("Failed to parse GPU count 'abc': invalid digit found in string")},
      {"", std::unexpected("Failed to parse GPU count '': cannot parse integer from empty string")},
      {"\n2\n",
       std::unexpected("Failed to parse GPU count '': cannot parse integer from empty string")},
      {"-1", std::unexpected("Failed to parse GPU count '-1': invalid digit found in string")},
      {"4294967296",
       std::unexpected(
           "Failed to parse GPU count '4294967296': number too large to fit in target type")},
      // A count no host has is as unreadable as no number.
      {"1024\n", 1024u},
      {"1025\n", std::unexpected("Failed to parse GPU count '1025': more than 1024 GPUs is not a "
                                 "plausible count")},
      {"4294967295",
       std::unexpected("Failed to parse GPU count '4294967295': more than 1024 GPUs is not a "
                       "plausible count")},
  };
  for (const Case& c : cases) EXPECT_EQ(numa::parse_gpu_count(c.output), c.count) << c.output;
}

TEST(NumaNvidiaSmi, NearbyNodeParsing) {
  struct Case {
    std::string_view output;
    NumaNode node;
  };
  // The number is read after the first colon and ends at the next colon or the line end, whatever
  // the label says, so "a: 2" gives node 2. There is no error result: a missing colon, a negative
  // number or a list such as "0,1" all become unknown, and the first entry of a list is not
  // picked.
  const Case cases[] = {
      {"NUMA IDs of closest CPU: 1\n", NumaNode(1)},
      {"NUMA IDs of closest CPU: 1: more text\n", NumaNode(1)},
      {"NUMA IDs of closest CPU:0\r\n", NumaNode(0)},
      {"a: 2\nb: 3\n", NumaNode(2)},
      {"NUMA IDs of closest CPU 1\n", NumaNode::unknown()},
      {"NUMA IDs of closest CPU: -1\n", NumaNode::unknown()},
      {"NUMA IDs of closest CPU: \n", NumaNode::unknown()},
      {"NUMA IDs of closest CPU: 0,1\n", NumaNode::unknown()},
      {"", NumaNode::unknown()},
  };
  for (const Case& c : cases) EXPECT_EQ(numa::parse_nearby_numa_id(c.output), c.node) << c.output;
}

TEST(NumaNvidiaSmi, QueriesTheToolOnPath) {
  ScopedEnv gpus("KVHARBOR_SIM_GPUS", "3");
  // The entries are per GPU, in index order. The third one makes the tool's answer for GPU 2 carry
  // a second colon, so the parser has to stop at the 0.
  ScopedEnv nodes("KVHARBOR_SIM_GPU_NUMA", "1,-1,0: extra");
  // A fault setting inherited from the environment could make the tool fail, which would turn the
  // answers below into unknown.
  ScopedEnv faults("KVHARBOR_SIM_CUDA_FAIL", std::nullopt);
  EXPECT_EQ(numa::query_gpu_count(), 3u);
  EXPECT_EQ(numa::get_device_numa_node(0), NumaNode(1));
  EXPECT_EQ(numa::get_device_numa_node(1), NumaNode::unknown());
  EXPECT_EQ(numa::get_device_numa_node(2), NumaNode(0));
  EXPECT_EQ(numa::get_device_numa_node(3), NumaNode::unknown());  // the tool refuses the index
}

TEST(NumaNvidiaSmi, FailuresGiveUnknownOrNoGpus) {
  TempDir dir;
  // The shell's printf turns \377 into the byte 0xff, which is never valid in UTF-8. The node
  // number before it is readable, but the output is refused as a whole.
  const std::string not_utf8 =
      dir.script("not_utf8", "printf 'NUMA IDs of closest CPU: 1\\377\\n'");
  // The printed line alone would parse as node 1, so getting unknown shows that the exit status
  // outweighs the output.
  const std::string failing = dir.script("failing", "echo 'NUMA IDs of closest CPU: 1'; exit 1");
  EXPECT_EQ(numa::get_device_numa_node(0, not_utf8), NumaNode::unknown());
  EXPECT_EQ(numa::get_device_numa_node(0, failing), NumaNode::unknown());
  EXPECT_EQ(numa::get_device_numa_node(0, dir.str() + "/absent"), NumaNode::unknown());
  // A count has no unknown value, so a failed query reads as zero GPUs.
  EXPECT_EQ(numa::query_gpu_count(failing), 0u);
  EXPECT_EQ(numa::query_gpu_count(dir.str() + "/absent"), 0u);
}

TEST(NumaTopology, DetectCombinesTheToolAndSysfs) {
  ScopedEnv gpus("KVHARBOR_SIM_GPUS", "2");
  ScopedEnv nodes("KVHARBOR_SIM_GPU_NUMA", "1,0");
  ScopedEnv faults("KVHARBOR_SIM_CUDA_FAIL", std::nullopt);
  TempDir dir;
  // node1 is written first, but nodes() is expected in ascending order. gpu_nodes() keeps GPU
  // order instead: GPU 0 is on node 1 and GPU 1 on node 0.
  dir.write("node1/cpulist", "4-7");
  dir.write("node0/cpulist", "0-3");
  const NumaTopology topology = NumaTopology::detect({.node_dir = dir.str()});
  EXPECT_EQ(topology.nodes(), (std::vector<NumaNode>{NumaNode(0), NumaNode(1)}));
  EXPECT_EQ(topology.node_count(), 2u);
  EXPECT_EQ(topology.gpu_nodes(), (std::vector<NumaNode>{NumaNode(1), NumaNode(0)}));
  EXPECT_EQ(topology.gpu_node(0), NumaNode(1));
  // With two GPUs, index 2 is one past the end and gives unknown.
  EXPECT_EQ(topology.gpu_node(2), NumaNode::unknown());
}

TEST(NumaTopology, ASysfsFailureMeansTheSingleNodeZero) {
  ScopedEnv gpus("KVHARBOR_SIM_GPUS", "1");
  TempDir dir;
  dir.write("node0/cpulist", "0");
  dir.mkdir("nodeX");
  // The first path fails on the name nodeX despite a good node0, the second because the directory
  // is missing. Both end in the same fallback.
  for (const std::string& node_dir : {dir.str(), dir.str() + "/absent"}) {
    const NumaTopology topology = NumaTopology::detect({.node_dir = node_dir});
    EXPECT_EQ(topology.nodes(), std::vector<NumaNode>{NumaNode(0)}) << node_dir;
  }
}

TEST(NumaTopology, Summary) {
  TempDir dir;
  dir.write("node0/cpulist", "0");
  dir.write("node1/cpulist", "1");
  constexpr const char* kNuma = "kvharbor_core::numa";
  struct Case {
    std::vector<kvharbor_test::EnvSetting> env;
    std::string node_dir;
    std::vector<LogRecord> records;
  };
  // Whole record lists are compared, so order matters and an extra record fails the test. One GPU
  // with a known node is enough to leave out the affinity warning. In the second case the
  // unreadable count leaves no GPUs, and the missing node directory shows only as a node count of
  // 1.
  const Case cases[] = {
      {{{"KVHARBOR_SIM_GPUS", "2"}, {"KVHARBOR_SIM_GPU_NUMA", "1,-1"}},
       dir.str(),
       {{"INFO", kNuma, "=== GPU-NUMA Topology ==="},
        {"INFO", kNuma, "NUMA nodes: 2"},
        {"INFO", kNuma, "  GPU 0 -> NUMA1"},
        {"INFO", kNuma, "  GPU 1 -> UNKNOWN"}}},
      {{{"KVHARBOR_SIM_GPUS", "abc"}},
       dir.str() + "/absent",
       {{"WARN", kNuma, "Failed to parse GPU count 'abc': invalid digit found in string"},
        {"INFO", kNuma, "=== GPU-NUMA Topology ==="},
        {"INFO", kNuma, "NUMA nodes: 1"},
        {"WARN", kNuma, "No GPU NUMA affinity detected (nvidia-smi unavailable?)"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(detect_and_log(c.env, c.node_dir), c.records);
}

TEST(NumaTopology, FailingOrMissingToolWarns) {
  TempDir dir;
  auto records = detect_and_log({{"KVHARBOR_SIM_CUDA_FAIL", "nvidia-smi"}}, dir.str());
  ASSERT_FALSE(records.empty());
  // Only the first record is compared: the tool's own failure has to be reported before any
  // summary line.
  EXPECT_EQ(records[0],
            (LogRecord{"WARN", "kvharbor_core::numa", "nvidia-smi failed: nvidia-smi: no driver"}));

  // PATH now names only a directory without an nvidia-smi, so the launch itself fails with ENOENT,
  // unlike above, where the tool ran and reported an error.
  records = detect_and_log({{"PATH", dir.str()}}, dir.str());
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0], (LogRecord{"WARN", "kvharbor_core::numa",
                                   "nvidia-smi not found or failed to execute: No such file or "
                                   "directory (os error 2)"}));
  EXPECT_EQ(records.back().message, "No GPU NUMA affinity detected (nvidia-smi unavailable?)");
}

TEST(NumaTopology, AbsurdFactsDegradeLikeUnreadableOnes) {
  // An nvidia-smi on PATH that claims more GPUs than any host has, and a
  // node whose cpulist spans every CPU number there could be.
  TempDir tools;
  // Each call appends its arguments to a file beside the script. The script uses only shell
  // builtins, because PATH holds nothing but this directory and external commands would not be
  // found.
  tools.script("nvidia-smi",
               "echo \"$*\" >> \"$0.calls\"\n"
               "case \"$1\" in --query-gpu=count) echo 1025 ;; *) echo 'NUMA: 0' ;; esac");
  TempDir nodes;
  nodes.write("node0/cpulist", "0-18446744073709551615\n");
  // This list is valid on its own, but the bad one in node0 fails the whole read, so the summary
  // shows the one-node fallback.
  nodes.write("node1/cpulist", std::to_string(first_allowed_cpu()) + "\n");
  constexpr const char* kNuma = "kvharbor_core::numa";
  EXPECT_EQ(detect_and_log({{"PATH", tools.str()}}, nodes.str()),
            (std::vector<LogRecord>{
                {"WARN", kNuma,
                 "Failed to parse GPU count '1025': more than 1024 GPUs is not a plausible count"},
                {"INFO", kNuma, "=== GPU-NUMA Topology ==="},
                {"INFO", kNuma, "NUMA nodes: 1"},
                {"WARN", kNuma, "No GPU NUMA affinity detected (nvidia-smi unavailable?)"}}));
  // The count was asked for once; no GPU was asked for its node.
  std::ifstream calls(tools.str() + "/nvidia-smi.calls");
  const std::string logged{std::istreambuf_iterator<char>(calls), {}};
  // Exact equality proves a single call, as a query for a GPU's node would have added a second
  // line.
  EXPECT_EQ(logged, "--query-gpu=count --format=csv,noheader\n");

  // Pinning reads the whole topology first, so node 1 cannot be used while node0 is unreadable.
  // Unlike detection, it returns the error and does not fall back to node 0.
  const auto pinned = numa::pin_thread_to_numa_node(NumaNode(1), nodes.str());
  ASSERT_FALSE(pinned.has_value());
  EXPECT_EQ(pinned.error(), "Failed to get NUMA topology: Invalid CPU ID: 18446744073709551615");
}

TEST(NumaPinning, Failures) {
  TempDir dir;
  dir.write("node0/cpulist", "0");
  dir.write("node1/cpulist", "");
  // CPU 1023 is the last one that fits in glibc's 1024-bit cpu_set_t, so it gets through parsing
  // and mask building and is left for the kernel to refuse.
  dir.write("node2/cpulist", "1023");
  const std::string root = dir.str();
  struct Case {
    NumaNode node;
    std::string node_dir;
    std::string error;
  };
  const Case cases[] = {
      // UNKNOWN fails before sysfs is read: the directory does not exist.
      {NumaNode::unknown(), root + "/absent", "Cannot pin to unknown NUMA node"},
      {NumaNode(0), root + "/absent",
       "Failed to get NUMA topology: NUMA not supported: " + root + "/absent not found"},
      {NumaNode(7), root, "No CPUs found for NUMA node 7"},
      {NumaNode(1), root, "CPU list is empty for NUMA node 1"},
  };
  for (const Case& c : cases) {
    const auto pinned = numa::pin_thread_to_numa_node(c.node, c.node_dir);
    ASSERT_FALSE(pinned.has_value()) << c.error;
    EXPECT_EQ(pinned.error(), c.error);
  }
  // A host with 1024 or more CPUs might really have CPU 1023, and the pin could then succeed. The
  // separate thread keeps such a pin away from the test runner.
  if (std::thread::hardware_concurrency() < 1024) {
    std::thread([&] {
      const auto pinned = numa::pin_thread_to_numa_node(NumaNode(2), root);
      ASSERT_FALSE(pinned.has_value());
      EXPECT_EQ(pinned.error(), "sched_setaffinity failed: Invalid argument (os error 22)");
    }).join();
  }
}

TEST(NumaPinning, BindsOnlyTheCallingThread) {
  const TempDir dir = usable_node_dir();
  const std::vector<std::size_t> before = affinity_of_this_thread();
  std::vector<std::size_t> pinned_cpus;
  // A failed ASSERT leaves only this lambda. pinned_cpus then stays empty and the comparison after
  // the join fails as well. The join also makes the vector safe to read here.
  std::thread([&] {
    ASSERT_TRUE(numa::pin_thread_to_numa_node(NumaNode(0), dir.str()).has_value());
    pinned_cpus = affinity_of_this_thread();
  }).join();
  EXPECT_EQ(pinned_cpus, std::vector<std::size_t>{first_allowed_cpu()});
  EXPECT_EQ(affinity_of_this_thread(), before);
}

TEST(NumaRunOn, ProducesOnANamedThreadBoundToTheNode) {
  const TempDir dir = usable_node_dir();
  // The producer reports the name and affinity it sees from inside, which shows that both were set
  // before it ran. It returns a unique_ptr, so the result has to be moved back to the caller, as
  // it cannot be copied.
  auto result = numa::run_on_numa(
      NumaNode(0),
      [] {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        return std::make_unique<std::pair<std::string, std::vector<std::size_t>>>(
            name, affinity_of_this_thread());
      },
      dir.str());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ((*result)->first, "numa0-init");
  EXPECT_EQ((*result)->second, std::vector<std::size_t>{first_allowed_cpu()});
}

TEST(NumaRunOn, FailuresBeforeTheProducerRuns) {
  const TempDir dir = usable_node_dir();
  // Both failing calls share this flag, so one check at the end covers the unknown node and the
  // node without CPUs.
  bool called = false;
  auto producer = [&] {
    called = true;
    return 1;
  };
  auto unknown = numa::run_on_numa(NumaNode::unknown(), producer, dir.str());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "Cannot run on unknown NUMA node");
  auto no_cpus = numa::run_on_numa(NumaNode(1), producer, dir.str());
  ASSERT_FALSE(no_cpus.has_value());
  EXPECT_EQ(no_cpus.error(), "CPU list is empty for NUMA node 1");
  EXPECT_FALSE(called);
}

TEST(NumaRunOn, AFatalProducerReportsOnItsThreadAndHandsNothingBack) {
  const TempDir dir = usable_node_dir();
  // The fatal message goes to stderr, so a child is used to capture it and compare it exactly.
  const auto result = kvharbor_test::run_in_child([&] {
    auto ok = numa::run_on_numa(
        NumaNode(0), [] { return std::expected<int, Fatal>(5); }, dir.str());
    auto failed = numa::run_on_numa(
        NumaNode(0),
        [] { return std::expected<int, Fatal>(std::unexpect, Fatal{"pool build failed"}); },
        dir.str());
    // The result has two layers: the outer one says whether the thread handed anything back, the
    // inner one is the producer's own result. Hence **ok reaches the 5, while the fatal case
    // already fails in the outer layer.
    std::printf("%d|%s", ok && *ok ? **ok : -1, failed ? "value" : failed.error().c_str());
    std::fflush(stdout);
  });
  // Exit code 0 shows that the fatal result did not take the process down with it.
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "5|NUMA thread panicked or closed channel");
  EXPECT_EQ(result.err, "kvharbor: fatal error on thread 'numa0-init': pool build failed\n");
}

}  // namespace
}  // namespace kvharbor_core
