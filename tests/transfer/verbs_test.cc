/*
 * Exercises the verbs wrapper in two settings: a library name that cannot be loaded, and the
 * shared Library::instance() backed by simulated devices. Tests reach a device through a
 * DeviceList, wrap the raw handles with adopt, and read sim_live counts to see when objects are
 * really released.
 */
#include "transfer/verbs.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "tests/transfer/sim_support.h"

namespace kvharbor_transfer::verbs {
namespace {

using kvharbor_test::ScopedEnv;
using kvharbor_test::sim_live;

TEST(VerbsLibraryTest, AMissingLibraryFailsEveryEntryPointWithEopnotsupp) {
  const Library absent("libkvharbor-no-such-verbs.so.1");
  EXPECT_FALSE(absent.loaded());
  // Cleared first so that the later check proves this call set errno, not an earlier one.
  errno = 0;
  int n = -1;
  EXPECT_EQ(absent.get_device_list(&n), nullptr);
  EXPECT_EQ(errno, EOPNOTSUPP);
  const DeviceList list(absent);
  EXPECT_FALSE(list.ok());
  EXPECT_TRUE(list.devices().empty());
  // Failure is reported in three ways: a positive error code here, a negated one from
  // query_gid_table, and null plus errno from the calls that return pointers.
  EXPECT_EQ(absent.modify_qp(nullptr, nullptr, 0), EOPNOTSUPP);
  EXPECT_EQ(absent.query_gid_table(nullptr, {}, 0), -EOPNOTSUPP);
  errno = 0;
  EXPECT_EQ(absent.reg_mr(nullptr, nullptr, 0, 0), nullptr);
  EXPECT_EQ(errno, EOPNOTSUPP);
}

TEST(VerbsLibraryTest, TheModuleLoadsTheStandInBySoname) {
  EXPECT_TRUE(Library::instance().loaded());
  EXPECT_GE(sim_live("qp"), 0);
}

TEST(VerbsLibraryTest, DeviceAttributesFallBackToTheBasicQuery) {
  // The second device string turns the extended query off, and both must give the same attributes.
  for (const char* devices : {"d0 max_qp_rd_atom=7", "d0 max_qp_rd_atom=7 query_device_ex=0"}) {
    const ScopedEnv env("KVHARBOR_SIM_RDMA_DEVICES", devices);
    const Library& lib = Library::instance();
    const DeviceList list(lib);
    ASSERT_EQ(list.devices().size(), 1u);
    EXPECT_STREQ(lib.get_device_name(list.devices()[0]), "d0");
    auto context = adopt(lib.open_device(list.devices()[0]), lib.close_device);
    ibv_device_attr_ex attr{};
    ASSERT_EQ(lib.query_device_ex(context.get(), &attr), 0) << devices;
    EXPECT_EQ(attr.orig_attr.max_qp_rd_atom, 7);
    EXPECT_EQ(attr.orig_attr.phys_port_cnt, 1);
  }
}

TEST(VerbsLibraryTest, AdoptedObjectsKeepWhatTheyWereMadeFrom) {
  const Library& lib = Library::instance();
  const DeviceList list(lib);
  ASSERT_FALSE(list.devices().empty());
  const int contexts = sim_live("context");
  std::shared_ptr<ibv_pd> pd;
  {
    auto context = adopt(lib.open_device(list.devices()[0]), lib.close_device);
    // Passing context as the owner keeps it open after the inner scope drops its own pointer.
    pd = adopt(lib.alloc_pd(context.get()), lib.dealloc_pd, context);
  }
  EXPECT_EQ(sim_live("context"), contexts + 1);  // held by the protection domain
  pd.reset();
  EXPECT_EQ(sim_live("context"), contexts);
  EXPECT_EQ(adopt<ibv_pd>(nullptr, lib.dealloc_pd), nullptr);
}

}  // namespace
}  // namespace kvharbor_transfer::verbs
