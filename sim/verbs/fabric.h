// The simulated RDMA adapter behind the stand-in libibverbs.so.1.
//
// Every queue pair owns a datagram socket in the abstract Unix namespace
// named after its queue-pair number, so the numbers are unique on the
// machine and any process can reach any queue pair: the "fabric" is the
// set of these sockets. One adapter thread per process does what a NIC
// does on its own: it executes posted send work requests (reading the
// local buffers only then, as DMA would), delivers arriving datagrams into
// posted receive buffers, performs arriving RDMA writes into registered
// memory after checking the remote key, access rights and bounds, and
// produces the completions. RC traffic between two queue pairs of one
// process takes the same packets and checks, handed over in place: the data
// goes straight from the requester's buffer into the responder's memory.
//
// Where it guesses at hardware: an RC request longer than the maximum
// message size the ports report fails with a local length error before any
// byte moves, and puts the queue pair in error; a failed
// completion carries an opcode no operation uses (verbs leave it undefined,
// mlx5 does not write the field at all, so a real one holds whatever the
// caller's array held); a UD send longer than the port's active MTU fails on
// the sender's side with a local length error, as mlx5 reports it.
//
// Thread-safety: internally synchronized by one mutex; every verbs entry
// point and the adapter thread take it.
#pragma once

#include <infiniband/verbs.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sim/verbs/config.h"

namespace kvharbor_sim {

// The largest message the ports report (max_msg_sz).
inline constexpr std::uint64_t kMaxMessageBytes = std::uint64_t{1} << 31;

struct Device {
  ibv_device device{};
  DeviceConfig config;
};

struct Context {
  verbs_context vctx{};
  const Device* device = nullptr;
  ibv_context* context() { return &vctx.context; }
};

struct Pd {
  ibv_pd pd{};
  Context* context = nullptr;
};

struct Cq {
  ibv_cq cq{};
  Context* context = nullptr;
  std::size_t capacity = 0;
  std::deque<ibv_wc> entries;
  bool overrun = false;  // a completion found the queue full: the queue is in error
};

struct Mr {
  ibv_mr mr{};
  Pd* pd = nullptr;
  int access = 0;
};

struct Ah {
  ibv_ah ah{};
  Pd* pd = nullptr;
  ibv_ah_attr attr{};
};

struct SendWr {
  std::uint64_t wr_id = 0;
  ibv_wr_opcode opcode = IBV_WR_SEND;
  bool signaled = false;
  std::vector<ibv_sge> sges;
  std::uint64_t remote_addr = 0;
  std::uint32_t rkey = 0;
  ibv_ah_attr ah{};  // UD: the address, copied at post time
  std::uint32_t remote_qpn = 0;
  std::uint32_t remote_qkey = 0;
  // RC progress.
  std::uint64_t seq = 0;   // per-QP number carried by its packets
  std::uint64_t sent = 0;  // bytes already on the wire
  bool started = false;    // local buffers checked, first segment sent
  std::uint64_t sent_at_ms = 0;
};

struct RecvWr {
  std::uint64_t wr_id = 0;
  std::vector<ibv_sge> sges;
};

struct Qp {
  ibv_qp_ex qpx{};
  bool extended = false;  // made with create_qp_ex
  Pd* pd = nullptr;
  Cq* send_cq = nullptr;
  Cq* recv_cq = nullptr;
  ibv_qp_type type = IBV_QPT_RC;
  ibv_qp_cap cap{};
  bool sq_sig_all = false;
  int fd = -1;

  ibv_qp_state state = IBV_QPS_RESET;
  std::uint8_t port = 0;
  std::uint16_t pkey_index = 0;
  std::uint32_t qkey = 0;
  int access_flags = 0;
  ibv_ah_attr av{};
  ibv_mtu path_mtu = IBV_MTU_1024;
  std::uint32_t dest_qpn = 0;
  std::uint32_t rq_psn = 0;
  std::uint32_t sq_psn = 0;
  std::uint8_t max_rd_atomic = 0;
  std::uint8_t max_dest_rd_atomic = 0;
  std::uint8_t min_rnr_timer = 0;
  std::uint8_t timeout = 0;
  std::uint8_t retry_cnt = 0;
  std::uint8_t rnr_retry = 0;

  std::deque<SendWr> send_queue;  // posted, not yet fully on the wire
  std::deque<SendWr> unacked;     // RC: on the wire, awaiting the responder
  std::deque<RecvWr> recv_queue;
  std::uint64_t next_seq = 1;
  // RC writes that arrived while this queue pair was still in INIT: a
  // real requester retries them until the responder is ready, so they are
  // taken up when it reaches RTR (or lost, and the requester gives up).
  std::deque<std::vector<std::uint8_t>> held;

  ibv_qp* qp() { return &qpx.qp_base; }
  std::uint32_t num() const { return qpx.qp_base.qp_num; }
};

class Fabric {
 public:
  // The process's adapter; never destroyed, so that it outlives every
  // caller, the adapter thread included.
  static Fabric& get();

  std::mutex mu;

  // Fault injection and loss, as configured by the environment at the
  // latest device-list read. REQUIRES: mu held.
  std::optional<int> fault_locked(std::string_view entry, int default_error);
  // Re-reads KVHARBOR_SIM_VERBS_FAIL and KVHARBOR_SIM_UD_DROP and restarts
  // their counts. REQUIRES: mu held.
  void reload_plans_locked();
  // The devices of KVHARBOR_SIM_RDMA_DEVICES. REQUIRES: mu held.
  std::optional<std::vector<const Device*>> devices_locked();

  // Object tables; keys are the verbs handles given to the application.
  std::unordered_map<ibv_context*, std::unique_ptr<Context>> contexts;
  std::unordered_map<ibv_pd*, std::unique_ptr<Pd>> pds;
  std::unordered_map<ibv_cq*, std::unique_ptr<Cq>> cqs;
  std::unordered_map<ibv_qp*, std::unique_ptr<Qp>> qps;
  std::unordered_map<std::uint32_t, Qp*> qps_by_num;
  std::unordered_map<ibv_mr*, std::unique_ptr<Mr>> mrs;
  std::unordered_map<std::uint32_t, Mr*> mrs_by_key;
  std::unordered_map<ibv_ah*, std::unique_ptr<Ah>> ahs;
  ibv_ah_attr last_ah_attr{};

  // REQUIRES: mu held for all of these.
  std::uint32_t new_key_locked();
  // Binds a fresh queue-pair number's socket; 0 when none could be bound.
  std::uint32_t bind_qp_locked(Qp& qp);
  void release_qp_locked(Qp& qp);
  int modify_qp_locked(Qp& qp, const ibv_qp_attr& attr, int mask);
  int post_send_locked(Qp& qp, ibv_send_wr* wr, ibv_send_wr** bad_wr);
  int post_recv_locked(Qp& qp, ibv_recv_wr* wr, ibv_recv_wr** bad_wr);
  int poll_locked(Cq& cq, int num_entries, ibv_wc* wc);
  const PortConfig* port_locked(const Context& context, unsigned port) const;

 private:
  Fabric();
  void adapter_loop();
  void wake();
  void push_completion_locked(Cq* cq, ibv_wc wc);
  void complete_send_locked(Qp& qp, const SendWr& wr, ibv_wc_status status, std::uint32_t vendor);
  void flush_recv_locked(Qp& qp, std::uint64_t wr_id);
  void enter_error_locked(Qp& qp);
  // False when the wire was busy and work is left.
  bool transmit_locked(Qp& qp);
  bool transmit_ud_locked(Qp& qp, SendWr& wr);
  bool transmit_rc_locked(Qp& qp, SendWr& wr);
  void transmit_rc_local_locked(Qp& qp, Qp& peer, std::uint64_t total);
  // The next segment of `len` bytes of `wr` (whose length is `total`).
  struct Packet rc_segment_locked(const Qp& qp, const SendWr& wr, std::uint64_t total,
                                  std::uint64_t len) const;
  void handle_packet_locked(Qp& qp, const std::uint8_t* data, std::size_t size);
  void handle_ud_locked(Qp& qp, const struct Packet& packet, const std::uint8_t* payload);
  void handle_write_locked(Qp& qp, const struct Packet& packet, const std::uint8_t* payload);
  void handle_ack_locked(Qp& qp, const struct Packet& packet);
  void respond_locked(const struct Packet& request, ibv_wc_status status);
  // Gathers [offset, offset + len) of the work request's local buffers;
  // false when an SGE does not name a registered local range.
  bool gather_locked(const Qp& qp, const SendWr& wr, std::uint64_t offset, std::uint64_t len,
                     std::vector<std::uint8_t>& out);
  bool check_local_locked(const Qp& qp, const std::vector<ibv_sge>& sges, bool write) const;

  std::vector<FaultRule> faults_;
  std::unordered_map<std::string, std::uint64_t> calls_;
  std::vector<OrdinalRange> drops_;
  std::uint64_t ud_sends_ = 0;

  std::string devices_text_;
  bool devices_parsed_ = false;
  std::vector<const Device*> current_devices_;
  std::vector<std::unique_ptr<Device>> all_devices_;  // kept: open contexts point into them

  std::uint32_t key_state_;
  std::uint32_t qpn_state_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  int tx_fd_ = -1;
  bool adapter_started_ = false;
  std::unordered_set<std::uint32_t> ready_;  // QPs with send work
  struct Pending {
    std::uint32_t qpn;
    std::vector<std::uint8_t> bytes;
  };
  std::deque<Pending> responses_;  // replies the wire did not take yet
};

}  // namespace kvharbor_sim
