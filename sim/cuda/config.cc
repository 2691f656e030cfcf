/*
 * Turns environment text into a GPU count, NUMA entries and the fault rules that decide which
 * simulated calls fail. The GPU count and the numbers in a rule share one strict decimal parser.
 * FaultRules parses a whole list before swapping it in under its mutex, then publishes in an
 * atomic flag whether there are rules. check() tests that flag first and keeps the call counts in
 * the rules themselves.
 */
#include "sim/cuda/config.h"

#include <cstdio>
#include <cstdlib>

namespace kvharbor_sim {
namespace {

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  // At most 18 digits, leading zeros included, keep the value below 10^18, so the arithmetic below
  // cannot overflow 64 bits.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

std::string gpus_text() {
  const char* value = std::getenv(kGpusVar);
  return value != nullptr ? value : "1";
}

int parse_gpu_count(std::string_view text) {
  const auto count = parse_decimal(text);
  return count && *count <= kMaxGpus ? static_cast<int>(*count) : 0;
}

int gpu_count() { return parse_gpu_count(gpus_text()); }

std::string gpu_numa_entry(std::size_t gpu) {
  const char* value = std::getenv(kGpuNumaVar);
  if (value == nullptr) return "0";
  const std::vector<std::string_view> entries = split_commas(value);
  // An empty entry inside the list is returned as empty, not "0": "0,,1" gives "" for GPU 1.
  return gpu < entries.size() ? std::string(entries[gpu]) : "0";
}

std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (true) {
    const std::size_t comma = text.find(',');
    pieces.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return pieces;
    text.remove_prefix(comma + 1);
  }
}

std::optional<std::vector<FaultRule>> parse_fault_rules(std::string_view spec) {
  std::vector<FaultRule> rules;
  // Splitting empty text yields one empty piece, which the name check below would refuse.
  if (spec.empty()) return rules;
  for (std::string_view entry : split_commas(spec)) {
    FaultRule rule;
    // The code is cut off before the call number: "cuInit@3=2" gives code 2, then "cuInit@3" gives
    // nth 3 and leaves "cuInit".
    if (const std::size_t eq = entry.find('='); eq != std::string_view::npos) {
      const auto code = parse_decimal(entry.substr(eq + 1));
      if (!code || *code > 100000) return std::nullopt;
      rule.code = static_cast<int>(*code);
      entry = entry.substr(0, eq);
    }
    if (const std::size_t at = entry.find('@'); at != std::string_view::npos) {
      const auto nth = parse_decimal(entry.substr(at + 1));
      if (!nth || *nth == 0) return std::nullopt;
      rule.nth = *nth;
      entry = entry.substr(0, at);
    }
    if (entry.empty()) return std::nullopt;
    rule.name = std::string(entry);
    rules.push_back(std::move(rule));
  }
  return rules;
}

FaultRules::FaultRules() { reload_from_environment(); }

void FaultRules::reload_from_environment() {
  const char* value = std::getenv(kCudaFailVar);
  const std::string_view text = value != nullptr ? value : "";
  std::lock_guard lock(mu_);
  // Unchanged text also keeps the call counts running across reloads.
  if (text == env_text_) return;
  auto rules = parse_fault_rules(text);
  if (!rules) {
    std::fprintf(stderr, "kvharbor sim: %s does not parse: '%s' (want NAME[@N][=CODE],...)\n",
                 kCudaFailVar, value);
    std::abort();
  }
  env_text_ = text;
  rules_ = std::move(*rules);
  any_.store(!rules_.empty(), std::memory_order_release);
}

bool FaultRules::replace(std::string_view spec) {
  auto rules = parse_fault_rules(spec);
  if (!rules) return false;
  std::lock_guard lock(mu_);
  rules_ = std::move(*rules);
  any_.store(!rules_.empty(), std::memory_order_release);
  return true;
}

std::optional<int> FaultRules::check(std::string_view name, int default_code) {
  if (!any_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(mu_);
  for (FaultRule& rule : rules_) {
    if (rule.name != name) continue;
    // With the single rule "cuInit@2", the first call passes, the second fails and later ones
    // pass.
    ++rule.calls;
    if (rule.nth == 0 || rule.nth == rule.calls) return rule.code.value_or(default_code);
  }
  return std::nullopt;
}

}  // namespace kvharbor_sim
