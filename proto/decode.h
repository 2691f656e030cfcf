// Decoding the engine server's responses.
//
// The responses are decoded by hand rather than by the protocol-buffers
// runtime, because the client's contract fixes what counts as malformed and
// what the caller reads then: a known field arriving with another wire type,
// a string that is not UTF-8 or a status that runs past its own length are
// errors (the runtime would skip or accept some of them), and the error text
// names the fields it travelled through, innermost first:
//
//   failed to decode Protobuf message: ResponseStatus.ok: QueryResponse.status:
//   invalid wire type: LengthDelimited (expected Varint)
//
// Unknown fields are skipped by wire type, groups included; nesting (the
// status, groups) is limited to 100 levels.
//
// Thread-safety: stateless functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/engine.pb.h"

namespace kvharbor::rpc {

class DecodeError {
 public:
  explicit DecodeError(std::string description) : description_(std::move(description)) {}

  // Records that the error happened inside field `field` of `message`; each
  // enclosing known field adds itself as the error travels outward.
  void push(std::string_view message, std::string_view field) {
    stack_.emplace_back(message, field);
  }

  const std::string& description() const { return description_; }

  // "failed to decode Protobuf message: " + "Message.field: " per level,
  // innermost first + the description.
  std::string display() const;
  // "DecodeError { description: \"invalid varint\", stack: [(\"QueryResponse\", \"hit_blocks\")]
  // }".
  std::string debug() const;

 private:
  std::string description_;
  std::vector<std::pair<std::string_view, std::string_view>> stack_;  // static texts
};

// Decodes one response message. Instantiated for the eight response types of
// service kvharbor.Engine.
template <typename Response>
std::expected<Response, DecodeError> decode_response(std::span<const std::uint8_t> bytes);

}  // namespace kvharbor::rpc
