/*
 * Parses one response incrementally and derives its status. Header values are only stored as they
 * come, while DATA bytes run through a two-state machine, prefix then body, whose position
 * survives between calls. The verdict waits for the end of the stream, because a grpc-status of 0
 * is accepted only if that machine stopped between messages. A refusal is final and is reported
 * separately from the status at the end.
 */
#include "proto/response_stream.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace kvharbor::rpc {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// grpc-status as the protocol writes it: decimal digits. Anything else (a
// sign, no digits, a number past int) is UNKNOWN, as is a number outside
// 0..16 once RpcStatus keeps it.
int parse_grpc_status(std::string_view text) {
  int code = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
  // from_chars() accepts "-1" and stops quietly at the "x" of "5x", hence the tests for the sign
  // and for the end. The empty test comes first because text[0] needs a character.
  if (text.empty() || text[0] == '-' || ec != std::errc() || end != text.data() + text.size()) {
    return RpcStatus::kUnknown;
  }
  return code;
}

}  // namespace

int code_for_http_status(int http_status) {
  switch (http_status) {
    case 400:
      return RpcStatus::kInternal;
    case 401:
      return 16;  // UNAUTHENTICATED
    case 403:
      return 7;  // PERMISSION_DENIED
    case 404:
      return 12;  // UNIMPLEMENTED
    case 429:
    case 502:
    case 503:
    case 504:
      return RpcStatus::kUnavailable;
    default:
      return RpcStatus::kUnknown;
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "%41" has size 3, so at i = 0 the test 2 < 3 passes and 4 << 4 | 1 gives 65, "A". Decoded
    // bytes are not scanned again: "%2541" becomes "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

void ResponseStream::on_header(std::string_view name, std::string_view value) {
  if (name == ":status") {
    http_status_ = std::string(value);
  } else if (name == "grpc-status") {
    grpc_status_ = std::string(value);
  } else if (name == "grpc-message") {
    grpc_message_ = percent_decode(value);
  }
}

bool ResponseStream::on_data(std::span<const std::uint8_t> bytes) {
  if (refusal_) return false;
  while (!bytes.empty()) {
    if (!in_body_) {
      const std::size_t n = std::min(bytes.size(), sizeof prefix_ - prefix_seen_);
      std::copy_n(bytes.begin(), n, prefix_ + prefix_seen_);
      prefix_seen_ += n;
      bytes = bytes.subspan(n);
      if (prefix_seen_ < sizeof prefix_) return true;
      // Big-endian: bytes 00 00 01 02 give 258. The casts keep a top byte of 0x80 or more out of
      // the sign bit of int.
      const std::uint32_t length = static_cast<std::uint32_t>(prefix_[1]) << 24 |
                                   static_cast<std::uint32_t>(prefix_[2]) << 16 |
                                   static_cast<std::uint32_t>(prefix_[3]) << 8 | prefix_[4];
      if (prefix_[0] != 0) {
        refusal_ = RpcStatus(RpcStatus::kInternal,
                             "a compressed message arrived, but no compression was offered");
        return false;
      }
      // A length equal to the limit passes. This must precede the reserve() below, which would
      // otherwise allocate whatever the prefix claims.
      if (length > max_message_bytes_) {
        refusal_ = RpcStatus(RpcStatus::kOutOfRange,
                             message_too_large("decoded", length, max_message_bytes_));
        return false;
      }
      prefix_seen_ = 0;
      in_body_ = true;
      body_left_ = length;
      keep_body_ = !message_;
      if (keep_body_) first_.reserve(length);
    }
    const std::size_t n = std::min(bytes.size(), body_left_);
    if (keep_body_) first_.append(reinterpret_cast<const char*>(bytes.data()), n);
    bytes = bytes.subspan(n);
    body_left_ -= n;
    // A zero-length message completes here in the same pass as its prefix, giving a present but
    // empty message_. A partial body stays in first_ and is not visible through message().
    if (body_left_ == 0) {
      in_body_ = false;
      if (keep_body_) message_ = std::move(first_);
    }
  }
  return true;
}

RpcStatus ResponseStream::status_at_end() const {
  if (grpc_status_) {
    const int code = parse_grpc_status(*grpc_status_);
    // A nonzero code stands even if a message was cut short. Code 0 after, say, 3 prefix bytes
    // becomes kInternal; with no DATA at all it stays 0, though message() is then empty.
    if (code != 0 || (!in_body_ && prefix_seen_ == 0)) {
      return RpcStatus(code, grpc_message_.value_or(""));
    }
    return RpcStatus(RpcStatus::kInternal, "the response ended inside a message");
  }
  if (http_status_ && *http_status_ != "200") {
    int http = 0;
    // A value without leading digits leaves http at 0, which maps to kUnknown.
    std::from_chars(http_status_->data(), http_status_->data() + http_status_->size(), http);
    return RpcStatus(code_for_http_status(http),
                     fmt::format("Received http2 header with status: {}", *http_status_));
  }
  return RpcStatus(RpcStatus::kUnknown, "the response ended without a grpc-status");
}

}  // namespace kvharbor::rpc
