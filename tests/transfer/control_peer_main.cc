// A transfer engine in a process of its own, for tests of the control
// channel, the handshake and RDMA writes across processes. It initialises a
// backend on the default simulated device, prints its session identifier
// in hex, then obeys lines on standard input:
//   expect ID            await a reply with request id ID
//   wait ID              print "reply KIND ID SRC_HEX" or "timeout"
//   send PEER_HEX ID     send a ConnectResp with request id ID to PEER
//   buffer SIZE SEED     register a new buffer filled from SEED (0: zeros);
//                        print "buffer ADDR" (decimal)
//   write PEER_HEX COUNT CHUNK LOCAL REMOTE
//                        write COUNT ranges of CHUNK bytes, the k-th from
//                        LOCAL + k * CHUNK to REMOTE + k * CHUNK; print
//                        "wrote BYTES" or "error TEXT"
//   digest ADDR LEN      print "digest HASH" of the bytes there
//   quit
#include <chrono>
#include <iostream>
#include <list>
#include <sstream>
#include <string>
#include <string_view>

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
  std::list<kvharbor_test::RegisteredBuffer> buffers;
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
    } else if (command == "buffer") {
      std::size_t size = 0;
      unsigned seed = 0;
      in >> size >> seed;
      buffers.emplace_back(*backend, size, seed);
      std::cout << "buffer " << buffers.back().addr() << std::endl;
    } else if (command == "write") {
      std::string peer_hex;
      std::size_t count = 0, chunk = 0;
      std::uint64_t local = 0, remote = 0;
      in >> peer_hex >> count >> chunk >> local >> remote;
      const auto peer = DomainAddress::from_bytes(kvharbor_test::from_hex(peer_hex));
      std::vector<kvharbor_test::Range> ranges;
      for (std::size_t k = 0; k < count; ++k) {
        ranges.push_back({local + k * chunk, remote + k * chunk, chunk});
      }
      const auto wrote = kvharbor_test::write_batch(backend, *peer, ranges);
      std::cout << (wrote ? "wrote " + std::to_string(*wrote) : "error " + wrote.error().display())
                << std::endl;
    } else if (command == "digest") {
      std::uint64_t addr = 0;
      std::size_t len = 0;
      in >> addr >> len;
      // What the adapter wrote there, it wrote under its lock: take it first.
      (void)kvharbor_test::sim_live("mr");
      const std::string_view bytes(reinterpret_cast<const char*>(addr), len);
      std::cout << "digest " << std::hash<std::string_view>{}(bytes) << std::endl;
    } else if (command == "quit") {
      return 0;
    }
  }
  return 0;
}
