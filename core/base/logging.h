// The process-wide logger: one filter, one output, one write per record.
//
// Every layer logs through KVH_LOG(level, target, format, args...), where
// the target is the module path of the code that logs ("kvharbor_core",
// "kvharbor_core::instance"). Until `init` has run, records are dropped.
// The filter text comes from KVHARBOR_LOG when that is set (verbatim), else
// from the default text with the layer defaults of kAppendedDefaults added.
//
// Records are never buffered: each one is handed to the kernel in a single
// write(2) before the logging call returns, so records of different threads
// never interleave within a line and nothing is left to flush at exit or
// before a fatal-error report.
//
// Thread-safety: internally synchronized. Logging may happen from any thread
// at any time; set-up is serialized and runs once per process.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/base/fatal.h"

namespace kvharbor_core::logging {

// From most to least severe. The numeric order is the filter's order: a
// record passes when its level is at most the directive's level.
enum class Level : std::uint8_t { kError = 1, kWarn, kInfo, kDebug, kTrace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// The log-filter environment variable.
inline constexpr char kFilterEnvVar[] = "KVHARBOR_LOG";

// The default filter text the module sets up with.
inline constexpr std::string_view kDefaultFilter = "info,kvharbor_core=info";

// Per-layer levels added to the default filter text, in this order, unless
// the text already mentions the target. The targets are the module paths
// under which these layers log in this project: the RPC client's transport
// stack (gRPC's own core records are routed under the gRPC target), the
// metrics layers and the pinned pools' offset allocator.
struct TargetLevel {
  std::string_view target;
  std::string_view level;
};
inline constexpr std::array<TargetLevel, 9> kAppendedDefaults = {{
    {"kvharbor::rpc::http2", "warn"},
    {"kvharbor::rpc::http", "warn"},
    {"kvharbor::rpc::http_util", "warn"},
    {"kvharbor::rpc::grpc", "warn"},
    {"kvharbor::rpc::service", "warn"},
    {"kvharbor_core::metrics::api", "info"},
    {"kvharbor_core::metrics::exporter", "info"},
    {"kvharbor_core::metrics::sdk", "info"},
    {"kvharbor_core::allocator", "info"},
}};

// Per-target level filter.
//
// The text is a comma-separated list of directives, each either a level
// name alone (every target) or "target=level". A later directive for the
// same target replaces an earlier one. For a record, the directive whose
// target is the longest text prefix of the record's target decides; a bare
// level is the shortest prefix of all. No deciding directive drops the
// record. A text with no directive at all means "error".
//
// Level names are error, warn, info, debug, trace, and off (nothing passes),
// in any letter case.
//
// Thread-safety: immutable after construction.
class Filter {
 public:
  // Returns nullopt when the text does not parse: an unknown level name, a
  // directive with an empty target or more than one "=".
  static std::optional<Filter> parse(std::string_view text);

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty for a bare level
    int max_level;       // 0 = off, else a Level value
  };
  std::vector<Directive> directives_;  // one per target
};

// The filter text set-up uses: `env_value` verbatim when present, else
// `default_text` with each of kAppendedDefaults appended as ",target=level"
// (no comma when the text is empty) unless the text already contains
// "target=" anywhere.
std::string compose_filter_text(std::optional<std::string_view> env_value,
                                std::string_view default_text);

// A key-value field a call site attaches to one record.
struct Field {
  std::string_view key;
  std::string_view value;
};

// One record as the layout sees it.
struct RecordView {
  std::int64_t time_ns;  // nanoseconds since the Unix epoch, negative before it
  Level level;
  std::string_view target;
  const char* file;    // source path of the call site, or null
  std::uint32_t line;  // 0 when unknown
  std::string_view message;
  std::span<const Field> fields;
};

// The plain layout: time, level right-aligned in six columns, "target: ",
// "file:line", the message, the record's fields, then the thread's log
// fields in ascending order of name, each as " key=value", and a line feed.
// No colour, no escaping.
std::string format_plain(const RecordView& record, std::span<const Field> thread_fields);

// One-time set-up, writing to standard output instead of standard error
// when `to_stdout`, in the logging layer's own layout (RFC 3339 time) instead
// of the plain one when `native_layout`. The first call in the process does
// the work; every later call returns at once, whatever its arguments.
// Concurrent first calls run it once and the others wait for it.
// Fails only when a logger was installed by someone else first.
std::expected<void, Fatal> init(std::string_view default_filter, bool to_stdout,
                                bool native_layout);

// init(default_filter, standard error, plain layout): what the module uses.
std::expected<void, Fatal> init_stderr(std::string_view default_filter);

// Installs a logger for standard error with the plain layout unless one is
// active already, with the filter text of KVHARBOR_LOG or else
// `default_filter` as it stands (nothing appended). Returns whether it
// installed one. For libraries that may run without the module's set-up.
bool init_unless_active(std::string_view default_filter);

// True once a logger is installed.
bool is_active();

// Whether a record of this level and target would be written. Cheap; lets
// call sites skip formatting.
bool enabled(Level level, std::string_view target);

// Writes one record if the filter lets it pass. Never fails, never blocks
// on anything but the output.
void write(Level level, std::string_view target, const char* file, std::uint32_t line,
           std::string_view message, std::span<const Field> fields = {});

// Sets a log field on the calling thread; every later record written from
// this thread carries it. Replaces a field of the same name.
void set_thread_field(std::string_view name, std::string value);

}  // namespace kvharbor_core::logging

#define KVH_LOG(level, target, ...)                                         \
  do {                                                                      \
    if (::kvharbor_core::logging::enabled((level), (target))) {             \
      ::kvharbor_core::logging::write((level), (target), __FILE__,          \
                                      static_cast<std::uint32_t>(__LINE__), \
                                      ::fmt::format(__VA_ARGS__));          \
    }                                                                       \
  } while (0)

#define KVH_ERROR(target, ...) KVH_LOG(::kvharbor_core::logging::Level::kError, target, __VA_ARGS__)
#define KVH_WARN(target, ...) KVH_LOG(::kvharbor_core::logging::Level::kWarn, target, __VA_ARGS__)
#define KVH_INFO(target, ...) KVH_LOG(::kvharbor_core::logging::Level::kInfo, target, __VA_ARGS__)
#define KVH_DEBUG(target, ...) KVH_LOG(::kvharbor_core::logging::Level::kDebug, target, __VA_ARGS__)
#define KVH_TRACE(target, ...) KVH_LOG(::kvharbor_core::logging::Level::kTrace, target, __VA_ARGS__)
