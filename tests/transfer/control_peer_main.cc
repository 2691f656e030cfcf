// A transfer engine in a process of its own, for tests of the control
// channel across processes. It initialises a backend on the default
// simulated device, prints its session identifier in hex, then obeys
// lines on standard input:
//   expect ID            await a reply with request id ID
//   wait ID              print "reply KIND ID SRC_HEX" or "timeout"
//   send PEER_HEX ID     send a ConnectResp with request id ID to PEER
//   quit
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>

#include "tests/transfer/sim_support.h"
#include "transfer/rdma_backend.h"

using namespace kvharbor_transfer;

int main() {
  auto backend = std::make_shared<RdmaBackend>();
  if (auto ok = RdmaBackend::initialize(backend, TransferConfig{"mlx5_0", 5000}); !ok) {
    std::cout << "error " << ok.error().display() << std::endl;
    return 1;
  }
  const auto runtime = backend->runtime();
  std::cout << kvharbor_test::to_hex(runtime->address().bytes()) << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "expect") {
      std::uint64_t id = 0;
      in >> id;
      runtime->control->expect_reply(id);
      std::cout << "ok" << std::endl;
    } else if (command == "wait") {
      std::uint64_t id = 0;
      in >> id;
      const auto reply = runtime->control->wait_reply(
          id, std::chrono::steady_clock::now() + std::chrono::seconds(10));
      if (!reply) {
        std::cout << "timeout" << std::endl;
      } else {
        std::cout << "reply " << message_kind(*reply) << " " << message_request_id(*reply) << " "
                  << kvharbor_test::to_hex(message_src_ud(*reply).bytes()) << std::endl;
      }
    } else if (command == "send") {
      std::string peer_hex;
      std::uint64_t id = 0;
      in >> peer_hex >> id;
      const auto peer = DomainAddress::from_bytes(kvharbor_test::from_hex(peer_hex));
      if (!peer) {
        std::cout << "error bad peer" << std::endl;
        continue;
      }
      const ControlMessage message = ConnectResp{id, runtime->address(), RcEndpoint{}, {{1, 2, 3}}};
      const auto sent = RdmaBackend::send_control_message(*runtime, *peer, message);
      std::cout << (sent ? std::string("sent") : "error " + sent.error().display()) << std::endl;
    } else if (command == "quit") {
      return 0;
    }
  }
  return 0;
}
