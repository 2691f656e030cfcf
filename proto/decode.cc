/*
 * Turns the bytes of one engine response into its message object, or into a DecodeError that names
 * the fields around the failure. decode_response puts one Reader over the whole input and runs
 * merge_fields, which reads a key, offers it to a callback that knows the field numbers, and has
 * skip_field pass over what the callback declines. Nested data is read through the same cursor,
 * with its end expressed as the number of bytes that must still remain. The nesting budget is
 * passed down by value, so siblings don't use up each other's levels. The first error ends the
 * decoding and travels outward through in_field.
 */
#include "proto/decode.h"

#include <type_traits>

#include <fmt/format.h>

#include "core/base/format.h"

namespace kvharbor::rpc {

namespace {

// Every message and group entered takes one level of this budget.
constexpr int kRecursionLimit = 100;

// The values are the low three bits of a field key, so read_key can cast to this type once it has
// refused 6 and 7.
enum class WireType : std::uint8_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::kVarint:
      return "Varint";
    case WireType::kSixtyFourBit:
      return "SixtyFourBit";
    case WireType::kLengthDelimited:
      return "LengthDelimited";
    case WireType::kStartGroup:
      return "StartGroup";
    case WireType::kEndGroup:
      return "EndGroup";
    case WireType::kThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  // Not reached for a type from read_key; it only gives the function a value on every path.
  return "Varint";
}

using Result = std::expected<void, DecodeError>;

std::unexpected<DecodeError> fail(std::string description) {
  return std::unexpected(DecodeError(std::move(description)));
}

// A cursor over the bytes of the whole message; nested messages read from
// the same cursor and check their own end afterwards.
class Reader {
 public:
  // Keeps a view, not a copy: the bytes must outlive the reader and every span that take returns.
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Cannot wrap, since pos_ moves only after a bounds check. Callers also use it as their position
  // when they test for the end of a message.
  std::size_t remaining() const { return bytes_.size() - pos_; }

  // At most ten bytes, and the tenth may only carry the 64th bit.
  std::expected<std::uint64_t, DecodeError> varint() {
    std::uint64_t value = 0;
    for (int i = 0; i < 10 && pos_ < bytes_.size(); ++i) {
      const std::uint8_t byte = bytes_[pos_++];
      // Low groups come first: AC 02 gives 0x2C = 44, then 2 << 7 = 256, together 300.
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if (byte < 0x80) {
        // The tenth byte is shifted by 63, so only its lowest bit fits in the value; anything
        // above 1 would silently lose bits.
        if (i == 9 && byte > 1) break;
        return value;
      }
    }
    // Reached when the input ends inside the number, when ten bytes all ask for another, or when
    // the tenth is too large.
    return fail("invalid varint");
  }

  std::expected<std::span<const std::uint8_t>, DecodeError> take(std::uint64_t n) {
    // Compared in 64 bits before the cast, so a huge claimed length can neither be truncated nor
    // push pos_ past the end.
    if (n > remaining()) return fail("buffer underflow");
    const auto out = bytes_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// `tag` is the field number alone, already separated from the wire type bits.
struct Key {
  std::uint32_t tag;
  WireType wire_type;
};

std::expected<Key, DecodeError> read_key(Reader& r) {
  auto key = r.varint();
  if (!key) return std::unexpected(std::move(key.error()));
  if (*key > 0xFFFFFFFFu) return fail(fmt::format("invalid key value: {}", *key));
  // Key 0x12 = 18 gives 18 & 7 = 2, LengthDelimited, and 18 >> 3 = 2, field number 2.
  const std::uint64_t wire_type = *key & 7;
  if (wire_type > 5) return fail(fmt::format("invalid wire type value: {}", wire_type));
  const auto tag = static_cast<std::uint32_t>(*key >> 3);
  if (tag == 0) return fail("invalid tag value: 0");
  return Key{tag, static_cast<WireType>(wire_type)};
}

// Callers run this before they read the value, so a mismatch is reported as such and not as a
// malformed number or length.
Result check_wire_type(WireType expected, WireType actual) {
  if (expected == actual) return {};
  return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(actual),
                          wire_type_name(expected)));
}

// The budget starts at 100 and falls by one per level. With groups nested from the top, the
// hundredth is entered with 1 left: it may be empty, but a field inside it meets 0 and fails.
Result limit_reached(int budget) {
  if (budget == 0) return fail("recursion limit reached");
  return {};
}

// Skips a field of an unknown number; a group is skipped up to its matching
// end key, each nested group taking one level of the budget.
Result skip_field(Key key, Reader& r, int budget) {
  if (auto ok = limit_reached(budget); !ok) return ok;
  // Stays 0 for varints and groups, whose bytes are consumed in the switch, so the final take(0)
  // moves nothing.
  std::uint64_t len = 0;
  switch (key.wire_type) {
    case WireType::kVarint:
      if (auto v = r.varint(); !v) return std::unexpected(std::move(v.error()));
      break;
    case WireType::kThirtyTwoBit:
      len = 4;
      break;
    case WireType::kSixtyFourBit:
      len = 8;
      break;
    case WireType::kLengthDelimited: {
      auto n = r.varint();
      if (!n) return std::unexpected(std::move(n.error()));
      // Taken as claimed; take refuses it when it exceeds what is left. The content is passed over
      // unparsed and so costs no levels.
      len = *n;
      break;
    }
    case WireType::kStartGroup:
      while (true) {
        // Only a matching end key leaves this loop. If the input runs out first, read_key fails
        // with "invalid varint".
        auto inner = read_key(r);
        if (!inner) return std::unexpected(std::move(inner.error()));
        if (inner->wire_type == WireType::kEndGroup) {
          if (inner->tag != key.tag) return fail("unexpected end group tag");
          break;
        }
        if (auto ok = skip_field(*inner, r, budget - 1); !ok) return ok;
      }
      break;
    case WireType::kEndGroup:
      // A group's own end key is consumed in the loop above, so one that arrives here closes a
      // group that was never opened.
      return fail("unexpected end group tag");
  }
  if (auto skipped = r.take(len); !skipped) return std::unexpected(std::move(skipped.error()));
  return {};
}

// Reads fields until the cursor has `limit` bytes left, handing each to
// `field` (which returns whether it knew the number) or skipping it.
template <typename Field>
Result merge_fields(Reader& r, std::size_t limit, int budget, Field&& field) {
  // The last field may run past `limit`, which ends the loop without an error; a caller with a
  // limit above 0 must compare the position afterwards.
  while (r.remaining() > limit) {
    auto key = read_key(r);
    if (!key) return std::unexpected(std::move(key.error()));
    // A callback that returns false must not have read anything, because skip_field starts at the
    // value right behind the key.
    auto known = field(*key, r, budget);
    if (!known) return std::unexpected(std::move(known.error()));
    if (!*known) {
      if (auto ok = skip_field(*key, r, budget); !ok) return ok;
    }
  }
  return {};
}

// `out` is written only on success, as in read_string.
Result read_u64(Key key, Reader& r, std::uint64_t& out) {
  if (auto ok = check_wire_type(WireType::kVarint, key.wire_type); !ok) return ok;
  auto v = r.varint();
  if (!v) return std::unexpected(std::move(v.error()));
  out = *v;
  return {};
}

Result read_string(Key key, Reader& r, std::string& out) {
  if (auto ok = check_wire_type(WireType::kLengthDelimited, key.wire_type); !ok) return ok;
  auto len = r.varint();
  if (!len) return std::unexpected(std::move(len.error()));
  auto bytes = r.take(*len);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!kvharbor_core::is_valid_utf8(text)) {
    return fail("invalid string value: data is not UTF-8 encoded");
  }
  out.assign(text);
  return {};
}

// Adds the field's level to an error leaving it.
Result in_field(Result result, std::string_view message, std::string_view field) {
  // Called once per enclosing field on the way out, which yields the innermost-first order. The
  // error stores views, so both texts must outlive it.
  if (!result) result.error().push(message, field);
  return result;
}

// The status field: merged into the present status (created empty on first
// sight), so that a repeated status merges field by field.
Result merge_status(Key key, Reader& r, int budget, kvharbor::ResponseStatus& status) {
  if (auto ok = check_wire_type(WireType::kLengthDelimited, key.wire_type); !ok) return ok;
  if (auto ok = limit_reached(budget); !ok) return ok;
  auto len = r.varint();
  if (!len) return std::unexpected(std::move(len.error()));
  // Must come before the subtraction below, which would wrap around for a length larger than the
  // rest of the input.
  if (*len > r.remaining()) return fail("buffer underflow");
  // With 50 bytes left and a length of 20 the limit is 30: the status ends when 30 bytes remain.
  const std::size_t limit = r.remaining() - static_cast<std::size_t>(*len);
  auto merged = merge_fields(
      r, limit, budget - 1, [&](Key k, Reader& rr, int) -> std::expected<bool, DecodeError> {
        Result result;
        switch (k.tag) {
          case 1: {
            std::uint64_t v = 0;
            result = in_field(read_u64(k, rr, v), "ResponseStatus", "ok");
            // Any nonzero varint counts as true, not just 1.
            if (result) status.set_ok(v != 0);
            break;
          }
          case 2: {
            std::string text;
            result = in_field(read_string(k, rr, text), "ResponseStatus", "message");
            if (result) status.set_message(std::move(text));
            break;
          }
          default:
            return false;
        }
        if (!result) return std::unexpected(std::move(result.error()));
        return true;
      });
  if (!merged) return merged;
  // Catches a field that overran the status: with limit 30, a string that ends with 25 bytes left
  // has eaten 5 bytes of the outer message.
  if (r.remaining() != limit) return fail("delimited length exceeded");
  return {};
}

// The response's message name in error texts: the type name without the
// package.
template <typename Response>
std::string_view message_name() {
  // Built once per response type and kept, since errors hold views of it. "kvharbor.QueryResponse"
  // becomes "QueryResponse"; a name without a dot stays whole, because npos + 1 wraps to 0.
  static const std::string name = [] {
    const std::string full = Response::default_instance().GetTypeName();
    return full.substr(full.rfind('.') + 1);
  }();
  return name;
}

void set_query_field(kvharbor::QueryResponse& response, std::uint32_t tag, std::uint64_t v) {
  switch (tag) {
    case 2:
      response.set_hit_blocks(v);
      break;
    // An int32 is the low 32 bits of its (sign-extended) varint.
    case 3:
      // -1 arrives as 64 one bits, and the cast brings back -1.
      response.set_prefetch_state(static_cast<std::int32_t>(v));
      break;
    case 4:
      response.set_loading_blocks(v);
      break;
    case 5:
      response.set_missing_blocks(v);
      break;
  }
}

}  // namespace

std::string DecodeError::display() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : stack_) out += fmt::format("{}.{}: ", message, field);
  out += description_;
  return out;
}

std::string DecodeError::debug() const {
  std::string stack;
  for (const auto& [message, field] : stack_) {
    if (!stack.empty()) stack += ", ";
    stack += fmt::format("({}, {})", kvharbor_core::debug_quote(message),
                         kvharbor_core::debug_quote(field));
  }
  return fmt::format("DecodeError {{ description: {}, stack: [{}] }}",
                     kvharbor_core::debug_quote(description_), stack);
}

template <typename Response>
std::expected<Response, DecodeError> decode_response(std::span<const std::uint8_t> bytes) {
  // For the other response types fields 2 to 5 are unknown and get skipped, whatever their wire
  // type.
  constexpr bool kIsQuery = std::is_same_v<Response, kvharbor::QueryResponse>;
  const std::string_view name = message_name<Response>();
  Response response;
  Reader r(bytes);
  auto merged =
      merge_fields(r, 0, kRecursionLimit,
                   [&](Key k, Reader& rr, int budget) -> std::expected<bool, DecodeError> {
                     Result result;
                     if (k.tag == 1) {
                       // mutable_status creates the status before its bytes are read, so even one
                       // of length 0 leaves it present in the response.
                       result = in_field(merge_status(k, rr, budget, *response.mutable_status()),
                                         name, "status");
                     } else if (kIsQuery && k.tag >= 2 && k.tag <= 5) {
                       static constexpr std::string_view kFields[] = {
                           "hit_blocks", "prefetch_state", "loading_blocks", "missing_blocks"};
                       std::uint64_t v = 0;
                       // The range test above keeps the index within 0 to 3: tag 2 names
                       // "hit_blocks", tag 5 "missing_blocks".
                       result = in_field(read_u64(k, rr, v), name, kFields[k.tag - 2]);
                       // Needs `if constexpr`: set_query_field accepts only a QueryResponse, so
                       // this call would not compile for the other types.
                       if constexpr (kIsQuery) {
                         if (result) set_query_field(response, k.tag, v);
                       }
                     } else {
                       return false;
                     }
                     if (!result) return std::unexpected(std::move(result.error()));
                     return true;
                   });
  if (!merged) return std::unexpected(std::move(merged.error()));
  return response;
}

// The template's body is visible only here, so a further response type needs its own instantiation
// in this list, or its callers fail to link.
template std::expected<kvharbor::LoadResponse, DecodeError> decode_response(
    std::span<const std::uint8_t>);
template std::expected<kvharbor::SaveResponse, DecodeError> decode_response(
    std::span<const std::uint8_t>);
template std::expected<kvharbor::QueryResponse, DecodeError> decode_response(
    std::span<const std::uint8_t>);
template std::expected<kvharbor::UnpinResponse, DecodeError> decode_response(
    std::span<const std::uint8_t>);
template std::expected<kvharbor::RegisterContextResponse, DecodeError> decode_response(
    std::span<const std::uint8_t>);
template std::expected<kvharbor::UnregisterResponse, DecodeError> decode_response(
    std::span<const std::uint8_t>);
template std::expected<kvharbor::HealthResponse, DecodeError> decode_response(
    std::span<const std::uint8_t>);
template std::expected<kvharbor::ShutdownResponse, DecodeError> decode_response(
    std::span<const std::uint8_t>);

}  // namespace kvharbor::rpc
