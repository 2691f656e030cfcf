// The size of the host's last-level CPU cache as sysfs lists it, so that a
// benchmark can flush it with a buffer that is surely larger.
//
// Thread-safety: a pure function of the files it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace kvharbor_bench {

inline constexpr char kCpu0CacheDir[] = "/sys/devices/system/cpu/cpu0/cache";

// "32768K", "105M", "1G" or a plain count of bytes; nullopt for anything else.
inline std::optional<std::uint64_t> parse_cache_size(const std::string& text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 12) return std::nullopt;
  const std::uint64_t value = std::stoull(text.substr(0, digits));
  std::string rest = text.substr(digits);
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ')) rest.pop_back();
  if (rest.empty()) return value;
  if (rest == "K") return value << 10;
  if (rest == "M") return value << 20;
  if (rest == "G") return value << 30;
  return std::nullopt;
}

// The size of the level-3 cache listed under `cache_dir` (index*/level and
// index*/size); without a level-3 entry, that of the highest level listed;
// nullopt when nothing readable is listed.
inline std::optional<std::uint64_t> last_level_cache_bytes(
    const std::filesystem::path& cache_dir = kCpu0CacheDir) {
  std::error_code error;
  std::filesystem::directory_iterator entries(cache_dir, error);
  if (error) return std::nullopt;
  int best_level = 0;
  std::optional<std::uint64_t> best;
  for (const auto& entry : entries) {
    if (entry.path().filename().string().rfind("index", 0) != 0) continue;
    std::ifstream level_file(entry.path() / "level"), size_file(entry.path() / "size");
    int level = 0;
    std::string size_text;
    if (!(level_file >> level) || !(size_file >> size_text)) continue;
    const std::optional<std::uint64_t> size = parse_cache_size(size_text);
    if (!size) continue;
    // Level 3 is the last level on the hosts this runs on; of several
    // entries of one level (split caches), the largest counts.
    const int rank = level == 3 ? 1000 : level;
    if (rank > best_level || (rank == best_level && *size > *best)) {
      best_level = rank;
      best = size;
    }
  }
  return best;
}

}  // namespace kvharbor_bench
