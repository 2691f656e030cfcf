/*
 * Turns filter text into level directives and writes each record that passes them to a file
 * descriptor. Set-up takes the text from the environment or the caller, parses it and publishes
 * one constant Logger through an atomic pointer. A logging call loads that pointer, tests the
 * filter, gathers the calling thread's fields, lays the record out as one string and hands it to
 * the kernel. The installing functions share a mutex, while the logging path takes no lock of its
 * own.
 */
#include "core/base/logging.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

#include "core/base/format.h"

namespace kvharbor_core::logging {

namespace {

// The installed logger. Written once under g_install_mu, never freed, read
// lock-free: the release store publishes a fully built Logger to every
// thread that loads the pointer with acquire.
struct Logger {
  Filter filter;
  int fd;
  bool native_layout;
};
std::atomic<const Logger*> g_logger{nullptr};

std::mutex g_install_mu;
// Kept apart from g_logger because init_unless_active installs a logger without setting it; a
// first init after that finds the pointer taken and fails.
bool g_init_done = false;  // guarded by g_install_mu

// The thread's log fields, ordered by name as records list them.
thread_local std::map<std::string, std::string, std::less<>> t_fields;

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // A non-blank character exists here, so find_last_not_of cannot return npos. For " a b " first
  // is 1, the last is 3, and the length is 3.
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::optional<int> parse_level(std::string_view name) {
  // The index is the numeric level: off is 0, and error to trace are 1 to 5 as in Level, so this
  // order must match that enum.
  static constexpr std::array<std::string_view, 6> kNames = {"off",  "error", "warn",
                                                             "info", "debug", "trace"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (name.size() != kNames[i].size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k) {
      const char c = name[k];
      same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == kNames[i][k];
    }
    if (same) return static_cast<int>(i);
  }
  return std::nullopt;
}

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string_view base_name(const char* path) {
  std::string_view p = path;
  const auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

void append_fields(std::string& out, std::span<const Field> record_fields,
                   std::span<const Field> thread_fields) {
  // Values go out unquoted, and a key present in both lists is written twice, the record's own
  // first.
  for (const auto* list : {&record_fields, &thread_fields}) {
    for (const Field& f : *list) {
      out.push_back(' ');
      out.append(f.key);
      out.push_back('=');
      out.append(f.value);
    }
  }
}

// The logging layer's own layout: "2026-12-26T09:42:11.123456789Z  INFO
// target: message key=value".
std::string format_native(const RecordView& r, std::span<const Field> thread_fields) {
  // Rounds towards minus infinity so that nanos stays between 0 and 999,999,999. For time_ns = -1,
  // secs is -1 and nanos is 999,999,999; plain division would give 0 and -1.
  const std::int64_t secs =
      r.time_ns >= 0 ? r.time_ns / 1'000'000'000 : -((-r.time_ns + 999'999'999) / 1'000'000'000);
  const std::int64_t nanos = r.time_ns - secs * 1'000'000'000;
  const time_t t = static_cast<time_t>(secs);
  tm utc{};
  gmtime_r(&t, &utc);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z {:>5} {}: {}", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, nanos,
                  level_name(r.level), r.target, r.message);
  append_fields(out, r.fields, thread_fields);
  out.push_back('\n');
  return out;
}

// After a partial write the loop goes on with the remaining bytes, and it retries a call that a
// signal interrupted before anything was written.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // an output error never reaches the call site
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The filter text from the environment: set and valid UTF-8, else nothing.
std::optional<std::string_view> env_filter_text() {
  const char* value = std::getenv(kFilterEnvVar);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  // The view points into the environment's storage, not a copy; both callers finish parsing it
  // before they return.
  return std::string_view(value);
}

// REQUIRES: g_install_mu held and no logger installed.
void install(std::string_view filter_text, bool to_stdout, bool native_layout) {
  std::optional<Filter> filter = Filter::parse(filter_text);
  // One bad directive discards the whole text, and "info" for every target takes its place.
  if (!filter) filter = Filter::parse("info");
  g_logger.store(
      new Logger{std::move(*filter), to_stdout ? STDOUT_FILENO : STDERR_FILENO, native_layout},
      std::memory_order_release);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kError:
      return "ERROR";
    case Level::kWarn:
      return "WARN";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBUG";
    case Level::kTrace:
      return "TRACE";
  }
  return "TRACE";
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  // Replacing in place keeps one entry per target, so enabled never has to choose between two
  // matching directives of equal length.
  auto set = [&](std::string_view target, int level) {
    for (Directive& d : filter.directives_) {
      if (d.target == target) {
        d.max_level = level;
        return;
      }
    }
    filter.directives_.push_back({std::string(target), level});
  };
  while (true) {
    const auto comma = text.find(',');
    // Without a further comma, substr takes all that is left. Blank pieces are skipped below, so
    // "info,,a=warn," yields two directives.
    const std::string_view directive = trim(text.substr(0, comma));
    if (!directive.empty()) {
      const auto eq = directive.find('=');
      if (eq == std::string_view::npos) {
        const auto level = parse_level(directive);
        if (!level) return std::nullopt;
        set({}, *level);
      } else {
        const std::string_view target = trim(directive.substr(0, eq));
        const std::string_view level_text = trim(directive.substr(eq + 1));
        const auto level = parse_level(level_text);
        if (target.empty() || level_text.find('=') != std::string_view::npos || !level) {
          return std::nullopt;
        }
        set(target, *level);
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (filter.directives_.empty()) set({}, static_cast<int>(Level::kError));
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    // The match is on text, not on path segments: "kvharbor_core" also covers "kvharbor_core2".
    // With "info,kvharbor_core=warn", a record for "kvharbor_core::instance" matches both
    // directives, the longer one decides, and an info record is dropped because 3 > 2.
    if (target.starts_with(d.target) &&
        (best == nullptr || d.target.size() > best->target.size())) {
      best = &d;
    }
  }
  // The lowest Level is 1, so a max_level of 0 lets nothing through.
  return best != nullptr && static_cast<int>(level) <= best->max_level;
}

std::string compose_filter_text(std::optional<std::string_view> env_value,
                                std::string_view default_text) {
  // A variable that is set but empty counts as present: no defaults are appended, and the text
  // parses to errors only.
  if (env_value) return std::string(*env_value);
  std::string text(default_text);
  for (const TargetLevel& pair : kAppendedDefaults) {
    // The "=" in the search text matters: without it, the "kvharbor::rpc::http2" entry appended
    // first would pass for a mention of "kvharbor::rpc::http".
    if (text.find(fmt::format("{}=", pair.target)) != std::string::npos) continue;
    if (!text.empty()) text.push_back(',');
    text += fmt::format("{}={}", pair.target, pair.level);
  }
  return text;
}

std::string format_plain(const RecordView& r, std::span<const Field> thread_fields) {
  // Before the epoch: "-" and the distance to it (unsigned, so that even
  // the most negative count negates without overflow).
  std::string out =
      r.time_ns < 0 ? fmt::format("-{}", std::uint64_t{0} - static_cast<std::uint64_t>(r.time_ns))
                    : fmt::format("{}", r.time_ns);
  out += fmt::format(" {:>6} {}: {}:{} ", level_name(r.level), r.target,
                     r.file != nullptr ? lossy_utf8(base_name(r.file)) : std::string(), r.line);
  out.append(r.message);
  append_fields(out, r.fields, thread_fields);
  out.push_back('\n');
  return out;
}

std::expected<void, Fatal> init(std::string_view default_filter, bool to_stdout,
                                bool native_layout) {
  std::lock_guard lock(g_install_mu);
  if (g_init_done) return {};
  // Set before the check below, so a failing first call also counts as done: the error is returned
  // once and later calls succeed.
  g_init_done = true;
  if (g_logger.load(std::memory_order_acquire) != nullptr) {
    return std::unexpected(
        Fatal{"attempted to set a logger after the logging system was already initialized"});
  }
  install(compose_filter_text(env_filter_text(), default_filter), to_stdout, native_layout);
  return {};
}

std::expected<void, Fatal> init_stderr(std::string_view default_filter) {
  return init(default_filter, /*to_stdout=*/false, /*native_layout=*/false);
}

bool init_unless_active(std::string_view default_filter) {
  std::lock_guard lock(g_install_mu);
  if (g_logger.load(std::memory_order_acquire) != nullptr) return false;
  install(env_filter_text().value_or(default_filter), /*to_stdout=*/false,
          /*native_layout=*/false);
  return true;
}

bool is_active() { return g_logger.load(std::memory_order_acquire) != nullptr; }

bool enabled(Level level, std::string_view target) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->filter.enabled(level, target);
}

void write(Level level, std::string_view target, const char* file, std::uint32_t line,
           std::string_view message, std::span<const Field> fields) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  // KVH_LOG has already tested this before formatting; the test here serves direct callers.
  if (logger == nullptr || !logger->filter.enabled(level, target)) return;
  std::vector<Field> thread_fields;
  thread_fields.reserve(t_fields.size());
  // These fields are views into t_fields. They stay valid because only this thread can change its
  // map, and it does not do so before the record is written.
  for (const auto& [name, value] : t_fields) thread_fields.push_back({name, value});
  // The clock is read before the write with no lock across the two, so lines of different threads
  // can land out of time order.
  const RecordView record{now_ns(), level, target, file, line, message, fields};
  write_all(logger->fd, logger->native_layout ? format_native(record, thread_fields)
                                              : format_plain(record, thread_fields));
}

void set_thread_field(std::string_view name, std::string value) {
  // The map's transparent std::less<> lets find take the view without building a string.
  const auto it = t_fields.find(name);
  if (it != t_fields.end()) {
    it->second = std::move(value);
  } else {
    t_fields.emplace(std::string(name), std::move(value));
  }
}

}  // namespace kvharbor_core::logging
