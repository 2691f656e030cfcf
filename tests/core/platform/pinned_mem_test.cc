/*
 * Checks how a huge page size is read from meminfo text and how pinned host memory is allocated
 * and given back. The simulated CUDA runtime records calls and counts live allocations, so the
 * tests can see both sides of an allocation. Injected faults drive the error path.
 */
#include "core/platform/pinned_mem.h"

#include <gtest/gtest.h>

#include "tests/support/sim_platform.h"

namespace kvharbor_core {
namespace {

using kvharbor_test::ScopedSimFaults;
using kvharbor_test::sim_cuda;

TEST(HugePageSize, ReadsTheFirstWellFormedLine) {
  struct Case {
    std::string_view meminfo;
    std::optional<std::uint64_t> size;
  };
  // Sizes are in kB and multiplied by 1024, so 1048576 kB gives 1 << 30. A number too large for 64
  // bits gives no size.
  const Case cases[] = {
      {"MemTotal: 1 kB\nHugepagesize:       2048 kB\nHugetlb: 0 kB\n", 2048 * 1024},
      {"Hugepagesize: 1048576 kB\r\n", 1ull << 30},
      {"Hugepagesize: +4 kB", 4096},
      {"Hugepagesize: 2048\nHugepagesize: 4 kB\n", 4096},  // wrong shape: look further
      {"Hugepagesize: 2048 MB\n", std::nullopt},
      {"Hugepagesize: x kB\n", std::nullopt},  // the first good shape decides
      {"MemTotal: 1 kB\n", std::nullopt},
      {"", std::nullopt},
      {"Hugepagesize: 99999999999999999999 kB\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_huge_page_size(c.meminfo), c.size) << c.meminfo;
}

TEST(PinnedMemory, RegularPagesComeFromCudaHostAllocAndGoBack) {
  auto runtime = cuda::runtime();
  ASSERT_TRUE(runtime.has_value()) << runtime.error().message;
  // The runtime is shared, so counts are compared with this starting value and not with zero.
  const std::int64_t before = sim_cuda().live_host_allocations();
  const std::uint64_t mark = sim_cuda().trace_count();
  {
    // The inner scope destroys the memory before the final count is read.
    auto memory = PinnedMemory::allocate_internal(**runtime, 1 << 20, /*huge=*/false);
    // Write-combined host memory.
    EXPECT_EQ(kvharbor_test::sim_calls_since(mark, "cudaHostAlloc"),
              std::vector<std::string>{"cudaHostAlloc bytes=1048576 flags=4"});
    ASSERT_TRUE(memory.has_value()) << memory.error().debug();
    EXPECT_EQ(memory->length(), 1u << 20);
    EXPECT_EQ(memory->kind(), PinnedMemory::Kind::kCudaHost);
    memory->base()[(1 << 20) - 1] = std::byte{7};  // the whole length is usable
    EXPECT_EQ(sim_cuda().live_host_allocations(), before + 1);
  }
  EXPECT_EQ(sim_cuda().live_host_allocations(), before);
}

TEST(PinnedMemory, FailuresCarryTheirCause) {
  auto runtime = cuda::runtime();
  ASSERT_TRUE(runtime.has_value());
  EXPECT_EQ(PinnedMemory::allocate_internal(**runtime, 0, false).error().debug(), "ZeroSize");
  {
    ScopedSimFaults faults("cudaHostAlloc");
    EXPECT_EQ(PinnedMemory::allocate_internal(**runtime, 4096, false).error().debug(),
              "CudaAllocFailed(cudaErrorMemoryAllocation)");
  }
  // This machine reserves no huge pages, so the mapping itself fails.
  if (huge_page_size()) {
    const auto huge = PinnedMemory::allocate_internal(**runtime, 4096, true);
    // Success is accepted too, as a host may have huge pages reserved. A failure must name the
    // mapping step.
    if (!huge) {
      EXPECT_TRUE(huge.error().debug().starts_with("MmapFailed(")) << huge.error().debug();
    }
  }
}

}  // namespace
}  // namespace kvharbor_core
