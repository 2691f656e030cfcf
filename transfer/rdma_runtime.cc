/*
 * Opens a named RDMA device and assembles the state for its UD control channel. build_runtime
 * drives the rest: it reads the GID table, takes the first active port, picks a GID on that port,
 * then creates the completion queue, queue pair and registered buffers. The selection helpers
 * touch no device themselves, working on a table, a number or a query callback. Resources sit in
 * owning handles throughout, so an early error return releases what was made so far. Receives are
 * posted last, once the runtime holds what they refer to.
 */
#include "transfer/rdma_runtime.h"

#include <cerrno>
#include <cstring>

#include "core/base/format.h"
#include "core/base/logging.h"
#include "core/base/os_error.h"
#include "transfer/rdma_backend.h"

namespace kvharbor_transfer {

namespace {

Gid to_gid(const ibv_gid& gid) {
  Gid out;
  std::memcpy(out.data(), gid.raw, out.size());
  return out;
}

bool is_zero(const Gid& gid) {
  for (std::uint8_t b : gid) {
    if (b != 0) return false;
  }
  return true;
}

std::unexpected<TransferError> backend_error(std::string text) {
  return std::unexpected(TransferError::backend(std::move(text)));
}

// A zero-filled buffer of `bytes` registered for local writes.
std::expected<std::pair<std::unique_ptr<std::uint8_t[]>, std::shared_ptr<ibv_mr>>, TransferError>
registered_buffer(const verbs::Library& lib, const std::shared_ptr<ibv_pd>& pd, std::size_t bytes) {
  auto buffer = std::make_unique<std::uint8_t[]>(bytes);  // value-initialised: zeros
  auto mr = verbs::adopt(lib.reg_mr(pd.get(), buffer.get(), bytes, IBV_ACCESS_LOCAL_WRITE),
                         lib.dereg_mr, pd);
  if (mr == nullptr) return backend_error("failed to register memory region");
  // The pair destroys its second member first, so the region is deregistered before the memory
  // under it is freed.
  return std::pair{std::move(buffer), std::move(mr)};
}

}  // namespace

LinkLayer link_layer_from_verbs(std::uint8_t link_layer) {
  switch (link_layer) {
    case IBV_LINK_LAYER_INFINIBAND:
      return LinkLayer::kInfiniBand;
    case IBV_LINK_LAYER_ETHERNET:
      return LinkLayer::kEthernet;
    default:
      return LinkLayer::kUnspecified;
  }
}

std::string_view link_layer_name(LinkLayer link_layer) {
  switch (link_layer) {
    case LinkLayer::kInfiniBand:
      return "InfiniBand";
    case LinkLayer::kEthernet:
      return "Ethernet";
    case LinkLayer::kUnspecified:
      break;
  }
  return "Unspecified";
}

namespace {

struct MtuForm {
  ibv_mtu mtu;
  std::string_view name;
  std::size_t bytes;
};

// An MTU outside the enumeration reads as the verbs default, 1024.
const MtuForm& mtu_form(ibv_mtu mtu) {
  static constexpr MtuForm kForms[] = {{IBV_MTU_256, "Mtu256", 256},
                                       {IBV_MTU_512, "Mtu512", 512},
                                       {IBV_MTU_1024, "Mtu1024", 1024},
                                       {IBV_MTU_2048, "Mtu2048", 2048},
                                       {IBV_MTU_4096, "Mtu4096", 4096}};
  for (const MtuForm& form : kForms) {
    if (form.mtu == mtu) return form;
  }
  // Chosen by position: a row inserted ahead of Mtu1024 would silently change the fallback.
  return kForms[2];
}

}  // namespace

std::string_view mtu_name(ibv_mtu mtu) { return mtu_form(mtu).name; }

std::size_t mtu_bytes(ibv_mtu mtu) { return mtu_form(mtu).bytes; }

std::uint8_t choose_max_rd_atomic(int max_qp_rd_atom) {
  // Keeps the low byte rather than clamping: 16 stays 16, 300 (0x12C) becomes 44, and 256 becomes
  // 0, which the next line raises to 1.
  const auto low = static_cast<std::uint8_t>(static_cast<unsigned>(max_qp_rd_atom) & 0xFF);
  return low == 0 ? 1 : low;
}

// The prefix is ten bits long, so the second byte is compared on its top two bits: 0xBF & 0xC0 is
// 0x80 and matches, while 0xC0 does not.
bool is_link_local(const Gid& gid) { return gid[0] == 0xFE && (gid[1] & 0xC0) == 0x80; }

std::optional<GidChoice> choose_gid(std::span<const ibv_gid_entry> table, std::uint8_t port) {
  std::optional<GidChoice> link_local;
  for (const ibv_gid_entry& entry : table) {
    if (entry.port_num != port) continue;
    const Gid gid = to_gid(entry.gid);
    if (is_zero(gid)) continue;
    const GidChoice choice{gid, static_cast<std::uint8_t>(entry.gid_index & 0xFF)};
    if (!is_link_local(gid)) return choice;
    // Remembered, not returned, because a later entry may still be a better match. For a port
    // whose entries are link-local, link-local, global, the third wins; without the third, the
    // first does.
    if (!link_local) link_local = choice;
  }
  return link_local;
}

std::expected<std::optional<PortChoice>, TransferError> choose_port(std::uint8_t port_count,
                                                                    const PortQuery& query) {
  // The counter is wider than port_count on purpose: with 255 ports an 8-bit counter would wrap to
  // 0 and the loop would not end.
  for (unsigned port = 1; port <= port_count; ++port) {
    ibv_port_attr attr{};
    if (query(static_cast<std::uint8_t>(port), &attr) != 0) {
      return backend_error(fmt::format("failed to query port (port_num={})", port));
    }
    if (attr.state == IBV_PORT_ACTIVE) return PortChoice{static_cast<std::uint8_t>(port), attr};
  }
  return std::nullopt;
}

std::expected<std::vector<ibv_gid_entry>, TransferError> read_gid_table(const verbs::Library& lib,
                                                                        ibv_context* context,
                                                                        std::uint8_t port_count) {
  std::vector<int> lengths;
  std::size_t room = 0;
  for (unsigned port = 1; port <= port_count; ++port) {
    ibv_port_attr attr{};
    if (lib.query_port(context, static_cast<std::uint8_t>(port), &attr) != 0) {
      return backend_error("failed to query GID table");
    }
    lengths.push_back(attr.gid_tbl_len);
    // A negative length counts as 0; cast directly to size_t it would become an enormous
    // allocation.
    room += static_cast<std::size_t>(std::max(attr.gid_tbl_len, 0));
  }
  std::vector<ibv_gid_entry> table(room);
  const ssize_t read = lib.query_gid_table(context, table, 0);
  if (read >= 0) {
    // The query returns how many entries it filled, which can be fewer than the room given. Taking
    // the minimum means resize can shrink the table but not pad it with blank entries.
    table.resize(std::min(static_cast<std::size_t>(read), table.size()));
    return table;
  }
  // Just this error leads to the slower path below; other failures end the read.
  if (read != -EOPNOTSUPP) return backend_error("failed to query GID table");

  // No table query on this device: the same entries, one index at a time.
  table.clear();
  // Walks ports, then indexes, in ascending order, because choose_gid prefers earlier entries.
  // All-zero GIDs are kept here and skipped there.
  for (unsigned port = 1; port <= port_count; ++port) {
    for (int index = 0; index < lengths[port - 1]; ++index) {
      ibv_gid gid{};
      if (lib.query_gid(context, static_cast<std::uint8_t>(port), index, &gid) != 0) {
        return backend_error("failed to query GID table");
      }
      ibv_gid_entry entry{};
      entry.gid = gid;
      entry.gid_index = static_cast<std::uint32_t>(index);
      entry.port_num = port;
      table.push_back(entry);
    }
  }
  return table;
}

std::expected<std::shared_ptr<RdmaRuntime>, TransferError> build_runtime(
    const verbs::Library& lib, const std::string& nic_name) {
  std::shared_ptr<ibv_context> context;
  {
    // The block bounds the list's lifetime: device pointers may be used only while the list
    // exists, whereas an opened context stays valid after it is gone.
    const verbs::DeviceList list(lib);
    if (!list.ok()) return backend_error("failed to get device list");
    ibv_device* device = nullptr;
    for (ibv_device* candidate : list.devices()) {
      const char* name = lib.get_device_name(candidate);
      if (name != nullptr && nic_name == name) {
        device = candidate;
        break;
      }
    }
    if (device == nullptr) return std::unexpected(TransferError::rdma_device_not_found(nic_name));
    context = verbs::adopt(lib.open_device(device), lib.close_device);
    if (context == nullptr) return backend_error("failed to open device");
  }
  auto pd = verbs::adopt(lib.alloc_pd(context.get()), lib.dealloc_pd, context);
  if (pd == nullptr) return backend_error("failed to alloc protection domain");
  ibv_device_attr_ex device_attr{};
  if (lib.query_device_ex(context.get(), &device_attr) != 0) {
    return backend_error("failed to query device");
  }
  const auto port_count = device_attr.orig_attr.phys_port_cnt;

  auto table = read_gid_table(lib, context.get(), port_count);
  if (!table) return std::unexpected(table.error());

  auto port = choose_port(port_count, [&](std::uint8_t p, ibv_port_attr* attr) {
    return lib.query_port(context.get(), p, attr);
  });
  if (!port) return std::unexpected(port.error());
  // Two layers are unwrapped: the expected above tells whether a port query failed, the optional
  // here whether an active port was found.
  if (!*port) {
    KVH_WARN(kRdmaBackendTarget,
             "no active port found on NIC {}; cannot initialize transfer runtime", nic_name);
    return backend_error("no active port found on selected NIC");
  }
  const std::uint8_t port_num = (*port)->port;
  const LinkLayer link_layer = link_layer_from_verbs((*port)->attr.link_layer);
  const ibv_mtu path_mtu = (*port)->attr.active_mtu;

  std::optional<GidChoice> gid = choose_gid(*table, port_num);
  if (!gid) {
    // No usable table entry for this port, so index 0 is read directly and taken as it comes, even
    // if it is all zeros.
    ibv_gid raw{};
    if (lib.query_gid(context.get(), port_num, 0, &raw) != 0) {
      return backend_error(
          fmt::format("failed to query GID (port_num={}, gid_idex={})", port_num, 0));
    }
    gid = GidChoice{to_gid(raw), 0};
  }

  // Queried a second time for the LID, which goes into the local address; the MTU and link layer
  // come from the attributes choose_port returned.
  ibv_port_attr raw_port{};
  if (const int rc = lib.query_port(context.get(), port_num, &raw_port); rc != 0) {
    return backend_error(
        fmt::format("query raw port attr failed: {}", kvharbor_core::os_error_text(rc)));
  }
  const std::uint8_t max_rd_atomic = choose_max_rd_atomic(device_attr.orig_attr.max_qp_rd_atom);
  KVH_INFO(kRdmaBackendTarget,
           "transfer runtime selected port: nic={}, port={}, gid_index={}, link_layer={}, mtu={}, "
           "max_rd_atomic={}",
           nic_name, port_num, gid->gid_index, link_layer_name(link_layer), mtu_name(path_mtu),
           max_rd_atomic);

  // Sends and receives share this queue and are told apart by work-request id: receive ids are
  // slot indexes, send ids start at 1 << 63. No completion channel is given, so completions have
  // to be found by polling.
  auto cq = verbs::adopt(lib.create_cq(context.get(), kUdCqEntries, nullptr, nullptr, 0),
                         lib.destroy_cq, context);
  if (cq == nullptr) return backend_error("failed to create completion queue");

  ibv_qp_init_attr_ex qp_attr{};
  qp_attr.qp_type = IBV_QPT_UD;
  qp_attr.send_cq = cq.get();
  qp_attr.recv_cq = cq.get();
  qp_attr.cap.max_send_wr = kUdQueueDepth;
  qp_attr.cap.max_recv_wr = kUdQueueDepth;
  qp_attr.cap.max_send_sge = 1;
  qp_attr.cap.max_recv_sge = 1;
  qp_attr.cap.max_inline_data = 0;
  // With this off, a send yields a success completion only if it asks to be signaled.
  qp_attr.sq_sig_all = 0;
  // These bits tell verbs which extended fields are filled in; without them pd and send_ops_flags
  // below would not be considered. The send flag enables the extended send call used through
  // qp_ex.
  qp_attr.comp_mask = IBV_QP_INIT_ATTR_PD | IBV_QP_INIT_ATTR_SEND_OPS_FLAGS;
  qp_attr.pd = pd.get();
  qp_attr.send_ops_flags = IBV_QP_EX_WITH_SEND;
  auto qp = verbs::adopt(lib.create_qp_ex(context.get(), &qp_attr), lib.destroy_qp, pd, cq);
  if (qp == nullptr) return backend_error("failed to create queue pair");
  ibv_qp_ex* qp_ex = lib.qp_to_qp_ex(qp.get());

  // Must precede the receive posts at the end, since a queue pair still in RESET does not accept
  // them.
  if (auto up = RdmaBackend::setup_ud_qp(lib, qp.get(), port_num); !up) {
    return std::unexpected(up.error());
  }

  auto runtime = std::make_shared<RdmaRuntime>();
  runtime->lib = &lib;
  // Reads qp_num while the local handle still owns the queue pair; after the move further down, qp
  // is null.
  runtime->local_address = DomainAddress::from_parts(gid->gid, raw_port.lid, qp->qp_num, kQueueKey);
  runtime->recv_slots.reserve(kUdRecvSlots);
  for (std::size_t i = 0; i < kUdRecvSlots; ++i) {
    auto slot = registered_buffer(lib, pd, kUdRecvSlotBytes);
    if (!slot) return std::unexpected(slot.error());
    runtime->recv_slots.push_back({std::move(slot->first), std::move(slot->second)});
  }
  auto send = registered_buffer(lib, pd, kUdPayloadBytes);
  if (!send) return std::unexpected(send.error());
  runtime->send_slot.buffer = std::move(send->first);
  runtime->send_slot.mr = std::move(send->second);

  // The handles move only now because the buffer registrations above still needed pd. qp_ex is a
  // plain pointer to the same queue pair, valid as long as ud_qp.qp holds it.
  runtime->ud_cq = std::move(cq);
  runtime->context = std::move(context);
  runtime->pd = std::move(pd);
  runtime->ud_qp.qp = std::move(qp);
  runtime->ud_qp.qp_ex = qp_ex;
  runtime->gid = gid->gid;
  runtime->path_mtu = path_mtu;
  runtime->lid = raw_port.lid;
  runtime->link_layer = link_layer;
  runtime->port = port_num;
  runtime->gid_index = gid->gid_index;
  runtime->max_rd_atomic = max_rd_atomic;

  // Posts slots 0 to 63, well within the queue depth of 256. If one fails, the runtime is dropped,
  // and since ud_qp is declared after recv_slots it is destroyed first, so the queue pair is gone
  // before the buffers already posted to it are freed.
  for (std::size_t i = 0; i < kUdRecvSlots; ++i) {
    if (auto posted = RdmaBackend::post_ud_recv(*runtime, i); !posted) {
      return std::unexpected(posted.error());
    }
  }
  return runtime;
}

}  // namespace kvharbor_transfer
