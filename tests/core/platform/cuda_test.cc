/*
 * Exercises the CUDA wrappers against a simulated driver: error names, library loading, the
 * lifetime of contexts, streams and events, the order of queued copies, and host memory. Tests
 * reach the wrappers through the_driver() and the_runtime(), then open a context, create a stream
 * from it, queue copies and fence them with an event. The simulator's counters and call trace show
 * what really reached the driver, and they are compared with values taken at the start of a test
 * or step. Scoped fault rules make chosen entry points fail, and a stream hold freezes queued work
 * so that waiting and ordering can be observed.
 */
#include "core/platform/cuda.h"

#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/fixtures.h"
#include "tests/support/sim_platform.h"

namespace kvharbor_core::cuda {
namespace {

using kvharbor_test::ScopedSimFaults;
using kvharbor_test::ScopedStreamHold;
using kvharbor_test::sim_calls_since;
using kvharbor_test::sim_cuda;

// Long enough for any simulated copy of a test; a step that takes longer is
// waiting for something that never comes.
constexpr auto kStuck = std::chrono::seconds(10);

// The loaded library, or the test process ends with the fatal text.
template <typename T>
const T& loaded(const std::expected<const T*, Fatal>& library) {
  // The callers need a reference and there is none to give without a library, so the process ends
  // here. The failure is recorded first, so that the output says why.
  if (!library) {
    ADD_FAILURE() << library.error().message;
    std::abort();
  }
  return **library;
}

const Driver& the_driver() { return loaded(driver()); }
const Runtime& the_runtime() { return loaded(runtime()); }

DevicePtr device_ptr(void* p) { return reinterpret_cast<DevicePtr>(p); }

TEST(CudaErrors, NamesAndForms) {
  EXPECT_EQ(driver_error_name(0), "CUDA_SUCCESS");
  EXPECT_EQ(driver_error_name(1), "CUDA_ERROR_INVALID_VALUE");
  EXPECT_EQ(driver_error_name(101), "CUDA_ERROR_INVALID_DEVICE");
  EXPECT_EQ(driver_error_name(999), "CUDA_ERROR_UNKNOWN");
  // A code without a known name is printed as its type and number, so it is not lost. The runtime
  // side does the same, even for negative codes.
  EXPECT_EQ(driver_error_name(12345), "CUresult(12345)");
  EXPECT_EQ(runtime_error_name(2), "cudaErrorMemoryAllocation");
  EXPECT_EQ(runtime_error_name(712), "cudaErrorHostMemoryAlreadyRegistered");
  EXPECT_EQ(runtime_error_name(-3), "cudaError_t(-3)");

  const DriverError with_text(1, "invalid argument");
  EXPECT_EQ(with_text.display(), "CUDA_ERROR_INVALID_VALUE");
  EXPECT_EQ(with_text.debug(), "DriverError(CUDA_ERROR_INVALID_VALUE, \"invalid argument\")");
  // An empty text is left out of the debug form together with its comma and quotes.
  EXPECT_EQ(DriverError(7777, "").debug(), "DriverError(CUresult(7777))");
  EXPECT_EQ(RuntimeError(2).display(), "cudaErrorMemoryAllocation");
  EXPECT_EQ(RuntimeError(2).debug(), "cudaErrorMemoryAllocation");
}

TEST(CudaLoader, TriesEveryFileNameInOrder) {
  // The order is part of the expectation: the first name that opens wins, so moving an entry can
  // change which library is loaded on a machine that has several.
  const std::vector<std::string> expected = {
      "libcuda.so",         "libcuda64.so",       "libcuda64_12.so", "libcuda64_124.so",
      "libcuda64_124_0.so", "libcuda64_120_4.so", "libcuda64_10.so", "libcuda64_11.so",
      "libcuda64_120_0.so", "libcuda64_9.so",     "libcuda.so.12",   "libcuda.so.11",
      "libcuda.so.10",      "libcuda.so.1"};
  EXPECT_EQ(library_file_names("cuda"), expected);
}

TEST(CudaLoader, NoLibraryOpeningIsFatalAndNamesWhatWasTried) {
  constexpr std::string_view kBases[] = {"kvharbor_absent", "kvharbor_gone"};
  const auto opened = open_first_library("CUDA driver", kBases);
  ASSERT_FALSE(opened.has_value());
  // Builds the expected list from library_file_names: all names of the first base, then all of the
  // second, joined by ", ". The message must therefore show the attempts in the order they were
  // made.
  std::string tried;
  for (std::string_view base : kBases) {
    for (const std::string& name : library_file_names(base)) {
      tried += (tried.empty() ? "" : ", ") + name;
    }
  }
  EXPECT_EQ(
      opened.error().message,
      "Unable to load the CUDA driver library (kvharbor_absent, kvharbor_gone); tried: " + tried);
}

TEST(CudaLoader, AMissingEntryPointIsFatal) {
  // The math library opens without trouble but has no CUDA symbols, so loading gets past dlopen
  // and fails at the symbol lookup. The texts name cuInit and cudaHostAlloc, so these are the
  // symbols reported for each library.
  void* libm = dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(libm, nullptr);
  const auto driver = Driver::from_library(libm);
  ASSERT_FALSE(driver.has_value());
  EXPECT_TRUE(driver.error().message.starts_with("Expected symbol in library: "))
      << driver.error().message;
  EXPECT_NE(driver.error().message.find("undefined symbol: cuInit"), std::string::npos);
  const auto runtime = Runtime::from_library(libm);
  ASSERT_FALSE(runtime.has_value());
  EXPECT_NE(runtime.error().message.find("undefined symbol: cudaHostAlloc"), std::string::npos);
}

TEST(CudaLoader, LoadsOnceFromTheSearchPath) {
  auto first = driver();
  auto second = driver();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // Compares the pointers, not the contents: repeated calls must hand out the same loaded object.
  EXPECT_EQ(*first, *second);
  auto rt = runtime();
  ASSERT_TRUE(rt.has_value()) << rt.error().message;
  EXPECT_EQ(*rt, *runtime());
}

TEST(CudaContext, SharedHandleReleasesWithTheLastHolder) {
  // The count is compared with its value at the start, because other holders in the process may
  // have retained the same device context.
  const std::int64_t before = sim_cuda().primary_context_retains(0);
  {
    auto context = the_driver().open_context(0);
    ASSERT_TRUE(context.has_value()) << context.error().debug();
    EXPECT_EQ(context->device_id(), 0);
    EXPECT_EQ(sim_cuda().primary_context_retains(0), before + 1);
    auto stream = context->create_stream();
    ASSERT_TRUE(stream.has_value());
    {
      // Copying the handle shares the one retain, so the count stays at before + 1 while the copy
      // lives and after it is gone.
      PrimaryContext copy = *context;
      EXPECT_EQ(copy.raw(), context->raw());
      EXPECT_EQ(sim_cuda().primary_context_retains(0), before + 1);
    }
    // Moving the handle into an optional allows it to be dropped before the scope ends. The stream
    // is then the last holder, and only its end brings the count back to the start.
    std::optional<PrimaryContext> dropped = std::move(*context);
    dropped.reset();
    // The stream keeps its context.
    EXPECT_EQ(sim_cuda().primary_context_retains(0), before + 1);
  }
  EXPECT_EQ(sim_cuda().primary_context_retains(0), before);
}

// The driver reads its settings at every cuInit: a forked child of a
// process whose driver is set up already sees the settings it sets itself.
TEST(CudaSettings, TakeEffectForWhoeverSetsThem) {
  ASSERT_TRUE(the_driver().open_context(0).has_value());  // the parent's driver is set up
  struct Case {
    std::vector<kvharbor_test::EnvSetting> env;
    std::function<void()> check;
  };
  const Case cases[] = {
      {{{"KVHARBOR_SIM_GPUS", "2"}}, [] { EXPECT_TRUE(the_driver().open_context(1).has_value()); }},
      {{{"KVHARBOR_SIM_GPUS", "0"}},
       [] {
         EXPECT_EQ(the_driver().open_context(0).error().display(), "CUDA_ERROR_NO_DEVICE");
         EXPECT_EQ(the_runtime().host_alloc(4096, 0).error().display(), "cudaErrorNoDevice");
       }},
      {{{"KVHARBOR_SIM_CUDA_FAIL", "cuStreamCreate=2"}},
       [] {
         auto context = the_driver().open_context(0);
         ASSERT_TRUE(context.has_value());
         EXPECT_EQ(context->create_stream().error().display(), "CUDA_ERROR_OUT_OF_MEMORY");
       }},
  };
  // Each case runs in a forked child with its own environment, so the settings cannot leak into
  // the parent or the next case. Failed checks in the child reach this process through the exit
  // code and the captured output.
  for (const Case& c : cases) {
    const auto result = kvharbor_test::run_in_child(c.check, c.env);
    EXPECT_EQ(result.exit_code, 0) << c.env[0].name << "=" << *c.env[0].value << "\n"
                                   << result.out << result.err;
  }
  // The parent keeps its own.
  EXPECT_EQ(the_driver().open_context(1).error().display(), "CUDA_ERROR_INVALID_DEVICE");
}

TEST(CudaContext, AnInvalidDeviceIsTheDriverError) {
  // The simulated machine has one device here, so 0 is the sole valid number, and 1 and -1 are its
  // neighbours on both sides.
  for (int device : {1, -1}) {
    const auto context = the_driver().open_context(device);
    ASSERT_FALSE(context.has_value());
    EXPECT_EQ(context.error().display(), "CUDA_ERROR_INVALID_DEVICE");
    EXPECT_EQ(context.error().debug(),
              "DriverError(CUDA_ERROR_INVALID_DEVICE, \"invalid device ordinal\")");
  }
}

TEST(CudaContext, BindMakesTheContextCurrentOnTheCallingThread) {
  auto context = the_driver().open_context(0);
  ASSERT_TRUE(context.has_value());
  auto stream = context->create_stream();
  ASSERT_TRUE(stream.has_value());
  std::vector<char> src(64, 'x'), dst(64, 0);
  // The current context is a per-thread setting, so a new thread starts without one even though
  // the main thread has used this context. A failed ASSERT inside the lambda leaves only the
  // thread, and the comparison after join() still runs.
  std::thread([&] {
    // Copies do not bind: a thread without the context current is refused.
    const auto refused = stream->copy_to_device(device_ptr(dst.data()), src.data(), src.size());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "CUDA_ERROR_INVALID_CONTEXT");
    ASSERT_TRUE(context->bind().has_value());
    ASSERT_TRUE(context->bind().has_value());  // already current
    ASSERT_TRUE(stream->copy_to_device(device_ptr(dst.data()), src.data(), src.size()).has_value());
    // The copy is asynchronous, so dst may be read only after this wait.
    auto fence = stream->record_event();
    ASSERT_TRUE(fence.has_value());
    ASSERT_TRUE(fence->synchronize().has_value());
  }).join();
  EXPECT_EQ(dst, src);
}

TEST(CudaStream, CopiesRunInOrderAndTheFenceWaitsForThem) {
  auto context = the_driver().open_context(0);
  ASSERT_TRUE(context.has_value());
  auto stream = context->create_stream();
  ASSERT_TRUE(stream.has_value());
  constexpr std::size_t kBytes = 1 << 20;
  std::vector<std::uint8_t> host(kBytes), gpu(kBytes), back(kBytes, 0);
  // The elements are single bytes, so the counting wraps and the buffer holds 0 to 255 over and
  // over. The target vectors start as zeros, so a copy that does not happen is noticed.
  std::iota(host.begin(), host.end(), 0);
  const std::uint64_t htod = sim_cuda().htod_copies();
  const std::uint64_t dtoh = sim_cuda().dtoh_copies();
  // The second copy reads what the first wrote: only stream order makes it right.
  ASSERT_TRUE(stream->copy_to_device(device_ptr(gpu.data()), host.data(), kBytes).has_value());
  ASSERT_TRUE(stream->copy_from_device(back.data(), device_ptr(gpu.data()), kBytes).has_value());
  auto fence = stream->record_event();
  ASSERT_TRUE(fence.has_value());
  ASSERT_TRUE(fence->synchronize().has_value());
  EXPECT_EQ(back, host);
  EXPECT_EQ(sim_cuda().htod_copies(), htod + 1);
  EXPECT_EQ(sim_cuda().dtoh_copies(), dtoh + 1);
}

TEST(CudaStream, HoldersDestroyTheirHandles) {
  const std::int64_t streams = sim_cuda().live_streams();
  const std::int64_t events = sim_cuda().live_events();
  {
    auto context = the_driver().open_context(0);
    ASSERT_TRUE(context.has_value());
    auto stream = context->create_stream();
    ASSERT_TRUE(stream.has_value());
    // After the moves, the objects moved from still exist and are destroyed at the end of the
    // scope. The counts show one stream and one event while alive and a return to the start
    // afterwards, so each handle is released just once.
    Stream moved = std::move(*stream);
    auto event = moved.record_event();
    ASSERT_TRUE(event.has_value());
    Event kept = std::move(*event);
    EXPECT_EQ(sim_cuda().live_streams(), streams + 1);
    EXPECT_EQ(sim_cuda().live_events(), events + 1);
  }
  EXPECT_EQ(sim_cuda().live_streams(), streams);
  EXPECT_EQ(sim_cuda().live_events(), events);
}

// The values the engine passes for each call, as the driver documents
// them: a non-blocking stream, events without timing, the memory-pool
// attribute at context creation.
TEST(CudaCalls, EachStepPassesTheFlagsAndAttributeTheDriverExpects) {
  std::optional<PrimaryContext> context;
  std::optional<Stream> stream;
  struct Case {
    std::string call;
    std::function<void()> step;
    std::vector<std::string> traced;
  };
  // The cases depend on each other and must keep this order: the first fills context, the third
  // uses it to fill stream, and the fourth records its event on that stream.
  const Case cases[] = {
      {"cuInit",
       [&] {
         auto opened = the_driver().open_context(0);
         ASSERT_TRUE(opened.has_value()) << opened.error().debug();
         context.emplace(std::move(*opened));
       },
       {"cuInit flags=0"}},
      {"cuDeviceGetAttribute",
       [&] { ASSERT_TRUE(the_driver().open_context(0).has_value()); },
       {"cuDeviceGetAttribute attribute=115 device=0"}},
      {"cuStreamCreate",
       [&] {
         auto created = context->create_stream();
         ASSERT_TRUE(created.has_value());
         stream.emplace(std::move(*created));
       },
       {"cuStreamCreate flags=1"}},
      {"cuEventCreate",
       [&] {
         auto event = stream->record_event();
         ASSERT_TRUE(event.has_value());
         ASSERT_TRUE(event->synchronize().has_value());
       },
       {"cuEventCreate flags=2"}},
  };
  for (const Case& c : cases) {
    // Marks the place in the call trace before the step, so only calls made by this step are
    // compared. The comparison also filters by entry point, because one step can make several
    // driver calls.
    const std::uint64_t mark = sim_cuda().trace_count();
    c.step();
    // An ASSERT inside a step returns only from its lambda. Without this check the loop would go
    // on and the next step could dereference an empty optional.
    ASSERT_FALSE(::testing::Test::HasFatalFailure()) << c.call;
    EXPECT_EQ(sim_calls_since(mark, c.call), c.traced) << c.call;
  }
}

TEST(CudaStream, ItsThreadHasANameOfItsOwn) {
  auto context = the_driver().open_context(0);
  ASSERT_TRUE(context.has_value());
  const std::vector<pid_t> before = kvharbor_test::thread_ids_named("cudasim-stream");
  std::size_t creators = 0;
  std::vector<pid_t> after;
  std::thread([&] {
    // A new thread on Linux inherits the name of its creator. If the stream's thread did not name
    // itself, it would also count as "kvh-creator", and the count below would be 2 instead of 1.
    pthread_setname_np(pthread_self(), "kvh-creator");
    auto stream = context->create_stream();
    ASSERT_TRUE(stream.has_value());
    creators = kvharbor_test::thread_ids_named("kvh-creator").size();
    after = kvharbor_test::thread_ids_named("cudasim-stream");
  }).join();
  EXPECT_EQ(creators, 1u);  // only the creating thread itself
  // The new stream's thread (earlier streams' threads may have ended meanwhile).
  EXPECT_TRUE(std::ranges::any_of(
      after, [&](pid_t tid) { return std::ranges::find(before, tid) == before.end(); }));
}

// A stream of device 0, for tests that hold its work with ScopedStreamHold.
class HeldStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto context = the_driver().open_context(0);
    ASSERT_TRUE(context.has_value());
    auto stream = context->create_stream();
    ASSERT_TRUE(stream.has_value());
    stream_.emplace(std::move(*stream));
  }

  // An optional, so that a test can destroy the stream at a chosen moment while its events and
  // buffers live on.
  std::optional<Stream> stream_;
};

TEST_F(HeldStreamTest, AnEventFencesAtItsRecordPoint) {
  std::optional<Stream>& stream = stream_;
  const std::vector<char> a(64, 'a'), b(64, 'b'), zeros(64, 0);
  std::vector<char> a_dst(64, 0), b_dst(64, 0);
  // The queue becomes copy a, record, copy b. Allowing one copy lets a run and leaves b held, so
  // an event that waits only for the work before its record completes, while one that waits for
  // the whole stream does not.
  ScopedStreamHold hold;  // nothing runs until allowed
  ASSERT_TRUE(stream->copy_to_device(device_ptr(a_dst.data()), a.data(), a.size()).has_value());
  auto fence = stream->record_event();
  ASSERT_TRUE(fence.has_value());
  ASSERT_TRUE(stream->copy_to_device(device_ptr(b_dst.data()), b.data(), b.size()).has_value());
  hold.allow(1);  // the copy before the record only
  // Waits on another thread, so that a fence that blocks is reported after kStuck instead of
  // hanging the test.
  auto synced = std::async(std::launch::async, [&] { return fence->synchronize(); });
  const bool fenced = synced.wait_for(kStuck) == std::future_status::ready;
  // Must be read before the hold is lifted, because from then on the stream may write b_dst at any
  // moment.
  const bool after_untouched = b_dst == zeros;  // still held: nothing writes it
  // Lifts the hold before any check on the result. synced.get() and the destructor of the future
  // both wait for the other thread, which could otherwise stay blocked on held work.
  hold.allow(-1);
  EXPECT_TRUE(fenced) << "the event waited for the copy queued after its record";
  EXPECT_TRUE(synced.get().has_value());
  EXPECT_EQ(a_dst, a);
  EXPECT_TRUE(after_untouched);
  // The first event says nothing about copy b, so a second one is needed before b_dst can be
  // compared.
  auto last = stream->record_event();
  ASSERT_TRUE(last.has_value() && last->synchronize().has_value());
  EXPECT_EQ(b_dst, b);
}

TEST_F(HeldStreamTest, DestroyReturnsAtOnceAndTheQueuedWorkStillRuns) {
  std::optional<Stream>& stream = stream_;
  const std::vector<char> src(64, 's'), zeros(64, 0);
  std::vector<char> dst(64, 0);
  const std::int64_t streams = sim_cuda().live_streams();
  ScopedStreamHold hold;
  ASSERT_TRUE(stream->copy_to_device(device_ptr(dst.data()), src.data(), src.size()).has_value());
  auto fence = stream->record_event();
  ASSERT_TRUE(fence.has_value());
  // Destroys the stream on another thread while its copy is held. A destroy that waited for the
  // queue could not finish until the hold is lifted, and the bounded wait below would catch that.
  auto destroyed = std::async(std::launch::async, [&] { stream.reset(); });
  const bool returned = destroyed.wait_for(kStuck) == std::future_status::ready;
  // Shows that the copy was still pending when the destroy returned. It is read before the hold is
  // lifted, since the copy may run right after that.
  const bool untouched = dst == zeros;
  hold.allow(-1);
  // The other thread changes the stream count and the optional, so it must be done before either
  // is looked at.
  destroyed.wait();
  EXPECT_TRUE(returned) << "cuStreamDestroy_v2 waited for the stream's queued work";
  EXPECT_TRUE(untouched);
  EXPECT_EQ(sim_cuda().live_streams(), streams - 1);
  // The event outlives its stream, and the copy queued before the destroy runs.
  ASSERT_TRUE(fence->synchronize().has_value());
  EXPECT_EQ(dst, src);
}

// Each step of the device set-up and fence fails as its entry point does.
TEST(CudaFaults, EveryEntryPointFailureIsItsDriverError) {
  auto context = the_driver().open_context(0);
  ASSERT_TRUE(context.has_value());
  auto stream = context->create_stream();
  ASSERT_TRUE(stream.has_value());
  // The copy steps use the two 8-byte halves as source and target, so the ranges do not overlap.
  std::vector<char> buf(16);
  using Step = std::function<std::expected<void, DriverError>()>;
  // Steps return different value types. This reduces them to success or error, so that one table
  // can hold them all, and a value made by an unexpected success is released here.
  auto drop = [](auto result) -> std::expected<void, DriverError> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  struct Case {
    std::string rule;
    std::string name;
    Step step;
  };
  const std::vector<Case> cases = {
      {"cuInit", "CUDA_ERROR_UNKNOWN", [&] { return drop(the_driver().open_context(0)); }},
      {"cuDeviceGet", "CUDA_ERROR_UNKNOWN", [&] { return drop(the_driver().open_context(0)); }},
      {"cuDevicePrimaryCtxRetain=2", "CUDA_ERROR_OUT_OF_MEMORY",
       [&] { return drop(the_driver().open_context(0)); }},
      {"cuDeviceGetAttribute", "CUDA_ERROR_UNKNOWN",
       [&] { return drop(the_driver().open_context(0)); }},
      {"cuCtxGetCurrent", "CUDA_ERROR_UNKNOWN", [&] { return drop(context->create_stream()); }},
      {"cuStreamCreate", "CUDA_ERROR_UNKNOWN", [&] { return drop(context->create_stream()); }},
      {"cuMemcpyHtoDAsync_v2=700", "CUDA_ERROR_ILLEGAL_ADDRESS",
       [&] { return stream->copy_to_device(device_ptr(buf.data()), buf.data() + 8, 8); }},
      {"cuMemcpyDtoHAsync_v2", "CUDA_ERROR_UNKNOWN",
       [&] { return stream->copy_from_device(buf.data(), device_ptr(buf.data() + 8), 8); }},
      {"cuEventCreate", "CUDA_ERROR_UNKNOWN", [&] { return drop(stream->record_event()); }},
      {"cuEventRecord", "CUDA_ERROR_UNKNOWN", [&] { return drop(stream->record_event()); }},
      {"cuEventSynchronize", "CUDA_ERROR_UNKNOWN",
       [&]() -> std::expected<void, DriverError> {
         auto event = stream->record_event();
         if (!event) return std::unexpected(event.error());
         return event->synchronize();
       }},
  };
  // Copies do not bind the context themselves, so it is made current first. Otherwise the copy
  // steps could fail for that reason instead of the injected one.
  ASSERT_TRUE(context->bind().has_value());
  // The baselines are taken after the set-up, so they include the context and stream held by this
  // test. When cuEventRecord fails, the event has already been created, and an unchanged event
  // count requires the wrapper to destroy it.
  const std::int64_t retains = sim_cuda().primary_context_retains(0);
  const std::int64_t events = sim_cuda().live_events();
  for (const Case& c : cases) {
    // Lives for one iteration, so a rule does not reach the next case. A rule without a number
    // gives the unknown error for driver calls, and "=2" or "=700" selects another code.
    ScopedSimFaults faults(c.rule);
    const auto result = c.step();
    ASSERT_FALSE(result.has_value()) << c.rule;
    EXPECT_EQ(result.error().display(), c.name) << c.rule;
    // Nothing a failed step made is left behind.
    EXPECT_EQ(sim_cuda().primary_context_retains(0), retains) << c.rule;
    EXPECT_EQ(sim_cuda().live_events(), events) << c.rule;
  }
}

TEST(CudaFaults, ARuleForTheNthCallFailsOnlyThatCall) {
  auto context = the_driver().open_context(0);
  ASSERT_TRUE(context.has_value());
  auto stream = context->create_stream();
  ASSERT_TRUE(stream.has_value());
  std::vector<char> a(8, 'a'), b(8);
  // The "@2" counts calls to this entry point: the first copy succeeds, the second fails and the
  // third succeeds again. One failed copy therefore does not make the stream unusable.
  ScopedSimFaults faults("cuMemcpyHtoDAsync_v2@2");
  EXPECT_TRUE(stream->copy_to_device(device_ptr(b.data()), a.data(), 8).has_value());
  EXPECT_FALSE(stream->copy_to_device(device_ptr(b.data()), a.data(), 8).has_value());
  EXPECT_TRUE(stream->copy_to_device(device_ptr(b.data()), a.data(), 8).has_value());
  // The successful copies may still be running and use the local vectors, so they are waited for
  // before those go out of scope.
  auto fence = stream->record_event();
  ASSERT_TRUE(fence.has_value());
  EXPECT_TRUE(fence->synchronize().has_value());
}

TEST(CudaRuntime, HostAllocationReservesWithoutCommitting) {
  const Runtime& rt = the_runtime();
  const std::int64_t live = sim_cuda().live_host_allocations();
  // The size is far beyond what a test should occupy. Only the first and last bytes are written,
  // which shows that both ends are mapped while few pages need real memory.
  constexpr std::size_t k30GiB = std::size_t{30} << 30;
  auto region = rt.host_alloc(k30GiB, kHostAllocWriteCombined);
  ASSERT_TRUE(region.has_value()) << region.error().display();
  auto* bytes = static_cast<std::uint8_t*>(*region);
  bytes[0] = 1;
  bytes[k30GiB - 1] = 2;
  EXPECT_EQ(sim_cuda().live_host_allocations(), live + 1);
  EXPECT_TRUE(rt.free_host(*region).has_value());
  EXPECT_EQ(sim_cuda().live_host_allocations(), live);
  // A second free of the same address must come back as an error value, and the live count has
  // already returned to its start.
  const auto again = rt.free_host(*region);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "cudaErrorInvalidValue");
}

TEST(CudaRuntime, RegistrationOfMemoryTheProcessOwns) {
  const Runtime& rt = the_runtime();
  std::vector<std::uint8_t> buffer(1 << 16);
  ASSERT_TRUE(rt.host_register(buffer.data(), buffer.size(), kHostRegisterDefault).has_value());
  // Bytes 100 to 109 lie inside the registered 65536, so a range that merely overlaps is refused,
  // not just one with the same start.
  const auto overlap = rt.host_register(buffer.data() + 100, 10, kHostRegisterDefault);
  ASSERT_FALSE(overlap.has_value());
  EXPECT_EQ(overlap.error().display(), "cudaErrorHostMemoryAlreadyRegistered");
  EXPECT_TRUE(rt.host_unregister(buffer.data()).has_value());
  const auto twice = rt.host_unregister(buffer.data());
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().display(), "cudaErrorHostMemoryNotRegistered");
  // Compares with zero and not with a starting value, so it relies on no other registration being
  // alive in the test process.
  EXPECT_EQ(sim_cuda().live_host_registrations(), 0);
}

TEST(CudaRuntime, InjectedFailures) {
  const Runtime& rt = the_runtime();
  std::vector<std::uint8_t> buffer(4096);
  {
    // For this runtime call a rule without a number gives the memory allocation error, unlike the
    // unknown error of the driver calls.
    ScopedSimFaults faults("cudaHostAlloc");
    const auto region = rt.host_alloc(4096, kHostAllocWriteCombined);
    ASSERT_FALSE(region.has_value());
    EXPECT_EQ(region.error().display(), "cudaErrorMemoryAllocation");
  }
  {
    // One string can carry several rules, separated by commas. The buffer is not registered at
    // all, so "already registered" can come only from the rule. Unregistering it would normally
    // give the "not registered" error, so the invalid value shows that the second rule applied
    // too.
    ScopedSimFaults faults("cudaHostRegister=712,cudaHostUnregister=1");
    EXPECT_EQ(rt.host_register(buffer.data(), buffer.size(), 0).error().display(),
              "cudaErrorHostMemoryAlreadyRegistered");
    EXPECT_EQ(rt.host_unregister(buffer.data()).error().display(), "cudaErrorInvalidValue");
  }
}

}  // namespace
}  // namespace kvharbor_core::cuda
