// The libibverbs entry points and context operations of the simulated
// adapter, with the argument checks a real provider makes. Each entry
// point can be made to fail through KVHARBOR_SIM_VERBS_FAIL, under the name
// an application calls it by.
#include <infiniband/verbs.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "sim/verbs/fabric.h"

// The header turns these into inline helpers; here they are the functions.
#undef ibv_get_device_list
#undef ibv_query_port
#undef ibv_reg_mr

// C linkage keeps the names unmangled, so a caller that links to or looks up the libibverbs names
// finds these functions; the visibility attribute keeps them exported even when the build hides
// symbols by default.
#define KVH_SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace kvharbor_sim {
namespace {

using Lock = std::lock_guard<AdaptiveMutex>;

// Looks a caller's handle up by its address, without dereferencing it, so a handle that was
// destroyed or never issued gives null and the entry points can answer EINVAL. The table keeps
// ownership: use the result only under the fabric's lock, since another thread may otherwise erase
// the object.
template <typename T, typename Map, typename Key>
T* find(Map& map, Key key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : it->second.get();
}

Fabric& fabric() { return Fabric::get(); }

// How an entry point that makes an object fails: errno and no object.
std::nullptr_t fail_null(int error) {
  errno = error;
  // nullptr_t converts to every handle type, so one helper ends all the creating calls.
  return nullptr;
}

// Whether some object in `table` satisfies `pred`.
template <typename Map, typename Pred>
bool any_object(const Map& table, Pred pred) {
  // A linear walk that stands in for reference counts: the destroy calls ask the children whether
  // one still points at the parent.
  return std::any_of(table.begin(), table.end(),
                     [&](const auto& entry) { return pred(*entry.second); });
}

// The GID table length counts all-zero entries too, because an index is a position in the
// configured table. With gids "::,fe80::1" the length is 2, although _ibv_query_gid_table lists
// one entry.
void fill_port_attr(const PortConfig& port, ibv_port_attr* attr) {
  std::memset(attr, 0, sizeof(*attr));
  attr->state = port.state;
  attr->max_mtu = IBV_MTU_4096;
  attr->active_mtu = port.mtu;
  attr->gid_tbl_len = static_cast<int>(port.gids.size());
  attr->port_cap_flags = 0;
  // The same bound local_fault_locked applies to a write; a longer one completes with a local
  // length error.
  attr->max_msg_sz = static_cast<std::uint32_t>(kMaxMessageBytes);
  // Keep equal to kPkeyTableLen in fabric.cc: modify_qp_locked accepts index 127 and refuses 128.
  attr->pkey_tbl_len = 128;
  attr->lid = port.lid;
  attr->sm_lid = port.link_layer == IBV_LINK_LAYER_INFINIBAND ? 1 : 0;
  attr->max_vl_num = 1;
  attr->active_width = 2;
  attr->active_speed = 32;
  attr->phys_state = port.state == IBV_PORT_ACTIVE ? 5 : 3;
  attr->link_layer = port.link_layer;
}

void fill_device_attr(const DeviceConfig& device, ibv_device_attr* attr) {
  std::memset(attr, 0, sizeof(*attr));
  std::snprintf(attr->fw_ver, sizeof(attr->fw_ver), "kvharbor-sim");
  attr->max_mr_size = ~std::uint64_t{0};
  attr->page_size_cap = 0xfffff000;
  attr->vendor_id = 0x02c9;
  attr->max_qp = 65536;
  // The queue limits reported here are enforced as literals elsewhere: create_qp_locked checks
  // 32768 requests and 30 ranges, ibv_create_cq checks 4194303 entries. Change them together, or
  // an application that sizes its queues from this record is refused.
  attr->max_qp_wr = 32768;
  attr->max_sge = 30;
  attr->max_cq = 65536;
  attr->max_cqe = 4194303;
  attr->max_mr = 1 << 24;
  attr->max_pd = 1 << 24;
  // modify_qp_locked holds both the initiator and the responder depth to this one setting: with
  // 16, asking for 17 gives EINVAL.
  attr->max_qp_rd_atom = device.max_qp_rd_atom;
  attr->max_qp_init_rd_atom = device.max_qp_rd_atom;
  attr->max_ah = 1 << 24;
  attr->max_pkeys = 128;
  attr->phys_port_cnt = static_cast<std::uint8_t>(device.ports.size());
}

int op_query_port(ibv_context* context, std::uint8_t port_num, ibv_port_attr* attr,
                  std::size_t /*attr_len*/) {
  Fabric& f = fabric();
  Lock lock(f.mu);
  // The fault check comes before the argument checks, here and in the other entry points that have
  // one, so a call with a bad handle is counted as well: "ibv_query_port@2" hits the second call
  // even if the first named a wrong port.
  if (auto e = f.fault_locked("ibv_query_port", EIO)) return *e;
  Context* ctx = find<Context>(f.contexts, context);
  // Ports are numbered from 1; port_locked gives null for 0 and for a number past the last port.
  const PortConfig* port = ctx != nullptr ? f.port_locked(*ctx, port_num) : nullptr;
  if (port == nullptr) return EINVAL;
  fill_port_attr(*port, attr);
  return 0;
}

int op_query_device_ex(ibv_context* context, const ibv_query_device_ex_input* input,
                       ibv_device_attr_ex* attr, std::size_t attr_size) {
  Fabric& f = fabric();
  Lock lock(f.mu);
  if (auto e = f.fault_locked("ibv_query_device_ex", EIO)) return *e;
  Context* ctx = find<Context>(f.contexts, context);
  // The input record is optional, but no extension of it is known, so any bit in its mask is
  // refused.
  if (ctx == nullptr || (input != nullptr && input->comp_mask != 0)) return EINVAL;
  // Clears as much as the caller says its record holds, so extended attributes that are not
  // simulated read as zero.
  std::memset(attr, 0, attr_size);
  fill_device_attr(ctx->device->config, &attr->orig_attr);
  return 0;
}

// The common end of ibv_create_qp and op_create_qp_ex. The caller holds the fabric's lock and has
// already checked the fault plan and the protection domain. The queue pair enters the tables only
// after the last step that can fail, so an error return leaves nothing registered.
ibv_qp* create_qp_locked(Fabric& f, Pd* pd, const ibv_qp_init_attr_ex& init, bool extended,
                         ibv_qp_cap* cap_out) {
  Cq* send_cq = find<Cq>(f.cqs, init.send_cq);
  Cq* recv_cq = find<Cq>(f.cqs, init.recv_cq);
  const ibv_qp_cap& cap = init.cap;
  // One completion queue may serve both directions, but it must come from the domain's own
  // context. A queue pair without receives is allowed, one without sends is not; 32768 requests
  // pass and 32769 fail.
  if (send_cq == nullptr || recv_cq == nullptr || send_cq->context != pd->context ||
      recv_cq->context != pd->context ||
      (init.qp_type != IBV_QPT_RC && init.qp_type != IBV_QPT_UD) || cap.max_send_wr == 0 ||
      cap.max_send_wr > 32768 || cap.max_recv_wr > 32768 || cap.max_send_sge > 30 ||
      cap.max_recv_sge > 30 || cap.max_inline_data > 512)
    return fail_null(EINVAL);
  if (init.srq != nullptr) return fail_null(EOPNOTSUPP);
  auto qp = std::make_unique<Qp>();
  qp->extended = extended;
  qp->pd = pd;
  qp->send_cq = send_cq;
  qp->recv_cq = recv_cq;
  qp->type = init.qp_type;
  qp->cap = cap;
  qp->sq_sig_all = init.sq_sig_all != 0;
  // Opens the queue pair's socket, picks its number and, for the first one, starts the adapter
  // thread. Numbers below 2 are never handed out, so 0 can mean failure. The adapter may see the
  // socket at once, but it handles packets under the lock held here, and so finds the finished
  // table entry.
  const std::uint32_t qpn = f.bind_qp_locked(*qp);
  if (qpn == 0) return fail_null(ENOMEM);
  ibv_qp* raw = qp->qp();
  raw->context = pd->context->context();
  raw->qp_context = init.qp_context;
  raw->pd = &pd->pd;
  raw->send_cq = init.send_cq;
  raw->recv_cq = init.recv_cq;
  raw->qp_num = qpn;
  // The state is kept twice, in this public handle and in the Qp; modify_qp_locked and
  // enter_error_locked write both.
  raw->state = IBV_QPS_RESET;
  raw->qp_type = init.qp_type;
  pthread_mutex_init(&raw->mutex, nullptr);
  pthread_cond_init(&raw->cond, nullptr);
  // Capacities are granted exactly as asked, with no rounding up, and posting counts against them:
  // with max_send_wr 4, a fifth send fails with ENOMEM while four are outstanding.
  if (cap_out != nullptr) *cap_out = cap;
  // The borrowed pointer must be stored first: after the move on the next line, qp is empty. The
  // move does not relocate the object, so raw stays valid.
  f.qps_by_num[qpn] = qp.get();
  f.qps[raw] = std::move(qp);
  return raw;
}

ibv_qp* op_create_qp_ex(ibv_context* context, ibv_qp_init_attr_ex* init) {
  Fabric& f = fabric();
  Lock lock(f.mu);
  if (auto e = f.fault_locked("ibv_create_qp_ex", ENOMEM)) return fail_null(*e);
  constexpr std::uint32_t kKnown = IBV_QP_INIT_ATTR_PD | IBV_QP_INIT_ATTR_SEND_OPS_FLAGS;
  Pd* pd = find<Pd>(f.pds, init->pd);
  // The extended call carries the domain inside the record, so its mask bit is mandatory. Looking
  // up init->pd before testing that bit is harmless, as the lookup only compares the address.
  if (find<Context>(f.contexts, context) == nullptr || !(init->comp_mask & IBV_QP_INIT_ATTR_PD) ||
      (init->comp_mask & ~kKnown) != 0 || pd == nullptr || pd->context->context() != context)
    return fail_null(EINVAL);
  if (init->comp_mask & IBV_QP_INIT_ATTR_SEND_OPS_FLAGS) {
    // Mirrors what post_send_locked accepts: plain sends on UD, RDMA writes on RC. A UD queue pair
    // that asks for send and RDMA write is left with the write bit and gets EOPNOTSUPP.
    const std::uint64_t allowed =
        init->qp_type == IBV_QPT_UD ? IBV_QP_EX_WITH_SEND : IBV_QP_EX_WITH_RDMA_WRITE;
    if ((init->send_ops_flags & ~allowed) != 0) return fail_null(EOPNOTSUPP);
  }
  return create_qp_locked(f, pd, *init, /*extended=*/true, &init->cap);
}

int op_poll_cq(ibv_cq* cq, int num_entries, ibv_wc* wc) {
  Fabric& f = fabric();
  // Polling reads the queue the adapter fills, as it reads host memory on
  // a NIC: it never waits for the adapter at work. Only a fault plan
  // needs the fabric's lock.
  if (f.has_faults()) {
    Lock lock(f.mu);
    // The 0 is not "no fault": a matching rule yields an optional that holds a value, and that
    // alone decides. Polling has no errno result, so whatever number the rule names, the caller
    // sees -1.
    if (f.fault_locked("ibv_poll_cq", 0)) return -1;
    if (find<Cq>(f.cqs, cq) == nullptr) return -1;
  }
  // The handle is the first member of its Cq; polling a destroyed queue is
  // the caller's fault, as with real verbs.
  return Fabric::poll(*reinterpret_cast<Cq*>(cq), num_entries, wc);
}

// Posting to either queue of a queue pair.
template <typename Wr>
int post(const char* entry, ibv_qp* qp, Wr* wr, Wr** bad_wr,
         int (Fabric::*post_locked)(Qp&, Wr*, Wr**)) {
  Fabric& f = fabric();
  Lock lock(f.mu);
  // A planned fault refuses the whole chain: bad_wr names its first request and nothing is queued.
  if (auto e = f.fault_locked(entry, EINVAL)) {
    if (bad_wr != nullptr) *bad_wr = wr;
    return *e;
  }
  Qp* found = find<Qp>(f.qps, qp);
  if (found == nullptr) return EINVAL;
  // The fabric walks the chain itself and stops at the first request it refuses. Of three requests
  // with a bad second one, the first stays posted, bad_wr names the second and the third is not
  // looked at.
  return (f.*post_locked)(*found, wr, bad_wr);
}

int op_post_send(ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad_wr) {
  return post("ibv_post_send", qp, wr, bad_wr, &Fabric::post_send_locked);
}

int op_post_recv(ibv_qp* qp, ibv_recv_wr* wr, ibv_recv_wr** bad_wr) {
  return post("ibv_post_recv", qp, wr, bad_wr, &Fabric::post_recv_locked);
}

// Whether every page of [addr, addr + len) is mapped.
bool mapped(const void* addr, std::size_t len) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  // Rounds down to a page start, as mincore requires. With 4096-byte pages, 0x20 bytes at 0x1ff0
  // start at page 0x1000 and end at 0x2010, so both that page and 0x2000 must be mapped.
  const auto start = reinterpret_cast<std::uintptr_t>(addr) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(addr) + len;
  // The sum wrapped past the top of the address space, so no such range can exist.
  if (end < reinterpret_cast<std::uintptr_t>(addr)) return false;
  unsigned char vec[256];
  // Goes in steps of 256 pages because mincore writes one byte per page into vec. Only its return
  // value matters: it fails when part of the range is unmapped, while the bytes merely tell which
  // pages are resident.
  for (std::uintptr_t at = start; at < end; at += 256 * page) {
    const std::size_t span = std::min<std::uintptr_t>(end - at, 256 * page);
    if (mincore(reinterpret_cast<void*>(at), span, vec) != 0) return false;
  }
  return true;
}

}  // namespace
}  // namespace kvharbor_sim

using namespace kvharbor_sim;

KVH_SIM_EXPORT ibv_device** ibv_get_device_list(int* num_devices) {
  Fabric& f = fabric();
  Lock lock(f.mu);
  // Must come before the fault check: it rereads the plans and clears the call counts, which makes
  // this call number 1 of its own name every time.
  f.reload_plans_locked();
  if (auto e = f.fault_locked("ibv_get_device_list", ENOSYS)) return fail_null(*e);
  auto devices = f.devices_locked();
  if (!devices) return fail_null(EINVAL);
  // The extra zeroed slot ends the array with a null pointer. It also keeps an empty device list
  // distinct from a failure: the result is then a non-null array holding only the terminator.
  auto** list = static_cast<ibv_device**>(std::calloc(devices->size() + 1, sizeof(ibv_device*)));
  if (list == nullptr) return fail_null(ENOMEM);
  for (std::size_t i = 0; i < devices->size(); ++i) {
    // The entries point into Device objects the fabric owns. devices_locked keeps the earlier ones
    // when it parses a changed setting, so a device outlives both the array and a later listing.
    list[i] = const_cast<ibv_device*>(&(*devices)[i]->device);
  }
  if (num_devices != nullptr) *num_devices = static_cast<int>(devices->size());
  return list;
}

KVH_SIM_EXPORT void ibv_free_device_list(ibv_device** list) { std::free(list); }

KVH_SIM_EXPORT const char* ibv_get_device_name(ibv_device* device) {
  return device != nullptr ? device->name : nullptr;
}

KVH_SIM_EXPORT ibv_context* ibv_open_device(ibv_device* device) {
  Fabric& f = fabric();
  Lock lock(f.mu);
  if (auto e = f.fault_locked("ibv_open_device", ENODEV)) return fail_null(*e);
  auto ctx = std::make_unique<Context>();
  ctx->device = reinterpret_cast<const Device*>(device);  // ibv_device is Device's first member
  const char* zero_cost = std::getenv(kZeroCostEnvVar);
  ctx->zero_cost = zero_cost != nullptr && std::string_view(zero_cost) == "1";
  // The header's inline helpers reach the extended operations through this record: abi_compat
  // below marks the context as embedded in it, and sz tells how many operations it has. A null
  // query_device_ex therefore reads as an operation the device does not have.
  verbs_context& v = ctx->vctx;
  v.sz = sizeof(verbs_context);
  v.query_port = op_query_port;
  v.query_device_ex = ctx->device->config.query_device_ex ? op_query_device_ex : nullptr;
  v.create_qp_ex = op_create_qp_ex;
  ibv_context* raw = ctx->context();
  raw->device = device;
  // The header's inline ibv_poll_cq, ibv_post_send and ibv_post_recv call through these pointers,
  // by way of the context stored in each queue.
  raw->ops.poll_cq = op_poll_cq;
  raw->ops.post_send = op_post_send;
  raw->ops.post_recv = op_post_recv;
  raw->cmd_fd = -1;
  raw->async_fd = -1;
  raw->num_comp_vectors = 1;
  raw->abi_compat = __VERBS_ABI_IS_EXTENDED;
  pthread_mutex_init(&raw->mutex, nullptr);
  f.contexts[raw] = std::move(ctx);
  return raw;
}

KVH_SIM_EXPORT int ibv_close_device(ibv_context* context) {
  Fabric& f = fabric();
  Lock lock(f.mu);
  Context* ctx = find<Context>(f.contexts, context);
  if (ctx == nullptr) return EINVAL;
  // Queue pairs, regions and address handles need no check of their own: each hangs off a
  // protection domain, which cannot go before them. Teardown thus runs from those to domains and
  // completion queues, then the context.
  if (any_object(f.pds, [&](const Pd& pd) { return pd.context == ctx; }) ||
      any_object(f.cqs, [&](const Cq& cq) { return cq.context == ctx; })) {
    return EBUSY;
  }
  f.contexts.erase(context);
  return 0;
}

KVH_SIM_EXPORT ibv_pd* ibv_alloc_pd(ibv_context* context) {
  Fabric& f = fabric();
  Lock lock(f.mu);
  if (auto e = f.fault_locked("ibv_alloc_pd", ENOMEM)) return fail_null(*e);
  Context* ctx = find<Context>(f.contexts, context);
  if (ctx == nullptr) return fail_null(EINVAL);
  auto pd = std::make_unique<Pd>();
  pd->context = ctx;
  pd->pd.context = context;
  pd->pd.handle = static_cast<std::uint32_t>(f.pds.size() + 1);
  ibv_pd* raw = &pd->pd;
  f.pds[raw] = std::move(pd);
  return raw;
}

KVH_SIM_EXPORT int ibv_dealloc_pd(ibv_pd* pd) {
  Fabric& f = fabric();
  Lock lock(f.mu);
  Pd* found = find<Pd>(f.pds, pd);
  if (found == nullptr) return EINVAL;
  // These objects keep a plain pointer to the domain, and the adapter follows it to the context
  // and its ports; freeing the domain first would leave it dangling.
  if (any_object(f.qps, [&](const Qp& qp) { return qp.pd == found; }) ||
      any_object(f.mrs, [&](const Mr& mr) { return mr.pd == found; }) ||
      any_object(f.ahs, [&](const Ah& ah) { return ah.pd == found; })) {
    return EBUSY;
  }
  f.pds.erase(pd);
  return 0;
}

KVH_SIM_EXPORT int ibv_query_device(ibv_context* context, ibv_device_attr* attr) {
  Fabric& f = fabric();
  Lock lock(f.mu);
  if (auto e = f.fault_locked("ibv_query_device", EIO)) return *e;
  Context* ctx = find<Context>(f.contexts, context);
  if (ctx == nullptr) return EINVAL;
  fill_device_attr(ctx->device->config, attr);
  return 0;
}

// The compatibility form: fills the fields the old, shorter record has.
KVH_SIM_EXPORT int ibv_query_port(ibv_context* context, std::uint8_t port_num,
                                  struct _compat_ibv_port_attr* attr) {
  ibv_port_attr full{};
  // Going through the context operation counts both forms of the call under one name in the fault
  // plan. On failure the caller's record is left untouched.
  const int rc = op_query_port(context, port_num, &full, sizeof full);
  if (rc == 0) std::memcpy(attr, &full, offsetof(ibv_port_attr, link_layer) + 1);
  return rc;
}

KVH_SIM_EXPORT int ibv_query_gid(ibv_context* context, std::uint8_t port_num, int index,
                                 ibv_gid* gid) {
  Fabric& f = fabric();
  Lock lock(f.mu);
  if (auto e = f.fault_locked("ibv_query_gid", EIO)) {
    errno = *e;
    return -1;
  }
  Context* ctx = find<Context>(f.contexts, context);
  const PortConfig* port = ctx != nullptr ? f.port_locked(*ctx, port_num) : nullptr;
  // A table of two entries takes indexes 0 and 1. An all-zero entry within the table is still
  // returned with success. Unlike the port query, failure is -1 with the reason in errno.
  if (port == nullptr || index < 0 || static_cast<std::size_t>(index) >= port->gids.size()) {
    errno = EINVAL;
    return -1;
  }
  std::memcpy(gid->raw, port->gids[static_cast<std::size_t>(index)].data(), 16);
  return 0;
}

KVH_SIM_EXPORT ssize_t _ibv_query_gid_table(ibv_context* context, ibv_gid_entry* entries,
                                            std::size_t max_entries, std::uint32_t flags,
                                            std::size_t entry_size) {
  Fabric& f = fabric();
  Lock lock(f.mu);
  if (auto e = f.fault_locked("ibv_query_gid_table", EIO)) return -*e;
  Context* ctx = find<Context>(f.contexts, context);
  // A larger entry size is accepted: records are laid out at the caller's stride and the part
  // beyond the known fields is cleared. Errors come back as negative numbers, since a positive
  // result is the count.
  if (ctx == nullptr || flags != 0 || entry_size < sizeof(ibv_gid_entry)) return -EINVAL;
  // Like the kernel's table: only entries that hold a GID.
  std::size_t n = 0;
  const auto& ports = ctx->device->config.ports;
  for (std::size_t p = 0; p < ports.size(); ++p) {
    for (std::size_t i = 0; i < ports[p].gids.size(); ++i) {
      const RawGid& gid = ports[p].gids[i];
      if (std::all_of(gid.begin(), gid.end(), [](std::uint8_t b) { return b == 0; })) continue;
      // Tested only when another usable GID turns up, so an exact fit succeeds: room for two is
      // enough for two GIDs followed by all-zero entries, and a third GID gives -EINVAL.
      if (n == max_entries) return -EINVAL;
      auto* entry =
          reinterpret_cast<ibv_gid_entry*>(reinterpret_cast<char*>(entries) + n * entry_size);
      std::memset(entry, 0, entry_size);
      std::memcpy(entry->gid.raw, gid.data(), 16);
      // The position in the port's table, not in the output, because this is the number an address
      // vector needs as sgid_index. With "::,fe80::1" the single entry returned carries index 1.
      entry->gid_index = static_cast<std::uint32_t>(i);
      entry->port_num = static_cast<std::uint32_t>(p + 1);
      entry->gid_type =
          ports[p].link_layer == IBV_LINK_LAYER_INFINIBAND ? IBV_GID_TYPE_IB : IBV_GID_TYPE_ROCE_V2;
      ++n;
    }
  }
  return static_cast<ssize_t>(n);
}

KVH_SIM_EXPORT ibv_cq* ibv_create_cq(ibv_context* context, int cqe, void* cq_context,
                                     ibv_comp_channel* channel, int comp_vector) {
  Fabric& f = fabric();
  Lock lock(f.mu);
  if (auto e = f.fault_locked("ibv_create_cq", ENOMEM)) return fail_null(*e);
  Context* ctx = find<Context>(f.contexts, context);
  // Only vector 0 exists, matching num_comp_vectors set when the device was opened.
  if (ctx == nullptr || cqe < 1 || cqe > 4194303 || comp_vector != 0) return fail_null(EINVAL);
  auto cq = std::make_unique<Cq>();
  cq->context = ctx;
  // A hard limit: with a capacity of 2, a third completion arriving before any poll is discarded
  // and marks the queue overrun, after which polling returns -1.
  cq->capacity = static_cast<std::size_t>(cqe);
  cq->cq.context = context;
  cq->cq.channel = channel;
  cq->cq.cq_context = cq_context;
  cq->cq.cqe = cqe;
  pthread_mutex_init(&cq->cq.mutex, nullptr);
  pthread_cond_init(&cq->cq.cond, nullptr);
  ibv_cq* raw = &cq->cq;
  f.cqs[raw] = std::move(cq);
  return raw;
}

KVH_SIM_EXPORT int ibv_destroy_cq(ibv_cq* cq) {
  Fabric& f = fabric();
  Lock lock(f.mu);
  Cq* found = find<Cq>(f.cqs, cq);
  if (found == nullptr) return EINVAL;
  // The adapter pushes completions through these two pointers, so the queue has to outlive each
  // queue pair that uses it.
  if (any_object(f.qps, [&](const Qp& qp) { return qp.send_cq == found || qp.recv_cq == found; })) {
    return EBUSY;
  }
  f.cqs.erase(cq);
  return 0;
}

KVH_SIM_EXPORT ibv_qp* ibv_create_qp(ibv_pd* pd, ibv_qp_init_attr* init) {
  Fabric& f = fabric();
  Lock lock(f.mu);
  if (auto e = f.fault_locked("ibv_create_qp", ENOMEM)) return fail_null(*e);
  Pd* found = find<Pd>(f.pds, pd);
  if (found == nullptr) return fail_null(EINVAL);
  ibv_qp_init_attr_ex ex{};
  // The plain record has the same leading layout as the extended one. create_qp_locked reads only
  // fields the two share and takes the domain as an argument, so the extended part plays no role.
  std::memcpy(&ex, init, sizeof(*init));
  return create_qp_locked(f, found, ex, /*extended=*/false, &init->cap);
}

KVH_SIM_EXPORT int ibv_modify_qp(ibv_qp* qp, ibv_qp_attr* attr, int attr_mask) {
  Fabric& f = fabric();
  Lock lock(f.mu);
  if (auto e = f.fault_locked("ibv_modify_qp", EINVAL)) return *e;
  Qp* found = find<Qp>(f.qps, qp);
  if (found == nullptr) return EINVAL;
  // Every check is made before the first field changes, so a refused transition leaves the queue
  // pair as it was. Moving from INIT to RTR also delivers, within this call, the writes that
  // arrived too early and were held.
  return f.modify_qp_locked(*found, *attr, attr_mask);
}

KVH_SIM_EXPORT int ibv_query_qp(ibv_qp* qp, ibv_qp_attr* attr, int /*attr_mask*/,
                                ibv_qp_init_attr* init) {
  Fabric& f = fabric();
  Lock lock(f.mu);
  Qp* found = find<Qp>(f.qps, qp);
  if (found == nullptr) return EINVAL;
  std::memset(attr, 0, sizeof(*attr));
  // May be IBV_QPS_ERR without any modify call: the adapter moves a queue pair there itself when a
  // write fails.
  attr->qp_state = found->state;
  attr->cur_qp_state = found->state;
  attr->path_mtu = found->path_mtu;
  attr->qkey = found->qkey;
  // Sequence numbers are live and advance per 32 KiB segment: unless the adapter is zero-cost, a
  // 70000-byte write takes three segments and moves the sender's sq_psn and the receiver's rq_psn
  // by 3.
  attr->rq_psn = found->rq_psn;
  attr->sq_psn = found->sq_psn;
  attr->dest_qp_num = found->dest_qpn;
  attr->qp_access_flags = found->access_flags;
  attr->cap = found->cap;
  attr->ah_attr = found->av;
  attr->pkey_index = found->pkey_index;
  attr->max_rd_atomic = found->max_rd_atomic;
  attr->max_dest_rd_atomic = found->max_dest_rd_atomic;
  attr->min_rnr_timer = found->min_rnr_timer;
  attr->port_num = found->port;
  attr->timeout = found->timeout;
  attr->retry_cnt = found->retry_cnt;
  attr->rnr_retry = found->rnr_retry;
  if (init != nullptr) {
    std::memset(init, 0, sizeof(*init));
    init->send_cq = &found->send_cq->cq;
    init->recv_cq = &found->recv_cq->cq;
    init->cap = found->cap;
    init->qp_type = found->type;
    init->sq_sig_all = found->sq_sig_all;
  }
  return 0;
}

KVH_SIM_EXPORT int ibv_destroy_qp(ibv_qp* qp) {
  Fabric& f = fabric();
  FabricLock lock(f.mu);
  Qp* found = find<Qp>(f.qps, qp);
  if (found == nullptr) return EINVAL;
  // The adapter copies local writes with the fabric's lock released while it still refers to the
  // queue pair, so destruction waits for the pins to drop. The wait needs a lock it can let go of,
  // hence FabricLock. Release then closes the socket and drops the number, which it reads from the
  // object, so it must precede the erase. Requests still queued vanish without flush completions.
  f.wait_unpinned(lock, found->pins);
  f.release_qp_locked(*found);
  f.qps.erase(qp);
  return 0;
}

KVH_SIM_EXPORT ibv_qp_ex* ibv_qp_to_qp_ex(ibv_qp* qp) {
  Fabric& f = fabric();
  Lock lock(f.mu);
  Qp* found = find<Qp>(f.qps, qp);
  // Only queue pairs made through op_create_qp_ex have the extended interface; one from
  // ibv_create_qp gives null.
  return found != nullptr && found->extended ? &found->qpx : nullptr;
}

KVH_SIM_EXPORT ibv_mr* ibv_reg_mr(ibv_pd* pd, void* addr, std::size_t length, int access) {
  Fabric& f = fabric();
  Lock lock(f.mu);
  if (auto e = f.fault_locked("ibv_reg_mr", ENOMEM)) return fail_null(*e);
  Pd* found = find<Pd>(f.pds, pd);
  constexpr int kAccess = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE |
                          IBV_ACCESS_REMOTE_READ | IBV_ACCESS_REMOTE_ATOMIC;
  // Remote write and atomic access need local write, as the verbs demand.
  const bool needs_local = (access & (IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_ATOMIC)) != 0;
  // Remote write alone is refused, remote write with local write passes, and so does remote read
  // alone. Any access bit outside kAccess is an error.
  if (found == nullptr || length == 0 || (access & ~kAccess) != 0 ||
      (needs_local && !(access & IBV_ACCESS_LOCAL_WRITE)))
    return fail_null(EINVAL);
  // The simulated DMA is an ordinary memory copy, mostly on the adapter's thread, so an unmapped
  // page would crash the process there; refusing it here gives the caller an error instead.
  if (!mapped(addr, length)) return fail_null(EFAULT);
  auto mr = std::make_unique<Mr>();
  mr->pd = found;
  mr->access = access;
  // One number serves as both local and remote key, and both kinds of lookup go through
  // mrs_by_key. It is never 0 and never that of a live region.
  const std::uint32_t key = f.new_key_locked();
  mr->mr.context = pd->context;
  mr->mr.pd = pd;
  mr->mr.addr = addr;
  mr->mr.length = length;
  mr->mr.handle = key;
  mr->mr.lkey = key;
  mr->mr.rkey = key;
  ibv_mr* raw = &mr->mr;
  f.mrs_by_key[key] = mr.get();
  f.mrs[raw] = std::move(mr);
  return raw;
}

KVH_SIM_EXPORT int ibv_dereg_mr(ibv_mr* mr) {
  Fabric& f = fabric();
  FabricLock lock(f.mu);
  Mr* found = find<Mr>(f.mrs, mr);
  if (found == nullptr) return EINVAL;
  // A copy in progress may be reading or writing this memory without the lock. Once this returns,
  // the caller may free the buffer. The key is removed before the object that holds it; a request
  // that names it later fails its check.
  f.wait_unpinned(lock, found->pins);
  f.mrs_by_key.erase(found->mr.lkey);
  f.mrs.erase(mr);
  return 0;
}

KVH_SIM_EXPORT ibv_ah* ibv_create_ah(ibv_pd* pd, ibv_ah_attr* attr) {
  Fabric& f = fabric();
  Lock lock(f.mu);
  if (auto e = f.fault_locked("ibv_create_ah", ENOMEM)) return fail_null(*e);
  Pd* found = find<Pd>(f.pds, pd);
  const PortConfig* port =
      found != nullptr ? f.port_locked(*found->context, attr->port_num) : nullptr;
  bool valid = port != nullptr;
  // The same address rules modify_qp_locked applies to an RC path: Ethernet needs a global route,
  // a global route needs a source index that holds a nonzero GID, and a purely local InfiniBand
  // route needs a nonzero destination LID.
  if (valid && port->link_layer == IBV_LINK_LAYER_ETHERNET && !attr->is_global) valid = false;
  if (valid && attr->is_global) {
    const std::size_t index = attr->grh.sgid_index;
    valid =
        index < port->gids.size() && std::any_of(port->gids[index].begin(), port->gids[index].end(),
                                                 [](std::uint8_t b) { return b != 0; });
  }
  if (valid && !attr->is_global && attr->dlid == 0) valid = false;
  if (!valid) return fail_null(EINVAL);
  auto ah = std::make_unique<Ah>();
  ah->pd = found;
  // A copy, and post_send_locked copies it again into each request. Queued sends therefore do not
  // depend on the handle, and ibv_destroy_ah needs no busy check.
  ah->attr = *attr;
  ah->ah.context = pd->context;
  ah->ah.pd = pd;
  f.last_ah_attr = *attr;
  ibv_ah* raw = &ah->ah;
  f.ahs[raw] = std::move(ah);
  return raw;
}

KVH_SIM_EXPORT int ibv_destroy_ah(ibv_ah* ah) {
  Fabric& f = fabric();
  Lock lock(f.mu);
  return f.ahs.erase(ah) == 1 ? 0 : EINVAL;
}

KVH_SIM_EXPORT const char* ibv_wc_status_str(ibv_wc_status status) {
  // The named cases are the statuses the simulated adapter itself reports. The strings are
  // literals, so the caller must not free them.
  switch (status) {
    case IBV_WC_SUCCESS:
      return "success";
    case IBV_WC_LOC_LEN_ERR:
      return "local length error";
    case IBV_WC_LOC_PROT_ERR:
      return "local protection error";
    case IBV_WC_WR_FLUSH_ERR:
      return "Work Request Flushed Error";
    case IBV_WC_REM_ACCESS_ERR:
      return "remote access error";
    case IBV_WC_RETRY_EXC_ERR:
      return "transport retry counter exceeded";
    default:
      return "unknown";
  }
}

// For tests: how many objects of a kind ("context", "pd", "cq", "qp", "mr",
// "ah") are alive in this process; -1 for an unknown kind.
KVH_SIM_EXPORT int kvharbor_sim_verbs_live(const char* kind) {
  Fabric& f = fabric();
  Lock lock(f.mu);
  const std::string_view k = kind;
  if (k == "context") return static_cast<int>(f.contexts.size());
  if (k == "pd") return static_cast<int>(f.pds.size());
  if (k == "cq") return static_cast<int>(f.cqs.size());
  if (k == "qp") return static_cast<int>(f.qps.size());
  if (k == "mr") return static_cast<int>(f.mrs.size());
  if (k == "ah") return static_cast<int>(f.ahs.size());
  return -1;
}

// For tests: how many queue pairs and regions the data of a write in
// progress pins.
KVH_SIM_EXPORT int kvharbor_sim_verbs_pinned() {
  Fabric& f = fabric();
  Lock lock(f.mu);
  int pinned = 0;
  // Counts objects, not pins: each comparison adds 0 or 1. A local write from one region to
  // another between two queue pairs gives 4; within a single region it gives 3, although that
  // region is pinned twice.
  for (const auto& [handle, qp] : f.qps) pinned += qp->pins > 0;
  for (const auto& [handle, mr] : f.mrs) pinned += mr->pins > 0;
  return pinned;
}

// For tests: how many receives are posted and not yet consumed on the queue
// pair numbered `qp_num`; -1 when there is none of that number.
KVH_SIM_EXPORT int kvharbor_sim_verbs_recvs_posted(std::uint32_t qp_num) {
  Fabric& f = fabric();
  Lock lock(f.mu);
  // Finds only queue pairs of this process, even though numbers on the wire may belong to others.
  // Reception and a move to the error state both shorten the queue counted here.
  const auto it = f.qps_by_num.find(qp_num);
  return it == f.qps_by_num.end() ? -1 : static_cast<int>(it->second->recv_queue.size());
}

// For tests: the attributes of the latest address handle created.
KVH_SIM_EXPORT void kvharbor_sim_verbs_last_ah(ibv_ah_attr* out) {
  Fabric& f = fabric();
  Lock lock(f.mu);
  *out = f.last_ah_attr;
}
