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
// A zero-cost adapter (a context opened while KVHARBOR_SIM_RDMA_ZERO_COST
// is 1) stands for a NIC whose work costs the host nothing: an RC write
// to a queue pair of this process completes inside ibv_post_send, after
// the same local and remote checks as any other, and copies nothing. What
// it leaves to measure is the host's own cost per work request. Writes
// that must wait (behind earlier ones, for a responder still in INIT) and
// writes to other processes take the usual way.
//
// Thread-safety: internally synchronized by one mutex; every verbs entry
// point but ibv_poll_cq and the adapter thread take it (the adapter lets
// go of it while the data of a write between two queue pairs of this
// process moves, with what that write touches pinned), and a completion
// queue's own mutex nests inside it (see Cq).
#pragma once

#include <infiniband/verbs.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/adaptive_mutex.h"
#include "sim/verbs/config.h"

namespace kvharbor_sim {

// The largest message the ports report (max_msg_sz).
inline constexpr std::uint64_t kMaxMessageBytes = std::uint64_t{1} << 31;

// The adapter's locks (the fabric's and each completion queue's). The
// adapter and the host threads hand them to each other at every post,
// every completion and every request the adapter takes up, and hold them
// briefly: a waiter spins a while before it sleeps (glibc's adaptive
// mutex), so that those hand-offs cost no system call.
using AdaptiveMutex = kvharbor_core::AdaptiveMutex;
using FabricLock = std::unique_lock<AdaptiveMutex>;

struct Device {
  ibv_device device{};
  DeviceConfig config;
};

struct Context {
  verbs_context vctx{};
  const Device* device = nullptr;
  bool zero_cost = false;  // KVHARBOR_SIM_RDMA_ZERO_COST at open; immutable after it
  ibv_context* context() { return &vctx.context; }
};

struct Pd {
  ibv_pd pd{};
  Context* context = nullptr;
};

// A completion queue is shared memory between the adapter and the host:
// the adapter appends under the fabric mutex and the queue's own, a poller
// takes only the queue's, and an empty queue costs a poll no lock at all,
// so polling never holds up the adapter at work.
//
// A poller that finds nothing reads only `pending`, on a line of its own,
// so that its watching does not take the lines the adapter writes
// completions into from the adapter's core.
struct Cq {
  ibv_cq cq{};  // first: the handle the application holds is this object's address
  Context* context = nullptr;
  std::size_t capacity = 0;
  AdaptiveMutex mu;            // nests inside the fabric mutex
  std::deque<ibv_wc> entries;  // guarded by mu
  bool overrun = false;        // guarded by mu: a completion found the queue full, it is in error
  // Whether a poll finds anything (entries or the overrun); stored under
  // mu with release, read first without it (acquire): a poll that reads
  // false may answer "nothing" at once, as one a moment earlier would.
  alignas(64) std::atomic<bool> pending{false};
};
// So that the handle converts back to its Cq.
static_assert(std::is_standard_layout_v<Cq>);

struct Mr {
  ibv_mr mr{};
  Pd* pd = nullptr;
  int access = 0;
  int pins = 0;  // guarded by the fabric mutex: data moving from or into it
};

struct Ah {
  ibv_ah ah{};
  Pd* pd = nullptr;
  ibv_ah_attr attr{};
};

// The scatter-gather list of a posted request, held in place for the short
// lists applications post, as a queue entry holds it.
class SgeList {
 public:
  void assign(const ibv_sge* first, const ibv_sge* last) {
    size_ = static_cast<std::size_t>(last - first);
    spill_.clear();
    if (size_ <= kInPlace) {
      std::copy(first, last, in_place_.begin());
    } else {
      spill_.assign(first, last);
    }
  }
  const ibv_sge* begin() const { return size_ <= kInPlace ? in_place_.data() : spill_.data(); }
  const ibv_sge* end() const { return begin() + size_; }
  std::size_t size() const { return size_; }
  const ibv_sge& operator[](std::size_t i) const { return begin()[i]; }

 private:
  static constexpr std::size_t kInPlace = 2;
  std::array<ibv_sge, kInPlace> in_place_{};
  std::vector<ibv_sge> spill_;
  std::size_t size_ = 0;
};

// A queue pair's queue of send work requests that keeps its storage:
// taking the front only moves a start index, and the room is used again
// once the queue empties (or its spent front is as long as what is left),
// so a queue in steady use allocates nothing per request, as a ring of
// queue entries would. A reference to an element stays valid only until
// the next push_back. Not synchronized: the fabric mutex guards it, as it
// guards every field of its queue pair.
template <typename T>
class WorkQueue {
 public:
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;

  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  T& front() { return items_[head_]; }
  iterator begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  const_iterator end() const { return items_.end(); }

  void push_back(T item) {
    if (head_ > 0 && head_ >= size()) {
      items_.erase(items_.begin(), begin());
      head_ = 0;
    }
    items_.push_back(std::move(item));
  }
  void pop_front() {
    if (++head_ == items_.size()) clear();
  }
  void erase(iterator it) { items_.erase(it); }
  void clear() {
    items_.clear();
    head_ = 0;
  }

 private:
  std::vector<T> items_;
  std::size_t head_ = 0;  // items_[0, head_) are taken
};

struct SendWr {
  std::uint64_t wr_id = 0;
  ibv_wr_opcode opcode = IBV_WR_SEND;
  bool signaled = false;
  SgeList sges;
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
  SgeList sges;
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

  WorkQueue<SendWr> send_queue;  // posted, not yet fully on the wire
  WorkQueue<SendWr> unacked;     // RC: on the wire, awaiting the responder
  std::deque<RecvWr> recv_queue;
  std::uint64_t next_seq = 1;
  // RC writes that arrived while this queue pair was still in INIT: a
  // real requester retries them until the responder is ready, so they are
  // taken up when it reaches RTR (or lost, and the requester gives up).
  std::deque<std::vector<std::uint8_t>> held;

  int pins = 0;  // guarded by the fabric mutex: data moving for it

  ibv_qp* qp() { return &qpx.qp_base; }
  std::uint32_t num() const { return qpx.qp_base.qp_num; }
};

class Fabric {
 public:
  // The process's adapter; never destroyed, so that it outlives every
  // caller, the adapter thread included.
  static Fabric& get();

  AdaptiveMutex mu;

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

  // Waits, letting go of `lock` (on mu) meanwhile, until `pins` (a queue
  // pair's or a region's) is 0: no data the adapter moves uses that object.
  void wait_unpinned(FabricLock& lock, const int& pins) {
    unpinned_.wait(lock, [&] { return pins == 0; });
  }

  // REQUIRES: mu held for all of these.
  std::uint32_t new_key_locked();
  // Binds a fresh queue-pair number's socket; 0 when none could be bound.
  std::uint32_t bind_qp_locked(Qp& qp);
  void release_qp_locked(Qp& qp);
  int modify_qp_locked(Qp& qp, const ibv_qp_attr& attr, int mask);
  int post_send_locked(Qp& qp, ibv_send_wr* wr, ibv_send_wr** bad_wr);
  int post_recv_locked(Qp& qp, ibv_recv_wr* wr, ibv_recv_wr** bad_wr);
  // Takes up to `num_entries` completions; -1 for a queue in error. Takes
  // the queue's own mutex only.
  static int poll(Cq& cq, int num_entries, ibv_wc* wc);
  // Whether any fault rule is in force; read without the mutex by polls.
  bool has_faults() const { return has_faults_.load(std::memory_order_acquire); }
  const PortConfig* port_locked(const Context& context, unsigned port) const;

 private:
  Fabric();
  void adapter_loop();
  void wake();
  void push_completion_locked(Cq* cq, ibv_wc wc);
  // Pushes the completions in `deferred_` (held back while `deferring_`
  // was set), in order, taking each queue's lock once for the completions
  // in a row that go to it.
  void push_deferred_locked();
  void complete_send_locked(Qp& qp, const SendWr& wr, ibv_wc_status status, std::uint32_t vendor);
  void flush_recv_locked(Qp& qp, std::uint64_t wr_id);
  void enter_error_locked(Qp& qp);
  // False when the wire was busy and work is left. May let go of `lock`
  // (the fabric's) for a while, see transmit_rc_local_locked.
  bool transmit_locked(FabricLock& lock, Qp& qp);
  bool transmit_ud_locked(Qp& qp, SendWr& wr);
  bool transmit_rc_locked(FabricLock& lock, Qp& qp, SendWr& wr);
  void transmit_rc_local_locked(FabricLock& lock, Qp& qp, Qp& peer, std::uint64_t total);
  // Why `wr` (of `total` bytes) fails before it leaves `qp`, if it does:
  // too long, or a local range it reads is not registered for it.
  struct LocalFault {
    ibv_wc_status status;
    std::uint32_t vendor;
  };
  std::optional<LocalFault> local_fault_locked(const Qp& qp, const SendWr& wr,
                                               std::uint64_t total) const;
  // A zero-cost adapter's write: checked and completed at once, when `qp`
  // has nothing before it and its responder is in this process. False
  // when it takes the usual way instead.
  bool complete_at_once_locked(Qp& qp, SendWr& wr);
  // What the responder `qp` does with the write packet `p`: keeps it until
  // it is ready, drops it silently, refuses it, or accepts it (and then
  // names the target region in `target`, when asked).
  enum class WriteVerdict { kHold, kDrop, kRefuse, kAccept };
  WriteVerdict judge_write_locked(const Qp& qp, const struct Packet& p, Mr** target) const;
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
  bool check_local_locked(const Qp& qp, const SgeList& sges, bool write) const;
  // The next `len` bytes of `wr` (from wr.sent on): in place when it has
  // one range, else gathered into `scratch`.
  const std::uint8_t* segment_data_locked(const Qp& qp, const SendWr& wr, std::uint64_t len,
                                          std::vector<std::uint8_t>& scratch);

  std::vector<FaultRule> faults_;
  // !faults_.empty(), published by reload_plans_locked; acquire/release, so
  // that a poll that sees it set takes the mutex and finds the rules.
  std::atomic<bool> has_faults_{false};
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
  std::condition_variable_any unpinned_;  // notified under mu when pins drop
  std::vector<int*> pins_;                // adapter thread only: what the data it moves pins
  // A request moving between two queue pairs of this process, and where.
  struct LocalWrite {
    SendWr wr;
    std::uint64_t remote_addr;
    std::uint64_t total;
    Mr* target;
  };
  std::vector<LocalWrite> local_run_;  // adapter thread only: the requests moving in one go
  // While set, completions wait here to reach their queues together (one
  // lock of the queue, one store of `pending`, for a run's answers): a
  // poller that watches the queue would otherwise take its lines back
  // between every two. Guarded by mu, which is held from setting it to
  // push_deferred_locked.
  bool deferring_ = false;
  std::vector<std::pair<Cq*, ibv_wc>> deferred_;
  std::unordered_set<std::uint32_t> ready_;  // QPs with send work
  // Whether the adapter thread is at work (or about to look for work) and
  // so needs no wake-up; guarded by mu.
  bool awake_ = false;
  // Send requests posted so far, for the adapter's watch while it is idle
  // without the lock; written only under mu (so a load and a store make
  // the increment); relaxed: seeing a change only sends it round again,
  // to look under the lock.
  std::atomic<std::uint64_t> posts_{0};
  struct Pending {
    std::uint32_t qpn;
    std::vector<std::uint8_t> bytes;
  };
  std::deque<Pending> responses_;  // replies the wire did not take yet
};

}  // namespace kvharbor_sim
