/*
 * Checks how filter texts are parsed and composed, how a record is laid out, and how logging is
 * set up for a whole process. Parsing, composing and layout are called directly in the test
 * process. Tests that set up the logger do so through run_in_child, each with its own KVHARBOR_LOG
 * value, because set-up takes effect once per process and would otherwise carry over into the next
 * test. The parent then examines the output captured from the child, and usually its exit code.
 */
#include "core/base/logging.h"

#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"

namespace kvharbor_core::logging {
namespace {

using kvharbor_test::EnvSetting;
using kvharbor_test::run_in_child;

TEST(Filter, LongestPrefixDecidesAndLaterDirectivesReplaceEarlierOnes) {
  struct Case {
    std::string_view filter;
    Level level;
    std::string_view target;
    bool passes;
  };
  // The directive with the longest matching target prefix decides alone, and a bare level matches
  // every target as the shortest prefix. With
  // "info,kvharbor_core=error,kvharbor_core::numa=trace", the numa target takes trace, while
  // kvharbor_core::storage falls to error and loses its warning even though the bare level is
  // info.
  const Case cases[] = {
      {"info", Level::kInfo, "anything", true},
      {"info", Level::kDebug, "anything", false},
      {"warn,kvharbor_core=debug", Level::kDebug, "kvharbor_core::instance", true},
      {"warn,kvharbor_core=debug", Level::kInfo, "other", false},
      {"kvharbor_core=debug", Level::kError, "other", false},           // no directive applies
      {"kvharbor_core=debug", Level::kDebug, "kvharbor_core_x", true},  // text prefix
      {"info,kvharbor_core=error,kvharbor_core::numa=trace", Level::kTrace, "kvharbor_core::numa",
       true},
      {"info,kvharbor_core=error,kvharbor_core::numa=trace", Level::kWarn, "kvharbor_core::storage",
       false},
      {"error,info", Level::kInfo, "x", true},  // later bare level replaces
      {"a=trace,a=warn", Level::kInfo, "a", false},
      {"", Level::kError, "x", true},  // no directive: error
      {"", Level::kWarn, "x", false},
      {" , ", Level::kWarn, "x", false},
      {"INFO, kvharbor_core = Debug ", Level::kDebug, "kvharbor_core", true},
      {"off", Level::kError, "x", false},
  };
  for (const Case& c : cases) {
    const auto filter = Filter::parse(c.filter);
    ASSERT_TRUE(filter.has_value()) << c.filter;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.passes)
        << "filter '" << c.filter << "' target " << c.target;
  }
}

TEST(Filter, RefusesTextsThatDoNotParse) {
  // "info" alone would parse, yet "info,x" is refused: one bad directive rejects the whole text.
  for (std::string_view text : {"verbose", "kvharbor_core=loud", "=info", "a=b=info", "info,x"}) {
    EXPECT_FALSE(Filter::parse(text).has_value()) << text;
  }
}

TEST(ComposeFilterText, AppendsTheNineLayerDefaultsUnlessMentioned) {
  EXPECT_EQ(compose_filter_text(std::nullopt, kDefaultFilter),
            "info,kvharbor_core=info,kvharbor::rpc::http2=warn,kvharbor::rpc::http=warn,"
            "kvharbor::rpc::http_util=warn,kvharbor::rpc::grpc=warn,kvharbor::rpc::service=warn,"
            "kvharbor_core::metrics::api=info,kvharbor_core::metrics::exporter=info,"
            "kvharbor_core::metrics::sdk=info,kvharbor_core::allocator=info");
  // A plain substring test: any mention of "target=" suppresses that pair.
  const std::string text = compose_filter_text(
      std::nullopt, "info,xkvharbor::rpc::grpc=trace,kvharbor_core::allocator=debug");
  // The text "xkvharbor::rpc::grpc=" contains "kvharbor::rpc::grpc=", so the pair is left out
  // although the directive names another target.
  EXPECT_EQ(text.find("kvharbor::rpc::grpc=warn"), std::string::npos);
  EXPECT_EQ(text.find("kvharbor_core::allocator=info"), std::string::npos);
  EXPECT_NE(text.find(",kvharbor::rpc::http=warn"), std::string::npos);
  // No leading comma on an empty default.
  EXPECT_TRUE(compose_filter_text(std::nullopt, "").starts_with("kvharbor::rpc::http2=warn,"));
  // The variable's value is used verbatim.
  EXPECT_EQ(compose_filter_text("debug", kDefaultFilter), "debug");
  // An empty variable counts as set, so it gives an empty filter, which passes errors only, and
  // not the defaults.
  EXPECT_EQ(compose_filter_text("", kDefaultFilter), "");
}

TEST(FormatPlain, LaysOutEveryPartInOrder) {
  const Field fields[] = {{"k", "v"}};
  const Field thread_fields[] = {{"a", "1"}, {"device_id", "3"}};
  const RecordView record{1700000000123456789,
                          Level::kInfo,
                          "kvharbor_core::instance",
                          "/src/kvharbor/core/instance.cc",
                          134,
                          "m\nsecond line",
                          fields};
  // The level is right-aligned in five columns after two spaces, which puts three spaces before
  // INFO and two before ERROR. Only the base name of the path is kept, a line break in the message
  // stays as it is, and the record's own fields come before those of the thread.
  EXPECT_EQ(format_plain(record, thread_fields),
            "1700000000123456789   INFO kvharbor_core::instance: instance.cc:134 m\nsecond line "
            "k=v a=1 device_id=3\n");

  const RecordView bare{-5, Level::kError, "t", nullptr, 0, "x", {}};
  EXPECT_EQ(format_plain(bare, {}), "-5  ERROR t: :0 x\n");
  const RecordView bad_name{0, Level::kTrace, "t", "dir/b\xFF.cc", 7, "x", {}};
  EXPECT_EQ(format_plain(bad_name, {}), "0  TRACE t: b\xEF\xBF\xBD.cc:7 x\n");
}

// Sets up logging in a child with KVHARBOR_LOG as given, logs one record per
// probe and returns which were written.
struct Probe {
  Level level;
  std::string_view target;
  bool written;
};

void expect_written(std::optional<std::string> env, std::initializer_list<Probe> probes) {
  std::vector<Probe> list(probes);
  const auto result = run_in_child(
      [&] {
        ASSERT_TRUE(init_stderr(kDefaultFilter).has_value());
        for (std::size_t i = 0; i < list.size(); ++i) {
          KVH_LOG(list[i].level, list[i].target, "probe{}", i);
        }
      },
      {{kFilterEnvVar, env}});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The leading space and the closing line break make the match exact; without the line break,
    // "probe1" would also be found inside "probe10".
    const bool found = result.err.find(fmt::format(" probe{}\n", i)) != std::string::npos;
    EXPECT_EQ(found, list[i].written) << "KVHARBOR_LOG=" << env.value_or("<unset>") << " target "
                                      << list[i].target << " level " << level_name(list[i].level);
  }
}

TEST(LoggingSetup, FilterComesFromTheVariableOrTheDefaults) {
  const std::string_view http2 = kAppendedDefaults[0].target;
  expect_written(std::nullopt, {{Level::kInfo, "kvharbor_core", true},
                                {Level::kDebug, "kvharbor_core", false},
                                {Level::kInfo, http2, false},
                                {Level::kWarn, http2, true},
                                {Level::kInfo, "kvharbor_core::allocator", true}});
  // A set variable replaces the defaults together with their appended pairs, so the http2 target,
  // held at warn above, now passes debug.
  expect_written("debug", {{Level::kDebug, http2, true}, {Level::kTrace, "x", false}});
  expect_written("kvharbor_core=debug", {{Level::kDebug, "kvharbor_core::instance", true},
                                         {Level::kError, "kvharbor_transfer", false}});
  // A text that does not parse does not make set-up fail: the child still gets a logger that
  // passes info and stops debug.
  expect_written("no such level", {{Level::kInfo, "x", true}, {Level::kDebug, "x", false}});
  expect_written("", {{Level::kError, "x", true}, {Level::kWarn, "x", false}});
  // Not valid UTF-8: treated as unset.
  expect_written("debug\xFF", {{Level::kInfo, "kvharbor_core", true},
                               {Level::kDebug, "kvharbor_core", false},
                               {Level::kInfo, http2, false}});
}

TEST(LoggingSetup, RunsOncePerProcess) {
  const auto result = run_in_child(
      [] {
        ASSERT_TRUE(init_stderr(kDefaultFilter).has_value());
        ASSERT_TRUE(init_stderr("trace").has_value());  // no effect
        // Both later calls ask for trace, but the first set-up stands, which the hidden debug
        // record below confirms. init_stderr still reports success the second time, while
        // init_unless_active returns false because it set up nothing.
        EXPECT_FALSE(init_unless_active("trace"));
        KVH_DEBUG("kvharbor_core", "hidden");
        KVH_INFO("kvharbor_core", "shown");
      },
      {{kFilterEnvVar, std::nullopt}});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err.find("hidden"), std::string::npos);
  EXPECT_NE(result.err.find("shown"), std::string::npos);
}

TEST(LoggingSetup, NothingIsWrittenBeforeSetUp) {
  const auto result = run_in_child([] {
    EXPECT_FALSE(is_active());
    KVH_ERROR("kvharbor_core", "dropped");
  });
  EXPECT_EQ(result.err, "");
}

TEST(LoggingSetup, SetUpUnlessActiveUsesItsDefaultAsItStands) {
  const auto result = run_in_child(
      [] {
        ASSERT_TRUE(init_unless_active("info,kvharbor_transfer=debug"));
        KVH_DEBUG("kvharbor_transfer::engine", "transfer debug");
        // Through init_stderr the appended pair for this target would stop info;
        // init_unless_active adds no pairs, so the bare info level applies.
        KVH_INFO("kvharbor::rpc::http2", "not appended");
        // The module's set-up then finds someone else's logger: fatal.
        const auto again = init_stderr(kDefaultFilter);
        // Repeating init_stderr succeeds when init_stderr itself did the set-up, but here the
        // logger came from init_unless_active, so the call reports an error.
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().message,
                  "attempted to set a logger after the logging system was already initialized");
      },
      {{kFilterEnvVar, std::nullopt}});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.err.find("transfer debug"), std::string::npos);
  EXPECT_NE(result.err.find("not appended"), std::string::npos);
}

// The record below sits on a known line so that the test can check it.
// clang-format off
constexpr std::uint32_t kInfoLine = __LINE__ + 1;
void log_info_record() { KVH_INFO("kvharbor_core::instance", "m {}", 42); }
// clang-format on

TEST(LoggingOutput, RecordLayoutByteForByte) {
  const auto before = std::chrono::system_clock::now();
  const auto result = run_in_child(
      [] {
        ASSERT_TRUE(init_stderr(kDefaultFilter).has_value());
        log_info_record();
        std::thread([] {
          // Thread fields belong to the thread that sets them, so the record logged before this
          // thread has none. Setting "a" again replaces its value, and it prints before device_id
          // although it was set later.
          set_thread_field("device_id", "3");
          set_thread_field("a", "first");
          set_thread_field("a", "second");
          KVH_WARN("kvharbor_core::gpu_worker", "from worker");
        }).join();
      },
      {{kFilterEnvVar, std::nullopt}});
  ASSERT_EQ(result.exit_code, 0);
  // Everything after the time is fixed.
  std::smatch match;
  // Groups 1 and 3 capture the times, 2 and 4 the rest of each line. As neither rest may contain a
  // line break, exactly two records match.
  ASSERT_TRUE(std::regex_match(result.err, match, std::regex("(\\d+)( [^\n]*\n)(\\d+)( [^\n]*\n)")))
      << result.err;
  // kInfoLine is right only while log_info_record() stands on the line directly below it; nothing,
  // not even a comment, may be put between them.
  EXPECT_EQ(match[2].str(),
            fmt::format("   INFO kvharbor_core::instance: logging_test.cc:{} m 42\n", kInfoLine));
  EXPECT_TRUE(match[4].str().starts_with("   WARN kvharbor_core::gpu_worker: logging_test.cc:"));
  EXPECT_TRUE(match[4].str().ends_with(" from worker a=second device_id=3\n"));
  const long long logged_ns = std::stoll(match[1]);
  const long long before_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count();
  EXPECT_GE(logged_ns, before_ns);
  EXPECT_LE(logged_ns, std::stoll(match[3]));
}

TEST(LoggingOutput, RecordsOfManyThreadsNeverInterleave) {
  constexpr int kThreads = 8, kRecords = 200;
  const auto result = run_in_child(
      [] {
        ASSERT_TRUE(init_stderr(kDefaultFilter).has_value());
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
          threads.emplace_back([t] {
            set_thread_field("device_id", std::to_string(t));
            const std::string payload(300, static_cast<char>('a' + t));
            for (int i = 0; i < kRecords; ++i) KVH_INFO("kvharbor_core", "{} {}", i, payload);
          });
        }
        for (auto& th : threads) th.join();
      },
      {{kFilterEnvVar, std::nullopt}});
  ASSERT_EQ(result.exit_code, 0);
  // The back-reference demands 299 more copies of the first payload letter, so a line holding
  // bytes from two threads' payloads does not match.
  const std::regex line_re(
      "\\d+   INFO kvharbor_core: logging_test.cc:\\d+ \\d+ ([a-h])\\1{299} device_id=\\d");
  std::istringstream lines(result.err);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_TRUE(std::regex_match(line, line_re)) << line;
  }
  // 8 threads times 200 records makes 1600 lines; this catches lost records, which the check of
  // each line cannot.
  EXPECT_EQ(count, kThreads * kRecords);
}

TEST(LoggingOutput, StandardOutputAndTheNativeLayoutOnRequest) {
  const auto result = run_in_child(
      [] {
        ASSERT_TRUE(init(kDefaultFilter, /*to_stdout=*/true, /*native_layout=*/true).has_value());
        KVH_INFO("kvharbor_core", "to stdout");
      },
      {{kFilterEnvVar, std::nullopt}});
  EXPECT_EQ(result.err, "");
  // The native layout gives the time as a UTC date with nine fraction digits and omits the file
  // name and line number that format_plain() writes before the message.
  EXPECT_TRUE(std::regex_match(
      result.out,
      std::regex(
          "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{9}Z  INFO kvharbor_core: to stdout\n")))
      << result.out;
}

}  // namespace
}  // namespace kvharbor_core::logging
