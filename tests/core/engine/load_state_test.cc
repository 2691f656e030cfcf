/*
 * Checks the shared-memory record through which a load's outcome passes between processes. A
 * creator makes a segment under a fresh name, others attach by that name, and both sides then read
 * and write one 64-bit state in the mapped memory. The tests compare raw segment bytes with
 * hand-built images, feed damaged segments to attach, and follow who removes the name and when.
 * Cases that need their own mounts, descriptor limits or a second process run in a child. The last
 * test compares the header checks with an independent calculation on random bytes.
 */
#include "core/engine/load_state.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/logging.h"
#include "tests/support/child_process.h"

namespace kvharbor_core {
namespace {

// On Linux a shared-memory object appears as a file in /dev/shm, which lets the tests inspect a
// segment without going through the code under test.
std::string shm_path(const std::string& name) { return "/dev/shm/" + name; }

std::vector<unsigned char> read_segment(const std::string& name) {
  std::ifstream in(shm_path(name), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A scratch segment with chosen contents, removed when dropped.
SharedMemory make_segment(std::vector<unsigned char> bytes) {
  // The process id keeps names apart between processes and the counter keeps them apart within
  // one.
  static int counter = 0;
  auto segment =
      SharedMemory::create(fmt::format("kvharbor_test_{}_{}", getpid(), counter++), bytes.size());
  EXPECT_TRUE(segment.has_value());
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(segment->bytes().data(), bytes.data(), bytes.size());
  return std::move(*segment);
}

// A 32-byte record image with the given header offset, magic and version.
std::vector<unsigned char> record_image(std::uint64_t offset,
                                        std::uint32_t magic = LoadState::kMagic,
                                        std::uint32_t version = 1, std::size_t size = 32) {
  std::vector<unsigned char> bytes(size, 0);
  std::memcpy(bytes.data(), &offset, 8);
  // The order matters: `offset < size` is tested before the subtraction, which would otherwise
  // wrap. With size 32, offset 20 leaves 12 bytes and gets a header, while offset 4 or a huge one
  // leaves only the offset field filled.
  if (offset >= 8 && offset < size && size - offset >= 8) {
    std::memcpy(bytes.data() + offset, &magic, 4);
    std::memcpy(bytes.data() + offset + 4, &version, 4);
  }
  return bytes;
}

TEST(LoadState, NewRecordHasTheFixedLayoutAndOwnerOnlyMode) {
  auto state = LoadState::create();
  ASSERT_TRUE(state.has_value()) << state.error().display();
  // The header starts at byte 8, so the magic is at 8, the version at 12 and the state at 16. The
  // last 8 bytes stay zero. This equals record_image(8), which later tests rely on.
  const std::vector<unsigned char> expected = {8,   0,   0,   0,   0, 0, 0, 0,  // header offset
                                               'S', 'L', 'H', 'K',  // magic "KHLS", little-endian
                                               1,   0,   0,   0,    // version
                                               0,   0,   0,   0,   0, 0, 0, 0,  // state: pending
                                               0,   0,   0,   0,   0, 0, 0, 0};
  EXPECT_EQ(read_segment(state->name()), expected);
  struct stat st {};
  ASSERT_EQ(stat(shm_path(state->name()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(state->get(), 0);
}

TEST(LoadState, NamesAreFreshVersion4Uuids) {
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    auto state = LoadState::create();
    ASSERT_TRUE(state.has_value());
    const std::string& name = state->name();
    // 12 characters of prefix and 32 hex digits, without the usual dashes of a UUID.
    ASSERT_EQ(name.size(), 44u);
    ASSERT_TRUE(name.starts_with("harbor_load_"));
    const std::string hex = name.substr(12);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    // Without dashes, the third group of a UUID starts at digit 8 + 4 = 12 and the fourth at 16.
    EXPECT_EQ(hex[12], '4') << name;                                               // version
    EXPECT_NE(std::string_view("89ab").find(hex[16]), std::string::npos) << name;  // variant
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 20u);
}

TEST(LoadState, AttachRefusesBrokenSegmentsWithExactTexts) {
  struct Case {
    std::string what;
    std::vector<unsigned char> bytes;
    std::string display, debug;
  };
  // The rows follow the order of the checks: total size, offset, header bounds, then header
  // contents. For "header past the end", 20 + 16 = 36 bytes are needed but 32 exist. The hostile
  // offset is 2^64 - 8, so adding it to the mapping's address wraps. Display texts show the magic
  // in hex, debug texts in decimal.
  const Case cases[] = {
      {"truncated", std::vector<unsigned char>(16, 0),
       "shared memory too small (actual=16 bytes, required=32 bytes)",
       "MappingTooSmall { actual: 16, required: 32 }"},
      {"offset inside the offset field", record_image(4),
       "invalid LoadState offset (offset=4, len=32) recorded in shared memory",
       "InvalidOffset { offset: 4, len: 32 }"},
      {"header past the end", record_image(20),
       "shared memory too small (actual=32 bytes, required=36 bytes)",
       "MappingTooSmall { actual: 32, required: 36 }"},
      {"hostile offset", record_image(~0ull - 7),
       "address calculation overflowed when aligning LoadState mapping", "Overflow"},
      {"foreign magic", record_image(8, 0x12345678),
       "invalid LoadState header (magic=0x12345678, version=1, expected magic=0x4b484c53, "
       "version=1)",
       "InvalidHeader { magic: 305419896, version: 1 }"},
      {"future version", record_image(8, LoadState::kMagic, 2),
       "invalid LoadState header (magic=0x4b484c53, version=2, expected magic=0x4b484c53, "
       "version=1)",
       "InvalidHeader { magic: 1263029331, version: 2 }"},
  };
  for (const Case& c : cases) {
    SharedMemory segment = make_segment(c.bytes);
    const auto attached = LoadState::attach(segment.name());
    ASSERT_FALSE(attached.has_value()) << c.what;
    EXPECT_EQ(attached.error().display(), c.display) << c.what;
    EXPECT_EQ(attached.error().debug(), c.debug) << c.what;
    EXPECT_EQ(read_segment(segment.name()), c.bytes) << c.what << ": attach wrote to it";
  }
}

TEST(LoadState, AttachRefusesAMisalignedHeader) {
  // Offset 12 passes the size check, as 12 + 16 = 28 fits in 32, so only alignment is left to
  // fail. Mappings start on a page boundary, which makes the header address 4 modulo 8.
  SharedMemory segment = make_segment(record_image(12));
  const auto attached = LoadState::attach(segment.name());
  ASSERT_FALSE(attached.has_value());
  const auto* misaligned = std::get_if<LoadStateError::Misaligned>(&attached.error().variant());
  ASSERT_NE(misaligned, nullptr) << attached.error().debug();
  EXPECT_EQ(misaligned->ptr % 8, 4u);
  EXPECT_EQ(attached.error().display(),
            fmt::format("aligned pointer {:#x} is not 8-byte aligned", misaligned->ptr));
}

TEST(LoadState, AttachReportsOpenFailures) {
  struct Case {
    std::string name;
    std::string debug;
  };
  // The numbers are Linux errno values: 2 is ENOENT, 36 ENAMETOOLONG and 22 EINVAL. The last name
  // has an explicit length of 11 to keep its embedded null; cut at the null, it would name a
  // different segment, "harbor".
  const Case cases[] = {
      {"harbor_load_00000000000000000000000000000000", "OpenShmem(MapOpenFailed(2))"},
      {std::string(4096, 'n'), "OpenShmem(MapOpenFailed(36))"},
      {std::string("harbor\0load", 11), "OpenShmem(MapOpenFailed(22))"},
  };
  for (const Case& c : cases) {
    const auto attached = LoadState::attach(c.name);
    ASSERT_FALSE(attached.has_value());
    EXPECT_EQ(attached.error().debug(), c.debug);
  }
  const auto missing = LoadState::attach(cases[0].name);
  EXPECT_EQ(missing.error().display(),
            "failed to open shared memory: Opening the shared memory failed, os error 2");

  // An empty segment cannot be mapped.
  const std::string empty = fmt::format("kvharbor_test_{}_empty", getpid());
  // A new object has length zero until it is resized or written, and closing the descriptor leaves
  // the name in place until shm_unlink.
  const int fd = shm_open(empty.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(LoadState::attach(empty).error().debug(), "OpenShmem(MapOpenFailed(22))");
  shm_unlink(empty.c_str());
}

TEST(LoadState, AttachFollowsTheStoredOffset) {
  // The header sits at 40 in a 64-byte segment, so the state is at 40 + 8 = 48 and ends at 56.
  // Code that assumed the usual offset 8 would find zeros there instead of the magic.
  std::vector<unsigned char> bytes = record_image(40, LoadState::kMagic, 1, 64);
  const std::int64_t state = -7;
  std::memcpy(bytes.data() + 48, &state, 8);
  SharedMemory segment = make_segment(bytes);
  const auto attached = LoadState::attach(segment.name());
  ASSERT_TRUE(attached.has_value()) << attached.error().debug();
  EXPECT_EQ(attached->get(), -7);  // any value is read back unchanged
}

TEST(LoadState, CreatingAnExistingNameFails) {
  SharedMemory segment = make_segment(std::vector<unsigned char>(32, 0));
  const auto again = SharedMemory::create(segment.name(), 32);
  ASSERT_FALSE(again.has_value());
  // Wrapped by hand because LoadState::create picks a fresh name each time and cannot be made to
  // collide on demand.
  const LoadStateError error = LoadStateError::CreateShmem{again.error()};
  EXPECT_EQ(error.display(),
            "failed to create shared memory: Shared memory OS specific ID already exists");
  EXPECT_EQ(error.debug(), "CreateShmem(MappingIdExists)");
  EXPECT_EQ(SharedMemory::create(std::string(4096, 'n'), 32).error().debug(),
            "MapCreateFailed(36)");
}

// The child's own shared-memory file system: one page, filled up.
constexpr int kNoPrivateMount = 77;
void use_full_shared_memory() {
  // The order is essential: a separate mount namespace first, then private propagation for the
  // whole tree, and only then the new tmpfs. Otherwise the mount could spread to the host's
  // /dev/shm. Where the process lacks the rights for this, the exit code tells the parent to skip.
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=4k") != 0) {
    _exit(kNoPrivateMount);
  }
  const int fd = ::open("/dev/shm/fill", O_CREAT | O_WRONLY, 0600);
  const std::vector<char> page(4096, 'x');
  // 4096 bytes use up the whole 4k file system, so the next page asked for fails with ENOSPC,
  // which is 28.
  if (fd < 0 || ::write(fd, page.data(), page.size()) != 4096) _exit(kNoPrivateMount);
  ::close(fd);
}

TEST(LoadState, CreatingOnAFullSharedMemoryFileSystemFails) {
  // The segment's page is reserved when it is made: a first write into it
  // must not be where the lack of space shows (SIGBUS).
  const auto child = kvharbor_test::run_in_child([] {
    use_full_shared_memory();
    const auto created = LoadState::create();
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().display(),
              "failed to create shared memory: An unexpected OS error occurred, os error 28");
    EXPECT_EQ(created.error().debug(), "CreateShmem(UnknownOsError(28))");
    // The one entry left is the "fill" file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("/dev/shm"),
                            std::filesystem::directory_iterator()),
              1);  // the name was removed again
  });
  // Tested before the exit code is compared with 0, so that a machine without these rights skips
  // instead of failing.
  if (child.exit_code == kNoPrivateMount) GTEST_SKIP() << "no private mount of /dev/shm here";
  EXPECT_EQ(child.exit_code, 0) << child.err;
}

TEST(LoadState, AnotherProcessWritesTheOutcome) {
  auto created = LoadState::create();
  ASSERT_TRUE(created.has_value());
  const std::string name = created->name();
  const auto child = kvharbor_test::run_in_child([&] {
    auto attached = LoadState::attach(name);
    // A non-zero exit is how the child reports a failed attach to the parent.
    if (!attached) _exit(2);
    attached->set(1);
    // Dropping the attached record leaves the name in place.
  });
  ASSERT_EQ(child.exit_code, 0);
  // The parent reads through the mapping it made before the child ran, so the value must have
  // arrived through shared memory.
  EXPECT_EQ(created->get(), 1);
  EXPECT_TRUE(LoadState::attach(name).has_value());

  // Dropping the creator removes the name; attaching then fails.
  created = std::unexpected(LoadStateError::Overflow{});
  EXPECT_EQ(LoadState::attach(name).error().debug(), "OpenShmem(MapOpenFailed(2))");
}

TEST(LoadState, AForkedChildDroppingItsCopyLeavesTheNameToTheCreator) {
  auto created = LoadState::create();
  ASSERT_TRUE(created.has_value());
  // The assignment destroys the child's copy of the record. The parent's object is in separate
  // memory after the fork, but the name is common to both, so a child that removed it would break
  // the creator.
  const auto child =
      kvharbor_test::run_in_child([&] { created = std::unexpected(LoadStateError::Overflow{}); });
  ASSERT_EQ(child.exit_code, 0);
  EXPECT_TRUE(LoadState::attach(created->name()).has_value());
}

// The count includes the descriptor opened for the listing itself.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

TEST(LoadState, RecordsHoldNoDescriptor) {
  // A process started with standard error closed (a daemon, "2>&-"): a
  // record on descriptor 2 would take in every log record written after it.
  const auto closed_stderr = kvharbor_test::run_in_child(
      [] {
        ASSERT_TRUE(logging::init_stderr(logging::kDefaultFilter).has_value());
        ::close(STDERR_FILENO);
        // A new descriptor takes the lowest free number, which is now 2 if 0 and 1 are open. A
        // record that kept it would receive the log line written below.
        const auto created = LoadState::create();
        ASSERT_TRUE(created.has_value());
        const auto attached = LoadState::attach(created->name());
        ASSERT_TRUE(attached.has_value());
        KVH_INFO("kvharbor_core", "written while standard error is closed");
        // Compares the whole segment, since stray log text could land outside the state field that
        // get() reads.
        EXPECT_EQ(read_segment(created->name()), record_image(8));
        EXPECT_EQ(created->get(), 0);
        EXPECT_TRUE(LoadState::attach(created->name()).has_value());
      },
      {{logging::kFilterEnvVar, "info"}});
  EXPECT_EQ(closed_stderr.exit_code, 0) << closed_stderr.out;

  // Live records, created and attached, cost no descriptor each.
  const auto low_limit = kvharbor_test::run_in_child([] {
    // 16 spare descriptors cover brief use, while the loop keeps 8 * limit records alive. With 5
    // open, the limit is 21 and 168 records are held, far more than could each own a descriptor.
    const rlim_t limit = open_descriptors() + 16;
    const rlimit low{limit, limit};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<LoadState> records;
    for (rlim_t i = 0; i < 4 * limit; ++i) {
      auto created = LoadState::create();
      ASSERT_TRUE(created.has_value()) << i << ": " << created.error().display();
      auto attached = LoadState::attach(created->name());
      ASSERT_TRUE(attached.has_value()) << i << ": " << attached.error().display();
      // Both handles move into the vector to stay alive; dropped at the end of each round, they
      // would prove nothing about the limit.
      records.push_back(std::move(*created));
      records.push_back(std::move(*attached));
    }
  });
  EXPECT_EQ(low_limit.exit_code, 0) << low_limit.out << low_limit.err;
}

TEST(LoadState, AttachedAndCreatingHandlesShareTheState) {
  auto created = LoadState::create();
  ASSERT_TRUE(created.has_value());
  auto attached = LoadState::attach(created->name());
  ASSERT_TRUE(attached.has_value());
  attached->set(-1);
  EXPECT_EQ(created->get(), -1);
}

// A batch load attaches its record by name twice while its first
// attachment keeps the mapping: the second must still see what the name
// stands for then, not the mapping this process holds.
TEST(LoadState, AttachingAgainFollowsTheNameNotTheLiveMapping) {
  struct Case {
    const char* what;
    bool made_again;  // another record is made under the name once it is gone
  };
  for (const Case c : {Case{"name removed", false}, Case{"name made again", true}}) {
    auto created = LoadState::create();
    ASSERT_TRUE(created.has_value());
    const std::string name = created->name();
    auto held = LoadState::attach(name);
    ASSERT_TRUE(held.has_value());
    held->set(-1);
    // Unlinking removes only the name. The memory lives on while it is mapped, so `held` keeps
    // reading -1 to the end of the case.
    ASSERT_EQ(shm_unlink(name.c_str()), 0);
    if (c.made_again) {
      const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      ASSERT_GE(fd, 0);
      std::vector<unsigned char> image = record_image(8);
      // A value other than the old record's -1 shows which of the two records attach returned.
      const std::int64_t state = 42;
      std::memcpy(image.data() + 16, &state, sizeof state);
      // Writing 32 bytes also grows the new, empty object to the size attach requires.
      ASSERT_EQ(pwrite(fd, image.data(), image.size(), 0), 32);
      close(fd);
    }
    const auto again = LoadState::attach(name);
    if (c.made_again) {
      ASSERT_TRUE(again.has_value()) << c.what << ": " << again.error().debug();
      EXPECT_EQ(again->get(), 42) << c.what << ": the old record was handed out";
      shm_unlink(name.c_str());
    } else {
      ASSERT_FALSE(again.has_value()) << c.what;
      EXPECT_EQ(again.error().debug(), "OpenShmem(MapOpenFailed(2))") << c.what;
    }
    EXPECT_EQ(held->get(), -1) << c.what;
  }
}

// What the checks must conclude for a mapping at `base` holding `bytes`,
// computed independently with wide arithmetic.
std::string expected_debug(std::uintptr_t base, const std::vector<unsigned char>& bytes) {
  const std::uint64_t len = bytes.size();
  if (len < 32) return fmt::format("MappingTooSmall {{ actual: {}, required: 32 }}", len);
  std::uint64_t offset;
  std::memcpy(&offset, bytes.data(), 8);
  if (offset < 8) return fmt::format("InvalidOffset {{ offset: {}, len: {} }}", offset, len);
  // 128 bits hold the true sum, so a wrap past the address range is seen by comparison instead of
  // having to be detected.
  const unsigned __int128 header = static_cast<unsigned __int128>(base) + offset;
  if (header > ~std::uintptr_t{0}) return "Overflow";
  const unsigned __int128 end = static_cast<unsigned __int128>(offset) + 16;
  // When offset + 16 does not fit in 64 bits, the required size is reported as the largest 64-bit
  // value.
  if (end > ~std::uint64_t{0}) {
    return fmt::format("MappingTooSmall {{ actual: {}, required: {} }}", len, ~std::uint64_t{0});
  }
  if (end > len) {
    return fmt::format("MappingTooSmall {{ actual: {}, required: {} }}", len,
                       static_cast<std::uint64_t>(end));
  }
  if (header % 8 != 0) {
    return fmt::format("Misaligned {{ ptr: {}, align: 8 }}", static_cast<std::uint64_t>(header));
  }
  std::uint32_t magic, version;
  // Copied bytewise, within the bounds established above, so the buffer needs no particular
  // alignment for the read.
  std::memcpy(&magic, bytes.data() + offset, 4);
  std::memcpy(&version, bytes.data() + offset + 4, 4);
  if (magic != LoadState::kMagic || version != 1) {
    return fmt::format("InvalidHeader {{ magic: {}, version: {} }}", magic, version);
  }
  return fmt::format("ok {}", offset);
}

// Random segment contents, with offsets and headers biased towards the
// boundaries. Each buffer ends exactly where the mapping would, so a read
// past it is caught by AddressSanitizer.
TEST(LoadState, HeaderChecksNeverReadOutsideTheMapping) {
  // The fixed seed makes each run produce the same sequence, though the buffer addresses may
  // differ.
  std::mt19937_64 rng(20261226);
  const std::uint64_t interesting[] = {
      0, 7, 8, 9, 12, 15, 16, 17, 24, 40, 48, 56, 63, 64, ~0ull, ~0ull - 7, ~0ull - 15, 1ull << 63};
  for (int round = 0; round < 20000; ++round) {
    // Lengths run from 0 to 89, which covers mappings below the 32-byte minimum as well as ones
    // with room for a late header.
    const std::size_t len = rng() % 90;
    const std::size_t shift = rng() % 8;  // vary the mapping's own alignment
    std::vector<unsigned char> storage(shift + len);
    for (auto& b : storage) b = static_cast<unsigned char>(rng());
    unsigned char* data = storage.data() + shift;
    // One round in four keeps its random offset field, as do buffers too short to hold one.
    if (len >= 8 && rng() % 4 != 0) {
      // A third of these offsets are moved up by 0 to 7. The sum may wrap, which is defined for
      // unsigned values: ~0 plus 3 gives 2, another offset to refuse.
      const std::uint64_t offset =
          interesting[rng() % std::size(interesting)] + (rng() % 3 == 0 ? rng() % 8 : 0);
      std::memcpy(data, &offset, 8);
      // Half of the offsets with room get the right magic, and a quarter of those get version 2.
      // Without this step random bytes would almost never reach the "ok" result.
      if (offset < len && len - offset >= 8 && rng() % 2 == 0) {
        const std::uint32_t header[2] = {LoadState::kMagic, rng() % 4 == 0 ? 2u : 1u};
        std::memcpy(data + offset, header, 8);
      }
    }
    const std::vector<unsigned char> bytes(data, data + len);
    const auto result =
        locate_load_state_header(std::span(reinterpret_cast<const std::byte*>(data), len));
    const std::string actual = result ? fmt::format("ok {}", *result) : result.error().debug();
    // The expectation takes the buffer's real address, because both the overflow and the alignment
    // result depend on it.
    ASSERT_EQ(actual, expected_debug(reinterpret_cast<std::uintptr_t>(data), bytes))
        << "round " << round;
  }
}

}  // namespace
}  // namespace kvharbor_core
