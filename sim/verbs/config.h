// What the simulated adapter is told through the environment:
//
// KVHARBOR_SIM_RDMA_DEVICES: the devices, separated by ';', each a name
//   followed by blank-separated options:
//     ports=N            physical ports (0..8, default 1)
//     max_qp_rd_atom=N   device attribute (default 16)
//     query_device_ex=0  the device offers only the basic attribute query
//     pP.state=S         port P: down, init, armed or active (default)
//     pP.link=L          eth (default), ib or unspec
//     pP.mtu=M           active MTU: 256, 512, 1024, 2048 or 4096 (default)
//     pP.lid=N           LID (default 0 on Ethernet, 16*(device+1)+P on IB)
//     pP.gids=G,G,...    the GID table in index order, IPv6 text ("::" is an
//                        all-zero entry)
//   Unset: one device "mlx5_0" with the defaults. Empty: no device.
// KVHARBOR_SIM_VERBS_FAIL: entry points made to fail, separated by ',',
//   each "name[@CALLS][=ERRNO]": CALLS is N (the N-th call), N-M or N-
//   (calls N on), counted from the latest ibv_get_device_list; ERRNO a
//   number or a name (EINVAL, ENOMEM, ...). Without CALLS every call fails.
// KVHARBOR_SIM_UD_DROP: UD sends of this process that are lost on the
//   wire: "all", or ordinals "N", "N-M", "N-" separated by ',', counted from
//   the latest ibv_get_device_list.
// KVHARBOR_SIM_RDMA_ZERO_COST: "1" makes the devices opened while it is
//   set zero-cost adapters (see Fabric); unset or anything else leaves
//   them as they are.
//
// Thread-safety: plain values and pure parsers.
#pragma once

#include <infiniband/verbs.h>

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace kvharbor_sim {

using RawGid = std::array<std::uint8_t, 16>;

struct PortConfig {
  ibv_port_state state = IBV_PORT_ACTIVE;
  std::uint8_t link_layer = IBV_LINK_LAYER_ETHERNET;
  ibv_mtu mtu = IBV_MTU_4096;
  std::uint16_t lid = 0;
  std::vector<RawGid> gids;
};

struct DeviceConfig {
  std::string name;
  int max_qp_rd_atom = 16;
  bool query_device_ex = true;
  std::vector<PortConfig> ports;
};

inline constexpr char kDefaultDevices[] = "mlx5_0";

std::expected<std::vector<DeviceConfig>, std::string> parse_devices(std::string_view text);

// A range of call (or send) ordinals, 1-based and inclusive.
struct OrdinalRange {
  std::uint64_t first = 1;
  std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  bool contains(std::uint64_t n) const { return n >= first && n <= last; }
};

struct FaultRule {
  std::string entry;
  OrdinalRange calls;
  int error = 0;  // 0: the entry point's usual error
};

std::expected<std::vector<FaultRule>, std::string> parse_faults(std::string_view text);
std::expected<std::vector<OrdinalRange>, std::string> parse_drops(std::string_view text);

inline constexpr char kZeroCostEnvVar[] = "KVHARBOR_SIM_RDMA_ZERO_COST";

}  // namespace kvharbor_sim
