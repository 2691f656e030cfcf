/*
 * Checks the two text forms of the TransferError kinds in a table, and that equality looks at both
 * the kind and the data it carries.
 */
#include "transfer/error.h"

#include <gtest/gtest.h>

namespace kvharbor_transfer {
namespace {

TEST(TransferErrorTest, DisplayAndDebugForms) {
  struct Case {
    TransferError error;
    const char* display;
    const char* debug;
  };
  // A pointer appears in hexadecimal in display and in decimal in debug: 1 << 47 is 0x800000000000
  // and 140737488355328. Strings go in verbatim, so the device name with a leading space leaves
  // two spaces after the colon; debug puts it in quotes.
  const Case cases[] = {
      {TransferError::not_initialized(), "transfer engine not initialized", "NotInitialized"},
      {TransferError::invalid_argument("nic_name is empty"), "invalid argument: nic_name is empty",
       "InvalidArgument(\"nic_name is empty\")"},
      {TransferError::batch_length_mismatch(2, 1), "batch length mismatch: ptrs=2, lens=1",
       "BatchLengthMismatch { ptrs: 2, lens: 1 }"},
      {TransferError::memory_not_registered(std::uint64_t{1} << 47),
       "memory is not registered: ptr=0x800000000000",
       "MemoryNotRegistered { ptr: 140737488355328 }"},
      {TransferError::memory_not_registered(0), "memory is not registered: ptr=0x0",
       "MemoryNotRegistered { ptr: 0 }"},
      {TransferError::rdma_device_not_found(" mlx5_0"), "rdma device not found:  mlx5_0",
       "RdmaDeviceNotFound(\" mlx5_0\")"},
      {TransferError::backend("failed to open device"), "backend error: failed to open device",
       "Backend(\"failed to open device\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(TransferErrorTest, ValuesCompareByKindAndData) {
  EXPECT_EQ(TransferError::backend("x"), TransferError::backend("x"));
  EXPECT_NE(TransferError::backend("x"), TransferError::invalid_argument("x"));
  // The same two numbers in swapped roles must not compare equal.
  EXPECT_NE(TransferError::batch_length_mismatch(3, 2), TransferError::batch_length_mismatch(2, 3));
}

}  // namespace
}  // namespace kvharbor_transfer
