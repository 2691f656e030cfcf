// ActiveSession: one reliable-connected queue pair to one peer, with its
// completion queues and local endpoint. Shared by the session table, the
// session's worker and any batch in progress.
//
// Thread-safety: the queue pair's mutex serialises its state transitions
// and posting; the other fields are immutable after construction.
#pragma once

#include <infiniband/verbs.h>

#include <memory>
#include <mutex>

#include "transfer/control_protocol.h"

namespace kvharbor_transfer {

struct ActiveSession {
  std::mutex qp_mu;  // held for transitions and for each post
  std::shared_ptr<ibv_qp> qp;
  std::shared_ptr<ibv_cq> send_cq;
  std::shared_ptr<ibv_cq> recv_cq;
  RcEndpoint local_endpoint;
};

}  // namespace kvharbor_transfer
