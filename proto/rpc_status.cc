/*
 * Gives status codes their texts and their failure class, and maps HTTP/2 reset codes onto them.
 * The constructor brings every code into 0..16, and the table lookup and the bit test on code_
 * both rely on that range. The message is stored as received and made printable only when
 * formatted.
 */
#include "proto/rpc_status.h"

#include <array>

#include <fmt/format.h>

#include "core/base/format.h"

namespace kvharbor::rpc {

namespace {

struct CodeText {
  std::string_view name;  // the debug form's variant name
  std::string_view description;
};

// The position is the code number, so the order must not change: index 5 is NotFound.
constexpr std::array<CodeText, 17> kCodes = {{
    {"Ok", "The operation completed successfully"},
    {"Cancelled", "The operation was cancelled"},
    {"Unknown", "Unknown error"},
    {"InvalidArgument", "Client specified an invalid argument"},
    {"DeadlineExceeded", "Deadline expired before operation could complete"},
    {"NotFound", "Some requested entity was not found"},
    {"AlreadyExists", "Some entity that we attempted to create already exists"},
    {"PermissionDenied", "The caller does not have permission to execute the specified operation"},
    {"ResourceExhausted", "Some resource has been exhausted"},
    {"FailedPrecondition", "The system is not in a state required for the operation's execution"},
    {"Aborted", "The operation was aborted"},
    {"OutOfRange", "Operation was attempted past the valid range"},
    {"Unimplemented", "Operation is not implemented or not supported"},
    {"Internal", "Internal error"},
    {"Unavailable", "The service is currently unavailable"},
    {"DataLoss", "Unrecoverable data loss or corruption"},
    {"Unauthenticated", "The request does not have valid authentication credentials"},
}};

// One bit per service-failure code: 1, 4, 10, 13, 14.
constexpr std::uint32_t kServiceFailureMask = 0x6412;

int normalize(int code) {
  return code >= 0 && code < static_cast<int>(kCodes.size()) ? code : RpcStatus::kUnknown;
}

}  // namespace

RpcStatus::RpcStatus(int code, std::string message)
    : code_(normalize(code)), message_(std::move(message)) {}

bool RpcStatus::is_service_failure() const {
  // Code 14 shifts 0x6412 down to 1, so the low bit is set; code 5 gives 0x320, whose low bit is
  // 0. The shift needs a code that is not negative, which normalize() ensures.
  return code_ <= 14 && ((kServiceFailureMask >> code_) & 1) != 0;
}

std::string_view code_description(int code) { return kCodes[normalize(code)].description; }

// The choice also decides the failure class: 1, 13 and 14 count as service failures, while 2, 7
// and 8 do not. NO_ERROR (0) takes the default, so a reset stream is never reported as a success.
int code_for_http2_error(std::uint32_t http2_error) {
  switch (http2_error) {
    case 0x5:  // STREAM_CLOSED
    case 0x6:  // FRAME_SIZE_ERROR
      return RpcStatus::kUnknown;
    case 0x7:  // REFUSED_STREAM
      return RpcStatus::kUnavailable;
    case 0x8:  // CANCEL
      return 1;
    case 0xb:  // ENHANCE_YOUR_CALM
      return 8;
    case 0xc:  // INADEQUATE_SECURITY
      return 7;
    default:
      return RpcStatus::kInternal;
  }
}

std::string message_too_large(std::string_view direction, std::uint64_t found,
                              std::uint64_t limit) {
  return fmt::format("Error, {} message length too large: found {} bytes, the limit is: {} bytes",
                     direction, found, limit);
}

std::string RpcStatus::display() const {
  std::string out = fmt::format("code: '{}'", code_description(code_));
  // A status message is bytes on the wire; the text users read is UTF-8.
  if (!message_.empty())
    out += fmt::format(", message: {}",
                       kvharbor_core::debug_quote(kvharbor_core::lossy_utf8(message_)));
  return out;
}

// Unlike display(), this prints the message even when it is empty. The doubled braces are fmt's
// escape for single ones.
std::string RpcStatus::debug() const {
  return fmt::format("RpcStatus {{ code: {}, message: {} }}", kCodes[code_].name,
                     kvharbor_core::debug_quote(kvharbor_core::lossy_utf8(message_)));
}

}  // namespace kvharbor::rpc
