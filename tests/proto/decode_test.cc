// Responses decode as the client's contract says, and malformed ones fail
// with texts that name where they broke.
#include "proto/decode.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/proto/wire_bytes.h"

namespace {

using kvharbor::rpc::decode_response;
using kvharbor::rpc::testing::Bytes;
using kvharbor::rpc::testing::concat;
using kvharbor::rpc::testing::kMinusOne;

// The observable content of a decoded QueryResponse.
struct Query {
  // Unset and present-but-empty are different results: no bytes give nullopt, while an empty
  // submessage gives {false, ""}.
  std::optional<std::pair<bool, std::string>> status = std::nullopt;
  std::uint64_t hit = 0;
  std::int32_t prefetch = 0;
  std::uint64_t loading = 0;
  std::uint64_t missing = 0;
  // Whole-struct equality means that a row naming just .hit = 5 also requires an absent status and
  // zeros in the other counters.
  friend bool operator==(const Query&, const Query&) = default;
};

// The has_status() test has to come first, because status() on an unset submessage returns the
// default instance, and an absent status would then look like an empty one.
Query view(const kvharbor::QueryResponse& r) {
  Query q;
  if (r.has_status()) q.status = {r.status().ok(), r.status().message()};
  q.hit = r.hit_blocks();
  q.prefetch = r.prefetch_state();
  q.loading = r.loading_blocks();
  q.missing = r.missing_blocks();
  return q;
}

struct Decoded {
  const char* name;
  Bytes bytes;
  Query expected;
};

// Opens all the groups before closing them, so the result is balanced and 2 * depth bytes long:
// depth 100 gives 200 bytes. Field 6 is one that QueryResponse does not know, so the decoder has
// to skip the groups, which is where its nesting limit applies.
Bytes nested_groups(int depth) {
  Bytes out;
  for (int i = 0; i < depth; ++i) out.push_back(0x33);  // start group, field 6
  for (int i = 0; i < depth; ++i) out.push_back(0x34);  // end group, field 6
  return out;
}

// A key byte is the field number times 8 plus the wire type, so 0x10 is field 2 as a varint and
// 0x0a is field 1 length-delimited. The rows that skip one unknown top-level field end with 0x10,
// 1: hit = 1 then shows that the decoder skipped exactly the right number of bytes and went on at
// the next key.
const Decoded kDecoded[] = {
    {"no bytes: no status", {}, {}},
    {"an empty status is present", {0x0a, 0x00}, {.status = {{false, ""}}}},
    {"ok true", {0x0a, 0x02, 0x08, 0x01}, {.status = {{true, ""}}}},
    {"any non-zero varint is true", {0x0a, 0x02, 0x08, 0x02}, {.status = {{true, ""}}}},
    {"message", {0x0a, 0x04, 0x12, 0x02, 'h', 'i'}, {.status = {{false, "hi"}}}},
    {"a repeated status merges field by field",
     {0x0a, 0x02, 0x08, 0x01, 0x0a, 0x03, 0x12, 0x01, 'm'},
     {.status = {{true, "m"}}}},
    {"the last of a repeated scalar wins", {0x10, 0x01, 0x10, 0x05}, {.hit = 5}},
    {"every query field",
     {0x0a, 0x00, 0x10, 3, 0x18, 1, 0x20, 7, 0x28, 9},
     {.status = {{false, ""}}, .hit = 3, .prefetch = 1, .loading = 7, .missing = 9}},
    {"a ten-byte prefetch state is -1", concat({{0x18}, kMinusOne}), {.prefetch = -1}},
    {"an int32 keeps the low 32 bits",
     {0x18, 0x85, 0x80, 0x80, 0x80, 0x10},  // 2^32 + 5
     {.prefetch = 5}},
    {"unknown varint is skipped", {0x30, 0x96, 0x01, 0x10, 1}, {.hit = 1}},
    {"unknown fixed64 is skipped", {0x31, 1, 2, 3, 4, 5, 6, 7, 8, 0x10, 1}, {.hit = 1}},
    {"unknown length-delimited is skipped", {0x32, 2, 0xff, 0xfe, 0x10, 1}, {.hit = 1}},
    {"unknown fixed32 is skipped", {0x35, 1, 2, 3, 4, 0x10, 1}, {.hit = 1}},
    {"unknown group is skipped", {0x33, 0x08, 0x01, 0x34, 0x10, 1}, {.hit = 1}},
    {"a hundred nested groups are within the limit", nested_groups(100), {}},
    {"unknown fields inside the status are skipped",
     {0x0a, 0x04, 0x18, 0x05, 0x08, 0x01},
     {.status = {{true, ""}}}},
};

TEST(DecodeResponse, DecodesQueryResponses) {
  for (const Decoded& c : kDecoded) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_response<kvharbor::QueryResponse>(c.bytes);
    // The value is read on the next line, so a failed decode has to leave the test here. That also
    // ends the loop, and later rows do not run.
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    EXPECT_EQ(view(*decoded), c.expected);
  }
}

// Field 2 comes twice ahead of the status, once length-delimited and once as a varint.
// QueryResponse would reject the first with a wire type error; here the number is unknown, so both
// must be skipped whatever their wire type, and the status after them must still be read.
TEST(DecodeResponse, StatusOnlyResponsesSkipTheQueryFields) {
  auto decoded = decode_response<kvharbor::HealthResponse>(
      Bytes{0x12, 0x00, 0x10, 0x01, 0x0a, 0x02, 0x08, 0x01});
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  ASSERT_TRUE(decoded->has_status());
  EXPECT_TRUE(decoded->status().ok());
}

struct Failing {
  const char* name;
  Bytes bytes;
  // Field names run from the innermost outwards, so a bad ok inside the status reads
  // "ResponseStatus.ok: QueryResponse.status: ...".
  const char* error;  // after "failed to decode Protobuf message: "
};

// Where a failure happens decides its prefix. A broken key at the top level has none, since no
// field is known yet, and the same key inside the status gets just "QueryResponse.status". Lengths
// fail in two ways: past the end of the input is "buffer underflow", while a 3-byte message in a
// 2-byte status, whose bytes do exist in the input, is "delimited length exceeded". For the
// numeric limits, 0x10 as fifth key byte adds 16 * 2^28 = 4294967296, and 0x02 as tenth varint
// byte adds 2 * 2^63, one bit too many.
const Failing kFailing[] = {
    {"a cut-off key", {0x80}, "invalid varint"},
    {"a varint of eleven bytes",
     {0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
     "QueryResponse.hit_blocks: invalid varint"},
    {"a varint beyond 64 bits",
     {0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02},
     "QueryResponse.hit_blocks: invalid varint"},
    {"a missing value", {0x10}, "QueryResponse.hit_blocks: invalid varint"},
    {"a key above 32 bits", {0x80, 0x80, 0x80, 0x80, 0x10}, "invalid key value: 4294967296"},
    {"wire type 6", {0x0e}, "invalid wire type value: 6"},
    {"wire type 7", {0x0f}, "invalid wire type value: 7"},
    {"field number 0", {0x02, 0x00}, "invalid tag value: 0"},
    {"a varint field sent length-delimited",
     {0x12, 0x00},
     "QueryResponse.hit_blocks: invalid wire type: LengthDelimited (expected Varint)"},
    {"the status sent as a varint",
     {0x08, 0x01},
     "QueryResponse.status: invalid wire type: Varint (expected LengthDelimited)"},
    {"ok sent length-delimited inside the status",
     {0x0a, 0x02, 0x0a, 0x00},
     "ResponseStatus.ok: QueryResponse.status: invalid wire type: LengthDelimited (expected "
     "Varint)"},
    {"the message sent as fixed32",
     {0x0a, 0x05, 0x15, 1, 2, 3, 4},
     "ResponseStatus.message: QueryResponse.status: invalid wire type: ThirtyTwoBit (expected "
     "LengthDelimited)"},
    {"a message that is not UTF-8",
     {0x0a, 0x03, 0x12, 0x01, 0xff},
     "ResponseStatus.message: QueryResponse.status: invalid string value: data is not UTF-8 "
     "encoded"},
    {"a status longer than the input",
     {0x0a, 0x05, 0x08, 0x01},
     "QueryResponse.status: buffer underflow"},
    {"a field running past the status's end",
     {0x0a, 0x02, 0x12, 0x03, 'a', 'b', 'c'},
     "QueryResponse.status: delimited length exceeded"},
    {"a message longer than the input",
     {0x0a, 0x03, 0x12, 0x05, 'a'},
     "ResponseStatus.message: QueryResponse.status: buffer underflow"},
    {"a broken key inside the status",
     {0x0a, 0x01, 0x0e},
     "QueryResponse.status: invalid wire type value: 6"},
    {"an unknown field longer than the input", {0x32, 0x05, 0x00}, "buffer underflow"},
    {"an unknown fixed64 cut short", {0x31, 0x00}, "buffer underflow"},
    {"an end group with no group", {0x34}, "unexpected end group tag"},
    {"a group closed by another field's end", {0x33, 0x3c}, "unexpected end group tag"},
    {"an unclosed group", {0x33}, "invalid varint"},
    {"groups nested past the limit", nested_groups(101), "recursion limit reached"},
};

TEST(DecodeResponse, MalformedResponsesFailWithTheirPlace) {
  for (const Failing& c : kFailing) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_response<kvharbor::QueryResponse>(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().display(),
              fmt::format("failed to decode Protobuf message: {}", c.error));
  }
}

// The bytes are those of the "ok sent length-delimited" row above. With another response type the
// outer name changes, and the inner ResponseStatus.ok stays.
TEST(DecodeResponse, ErrorsNameTheirResponseType) {
  auto decoded = decode_response<kvharbor::RegisterContextResponse>(Bytes{0x0a, 0x02, 0x0a, 0x00});
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().display(),
            "failed to decode Protobuf message: ResponseStatus.ok: RegisterContextResponse.status: "
            "invalid wire type: LengthDelimited (expected Varint)");
  // The debug form keeps the description apart from the stack of (message, field) pairs, which has
  // the same innermost-first order as the display text.
  EXPECT_EQ(decoded.error().debug(),
            "DecodeError { description: \"invalid wire type: LengthDelimited (expected Varint)\", "
            "stack: [(\"ResponseStatus\", \"ok\"), (\"RegisterContextResponse\", \"status\")] }");
}

}  // namespace
