// ResponseStream: the response side of one gRPC call, fed as its HTTP/2
// frames arrive, and what the call yields from it once the stream ends.
//
// It applies the gRPC protocol's rules to what the server sent: the
// length-prefixed messages of the DATA frames (the first kept, further ones
// dropped, a prefix claiming more than the limit refused as it arrives,
// before any of its bytes are held), the grpc-status and grpc-message of the
// trailers (or of a trailers-only response), and an HTTP status other than
// 200 mapped as the protocol's HTTP-to-gRPC table says when no grpc-status
// came.
//
// Thread-safety: externally synchronized (its connection's lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proto/rpc_status.h"

namespace kvharbor::rpc {

class ResponseStream {
 public:
  explicit ResponseStream(std::size_t max_message_bytes) : max_message_bytes_(max_message_bytes) {}

  // One header field of the response headers or the trailers.
  void on_header(std::string_view name, std::string_view value);

  // DATA payload bytes. Returns false once the stream must be reset: a
  // message above the limit, or a compressed one (none was offered).
  bool on_data(std::span<const std::uint8_t> bytes);

  // The status of a stream the server ended normally (END_STREAM).
  RpcStatus status_at_end() const;

  // The status of a stream this side reset because on_data() refused it.
  const std::optional<RpcStatus>& refusal() const { return refusal_; }

  // The first message, once it came whole.
  std::optional<std::string>& message() { return message_; }

 private:
  const std::size_t max_message_bytes_;
  std::optional<std::string> http_status_;
  std::optional<std::string> grpc_status_;
  std::optional<std::string> grpc_message_;
  // The message being read: its prefix, then its body.
  std::uint8_t prefix_[5] = {};
  std::size_t prefix_seen_ = 0;
  std::size_t body_left_ = 0;
  bool in_body_ = false;
  bool keep_body_ = false;  // it is the first message
  std::string first_;
  std::optional<std::string> message_;
  std::optional<RpcStatus> refusal_;
};

// The gRPC code for an HTTP status of a response without grpc-status.
int code_for_http_status(int http_status);

// grpc-message with its percent-encoded octets decoded; a "%" not followed
// by two hex digits stands for itself.
std::string percent_decode(std::string_view text);

}  // namespace kvharbor::rpc
