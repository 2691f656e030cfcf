#include "sim/verbs/fabric.h"

// How this file is laid out, in the order a work request travels:
//
//   1. The wire and its constants: the packet header every datagram
//      carries, the idle spin and local-run bounds, mlx5's syndromes, the
//      queue pairs' socket addresses, and the attribute masks each queue-pair
//      transition demands and allows.
//   2. The fabric's set-up and bookkeeping (get() to release_qp_locked()):
//      the process-wide fabric, fault plans and device listings read from the
//      environment, keys, binding a queue pair to its socket.
//   3. Completions and queue-pair states (wake() to modify_qp_locked()):
//      pushing a completion, flushing, the error state, and the transition
//      checks of ibv_modify_qp.
//   4. Posting and polling (post_send_locked() to poll()): what the verbs
//      entry points call with the fabric's lock held (poll takes only its
//      completion queue's lock).
//   5. The requester's side of the wire (transmit_ud_locked() to
//      transmit_locked()): UD sends, RC writes in segments, the zero-cost
//      adapter's completion at post time, and writes between two queue pairs
//      of this process moved in place.
//   6. The responder's side (respond_locked() to handle_packet_locked()):
//      delivering datagrams into posted receives, checking and performing RDMA
//      writes, acknowledgements.
//   7. The adapter thread (adapter_loop()), which runs 5 and 6 as a NIC would.
//
// The verbs entry points themselves, which check their arguments and take
// the lock, are in entry_points.cc; the environment's settings in config.cc.

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace kvharbor_sim {

// One datagram on the simulated wire: this header, then the data.
struct Packet {
  enum Type : std::uint8_t { kUdSend = 1, kRcWrite = 2, kRcAck = 3 };
  std::uint32_t magic;
  Type type;
  std::uint8_t last;    // kRcWrite: the work request's final segment
  std::uint8_t status;  // kRcAck: the completion status for the requester
  std::uint8_t is_global;
  std::uint32_t src_qpn;
  std::uint32_t dst_qpn;
  std::uint8_t src_gid[16];
  std::uint8_t dst_gid[16];
  std::uint16_t src_lid;
  std::uint16_t dst_lid;
  std::uint32_t qkey;
  std::uint32_t psn;
  std::uint32_t rkey;
  std::uint64_t seq;
  std::uint64_t remote_addr;
  std::uint64_t total_len;
  std::uint64_t offset;
  std::uint64_t data_len;
};

namespace {

constexpr std::uint32_t kMagic = 0x4B565342;  // "KVSB"
constexpr std::size_t kSegmentBytes = 32 * 1024;
constexpr std::size_t kMaxDatagram = sizeof(Packet) + kSegmentBytes;
constexpr std::size_t kGrhBytes = 40;
constexpr std::uint64_t kAckTimeoutMs = 2000;
// How long the adapter watches for new requests before it sleeps, and for
// how many turns in a row it retries a busy wire that way.
constexpr auto kIdleSpin = std::chrono::microseconds(50);
constexpr int kBusyTurns = 200;
// At most this many requests, and about this many bytes, move in one go
// between two queue pairs of this process.
constexpr std::size_t kLocalRunRequests = 32;
constexpr std::uint64_t kLocalRunBytes = std::uint64_t{2} << 20;
constexpr int kMaxWr = 32768;
constexpr int kMaxSge = 30;
constexpr int kMaxCqe = 4194303;
constexpr std::uint16_t kPkeyTableLen = 128;

// The vendor syndromes a completion error carries (mlx5's numbers).
constexpr std::uint32_t kVendorLocalLength = 0x01;
constexpr std::uint32_t kVendorLocalProtection = 0x04;
constexpr std::uint32_t kVendorRemoteAccess = 0x13;
constexpr std::uint32_t kVendorRetryExceeded = 0x15;
constexpr std::uint32_t kVendorFlush = 0xf9;

// What a failed completion carries as its opcode. Real verbs leave it
// undefined (mlx5 does not write it at all); a fixed value that no
// operation uses, and without the receive bit, makes a consumer that reads
// it instead of its own work-request id fail here as it would on hardware.
constexpr auto kUndefinedOpcode = static_cast<ibv_wc_opcode>(0x7F);

void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

sockaddr_un qp_address(std::uint32_t qpn, socklen_t& len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const int n =
      std::snprintf(addr.sun_path + 1, sizeof(addr.sun_path) - 1, "kvharbor-sim-verbs/qp/%u", qpn);
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<std::size_t>(n));
  return addr;
}

enum class Wire { kSent, kBusy, kNoPeer };

Wire send_datagram(int fd, std::uint32_t qpn, const void* header, std::size_t header_len,
                   const void* data, std::size_t data_len) {
  socklen_t len = 0;
  sockaddr_un addr = qp_address(qpn, len);
  iovec iov[2] = {{const_cast<void*>(header), header_len}, {const_cast<void*>(data), data_len}};
  msghdr msg{};
  msg.msg_name = &addr;
  msg.msg_namelen = len;
  msg.msg_iov = iov;
  msg.msg_iovlen = data_len > 0 ? 2 : 1;
  while (true) {
    if (sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return Wire::kSent;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return Wire::kBusy;
    return Wire::kNoPeer;  // no socket of that name: nobody is there
  }
}

bool same_gid(const std::uint8_t* a, const std::uint8_t* b) { return std::memcmp(a, b, 16) == 0; }

bool zero_gid(const RawGid& gid) {
  return std::all_of(gid.begin(), gid.end(), [](std::uint8_t b) { return b == 0; });
}

std::uint64_t env_seed() {
  return static_cast<std::uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull ^
         static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// The bytes a work request moves: the sum of its gather list.
std::uint64_t wr_bytes(const SendWr& wr) {
  std::uint64_t bytes = 0;
  for (const ibv_sge& sge : wr.sges) bytes += sge.length;
  return bytes;
}

ibv_wc_opcode completion_opcode(ibv_wr_opcode opcode) {
  switch (opcode) {
    case IBV_WR_RDMA_WRITE:
    case IBV_WR_RDMA_WRITE_WITH_IMM:
      return IBV_WC_RDMA_WRITE;
    case IBV_WR_RDMA_READ:
      return IBV_WC_RDMA_READ;
    default:
      return IBV_WC_SEND;
  }
}

struct Transition {
  ibv_qp_state from;
  ibv_qp_state to;
  int rc_required, rc_optional, ud_required, ud_optional;
};

constexpr int kRtsOptional = IBV_QP_CUR_STATE | IBV_QP_ACCESS_FLAGS | IBV_QP_MIN_RNR_TIMER |
                             IBV_QP_ALT_PATH | IBV_QP_PATH_MIG_STATE;

// The attribute masks the InfiniBand architecture demands and allows for each
// transition the simulated adapter supports.
constexpr Transition kTransitions[] = {
    {IBV_QPS_RESET, IBV_QPS_INIT,
     IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS, 0,
     IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_QKEY, 0},
    {IBV_QPS_INIT, IBV_QPS_INIT, IBV_QP_STATE,
     IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS, IBV_QP_STATE,
     IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_QKEY},
    {IBV_QPS_INIT, IBV_QPS_RTR,
     IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN | IBV_QP_RQ_PSN |
         IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER,
     IBV_QP_ALT_PATH | IBV_QP_ACCESS_FLAGS | IBV_QP_PKEY_INDEX, IBV_QP_STATE,
     IBV_QP_PKEY_INDEX | IBV_QP_QKEY},
    {IBV_QPS_RTR, IBV_QPS_RTS,
     IBV_QP_STATE | IBV_QP_SQ_PSN | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY |
         IBV_QP_MAX_QP_RD_ATOMIC,
     kRtsOptional, IBV_QP_STATE | IBV_QP_SQ_PSN, IBV_QP_CUR_STATE | IBV_QP_QKEY},
    {IBV_QPS_RTS, IBV_QPS_RTS, IBV_QP_STATE, kRtsOptional, IBV_QP_STATE,
     IBV_QP_CUR_STATE | IBV_QP_QKEY},
};

}  // namespace

Fabric& Fabric::get() {
  static Fabric* fabric = new Fabric();
  return *fabric;
}

Fabric::Fabric() {
  const std::uint64_t seed = env_seed();
  key_state_ = static_cast<std::uint32_t>(seed >> 8) | 1;
  qpn_state_ = static_cast<std::uint32_t>(seed >> 32) | 1;
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  tx_fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int bytes = 8 << 20;
  if (setsockopt(tx_fd_, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0) {
    setsockopt(tx_fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // queue-pair numbers are never 0
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
}

void Fabric::reload_plans_locked() {
  const char* fail = std::getenv("KVHARBOR_SIM_VERBS_FAIL");
  auto faults = parse_faults(fail != nullptr ? fail : "");
  if (!faults)
    std::fprintf(stderr, "kvharbor sim: KVHARBOR_SIM_VERBS_FAIL: %s\n", faults.error().c_str());
  faults_ = faults.value_or(std::vector<FaultRule>{});
  has_faults_.store(!faults_.empty(), std::memory_order_release);
  calls_.clear();
  const char* drop = std::getenv("KVHARBOR_SIM_UD_DROP");
  auto drops = parse_drops(drop != nullptr ? drop : "");
  if (!drops)
    std::fprintf(stderr, "kvharbor sim: KVHARBOR_SIM_UD_DROP: %s\n", drops.error().c_str());
  drops_ = drops.value_or(std::vector<OrdinalRange>{});
  ud_sends_ = 0;
}

std::optional<int> Fabric::fault_locked(std::string_view entry, int default_error) {
  if (faults_.empty()) return std::nullopt;  // counts matter only to rules
  const std::uint64_t n = ++calls_[std::string(entry)];
  for (const FaultRule& rule : faults_) {
    if (rule.entry == entry && rule.calls.contains(n)) {
      return rule.error != 0 ? rule.error : default_error;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<const Device*>> Fabric::devices_locked() {
  const char* env = std::getenv("KVHARBOR_SIM_RDMA_DEVICES");
  const std::string text = env != nullptr ? env : kDefaultDevices;
  if (devices_parsed_ && text == devices_text_) return current_devices_;
  auto parsed = parse_devices(text);
  if (!parsed) {
    std::fprintf(stderr, "kvharbor sim: KVHARBOR_SIM_RDMA_DEVICES: %s\n", parsed.error().c_str());
    return std::nullopt;
  }
  current_devices_.clear();
  for (DeviceConfig& config : *parsed) {
    auto device = std::make_unique<Device>();
    device->device.node_type = IBV_NODE_CA;
    device->device.transport_type = IBV_TRANSPORT_IB;
    std::snprintf(device->device.name, sizeof(device->device.name), "%s", config.name.c_str());
    std::snprintf(device->device.dev_name, sizeof(device->device.dev_name), "uverbs%zu",
                  current_devices_.size());
    device->config = std::move(config);
    current_devices_.push_back(device.get());
    all_devices_.push_back(std::move(device));
  }
  devices_text_ = text;
  devices_parsed_ = true;
  return current_devices_;
}

const PortConfig* Fabric::port_locked(const Context& context, unsigned port) const {
  const auto& ports = context.device->config.ports;
  if (port < 1 || port > ports.size()) return nullptr;
  return &ports[port - 1];
}

std::uint32_t Fabric::new_key_locked() {
  while (true) {
    key_state_ = key_state_ * 1664525u + 1013904223u;
    const std::uint32_t key = key_state_;
    if (key != 0 && !mrs_by_key.contains(key)) return key;
  }
}

std::uint32_t Fabric::bind_qp_locked(Qp& qp) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    qpn_state_ = qpn_state_ * 1103515245u + 12345u;
    const std::uint32_t qpn = (qpn_state_ >> 4) & 0xFFFFFF;
    if (qpn < 2 || qps_by_num.contains(qpn)) continue;
    socklen_t len = 0;
    const sockaddr_un addr = qp_address(qpn, len);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) continue;
    qp.fd = fd;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = qpn;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
    if (!adapter_started_) {
      adapter_started_ = true;
      std::thread([this] { adapter_loop(); }).detach();
    }
    return qpn;
  }
  close(fd);
  return 0;
}

void Fabric::release_qp_locked(Qp& qp) {
  if (qp.fd >= 0) {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, qp.fd, nullptr);
    close(qp.fd);
    qp.fd = -1;
  }
  ready_.erase(qp.num());
  qps_by_num.erase(qp.num());
}

void Fabric::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(wake_fd_, &one, sizeof one);
}

void Fabric::push_completion_locked(Cq* cq, ibv_wc wc) {
  deferred_.emplace_back(cq, wc);
  if (!deferring_) push_deferred_locked();
}

void Fabric::push_deferred_locked() {
  for (std::size_t i = 0; i < deferred_.size();) {
    Cq* cq = deferred_[i].first;
    std::lock_guard lock(cq->mu);
    for (; i < deferred_.size() && deferred_[i].first == cq; ++i) {
      if (cq->entries.size() >= cq->capacity) {
        cq->overrun = true;
      } else {
        cq->entries.push_back(deferred_[i].second);
      }
    }
    cq->pending.store(true, std::memory_order_release);
  }
  deferred_.clear();
}

void Fabric::complete_send_locked(Qp& qp, const SendWr& wr, ibv_wc_status status,
                                  std::uint32_t vendor) {
  // Errors complete whether or not the request asked for a completion.
  if (status == IBV_WC_SUCCESS && !wr.signaled && !qp.sq_sig_all) return;
  ibv_wc wc{};
  wc.wr_id = wr.wr_id;
  wc.status = status;
  wc.opcode = status == IBV_WC_SUCCESS ? completion_opcode(wr.opcode) : kUndefinedOpcode;
  wc.vendor_err = status == IBV_WC_SUCCESS ? 0 : vendor;
  const std::uint64_t len = wr_bytes(wr);
  wc.byte_len = static_cast<std::uint32_t>(len);
  wc.qp_num = qp.num();
  push_completion_locked(qp.send_cq, wc);
}

void Fabric::flush_recv_locked(Qp& qp, std::uint64_t wr_id) {
  ibv_wc wc{};
  wc.wr_id = wr_id;
  wc.status = IBV_WC_WR_FLUSH_ERR;
  wc.opcode = kUndefinedOpcode;
  wc.vendor_err = kVendorFlush;
  wc.qp_num = qp.num();
  push_completion_locked(qp.recv_cq, wc);
}

void Fabric::enter_error_locked(Qp& qp) {
  qp.state = IBV_QPS_ERR;
  qp.qp()->state = IBV_QPS_ERR;
  for (auto* queue : {&qp.unacked, &qp.send_queue}) {
    for (const SendWr& wr : *queue) complete_send_locked(qp, wr, IBV_WC_WR_FLUSH_ERR, kVendorFlush);
    queue->clear();
  }
  for (const RecvWr& wr : qp.recv_queue) flush_recv_locked(qp, wr.wr_id);
  qp.recv_queue.clear();
  // Left in ready_: the adapter drops it there once it finds nothing to send.
}

int Fabric::modify_qp_locked(Qp& qp, const ibv_qp_attr& attr, int mask) {
  const ibv_qp_state target = (mask & IBV_QP_STATE) ? attr.qp_state : qp.state;
  if ((mask & IBV_QP_CUR_STATE) && attr.cur_qp_state != qp.state) return EINVAL;
  if (target == IBV_QPS_RESET || target == IBV_QPS_ERR) {
    if ((mask & ~(IBV_QP_STATE | IBV_QP_CUR_STATE)) != 0 || !(mask & IBV_QP_STATE)) return EINVAL;
    qp.held.clear();
    if (target == IBV_QPS_ERR) {
      enter_error_locked(qp);
    } else {
      qp.send_queue.clear();
      qp.unacked.clear();
      qp.recv_queue.clear();
      ready_.erase(qp.num());
      qp.state = IBV_QPS_RESET;
      qp.qp()->state = IBV_QPS_RESET;
    }
    return 0;
  }
  const Transition* step = nullptr;
  for (const Transition& t : kTransitions) {
    if (t.from == qp.state && t.to == target) step = &t;
  }
  if (step == nullptr) return EINVAL;
  const bool rc = qp.type == IBV_QPT_RC;
  const int required = rc ? step->rc_required : step->ud_required;
  const int allowed = required | (rc ? step->rc_optional : step->ud_optional);
  if ((mask & required) != required || (mask & ~allowed) != 0) return EINVAL;

  const Context& context = *qp.pd->context;
  const DeviceConfig& device = context.device->config;
  const std::uint8_t port_num = (mask & IBV_QP_PORT) ? attr.port_num : qp.port;
  const PortConfig* port = port_locked(context, port_num);
  if ((mask & IBV_QP_PORT) && port == nullptr) return EINVAL;
  if ((mask & IBV_QP_PKEY_INDEX) && attr.pkey_index >= kPkeyTableLen) return EINVAL;
  constexpr int kAccess = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE |
                          IBV_ACCESS_REMOTE_READ | IBV_ACCESS_REMOTE_ATOMIC;
  if ((mask & IBV_QP_ACCESS_FLAGS) && (attr.qp_access_flags & ~kAccess) != 0) return EINVAL;
  if (mask & IBV_QP_AV) {
    const ibv_ah_attr& av = attr.ah_attr;
    if (port == nullptr || av.port_num != port_num) return EINVAL;
    if (port->link_layer == IBV_LINK_LAYER_ETHERNET && !av.is_global) return EINVAL;
    if (av.is_global) {
      if (av.grh.sgid_index >= port->gids.size() || zero_gid(port->gids[av.grh.sgid_index])) {
        return EINVAL;
      }
    } else if (av.dlid == 0) {
      return EINVAL;
    }
  }
  if ((mask & IBV_QP_PATH_MTU) && (attr.path_mtu < IBV_MTU_256 || attr.path_mtu > IBV_MTU_4096 ||
                                   port == nullptr || attr.path_mtu > port->mtu)) {
    return EINVAL;
  }
  if ((mask & IBV_QP_DEST_QPN) && attr.dest_qp_num > 0xFFFFFF) return EINVAL;
  if ((mask & IBV_QP_MAX_DEST_RD_ATOMIC) && attr.max_dest_rd_atomic > device.max_qp_rd_atom) {
    return EINVAL;
  }
  if ((mask & IBV_QP_MAX_QP_RD_ATOMIC) && attr.max_rd_atomic > device.max_qp_rd_atom) return EINVAL;
  if ((mask & IBV_QP_MIN_RNR_TIMER) && attr.min_rnr_timer > 31) return EINVAL;
  if ((mask & IBV_QP_TIMEOUT) && attr.timeout > 31) return EINVAL;
  if ((mask & IBV_QP_RETRY_CNT) && attr.retry_cnt > 7) return EINVAL;
  if ((mask & IBV_QP_RNR_RETRY) && attr.rnr_retry > 7) return EINVAL;

  if (mask & IBV_QP_PORT) qp.port = attr.port_num;
  if (mask & IBV_QP_PKEY_INDEX) qp.pkey_index = attr.pkey_index;
  if (mask & IBV_QP_QKEY) qp.qkey = attr.qkey;
  if (mask & IBV_QP_ACCESS_FLAGS) qp.access_flags = attr.qp_access_flags;
  if (mask & IBV_QP_AV) qp.av = attr.ah_attr;
  if (mask & IBV_QP_PATH_MTU) qp.path_mtu = attr.path_mtu;
  if (mask & IBV_QP_DEST_QPN) qp.dest_qpn = attr.dest_qp_num;
  if (mask & IBV_QP_RQ_PSN) qp.rq_psn = attr.rq_psn & 0xFFFFFF;
  if (mask & IBV_QP_SQ_PSN) qp.sq_psn = attr.sq_psn & 0xFFFFFF;
  if (mask & IBV_QP_MAX_DEST_RD_ATOMIC) qp.max_dest_rd_atomic = attr.max_dest_rd_atomic;
  if (mask & IBV_QP_MAX_QP_RD_ATOMIC) qp.max_rd_atomic = attr.max_rd_atomic;
  if (mask & IBV_QP_MIN_RNR_TIMER) qp.min_rnr_timer = attr.min_rnr_timer;
  if (mask & IBV_QP_TIMEOUT) qp.timeout = attr.timeout;
  if (mask & IBV_QP_RETRY_CNT) qp.retry_cnt = attr.retry_cnt;
  if (mask & IBV_QP_RNR_RETRY) qp.rnr_retry = attr.rnr_retry;
  const ibv_qp_state from = qp.state;
  qp.state = target;
  qp.qp()->state = target;
  if (from == IBV_QPS_INIT && target == IBV_QPS_RTR) {
    for (const auto& datagram : std::exchange(qp.held, {})) {
      handle_packet_locked(qp, datagram.data(), datagram.size());
    }
  }
  return 0;
}

bool Fabric::check_local_locked(const Qp& qp, const SgeList& sges, bool write) const {
  for (const ibv_sge& sge : sges) {
    if (sge.length == 0) continue;
    const auto it = mrs_by_key.find(sge.lkey);
    if (it == mrs_by_key.end()) return false;
    const Mr& mr = *it->second;
    if (mr.pd != qp.pd || (write && !(mr.access & IBV_ACCESS_LOCAL_WRITE))) return false;
    const auto base = reinterpret_cast<std::uintptr_t>(mr.mr.addr);
    if (sge.addr < base || sge.addr - base > mr.mr.length ||
        sge.length > mr.mr.length - (sge.addr - base)) {
      return false;
    }
  }
  return true;
}

bool Fabric::gather_locked(const Qp& qp, const SendWr& wr, std::uint64_t offset, std::uint64_t len,
                           std::vector<std::uint8_t>& out) {
  if (!check_local_locked(qp, wr.sges, /*write=*/false)) return false;
  out.clear();
  for (const ibv_sge& sge : wr.sges) {
    if (len == 0) break;
    if (offset >= sge.length) {
      offset -= sge.length;
      continue;
    }
    const std::uint64_t take = std::min<std::uint64_t>(sge.length - offset, len);
    const auto* from = reinterpret_cast<const std::uint8_t*>(sge.addr + offset);
    out.insert(out.end(), from, from + take);
    len -= take;
    offset = 0;
  }
  return true;
}

const std::uint8_t* Fabric::segment_data_locked(const Qp& qp, const SendWr& wr, std::uint64_t len,
                                                std::vector<std::uint8_t>& scratch) {
  // Checked again for every segment: a request the wire held up may find
  // its registration gone by the time it goes on.
  if (!check_local_locked(qp, wr.sges, /*write=*/false)) return nullptr;
  // One local range is read from where it lies, as DMA reads it.
  if (wr.sges.size() == 1) return reinterpret_cast<const std::uint8_t*>(wr.sges[0].addr + wr.sent);
  gather_locked(qp, wr, wr.sent, len, scratch);
  return scratch.data();
}

int Fabric::post_send_locked(Qp& qp, ibv_send_wr* wr, ibv_send_wr** bad_wr) {
  for (; wr != nullptr; wr = wr->next) {
    const auto fail = [&](int error) {
      if (bad_wr != nullptr) *bad_wr = wr;
      return error;
    };
    if (qp.state != IBV_QPS_RTS && qp.state != IBV_QPS_ERR) return fail(EINVAL);
    if (wr->num_sge < 0 || wr->num_sge > static_cast<int>(qp.cap.max_send_sge)) return fail(EINVAL);
    if ((wr->send_flags & IBV_SEND_INLINE) && qp.cap.max_inline_data == 0) return fail(EINVAL);
    const bool ud = qp.type == IBV_QPT_UD;
    if (ud ? wr->opcode != IBV_WR_SEND : wr->opcode != IBV_WR_RDMA_WRITE) return fail(EINVAL);
    if (qp.send_queue.size() + qp.unacked.size() >= qp.cap.max_send_wr) return fail(ENOMEM);
    SendWr work;
    work.wr_id = wr->wr_id;
    work.opcode = wr->opcode;
    work.signaled = (wr->send_flags & IBV_SEND_SIGNALED) != 0;
    work.sges.assign(wr->sg_list, wr->sg_list + wr->num_sge);
    if (ud) {
      const auto ah = ahs.find(wr->wr.ud.ah);
      if (ah == ahs.end() || ah->second->pd != qp.pd) return fail(EINVAL);
      work.ah = ah->second->attr;
      work.remote_qpn = wr->wr.ud.remote_qpn;
      work.remote_qkey = wr->wr.ud.remote_qkey;
    } else {
      work.remote_addr = wr->wr.rdma.remote_addr;
      work.rkey = wr->wr.rdma.rkey;
    }
    if (qp.state == IBV_QPS_ERR) {
      complete_send_locked(qp, work, IBV_WC_WR_FLUSH_ERR, kVendorFlush);
      continue;
    }
    work.seq = qp.next_seq++;
    if (qp.pd->context->zero_cost && complete_at_once_locked(qp, work)) continue;
    qp.send_queue.push_back(std::move(work));
    ready_.insert(qp.num());
    // Written only under mu: a plain store of the next count, with no
    // locked read-modify-write on the poster's path.
    posts_.store(posts_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // An adapter at work finds the request on its own.
    if (!awake_) {
      awake_ = true;
      wake();
    }
  }
  return 0;
}

int Fabric::post_recv_locked(Qp& qp, ibv_recv_wr* wr, ibv_recv_wr** bad_wr) {
  for (; wr != nullptr; wr = wr->next) {
    const auto fail = [&](int error) {
      if (bad_wr != nullptr) *bad_wr = wr;
      return error;
    };
    if (qp.state == IBV_QPS_RESET) return fail(EINVAL);
    if (wr->num_sge < 0 || wr->num_sge > static_cast<int>(qp.cap.max_recv_sge)) return fail(EINVAL);
    if (qp.recv_queue.size() >= qp.cap.max_recv_wr) return fail(ENOMEM);
    RecvWr work;
    work.wr_id = wr->wr_id;
    work.sges.assign(wr->sg_list, wr->sg_list + wr->num_sge);
    if (qp.state == IBV_QPS_ERR) {
      flush_recv_locked(qp, work.wr_id);
      continue;
    }
    qp.recv_queue.push_back(std::move(work));
  }
  return 0;
}

int Fabric::poll(Cq& cq, int num_entries, ibv_wc* wc) {
  if (num_entries < 0) return -1;
  if (!cq.pending.load(std::memory_order_acquire)) return 0;
  std::lock_guard lock(cq.mu);
  if (cq.overrun) return -1;
  int n = 0;
  while (n < num_entries && !cq.entries.empty()) {
    wc[n++] = cq.entries.front();
    cq.entries.pop_front();
  }
  if (cq.entries.empty()) cq.pending.store(false, std::memory_order_release);
  return n;
}

bool Fabric::transmit_ud_locked(Qp& qp, SendWr& wr) {
  const PortConfig* port = port_locked(*qp.pd->context, qp.port);
  const std::uint64_t len = wr_bytes(wr);
  if (port == nullptr || len > (128u << port->mtu)) {
    complete_send_locked(qp, wr, IBV_WC_LOC_LEN_ERR, kVendorLocalLength);
    return true;
  }
  std::vector<std::uint8_t> data;
  if (!gather_locked(qp, wr, 0, len, data)) {
    complete_send_locked(qp, wr, IBV_WC_LOC_PROT_ERR, kVendorLocalProtection);
    return true;
  }
  ++ud_sends_;
  const bool dropped = std::any_of(drops_.begin(), drops_.end(),
                                   [&](const OrdinalRange& r) { return r.contains(ud_sends_); });
  if (!dropped) {
    Packet p{};
    p.magic = kMagic;
    p.type = Packet::kUdSend;
    p.is_global = wr.ah.is_global;
    p.src_qpn = qp.num();
    p.dst_qpn = wr.remote_qpn;
    const RawGid& sgid =
        wr.ah.grh.sgid_index < port->gids.size() ? port->gids[wr.ah.grh.sgid_index] : RawGid{};
    std::memcpy(p.src_gid, sgid.data(), 16);
    std::memcpy(p.dst_gid, wr.ah.grh.dgid.raw, 16);
    p.src_lid = port->lid;
    p.dst_lid = wr.ah.dlid;
    // A key with the top bit set means "the sending queue pair's own".
    p.qkey = (wr.remote_qkey & 0x80000000u) ? qp.qkey : wr.remote_qkey;
    p.data_len = data.size();
    if (send_datagram(tx_fd_, wr.remote_qpn, &p, sizeof p, data.data(), data.size()) ==
        Wire::kBusy) {
      --ud_sends_;
      return false;
    }
    // Datagrams to nobody are lost, as on a real wire.
  }
  complete_send_locked(qp, wr, IBV_WC_SUCCESS, 0);
  return true;
}

Packet Fabric::rc_segment_locked(const Qp& qp, const SendWr& wr, std::uint64_t total,
                                 std::uint64_t len) const {
  Packet p{};
  p.magic = kMagic;
  p.type = Packet::kRcWrite;
  p.last = wr.sent + len == total;
  p.src_qpn = qp.num();
  p.dst_qpn = qp.dest_qpn;
  const PortConfig* port = port_locked(*qp.pd->context, qp.port);
  if (port != nullptr && qp.av.grh.sgid_index < port->gids.size()) {
    std::memcpy(p.src_gid, port->gids[qp.av.grh.sgid_index].data(), 16);
  }
  p.src_lid = port != nullptr ? port->lid : 0;
  p.psn = qp.sq_psn;
  p.rkey = wr.rkey;
  p.seq = wr.seq;
  p.remote_addr = wr.remote_addr;
  p.total_len = total;
  p.offset = wr.sent;
  p.data_len = len;
  return p;
}

std::optional<Fabric::LocalFault> Fabric::local_fault_locked(const Qp& qp, const SendWr& wr,
                                                             std::uint64_t total) const {
  if (total > kMaxMessageBytes) return LocalFault{IBV_WC_LOC_LEN_ERR, kVendorLocalLength};
  if (!check_local_locked(qp, wr.sges, /*write=*/false)) {
    return LocalFault{IBV_WC_LOC_PROT_ERR, kVendorLocalProtection};
  }
  return std::nullopt;
}

// The request goes as one packet that carries no data but names the whole
// range, so the responder checks the key, its access and the bounds of
// the whole write, exactly as for the first segment of any write, and
// answers it at once; the answer completes the request.
bool Fabric::complete_at_once_locked(Qp& qp, SendWr& wr) {
  if (qp.type != IBV_QPT_RC || qp.state != IBV_QPS_RTS || !qp.send_queue.empty() ||
      !qp.unacked.empty()) {
    return false;
  }
  const auto peer = qps_by_num.find(qp.dest_qpn);
  if (peer == qps_by_num.end()) return false;
  const std::uint64_t total = wr_bytes(wr);
  if (const auto fault = local_fault_locked(qp, wr, total)) {
    complete_send_locked(qp, wr, fault->status, fault->vendor);
    enter_error_locked(qp);
    return true;
  }
  wr.started = true;
  wr.sent = total;
  wr.sent_at_ms = now_ms();
  const Packet p = rc_segment_locked(qp, wr, total, 0);
  qp.sq_psn = (qp.sq_psn + 1) & 0xFFFFFF;
  qp.unacked.push_back(std::move(wr));
  static constexpr std::uint8_t kNoData = 0;
  handle_write_locked(*peer->second, p, &kNoData);
  return true;
}

bool Fabric::transmit_rc_locked(FabricLock& lock, Qp& qp, SendWr& wr) {
  const std::uint64_t total = wr_bytes(wr);
  if (!wr.started) {
    if (const auto fault = local_fault_locked(qp, wr, total)) {
      complete_send_locked(qp, wr, fault->status, fault->vendor);
      qp.send_queue.pop_front();
      enter_error_locked(qp);
      return true;
    }
  }
  if (const auto peer = qps_by_num.find(qp.dest_qpn); peer != qps_by_num.end()) {
    transmit_rc_local_locked(lock, qp, *peer->second, total);
    return true;
  }
  std::vector<std::uint8_t> gathered;
  do {
    const std::uint64_t len = std::min<std::uint64_t>(total - wr.sent, kSegmentBytes);
    const std::uint8_t* data = segment_data_locked(qp, wr, len, gathered);
    if (data == nullptr) {
      complete_send_locked(qp, wr, IBV_WC_LOC_PROT_ERR, kVendorLocalProtection);
      qp.send_queue.pop_front();
      enter_error_locked(qp);
      return true;
    }
    const Packet p = rc_segment_locked(qp, wr, total, len);
    const Wire sent = send_datagram(tx_fd_, qp.dest_qpn, &p, sizeof p, data, len);
    if (sent == Wire::kBusy) return false;
    if (sent == Wire::kNoPeer) {
      // Nobody answers at the far end: the adapter's retries run out.
      complete_send_locked(qp, wr, IBV_WC_RETRY_EXC_ERR, kVendorRetryExceeded);
      qp.send_queue.pop_front();
      enter_error_locked(qp);
      return true;
    }
    wr.started = true;
    wr.sent += len;
    qp.sq_psn = (qp.sq_psn + 1) & 0xFFFFFF;
  } while (wr.sent < total);
  wr.sent_at_ms = now_ms();
  qp.unacked.push_back(std::move(wr));
  qp.send_queue.pop_front();
  return true;
}

// A responder in this process: the same packets, handed over in place, and
// the data read straight from the requester's buffer, as DMA would, with
// no copy in between. The work request awaits its acknowledgement like any
// other; the responder's answer to the last segment completes it at once.
//
// A request whose first packet the responder accepts has all its packets
// accepted (they differ only in their sequence numbers and offsets, and
// the first one's checks cover the whole range): its data then moves in
// one go, without the fabric's lock, so that the host can post and poll
// meanwhile. The requests queued behind it that are accepted too move in
// the same go (up to kLocalRunRequests of them and kLocalRunBytes), so the
// lock changes hands once per run rather than twice per request. The
// queue pairs and regions they touch are pinned for that time, and
// whoever destroys one of them waits for it, as a NIC finishes its DMA
// before a region or queue pair is gone.
void Fabric::transmit_rc_local_locked(FabricLock& lock, Qp& qp, Qp& peer, std::uint64_t total) {
  // Takes the request at the front into the run if the responder accepts
  // it whole; false (and nothing taken) if not.
  std::vector<LocalWrite>& run = local_run_;
  run.clear();
  std::uint64_t run_bytes = 0;
  // One reading of the clock serves the whole run: they all leave now.
  const std::uint64_t sent_at_ms = now_ms();
  auto take = [&](std::uint64_t len) {
    SendWr& wr = qp.send_queue.front();
    const Packet first =
        rc_segment_locked(qp, wr, len, std::min<std::uint64_t>(len, kSegmentBytes));
    Mr* target = nullptr;
    if (len == 0 || judge_write_locked(peer, first, &target) != WriteVerdict::kAccept) return false;
    const std::uint64_t packets = (len + kSegmentBytes - 1) / kSegmentBytes;
    peer.rq_psn = static_cast<std::uint32_t>((peer.rq_psn + packets) & 0xFFFFFF);
    qp.sq_psn = static_cast<std::uint32_t>((qp.sq_psn + packets) & 0xFFFFFF);
    wr.sent_at_ms = sent_at_ms;
    qp.unacked.push_back(wr);
    run.push_back({std::move(wr), first.remote_addr, len, target});
    qp.send_queue.pop_front();
    run_bytes += len;
    return true;
  };
  if (take(total)) {
    while (!qp.send_queue.empty() && run.size() < kLocalRunRequests && run_bytes < kLocalRunBytes) {
      const SendWr& next = qp.send_queue.front();
      const std::uint64_t len = wr_bytes(next);
      // A request that fails on this side is left for its own turn.
      if (next.started || local_fault_locked(qp, next, len) || !take(len)) break;
    }
    // The queue pairs, the target regions and the source regions (checked
    // before each request left: every one is registered) stay while the
    // data moves.
    std::vector<int*>& pins = pins_;
    pins.assign({&qp.pins, &peer.pins});
    for (const LocalWrite& write : run) {
      pins.push_back(&write.target->pins);
      for (const ibv_sge& sge : write.wr.sges) {
        if (sge.length > 0) pins.push_back(&mrs_by_key.find(sge.lkey)->second->pins);
      }
    }
    for (int* pin : pins) ++*pin;
    lock.unlock();
    for (const LocalWrite& write : run) {
      // A queue pair may write into its own process's memory it reads from.
      auto* to = reinterpret_cast<std::uint8_t*>(write.remote_addr);
      for (const ibv_sge& sge : write.wr.sges) {
        std::memmove(to, reinterpret_cast<const void*>(sge.addr), sge.length);
        to += sge.length;
      }
    }
    lock.lock();
    for (int* pin : pins) --*pin;
    unpinned_.notify_all();
    // The responder's answers to the requests' last packets, in order, and
    // their completions together.
    deferring_ = true;
    for (LocalWrite& write : run) {
      write.wr.sent = write.total;
      respond_locked(rc_segment_locked(qp, write.wr, write.total, 0), IBV_WC_SUCCESS);
    }
    deferring_ = false;
    push_deferred_locked();
    return;
  }
  SendWr wr = std::move(qp.send_queue.front());
  qp.send_queue.pop_front();
  wr.sent_at_ms = now_ms();
  const std::uint64_t seq = wr.seq;
  qp.unacked.push_back(wr);
  const auto awaited = [&] {
    return std::any_of(qp.unacked.begin(), qp.unacked.end(),
                       [&](const SendWr& w) { return w.seq == seq; });
  };
  std::vector<std::uint8_t> gathered;
  do {
    const std::uint64_t len = std::min<std::uint64_t>(total - wr.sent, kSegmentBytes);
    const std::uint8_t* data = segment_data_locked(qp, wr, len, gathered);
    const Packet p = rc_segment_locked(qp, wr, total, len);
    wr.sent += len;
    qp.sq_psn = (qp.sq_psn + 1) & 0xFFFFFF;
    handle_write_locked(peer, p, data);
    // A refused segment has completed the request (and failed the pair).
  } while (wr.sent < total && awaited());
}

bool Fabric::transmit_locked(FabricLock& lock, Qp& qp) {
  while (!qp.send_queue.empty() && qp.state == IBV_QPS_RTS) {
    SendWr& wr = qp.send_queue.front();
    if (qp.type == IBV_QPT_UD) {
      if (!transmit_ud_locked(qp, wr)) return false;
      qp.send_queue.pop_front();
    } else if (!transmit_rc_locked(lock, qp, wr)) {
      return false;
    }
  }
  return true;
}

void Fabric::respond_locked(const Packet& request, ibv_wc_status status) {
  Packet p{};
  p.magic = kMagic;
  p.type = Packet::kRcAck;
  p.status = static_cast<std::uint8_t>(status);
  p.src_qpn = request.dst_qpn;
  p.dst_qpn = request.src_qpn;
  p.seq = request.seq;
  if (const auto local = qps_by_num.find(p.dst_qpn); local != qps_by_num.end()) {
    handle_ack_locked(*local->second, p);
    return;
  }
  if (send_datagram(tx_fd_, p.dst_qpn, &p, sizeof p, nullptr, 0) == Wire::kBusy) {
    std::vector<std::uint8_t> bytes(sizeof p);
    std::memcpy(bytes.data(), &p, sizeof p);
    responses_.push_back({p.dst_qpn, std::move(bytes)});
  }
}

void Fabric::handle_ud_locked(Qp& qp, const Packet& p, const std::uint8_t* payload) {
  if (qp.type != IBV_QPT_UD || (qp.state != IBV_QPS_RTR && qp.state != IBV_QPS_RTS)) return;
  if (p.qkey != qp.qkey) return;
  const PortConfig* port = port_locked(*qp.pd->context, qp.port);
  if (port == nullptr) return;
  if (p.is_global) {
    const bool ours = std::any_of(port->gids.begin(), port->gids.end(), [&](const RawGid& g) {
      return !zero_gid(g) && same_gid(g.data(), p.dst_gid);
    });
    if (!ours) return;
  } else if (port->link_layer != IBV_LINK_LAYER_INFINIBAND || p.dst_lid != port->lid) {
    return;
  }
  if (qp.recv_queue.empty()) return;  // no receive posted: the datagram is lost
  RecvWr recv = std::move(qp.recv_queue.front());
  qp.recv_queue.pop_front();
  ibv_wc wc{};
  wc.wr_id = recv.wr_id;
  wc.opcode = IBV_WC_RECV;
  wc.qp_num = qp.num();
  wc.src_qp = p.src_qpn;
  wc.slid = p.src_lid;
  wc.wc_flags = IBV_WC_GRH;
  std::uint64_t room = 0;
  for (const ibv_sge& sge : recv.sges) room += sge.length;
  const std::uint64_t need = kGrhBytes + p.data_len;
  if (room < need) {
    wc.status = IBV_WC_LOC_LEN_ERR;
    wc.opcode = kUndefinedOpcode;
    wc.vendor_err = kVendorLocalLength;
  } else if (!check_local_locked(qp, recv.sges, /*write=*/true)) {
    wc.status = IBV_WC_LOC_PROT_ERR;
    wc.opcode = kUndefinedOpcode;
    wc.vendor_err = kVendorLocalProtection;
  } else {
    // The routing header as RoCE v2 writes it: an IPv6 header.
    std::uint8_t grh[kGrhBytes] = {};
    grh[0] = 0x60;
    grh[4] = static_cast<std::uint8_t>(p.data_len >> 8);
    grh[5] = static_cast<std::uint8_t>(p.data_len);
    grh[6] = 0x11;
    grh[7] = 64;
    std::memcpy(grh + 8, p.src_gid, 16);
    std::memcpy(grh + 24, p.dst_gid, 16);
    std::uint64_t written = 0;
    for (const ibv_sge& sge : recv.sges) {
      for (std::uint32_t i = 0; i < sge.length && written < need; ++i, ++written) {
        reinterpret_cast<std::uint8_t*>(sge.addr)[i] =
            written < kGrhBytes ? grh[written] : payload[written - kGrhBytes];
      }
    }
    wc.status = IBV_WC_SUCCESS;
    wc.byte_len = static_cast<std::uint32_t>(need);
  }
  push_completion_locked(qp.recv_cq, wc);
}

Fabric::WriteVerdict Fabric::judge_write_locked(const Qp& qp, const Packet& p, Mr** target) const {
  if (qp.type == IBV_QPT_RC && qp.state == IBV_QPS_INIT) return WriteVerdict::kHold;
  if (qp.type != IBV_QPT_RC || (qp.state != IBV_QPS_RTR && qp.state != IBV_QPS_RTS) ||
      p.src_qpn != qp.dest_qpn || p.psn != qp.rq_psn ||
      (qp.av.is_global ? !same_gid(p.src_gid, qp.av.grh.dgid.raw) : p.src_lid != qp.av.dlid)) {
    return WriteVerdict::kDrop;
  }
  if (p.total_len == 0) return WriteVerdict::kAccept;
  const auto it = mrs_by_key.find(p.rkey);
  Mr* mr = it != mrs_by_key.end() ? it->second : nullptr;
  const auto base = mr != nullptr ? reinterpret_cast<std::uintptr_t>(mr->mr.addr) : 0;
  const bool allowed = (qp.access_flags & IBV_ACCESS_REMOTE_WRITE) && mr != nullptr &&
                       mr->pd == qp.pd && (mr->access & IBV_ACCESS_REMOTE_WRITE) &&
                       p.remote_addr >= base && p.remote_addr - base <= mr->mr.length &&
                       p.total_len <= mr->mr.length - (p.remote_addr - base) &&
                       p.offset <= p.total_len && p.data_len <= p.total_len - p.offset;
  if (!allowed) return WriteVerdict::kRefuse;
  if (target != nullptr) *target = mr;
  return WriteVerdict::kAccept;
}

void Fabric::handle_write_locked(Qp& qp, const Packet& p, const std::uint8_t* payload) {
  switch (judge_write_locked(qp, p, nullptr)) {
    case WriteVerdict::kHold: {
      std::vector<std::uint8_t> datagram(sizeof p + p.data_len);
      std::memcpy(datagram.data(), &p, sizeof p);
      std::memcpy(datagram.data() + sizeof p, payload, p.data_len);
      qp.held.push_back(std::move(datagram));
      return;
    }
    case WriteVerdict::kDrop:
      // What a responder silently drops makes the requester retry until it
      // gives up: reported at once as retries exhausted.
      respond_locked(p, IBV_WC_RETRY_EXC_ERR);
      return;
    case WriteVerdict::kRefuse:
      respond_locked(p, IBV_WC_REM_ACCESS_ERR);
      enter_error_locked(qp);
      return;
    case WriteVerdict::kAccept:
      break;
  }
  qp.rq_psn = (qp.rq_psn + 1) & 0xFFFFFF;
  // A queue pair may write into its own process's memory it reads from.
  if (p.total_len > 0) {
    std::memmove(reinterpret_cast<void*>(p.remote_addr + p.offset), payload, p.data_len);
  }
  if (p.last) respond_locked(p, IBV_WC_SUCCESS);
}

void Fabric::handle_ack_locked(Qp& qp, const Packet& p) {
  if (qp.type != IBV_QPT_RC) return;
  const auto it = std::find_if(qp.unacked.begin(), qp.unacked.end(),
                               [&](const SendWr& wr) { return wr.seq == p.seq; });
  if (it == qp.unacked.end()) return;
  const auto status = static_cast<ibv_wc_status>(p.status);
  const SendWr wr = std::move(*it);
  // Answers come in order, so the oldest is nearly always the one: taking
  // it off the front moves nothing behind it, as an erase would.
  if (it == qp.unacked.begin()) {
    qp.unacked.pop_front();
  } else {
    qp.unacked.erase(it);
  }
  if (status == IBV_WC_SUCCESS) {
    complete_send_locked(qp, wr, IBV_WC_SUCCESS, 0);
    return;
  }
  complete_send_locked(
      qp, wr, status, status == IBV_WC_REM_ACCESS_ERR ? kVendorRemoteAccess : kVendorRetryExceeded);
  enter_error_locked(qp);
}

void Fabric::handle_packet_locked(Qp& qp, const std::uint8_t* data, std::size_t size) {
  Packet p;
  if (size < sizeof p) return;
  std::memcpy(&p, data, sizeof p);
  if (p.magic != kMagic || p.data_len != size - sizeof p || p.dst_qpn != qp.num()) return;
  const std::uint8_t* payload = data + sizeof p;
  switch (p.type) {
    case Packet::kUdSend:
      handle_ud_locked(qp, p, payload);
      break;
    case Packet::kRcWrite:
      handle_write_locked(qp, p, payload);
      break;
    case Packet::kRcAck:
      handle_ack_locked(qp, p);
      break;
  }
}

// The adapter takes what arrived, then sends what the queue pairs hold
// (letting go of the lock while the data of a local write moves, see
// transmit_rc_local_locked). With nothing left to send it watches for new
// requests for a little while (kIdleSpin) before it sleeps; only a
// sleeping adapter is woken by a post.
void Fabric::adapter_loop() {
  std::vector<std::uint8_t> buffer(kMaxDatagram);
  epoll_event events[64];
  std::vector<std::uint32_t> ready;
  int timeout_ms = -1;
  int busy_turns = 0;  // turns in a row that found the wire busy
  while (true) {
    const int n = epoll_wait(epoll_fd_, events, 64, timeout_ms);
    FabricLock lock(mu);
    awake_ = true;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t key = events[i].data.u64;
      if (key == 0) {
        std::uint64_t count;
        [[maybe_unused]] const ssize_t r = read(wake_fd_, &count, sizeof count);
        continue;
      }
      const auto found = qps_by_num.find(static_cast<std::uint32_t>(key));
      if (found == qps_by_num.end()) continue;
      Qp& qp = *found->second;
      while (qp.fd >= 0) {
        const ssize_t got = recv(qp.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0) break;
        handle_packet_locked(qp, buffer.data(), static_cast<std::size_t>(got));
      }
    }
    bool busy = false;
    while (!responses_.empty()) {
      const Pending& next = responses_.front();
      const Wire sent =
          send_datagram(tx_fd_, next.qpn, next.bytes.data(), next.bytes.size(), nullptr, 0);
      if (sent == Wire::kBusy) {
        busy = true;
        break;
      }
      responses_.pop_front();
    }
    // The set may change whenever the lock is let go: work from a copy.
    ready.assign(ready_.begin(), ready_.end());
    for (const std::uint32_t qpn : ready) {
      const auto found = qps_by_num.find(qpn);
      if (found == qps_by_num.end() || transmit_locked(lock, *found->second)) {
        ready_.erase(qpn);
      } else {
        busy = true;
      }
    }
    // A requester whose responder vanished mid-request gives up in time.
    bool waiting = false;
    const std::uint64_t now = now_ms();
    for (auto& [qpn, qp] : qps_by_num) {
      if (qp->unacked.empty()) continue;
      if (now - qp->unacked.front().sent_at_ms >= kAckTimeoutMs) {
        const SendWr wr = std::move(qp->unacked.front());
        qp->unacked.pop_front();
        complete_send_locked(*qp, wr, IBV_WC_RETRY_EXC_ERR, kVendorRetryExceeded);
        enter_error_locked(*qp);
      } else {
        waiting = true;
      }
    }
    // Requests posted while the data moved, or within a moment from now,
    // are taken up at once; so are arrivals, which the next turn finds
    // still waiting. A wire that took no more (the receiving queue pair's
    // queue of datagrams was full) is tried again after such a moment, for
    // a while, before the adapter sleeps a millisecond between tries.
    busy_turns = busy ? busy_turns + 1 : 0;
    if (busy_turns <= kBusyTurns) {
      const std::uint64_t posts = posts_.load(std::memory_order_relaxed);
      bool again = !busy && !ready_.empty();
      if (!again) {
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + kIdleSpin;
        while (!again && std::chrono::steady_clock::now() < until) {
          again = posts_.load(std::memory_order_relaxed) != posts ||
                  epoll_wait(epoll_fd_, events, 64, 0) > 0;
          if (!again) spin_pause();
        }
        lock.lock();
        again = again || busy || !ready_.empty();
      }
      if (again) {
        timeout_ms = 0;
        continue;
      }
    }
    awake_ = false;  // from here on a post wakes the adapter
    timeout_ms = busy ? 1 : waiting ? 100 : -1;
  }
}

}  // namespace kvharbor_sim
