/*
 * Checks the choices made when a runtime starts: which port, which GID, what read depth, and the
 * names given to verbs constants. The choosing functions run on hand-written tables and a lambda,
 * so those tests need no device. The last test opens a simulated device and reads its GID table by
 * two routes, which must agree on the non-zero entries. Expected and actual addresses are parsed
 * from the same text form, so they compare byte for byte.
 */
#include "transfer/rdma_runtime.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "tests/transfer/sim_support.h"

namespace kvharbor_transfer {
namespace {

using kvharbor_test::ScopedEnv;

ibv_gid_entry entry(const char* text, std::uint32_t index, std::uint32_t port) {
  ibv_gid_entry e{};
  inet_pton(AF_INET6, text, e.gid.raw);
  e.gid_index = index;
  e.port_num = port;
  return e;
}

Gid gid(const char* text) {
  Gid g{};
  inet_pton(AF_INET6, text, g.data());
  return g;
}

TEST(GidChoiceTest, Table) {
  struct Case {
    const char* name;
    std::vector<ibv_gid_entry> table;
    std::uint8_t port;
    std::optional<std::pair<const char*, std::uint8_t>> chosen;
  };
  // Link-local is fe80::/10, so only the top ten bits count: febf still matches them, fec0 does
  // not. An index of 0x1FF comes back as 0xFF.
  const Case cases[] = {
      {"routable after zero and link-local",
       {entry("::", 0, 1), entry("fe80::1", 1, 1), entry("::ffff:192.0.2.10", 2, 1)},
       1,
       {{"::ffff:192.0.2.10", 2}}},
      {"only link-local: the first",
       {entry("fe80::1", 0, 1), entry("fe80::2", 1, 1)},
       1,
       {{"fe80::1", 0}}},
      {"fec0 is not link-local",
       {entry("fe80::1", 0, 1), entry("fec0::1", 1, 1)},
       1,
       {{"fec0::1", 1}}},
      {"febf is link-local", {entry("febf::1", 0, 1), entry("fe80::2", 1, 1)}, 1, {{"febf::1", 0}}},
      {"no non-zero entry", {entry("::", 0, 1), entry("::", 1, 1)}, 1, std::nullopt},
      {"other ports ignored",
       {entry("2001:db8::1", 0, 1), entry("fe80::9", 0, 2), entry("2001:db8::2", 3, 2)},
       2,
       {{"2001:db8::2", 3}}},
      {"empty table", {}, 1, std::nullopt},
      {"index keeps its low 8 bits", {entry("2001:db8::3", 0x1FF, 1)}, 1, {{"2001:db8::3", 0xFF}}},
  };
  for (const Case& c : cases) {
    const auto choice = choose_gid(c.table, c.port);
    // Past this check both optionals are set or both are empty, so c.chosen may be dereferenced
    // once choice is known to hold a value.
    ASSERT_EQ(choice.has_value(), c.chosen.has_value()) << c.name;
    if (!choice) continue;
    EXPECT_EQ(choice->gid, gid(c.chosen->first)) << c.name;
    EXPECT_EQ(choice->gid_index, c.chosen->second) << c.name;
  }
}

TEST(PortChoiceTest, Table) {
  struct Case {
    const char* name;
    // Element i describes port i + 1, since verbs ports are numbered from 1.
    std::vector<std::pair<int, ibv_port_state>> ports;  // query result, state
    std::optional<std::uint8_t> chosen;
    // Null means the call must succeed. Success with an empty chosen is the result when no port is
    // active, which is distinct from a failed query.
    const char* error;
  };
  const Case cases[] = {
      {"first active",
       {{0, IBV_PORT_DOWN}, {0, IBV_PORT_ACTIVE}, {0, IBV_PORT_ACTIVE}},
       2,
       nullptr},
      {"no active port",
       {{0, IBV_PORT_DOWN}, {0, IBV_PORT_INIT}, {0, IBV_PORT_ARMED}},
       std::nullopt,
       nullptr},
      {"no ports", {}, std::nullopt, nullptr},
      {"failed query stops before a later active port",
       {{EIO, IBV_PORT_ACTIVE}, {0, IBV_PORT_ACTIVE}},
       std::nullopt,
       "backend error: failed to query port (port_num=1)"},
      {"failed query after the active one is not reached",
       {{0, IBV_PORT_ACTIVE}, {EIO, IBV_PORT_ACTIVE}},
       1,
       nullptr},
  };
  for (const Case& c : cases) {
    int queries = 0;
    const auto result = choose_port(static_cast<std::uint8_t>(c.ports.size()),
                                    [&](std::uint8_t port, ibv_port_attr* attr) {
                                      ++queries;
                                      // The state is filled in even when the query fails, so the
                                      // EIO case offers an active port 1 that must still be turned
                                      // down because of the return code.
                                      attr->state = c.ports[port - 1].second;
                                      return c.ports[port - 1].first;
                                    });
    if (c.error != nullptr) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(result) << c.name;
    ASSERT_EQ(result->has_value(), c.chosen.has_value()) << c.name;
    if (*result) {
      EXPECT_EQ((*result)->port, *c.chosen) << c.name;
    }
  }
}

TEST(RuntimeChoicesTest, MaxRdAtomicAndNames) {
  EXPECT_EQ(choose_max_rd_atomic(0), 1);
  EXPECT_EQ(choose_max_rd_atomic(16), 16);
  // The value is cut to 8 bits first and raised to at least 1 afterwards: 300 - 256 = 44, while
  // 256 becomes 0 and then 1.
  EXPECT_EQ(choose_max_rd_atomic(300), 44);
  EXPECT_EQ(choose_max_rd_atomic(256), 1);
  EXPECT_EQ(link_layer_name(link_layer_from_verbs(IBV_LINK_LAYER_INFINIBAND)), "InfiniBand");
  EXPECT_EQ(link_layer_name(link_layer_from_verbs(IBV_LINK_LAYER_ETHERNET)), "Ethernet");
  EXPECT_EQ(link_layer_name(link_layer_from_verbs(IBV_LINK_LAYER_UNSPECIFIED)), "Unspecified");
  const std::map<ibv_mtu, const char*> mtus = {{IBV_MTU_256, "Mtu256"},
                                               {IBV_MTU_512, "Mtu512"},
                                               {IBV_MTU_1024, "Mtu1024"},
                                               {IBV_MTU_2048, "Mtu2048"},
                                               {IBV_MTU_4096, "Mtu4096"}};
  for (const auto& [mtu, name] : mtus) EXPECT_EQ(mtu_name(mtu), name);
}

// The device's table as the runtime reads it, through the table query and
// through the entry-by-entry fallback.
std::vector<std::tuple<Gid, std::uint32_t, std::uint32_t>> read_table(const char* devices,
                                                                      const char* faults) {
  const ScopedEnv dev("KVHARBOR_SIM_RDMA_DEVICES", devices);
  const ScopedEnv fail("KVHARBOR_SIM_VERBS_FAIL", faults);
  const verbs::Library& lib = verbs::Library::instance();
  // The simulator reads its plan when a device list is built, so both variables must be set before
  // this line.
  const verbs::DeviceList list(lib);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  EXPECT_EQ(list.devices().size(), 1u);
  auto context = verbs::adopt(lib.open_device(list.devices()[0]), lib.close_device);
  const auto table = read_gid_table(lib, context.get(), 2);
  EXPECT_TRUE(table);
  std::vector<std::tuple<Gid, std::uint32_t, std::uint32_t>> out;
  for (const auto& e : table.value_or(std::vector<ibv_gid_entry>{})) {
    Gid g;
    std::memcpy(g.data(), e.gid.raw, g.size());
    out.emplace_back(g, e.gid_index, e.port_num);
  }
  return out;
}

TEST(GidTableTest, FallbackYieldsTheSameEntriesInPortAndIndexOrder) {
  constexpr char kDevices[] = "d0 ports=2 p1.gids=::,fe80::1,2001:db8::1 p2.gids=2001:db8::2";
  const auto direct = read_table(kDevices, "");
  const auto fallback = read_table(kDevices, "ibv_query_gid_table=EOPNOTSUPP");
  // Indexes count per port and keep their gaps: the zero slot at index 0 of port 1 is left out,
  // yet its neighbours stay 1 and 2, and port 2 starts again at 0.
  const std::vector<std::tuple<Gid, std::uint32_t, std::uint32_t>> expected_direct = {
      {gid("fe80::1"), 1, 1}, {gid("2001:db8::1"), 2, 1}, {gid("2001:db8::2"), 0, 2}};
  EXPECT_EQ(direct, expected_direct);
  // Entry by entry, the all-zero slot is there too; the choice skips it.
  auto without_zero = fallback;
  std::erase_if(without_zero, [](const auto& e) { return std::get<0>(e) == Gid{}; });
  EXPECT_EQ(without_zero, expected_direct);
  // Three entries plus the zero slot. Without this count, the comparison above would also pass if
  // the fallback had dropped that slot itself.
  EXPECT_EQ(fallback.size(), 4u);
}

}  // namespace
}  // namespace kvharbor_transfer
