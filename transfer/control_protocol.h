// The control messages two transfer engines exchange as UD datagrams to set
// up a reliable-connected session, and their byte form.
//
// A payload is N (u32 LE, the record length) followed by the record as one
// LZ4 block (no frame, no checksum). The record is the compact encoding of
// the message: fields in declaration order with nothing between them;
// integers, variant indexes and list lengths as variable-length integers
// (one byte up to 250; else 0xFB + u16 LE, 0xFC + u32 LE, 0xFD + u64 LE, the
// shortest form when encoding); GIDs and addresses as raw bytes.
//
// Thread-safety: pure functions of their arguments; call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "transfer/domain_address.h"

namespace kvharbor_transfer {

// One end of an RC queue pair.
struct RcEndpoint {
  Gid gid{};
  std::uint16_t lid = 0;
  std::uint32_t qp_num = 0;
  std::uint32_t psn = 0;  // starting packet sequence number

  std::string debug() const;
  friend bool operator==(const RcEndpoint&, const RcEndpoint&) = default;
};

// A region the sender of a ConnectResp registered and lets its peer write.
struct RegisteredMemoryRegion {
  std::uint64_t base_ptr = 0;
  std::uint64_t len = 0;
  std::uint32_t rkey = 0;

  std::string debug() const;
  friend bool operator==(const RegisteredMemoryRegion&, const RegisteredMemoryRegion&) = default;
};

enum class ConnectRespError : std::uint32_t {
  // The answer did not fit into one datagram.
  kTooManyRegisteredMemoryRegions = 0,
};

// "TooManyRegisteredMemoryRegions".
std::string_view connect_resp_error_debug(ConnectRespError error);

struct ConnectReq {
  std::uint64_t request_id;
  DomainAddress src_ud;
  RcEndpoint rc;

  friend bool operator==(const ConnectReq&, const ConnectReq&) = default;
};

struct ConnectResp {
  std::uint64_t request_id;
  DomainAddress src_ud;
  RcEndpoint rc;
  std::vector<RegisteredMemoryRegion> remote_memory_regions;

  friend bool operator==(const ConnectResp&, const ConnectResp&) = default;
};

struct ConnectRespErr {
  std::uint64_t request_id;
  DomainAddress src_ud;
  ConnectRespError error;

  friend bool operator==(const ConnectRespErr&, const ConnectRespErr&) = default;
};

// The alternatives stand in wire-index order.
using ControlMessage = std::variant<ConnectReq, ConnectResp, ConnectRespErr>;

// "connect_req", "connect_resp" or "connect_resp_err".
std::string_view message_kind(const ControlMessage& message);
std::uint64_t message_request_id(const ControlMessage& message);
const DomainAddress& message_src_ud(const ControlMessage& message);
// "ConnectReq { request_id: 1, src_ud: DomainAddress { ... }, rc: RcEndpoint { ... } }".
std::string message_debug(const ControlMessage& message);

namespace control_protocol {

// The datagram payload of `message`. Never fails; the caller checks that it
// fits the UD send buffer.
std::vector<std::uint8_t> encode_message(const ControlMessage& message);

// The message in `payload`, or nullopt for any defect: a short payload, an
// invalid or overlong LZ4 block, a malformed or truncated record, trailing
// bytes. Reads only inside `payload`; allocates at most what the payload
// can expand to, whatever its length field claims.
std::optional<ControlMessage> decode_message(std::span<const std::uint8_t> payload);

// Decompresses one LZ4 block, producing at most `capacity` bytes. nullopt
// unless the block ends right after a sequence's literal run and every
// literal run and match stays inside the output. Exposed for tests.
std::optional<std::vector<std::uint8_t>> lz4_decode_block(std::span<const std::uint8_t> block,
                                                          std::size_t capacity);

// The most elements a list gets room for before they arrive (1 MiB of
// 24-byte regions).
inline constexpr std::size_t kMaxListReservation = 43690;

}  // namespace control_protocol
}  // namespace kvharbor_transfer
