// RdmaRuntime: one initialisation's worth of RDMA state: the opened device,
// its protection domain, the chosen port and GID, the UD queue pair with its
// completion queue, 64 posted receive buffers, the send buffer, and the
// local UD address that is the session identifier. Also the pure choices
// initialisation makes (port, GID, max_rd_atomic) and their text forms.
//
// Its control thread ends with it (see ControlThread).
//
// Thread-safety: immutable after construction except through its own locks:
// the UD queue pair's mutex (held while anything is posted to it), the send
// slot's mutex and the address-handle cache's mutex. A sender takes the send
// slot's mutex before the queue pair's; the cache's mutex nests with
// neither.
#pragma once

#include <infiniband/verbs.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "transfer/domain_address.h"
#include "transfer/error.h"
#include "transfer/rdma_control.h"
#include "transfer/verbs.h"

namespace kvharbor_transfer {

// The log target of the backend and everything it is split into.
inline constexpr char kRdmaBackendTarget[] = "kvharbor_transfer::rdma_backend";

inline constexpr std::size_t kUdRecvSlots = 64;
inline constexpr std::size_t kGrhBytes = 40;
inline constexpr std::size_t kUdPayloadBytes = 4096;
inline constexpr std::size_t kUdRecvSlotBytes = kGrhBytes + kUdPayloadBytes;  // 4136
inline constexpr int kUdCqEntries = 256;
inline constexpr std::uint32_t kUdQueueDepth = 256;
// Send work-request ids start here; receive ids are slot indexes below it.
inline constexpr std::uint64_t kFirstSendWrId = std::uint64_t{1} << 63;

enum class LinkLayer { kUnspecified, kInfiniBand, kEthernet };

LinkLayer link_layer_from_verbs(std::uint8_t link_layer);
// "Unspecified", "InfiniBand", "Ethernet".
std::string_view link_layer_name(LinkLayer link_layer);
// "Mtu256" ... "Mtu4096".
std::string_view mtu_name(ibv_mtu mtu);
// 256 ... 4096.
std::size_t mtu_bytes(ibv_mtu mtu);

// The low 8 bits of the device's max_qp_rd_atom, at least 1.
std::uint8_t choose_max_rd_atomic(int max_qp_rd_atom);

// fe80::/10.
bool is_link_local(const Gid& gid);

struct GidChoice {
  Gid gid;
  std::uint8_t gid_index;
};

// The GID of `port` from `table` (in table order, all-zero entries skipped):
// the first that is not link-local, else the first link-local one, else
// nullopt (the caller then reads index 0 of the port itself).
std::optional<GidChoice> choose_gid(std::span<const ibv_gid_entry> table, std::uint8_t port);

struct PortChoice {
  std::uint8_t port;
  ibv_port_attr attr;
};

// The first of ports 1..port_count whose state is active. A failed query
// (`query` returns non-zero) ends the search with Backend "failed to query
// port (port_num={})"; no active port gives nullopt.
using PortQuery = std::function<int(std::uint8_t port, ibv_port_attr* attr)>;
std::expected<std::optional<PortChoice>, TransferError> choose_port(std::uint8_t port_count,
                                                                    const PortQuery& query);

// The device's GID table: ibv_query_gid_table over the summed table lengths
// of all ports, or, where the device does not support that, entry by entry
// with ibv_query_gid over every index of every port.
std::expected<std::vector<ibv_gid_entry>, TransferError> read_gid_table(const verbs::Library& lib,
                                                                        ibv_context* context,
                                                                        std::uint8_t port_count);

// One receive buffer: the 40-byte routing header the adapter writes, then
// the payload. Zero-filled at creation.
struct UdRecvSlot {
  std::unique_ptr<std::uint8_t[]> buffer;
  std::shared_ptr<ibv_mr> mr;  // local write
};

// The runtime's single UD send buffer. A message in it belongs to the
// adapter from its post until its completion has been seen; senders wait
// for that before they copy the next one in.
struct UdSendSlot {
  std::mutex mu;                           // held by a sender from the copy to the post
  std::unique_ptr<std::uint8_t[]> buffer;  // guarded by mu (and by the adapter while in flight)
  std::shared_ptr<ibv_mr> mr;
  std::uint64_t next_wr_id = kFirstSendWrId;  // guarded by mu

  // The hand-off with the control thread, which sees the completions: it
  // clears `in_flight` under done_mu after the adapter is done with the
  // buffer and notifies done_cv. A sender sets it only while holding mu, so
  // one that holds mu and finds it clear may overwrite the buffer; a sender
  // other than the control thread waits for it to clear without holding mu.
  // done_mu nests inside mu, never the other way round.
  std::mutex done_mu;
  std::condition_variable done_cv;
  std::optional<std::uint64_t> in_flight;  // guarded by done_mu: wr_id of the unfinished send
};

struct UdQueuePair {
  std::mutex mu;  // held while anything is posted to either queue
  std::shared_ptr<ibv_qp> qp;
  ibv_qp_ex* qp_ex = nullptr;
};

struct RdmaRuntime;

// Builds a runtime on the device named `nic_name` (matched byte for byte):
// everything up to and including the posted receives, but not the control
// loop. Whatever it made is released again when it fails.
std::expected<std::shared_ptr<RdmaRuntime>, TransferError> build_runtime(
    const verbs::Library& lib, const std::string& nic_name);

struct RdmaRuntime {
  const verbs::Library* lib = nullptr;
  std::shared_ptr<ibv_cq> ud_cq;
  std::vector<UdRecvSlot> recv_slots;  // kUdRecvSlots, slot index = receive wr_id
  std::shared_ptr<ibv_context> context;
  std::shared_ptr<ibv_pd> pd;
  std::optional<DomainAddress> local_address;  // always set once built
  UdQueuePair ud_qp;
  std::shared_ptr<ControlChannelState> control = std::make_shared<ControlChannelState>();
  Gid gid{};
  UdSendSlot send_slot;

  std::mutex ah_mu;
  std::unordered_map<DomainAddress, std::shared_ptr<ibv_ah>> ah_cache;  // guarded by ah_mu

  ibv_mtu path_mtu = IBV_MTU_1024;
  std::uint16_t lid = 0;
  LinkLayer link_layer = LinkLayer::kUnspecified;
  std::uint8_t port = 0;
  std::uint8_t gid_index = 0;
  std::uint8_t max_rd_atomic = 1;

  // Completions the control thread took off the queue while it waited for
  // its own send; only the control thread touches it.
  std::vector<ibv_wc> deferred_completions;

  // Declared last, so destroyed first: the runtime waits for its thread
  // before it releases anything else.
  ControlThread control_thread;

  const DomainAddress& address() const { return *local_address; }

  // The longest control message one datagram carries: what the send
  // buffer holds, and no more than the port's active MTU (a UD message is
  // one packet; the 40-byte routing header the receiver finds ahead of the
  // payload is not part of it, and the receive slots have room for it).
  std::size_t datagram_limit() const { return std::min(kUdPayloadBytes, mtu_bytes(path_mtu)); }
};

}  // namespace kvharbor_transfer
