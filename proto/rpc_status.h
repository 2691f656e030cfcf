// RpcStatus: how one engine-server call failed, as a gRPC status code and
// the status message. Its display form is what the Python caller reads after
// "rpc RPC failed: "; which exception class carries it follows from the code.
//
// Thread-safety: a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kvharbor::rpc {

class RpcStatus {
 public:
  // The standard gRPC codes the client itself produces.
  static constexpr int kFailedPrecondition = 9;
  static constexpr int kInternal = 13;
  static constexpr int kOutOfRange = 11;
  static constexpr int kUnavailable = 14;
  static constexpr int kUnknown = 2;

  // A code outside 0..16 (a server may send any number) is kept as 2,
  // UNKNOWN, as the gRPC protocol asks of clients.
  RpcStatus(int code, std::string message);

  int code() const { return code_; }
  const std::string& message() const { return message_; }

  // Codes 1, 4, 10, 13 and 14 (cancelled, deadline exceeded, aborted,
  // internal, unavailable) are failures of the service or its transport;
  // every other code is a business failure.
  bool is_service_failure() const;

  // "code: 'Some requested entity was not found', message: \"no \\\"x\\\"\"";
  // the message part only when the message is not empty.
  std::string display() const;
  // "RpcStatus { code: NotFound, message: \"no x\" }".
  std::string debug() const;

  friend bool operator==(const RpcStatus&, const RpcStatus&) = default;

 private:
  int code_;
  std::string message_;
};

// The description of a code in the display form ("Internal error"), or of
// UNKNOWN for a code outside 0..16.
std::string_view code_description(int code);

// The code of a call whose stream the server reset with this HTTP/2 error
// code: refused stream 14, cancel 1, enhance-your-calm 8, inadequate
// security 7, stream closed and frame size 2, every other code 13.
int code_for_http2_error(std::uint32_t http2_error);

// "Error, {direction} message length too large: found {found} bytes, the
// limit is: {limit} bytes", direction "encoded" or "decoded".
std::string message_too_large(std::string_view direction, std::uint64_t found, std::uint64_t limit);

}  // namespace kvharbor::rpc
