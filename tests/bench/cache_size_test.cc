#include "bench/cache_size.h"

#include <gtest/gtest.h>

#include "tests/support/fixtures.h"

namespace kvharbor_bench {
namespace {

// A cpu0 cache directory as sysfs lays it out: index<N>/level and size.
kvharbor_test::TempDir cache_dir(
    std::initializer_list<std::pair<const char*, const char*>> caches) {
  kvharbor_test::TempDir dir;
  int index = 0;
  for (const auto& [level, size] : caches) {
    const std::string entry = "index" + std::to_string(index++);
    dir.write(entry + "/level", std::string(level) + "\n");
    dir.write(entry + "/size", std::string(size) + "\n");
  }
  return dir;
}

TEST(CacheSize, TakesTheLevelThreeCache) {
  struct Case {
    std::initializer_list<std::pair<const char*, const char*>> caches;
    std::optional<std::uint64_t> bytes;
  };
  const Case cases[] = {
      // The host this was written for: 105 MiB of L3, more than any fixed guess.
      {{{"1", "48K"}, {"1", "32K"}, {"2", "2048K"}, {"3", "107520K"}}, 107520ull << 10},
      {{{"3", "32M"}, {"2", "1M"}}, 32ull << 20},
      {{{"1", "32K"}, {"2", "1024K"}}, 1024ull << 10},  // no L3: the highest level listed
      {{{"3", "junk"}, {"2", "512K"}}, 512ull << 10},   // an unreadable size is passed over
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto dir = cache_dir(c.caches);
    EXPECT_EQ(last_level_cache_bytes(dir.path()), c.bytes);
  }
  EXPECT_EQ(last_level_cache_bytes("/nonexistent/cache"), std::nullopt);
}

}  // namespace
}  // namespace kvharbor_bench
