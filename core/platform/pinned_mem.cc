/*
 * Obtains page-locked host memory for CUDA and gives it back when the owning object is destroyed.
 * The plain path is one CUDA host allocation; the huge-page path reads the page size from
 * /proc/meminfo, maps whole huge pages and registers them with CUDA. The kind stored with the
 * region decides which release calls the destructor makes, and a null base marks an object that
 * owns nothing.
 */
#include "core/platform/pinned_mem.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/os_error.h"
#include "core/base/text.h"

namespace kvharbor_core {

namespace {

// One warning line straight to standard error: release failures happen in
// destructors, where the logger may be gone already.
void warn_stderr(const std::string& line) {
  // Text and newline are joined first so that the line goes out in a single write call.
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

std::string PinnedMemError::debug() const {
  switch (kind_) {
    case Kind::kMmapFailed:
      return fmt::format("MmapFailed({})", os_error_text(code_));
    case Kind::kCudaAllocFailed:
      return fmt::format("CudaAllocFailed({})", cuda::runtime_error_name(code_));
    case Kind::kCudaRegisterFailed:
      return fmt::format("CudaRegisterFailed({})", cuda::runtime_error_name(code_));
    case Kind::kZeroSize:
      return "ZeroSize";
    case Kind::kHugePageSizeUnavailable:
      return "HugePageSizeUnavailable";
  }
  return {};
}

std::optional<std::uint64_t> parse_huge_page_size(std::string_view meminfo) {
  while (!meminfo.empty()) {
    const auto newline = meminfo.find('\n');
    std::string_view line = meminfo.substr(0, newline);
    // Steps past this line before looking at it, so every continue below moves on to the next one.
    meminfo = newline == std::string_view::npos ? std::string_view() : meminfo.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("Hugepagesize:")) continue;
    std::vector<std::string_view> words;
    for (std::size_t i = 0; i < line.size();) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      const std::size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
      if (i > start) words.push_back(line.substr(start, i - start));
    }
    if (words.size() != 3 || words[2] != "kB") continue;  // not the shape: look further
    auto kib = parse_u64(words[1]);
    // A number that can't be parsed, or whose byte count would overflow 64 bits, ends the search
    // instead of trying later lines. "Hugepagesize: 2048 kB" gives 2097152.
    if (!kib || *kib > UINT64_MAX / 1024) return std::nullopt;
    return *kib * 1024;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> huge_page_size() {
  // Initialised once even when several threads call at the same time. A failure is kept too, so
  // later calls don't try the file again.
  static const std::optional<std::uint64_t> size = []() -> std::optional<std::uint64_t> {
    std::ifstream in("/proc/meminfo");
    if (!in) return std::nullopt;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return parse_huge_page_size(text);
  }();
  return size;
}

std::expected<PinnedMemory, PinnedMemError> PinnedMemory::allocate_internal(
    const cuda::Runtime& runtime, std::size_t length, bool huge) {
  if (length == 0) return std::unexpected(PinnedMemError::zero_size());
  if (!huge) {
    auto base = runtime.host_alloc(length, cuda::kHostAllocWriteCombined);
    if (!base) return std::unexpected(PinnedMemError::cuda_alloc_failed(base.error().code()));
    return PinnedMemory(&runtime, static_cast<std::byte*>(*base), length, Kind::kCudaHost);
  }
  const std::optional<std::uint64_t> page = huge_page_size();
  if (!page || *page == 0) return std::unexpected(PinnedMemError::huge_page_size_unavailable());
  // Rounds up to whole huge pages: with 2097152-byte pages, 3000000 bytes become 4194304.
  const std::size_t rounded = (length + *page - 1) / *page * *page;
  void* mapped = ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
  if (mapped == MAP_FAILED) return std::unexpected(PinnedMemError::mmap_failed(errno));
  // No PinnedMemory owns the mapping yet, so a failed registration must unmap it here or it would
  // leak.
  if (auto registered = runtime.host_register(mapped, rounded, cuda::kHostRegisterDefault);
      !registered) {
    ::munmap(mapped, rounded);
    return std::unexpected(PinnedMemError::cuda_register_failed(registered.error().code()));
  }
  // Stores the rounded length, not the requested one: munmap needs the full size, and length()
  // reports it to callers.
  return PinnedMemory(&runtime, static_cast<std::byte*>(mapped), rounded, Kind::kHugePages);
}

// Emptying the source leaves one owner, so the region is released once.
PinnedMemory::PinnedMemory(PinnedMemory&& other) noexcept
    : runtime_(other.runtime_),
      base_(std::exchange(other.base_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      kind_(other.kind_) {}

PinnedMemory::~PinnedMemory() {
  if (base_ == nullptr) return;
  if (kind_ == Kind::kHugePages) {
    // CUDA must let go of the pages before they are unmapped. If unregistering fails, the mapping
    // is still removed after the warning.
    if (auto done = runtime_->host_unregister(base_); !done) {
      warn_stderr(fmt::format("Warning: cudaHostUnregister failed: {}", done.error().display()));
    }
    if (::munmap(base_, length_) != 0) {
      warn_stderr(fmt::format("Warning: munmap failed: {}", last_os_error_text()));
    }
  } else if (auto done = runtime_->free_host(base_); !done) {
    warn_stderr(fmt::format("Warning: cudaFreeHost failed: {}", done.error().display()));
  }
}

}  // namespace kvharbor_core
