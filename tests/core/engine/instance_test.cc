/*
 * Checks how an instance hands out layer ids and per-device contexts as layers are registered. One
 * name-to-id mapping serves all devices of an instance, while a device's context, with its worker
 * pool, appears with the first registration on that device. Bodies that need two simulated GPUs or
 * captured log output run in a child process, which the parent judges by exit code and standard
 * error. The remaining tests use the instance directly, one racing threads and one making context
 * creation fail.
 */
#include "core/engine/instance.h"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/logging.h"
#include "tests/support/child_process.h"
#include "tests/support/fixtures.h"
#include "tests/support/sim_platform.h"

namespace kvharbor_core {
namespace {

using kvharbor_test::has_record;
using kvharbor_test::records_of;
using kvharbor_test::run_in_child;
using kvharbor_test::ScopedSimFaults;

KVCacheRegistration some_layout() {
  return *KVCacheRegistration::create(0x1000, 1 << 20, 16, 4096, 0, 1);
}

// The result is dereferenced unchecked, so `layers` must be above 0: create refuses a zero in any
// of its three numbers.
std::shared_ptr<InstanceContext> instance(std::uint64_t layers = 2) {
  return *InstanceContext::create("i0", "ns", layers, 1, 1);
}

TEST(InstanceContext, RefusesAnEmptyShape) {
  // Each row zeroes a different dimension, so each one is shown to be refused by itself.
  for (auto [layers, tp, world] : {std::tuple{0, 1, 1}, {1, 0, 1}, {1, 1, 0}}) {
    EXPECT_EQ(InstanceContext::create("i0", "ns", layers, tp, world).error(),
              "num_layers, tp_size, and world_size must be > 0");
  }
}

TEST(InstanceContext, LayerIdsFollowFirstRegistrationAcrossDevices) {
  const auto result = run_in_child(
      [] {
        const auto ctx = instance();
        EXPECT_EQ(ctx->register_new_gpu_layer(0, NumaNode(0), "a", some_layout()), 0u);
        EXPECT_EQ(ctx->register_new_gpu_layer(0, NumaNode(0), "b", some_layout()), 1u);
        // Ids belong to the name, not the device: "a" gets its 0 back here, and "c", new to the
        // instance, takes the next free id, 2.
        EXPECT_EQ(ctx->register_new_gpu_layer(1, NumaNode(0), "a", some_layout()), 0u);
        EXPECT_EQ(ctx->register_new_gpu_layer(1, NumaNode(0), "c", some_layout()),
                  2u);  // beyond 2 layers: fine
        EXPECT_NE(ctx->get_gpu(0), ctx->get_gpu(1));
        EXPECT_TRUE(ctx->get_gpu(1)->get_registration("a").has_value());
        EXPECT_FALSE(ctx->get_gpu(0)->get_registration("c").has_value());
        EXPECT_EQ(ctx->get_layer_id("c"), 2u);
        EXPECT_EQ(ctx->get_layer_id("nope"), std::nullopt);

        // A name may repeat across devices but not on the same one, where it is an error rather
        // than a second 0.
        const auto again = ctx->register_new_gpu_layer(0, NumaNode(0), "a", some_layout());
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(std::get<EngineError>(again.error()).display(),
                  "invalid argument: layer a already registered on this GPU");
        EXPECT_EQ(std::get<EngineError>(
                      ctx->register_new_gpu_layer(-1, NumaNode(0), "a", some_layout()).error())
                      .display(),
                  "invalid argument: device_id -1 must be >= 0");
      },
      {{"KVHARBOR_SIM_GPUS", "2"}});
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

TEST(InstanceContext, EachDeviceGetsItsOwnNamedWorkersAndOneContextLogLine) {
  const auto result = run_in_child(
      [] {
        ASSERT_TRUE(logging::init_stderr(logging::kDefaultFilter).has_value());
        const auto ctx = instance();
        ASSERT_TRUE(ctx->register_new_gpu_layer(0, NumaNode(0), "a", some_layout()).has_value());
        ASSERT_TRUE(ctx->register_new_gpu_layer(0, NumaNode(0), "b", some_layout()).has_value());
        ASSERT_TRUE(ctx->register_new_gpu_layer(1, NumaNode(0), "a", some_layout()).has_value());
        // Once a task has run, the worker has logged its start.
        const GpuWorkerPool& pool = ctx->get_gpu(1)->worker_pool();
        auto record = LoadState::create();
        ASSERT_TRUE(pool.submit_load({{}, record->name()}).has_value());
        EXPECT_EQ(kvharbor_test::await_load_state(*record), 1);
        // The reply end travels with the save task and the answer end stays here, so recv returns
        // only after the save worker has dealt with the task.
        auto [reply, answer] = channel::oneshot<std::expected<void, EngineError>>();
        ASSERT_TRUE(pool.submit_save_for_testing({{}, std::move(reply)}).has_value());
        ASSERT_TRUE(answer.recv().has_value());
        // One thread of each name: no thread the workers start takes theirs.
        EXPECT_EQ(kvharbor_test::thread_ids_named("gpu1-load").size(), 1u);
        EXPECT_EQ(kvharbor_test::thread_ids_named("gpu1-save").size(), 1u);
      },
      {{logging::kFilterEnvVar, std::nullopt}, {"KVHARBOR_SIM_GPUS", "2"}});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto records = records_of(result.err);
  // Three registrations on two devices must give 2 lines, because "b" reuses the context that "a"
  // made on device 0.
  int context_lines = 0;
  for (const auto& r : records) context_lines += r.message.starts_with("Initialized GPU context");
  EXPECT_EQ(context_lines, 2);
  EXPECT_TRUE(has_record(records, "INFO", "Initialized GPU context: device_id=1, numa_node=NUMA0"));
  EXPECT_TRUE(has_record(records, "INFO", "GPU worker pool started: device=1, numa_node=NUMA0"));
  EXPECT_TRUE(has_record(records, "INFO", "Load worker initialized: device=1 device_id=1"));
}

TEST(InstanceContext, RacingFirstRegistrationsLeaveOneContext) {
  // Only the first registration on a device can race to create its context, so each round starts
  // from a fresh instance.
  for (int round = 0; round < 10; ++round) {
    const auto ctx = instance(64);
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes its own element and the vector never
    // reallocates under them.
    std::vector<std::shared_ptr<GpuContext>> seen(8);
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        ASSERT_TRUE(
            ctx->register_new_gpu_layer(0, NumaNode(0), fmt::format("l{}", t), some_layout())
                .has_value());
        seen[t] = ctx->get_gpu(0);
      });
    }
    for (auto& th : threads) th.join();
    // Equal shared pointers mean the same object; a second context made in the race would show up
    // here.
    for (const auto& gpu : seen) EXPECT_EQ(gpu, seen[0]);
    for (int t = 0; t < 8; ++t)
      EXPECT_TRUE(seen[0]->get_registration(fmt::format("l{}", t)).has_value());
  }
}

TEST(InstanceContext, AContextThatCannotBeCreatedStoresNothing) {
  const auto ctx = instance();
  // Set up after the instance exists, so the failure falls on the context creation inside the
  // registration below.
  ScopedSimFaults faults("cuDevicePrimaryCtxRetain");
  const auto failed = ctx->register_new_gpu_layer(0, NumaNode(0), "a", some_layout());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(std::get<EngineError>(failed.error())
                  .display()
                  .starts_with("failed to initialize CUDA: DriverError(CUDA_ERROR_UNKNOWN"));
  EXPECT_EQ(ctx->get_gpu(0), nullptr);
  EXPECT_EQ(ctx->get_layer_id("a"), std::nullopt);  // no id without a context
}

}  // namespace
}  // namespace kvharbor_core
