/*
 * Pins the two text forms of engine errors and the conversion of a load state error into one.
 * Callers and logs depend on the exact wording, so whole strings are compared.
 */
#include "core/engine/error.h"

#include <gtest/gtest.h>

namespace kvharbor_core {
namespace {

TEST(EngineError, DisplayAndDebugFormsOfEveryVariant) {
  struct Case {
    EngineError error;
    std::string_view display, debug;
  };
  // The display form inserts text as it is, while the debug form quotes it and escapes quotes,
  // backslashes and newlines, as the last row shows. Raw literals keep those escapes readable.
  const Case cases[] = {
      {EngineError::instance_missing("i0"), "instance i0 not found", R"(InstanceMissing("i0"))"},
      {EngineError::worker_missing("i0", 3), "device 3 not found in instance i0",
       R"(WorkerMissing("i0", 3))"},
      {EngineError::invalid_argument("device_id must be >= 0"),
       "invalid argument: device_id must be >= 0", R"(InvalidArgument("device_id must be >= 0"))"},
      {EngineError::cuda_init("no device"), "failed to initialize CUDA: no device",
       R"(CudaInit("no device"))"},
      {EngineError::storage("missing"), "storage error: missing", R"(Storage("missing"))"},
      {EngineError::poisoned("instances"), "internal lock poisoned: instances",
       R"(Poisoned("instances"))"},
      {EngineError::topology_mismatch("tp_size 2 != 4"), "topology mismatch: tp_size 2 != 4",
       R"(TopologyMismatch("tp_size 2 != 4"))"},
      {EngineError::instance_missing("a\"b\\c\n"), "instance a\"b\\c\n not found",
       R"(InstanceMissing("a\"b\\c\n"))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(EngineError, LoadStateErrorsBecomeStorageErrors) {
  // Attaching to a name that was never created gives a real error to convert.
  const auto attached = LoadState::attach("harbor_load_no_such_record_here");
  ASSERT_FALSE(attached.has_value());
  const EngineError error = EngineError::from(attached.error());
  EXPECT_EQ(error.kind(), EngineError::Kind::kStorage);
  // The layers nest: the engine's prefix, the load state's text, then the system error, where 2 is
  // ENOENT on Linux.
  EXPECT_EQ(error.display(),
            "storage error: LoadState: failed to open shared memory: Opening the shared memory "
            "failed, os error 2");
}

}  // namespace
}  // namespace kvharbor_core
