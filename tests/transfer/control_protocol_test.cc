/*
 * Checks the control message codec in both directions and at two levels: the record, which is the
 * compact serialised message, and the payload, a 4-byte little-endian length followed by an LZ4
 * block. The encoder may compress in different ways, so its output is unpacked with the LZ4
 * library by record_of() and compared as a record. For the decoder, literal_payload() wraps a
 * hand-written record in an uncompressed block, which lets a test place one wrong byte or length
 * exactly. The later tests use seeded random messages, compressor output and damaged payloads.
 */
#include "transfer/control_protocol.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <random>
#include <vector>

namespace kvharbor_transfer {
namespace {

using Bytes = std::vector<std::uint8_t>;
using control_protocol::decode_message;
using control_protocol::encode_message;
using control_protocol::lz4_decode_block;

const Gid kGid = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xC0, 0x00, 0x02, 0x0A};
const DomainAddress kSource = DomainAddress::from_parts(kGid, 0, 167, kQueueKey);

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Objects at namespace scope are initialised in the order they are defined in a file, so kGid,
// kGidBytes, kSourceBytes and kWorkedRecord have to keep this order.
const Bytes kGidBytes(kGid.begin(), kGid.end());
// src_ud of kSource: the GID, LID 0, queue pair 167, the queue key (LE).
const Bytes kSourceBytes =
    cat({kGidBytes, {0x00, 0x00, 0xA7, 0x00, 0x00, 0x00, 0x42, 0x48, 0x56, 0x4B}});

// A payload holding `record` as an all-literal LZ4 block, N = `n` (the
// record length unless given).
Bytes literal_payload(const Bytes& record, std::optional<std::uint32_t> n = std::nullopt) {
  const std::uint32_t len = n.value_or(static_cast<std::uint32_t>(record.size()));
  Bytes out = {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
               static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 24)};
  std::size_t rest = record.size();
  // The high half of the token holds up to 15 literals; 15 means that more length bytes follow.
  // The low half stays 0 because the block ends after its literals.
  out.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(rest, 15) << 4));
  if (rest >= 15) {
    rest -= 15;
    // Length bytes of 255 add up until one below 255 ends the run, so a last byte is written even
    // when it is 0. For 49 bytes the token is F0 and the rest 34 (0x22); for 300 it is F0, then
    // 255 and 30.
    while (rest >= 255) {
      out.push_back(255);
      rest -= 255;
    }
    out.push_back(static_cast<std::uint8_t>(rest));
  }
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

// The record inside an encoder's payload, through the reference decoder.
Bytes record_of(const Bytes& payload) {
  const std::uint32_t n = payload[0] | (payload[1] << 8) | (payload[2] << 16) |
                          (static_cast<std::uint32_t>(payload[3]) << 24);
  Bytes record(n);
  const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(payload.data() + 4),
                                      reinterpret_cast<char*>(record.data()),
                                      static_cast<int>(payload.size() - 4), static_cast<int>(n));
  EXPECT_EQ(got, static_cast<int>(n));
  return record;
}

const ControlMessage kWorkedExample = ConnectReq{1, kSource, RcEndpoint{kGid, 0, 291, 1}};
// Offsets in these 49 bytes, which later tests use for their edits: variant at 0, request id at 1,
// src_ud at 2 to 27, GID at 28 to 43, lid at 44, qp_num at 45 to 47, psn at 48. The qp_num 291 is
// 0x123, hence FB 23 01.
const Bytes kWorkedRecord =
    cat({{0x00, 0x01}, kSourceBytes, kGidBytes, {0x00, 0xFB, 0x23, 0x01, 0x01}});

TEST(ControlProtocolTest, WorkedExampleRecordAndPayload) {
  ASSERT_EQ(kWorkedRecord.size(), 49u);
  EXPECT_EQ(record_of(encode_message(kWorkedExample)), kWorkedRecord);
  const Bytes payload = cat({{0x31, 0x00, 0x00, 0x00, 0xF0, 0x22}, kWorkedRecord});
  ASSERT_EQ(payload.size(), 55u);
  EXPECT_EQ(payload, literal_payload(kWorkedRecord));
  const auto decoded = decode_message(payload);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, kWorkedExample);
}

TEST(ControlProtocolTest, EveryMessageKindHasItsRecord) {
  const RcEndpoint rc{kGid, 7, 291, 0x00FFFFFF};
  const Bytes rc_bytes = cat({kGidBytes, {0x07, 0xFB, 0x23, 0x01, 0xFC, 0xFF, 0xFF, 0xFF, 0x00}});
  struct Case {
    const char* name;
    ControlMessage message;
    Bytes record;
  };
  // In the two-region case 02 is the count, then base, length and key follow per region: 70000 is
  // 0x11170 and needs the form FC 70 11 01 00. An empty list is still written, as the count 00.
  const Case cases[] = {
      {"connect_req", ConnectReq{9, kSource, rc}, cat({{0x00, 0x09}, kSourceBytes, rc_bytes})},
      {"connect_resp", ConnectResp{9, kSource, rc, {}},
       cat({{0x01, 0x09}, kSourceBytes, rc_bytes, {0x00}})},
      {"connect_resp", ConnectResp{9, kSource, rc, {{0x7000, 16, 5}, {0x1000, 300, 70000}}},
       cat({{0x01, 0x09},
            kSourceBytes,
            rc_bytes,
            {0x02, 0xFB, 0x00, 0x70, 0x10, 0x05, 0xFB, 0x00, 0x10, 0xFB, 0x2C, 0x01, 0xFC, 0x70,
             0x11, 0x01, 0x00}})},
      {"connect_resp_err",
       ConnectRespErr{7, kSource, ConnectRespError::kTooManyRegisteredMemoryRegions},
       cat({{0x02, 0x07}, kSourceBytes, {0x00}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(message_debug(c.message));
    EXPECT_EQ(message_kind(c.message), c.name);
    // Encoder and decoder are each checked against the hand-written record, because a round trip
    // alone would pass if both made the same mistake.
    EXPECT_EQ(record_of(encode_message(c.message)), c.record);
    EXPECT_EQ(decode_message(literal_payload(c.record)), c.message);
    EXPECT_EQ(decode_message(encode_message(c.message)), c.message);
  }
}

TEST(ControlProtocolTest, IntegersTakeTheShortestForm) {
  struct Case {
    std::uint64_t value;
    Bytes form;
  };
  // Values up to 250 are their own byte; FB, FC and FD announce 2, 4 and 8 little-endian bytes.
  // That is why 251 already takes three bytes. The cases sit on either side of each change of
  // form.
  const Case cases[] = {
      {0, {0x00}},
      {250, {0xFA}},
      {251, {0xFB, 0xFB, 0x00}},
      {65535, {0xFB, 0xFF, 0xFF}},
      {65536, {0xFC, 0x00, 0x00, 0x01, 0x00}},
      {4294967295, {0xFC, 0xFF, 0xFF, 0xFF, 0xFF}},
      {4294967296, {0xFD, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
      {~std::uint64_t{0}, {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    const ControlMessage m =
        ConnectRespErr{c.value, kSource, ConnectRespError::kTooManyRegisteredMemoryRegions};
    const Bytes record = record_of(encode_message(m));
    // Cuts off the variant byte in front and src_ud plus the error index (26 + 1 bytes) behind,
    // which leaves the request id. For 251 the record has 31 bytes and 3 remain.
    EXPECT_EQ(Bytes(record.begin() + 1, record.end() - 27), c.form) << c.value;
    EXPECT_EQ(decode_message(encode_message(m)), m);
  }
}

TEST(ControlProtocolTest, DebugForms) {
  EXPECT_EQ(
      message_debug(ConnectRespErr{7, kSource, ConnectRespError::kTooManyRegisteredMemoryRegions}),
      "ConnectRespErr { request_id: 7, src_ud: DomainAddress { gid: [0, 0, 0, 0, 0, 0, 0, 0, 0, "
      "0, 255, 255, 192, 0, 2, 10], lid: 0, qp_num: 167, qkey: 1263945794 }, error: "
      "TooManyRegisteredMemoryRegions }");
  const RcEndpoint rc{{}, 1, 2, 3};
  EXPECT_EQ(
      rc.debug(),
      "RcEndpoint { gid: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0], lid: 1, qp_num: 2, "
      "psn: 3 }");
  EXPECT_EQ(
      message_debug(ConnectResp{1, kSource, rc, {{4, 5, 6}, {7, 8, 9}}}),
      "ConnectResp { request_id: 1, src_ud: " + kSource.debug() + ", rc: " + rc.debug() +
          ", remote_memory_regions: [RegisteredMemoryRegion { base_ptr: 4, len: 5, rkey: 6 }, "
          "RegisteredMemoryRegion { base_ptr: 7, len: 8, rkey: 9 }] }");
  EXPECT_EQ(
      message_debug(ConnectReq{1, kSource, rc}),
      "ConnectReq { request_id: 1, src_ud: " + kSource.debug() + ", rc: " + rc.debug() + " }");
}

TEST(ControlProtocolTest, RejectsMalformedPayloads) {
  const Bytes err_record = cat({{0x02, 0x07}, kSourceBytes, {0x00}});
  Bytes long_lid = kWorkedRecord;  // lid of rc in the 5-byte form: too wide for 16 bits
  // Offset 44 is the lid, 0 in one byte. The longer form still says 0, so the width of the form is
  // the only reason to refuse it.
  long_lid.erase(long_lid.begin() + 44);
  long_lid.insert(long_lid.begin() + 44, {0xFC, 0x00, 0x00, 0x00, 0x00});
  Bytes wide_qpn = kWorkedRecord;  // qp_num of rc in the 9-byte form: too wide for 32 bits
  wide_qpn.erase(wide_qpn.begin() + 45, wide_qpn.begin() + 48);
  wide_qpn.insert(wide_qpn.begin() + 45, {0xFD, 0x23, 0x01, 0, 0, 0, 0, 0, 0});
  Bytes marker_fe = kWorkedRecord;  // request_id with a marker that is never valid
  marker_fe[1] = 0xFE;
  // The count claims 2^64 - 1 regions with three bytes behind it, so a decoder that reserved
  // memory from the count would fail here instead of returning a refusal.
  const Bytes huge_count = cat({{0x01, 0x09},
                                kSourceBytes,
                                kGidBytes,
                                {0, 1, 1},
                                {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                                {1, 2, 3}});
  Bytes extra = kWorkedRecord;
  // The length prefix grows with the record to 50, so the block itself unpacks and the refusal has
  // to come from parsing the record.
  extra.push_back(0x00);
  struct Case {
    const char* name;
    Bytes payload;
  };
  const Case cases[] = {
      {"empty", {}},
      {"1 byte", {0x31}},
      {"3 bytes", {0x31, 0x00, 0x00}},
      {"length only", {0x31, 0x00, 0x00, 0x00}},
      {"block larger than N", literal_payload(kWorkedRecord, 48)},
      {"trailing byte", literal_payload(extra)},
      {"record cut short", literal_payload(Bytes(kWorkedRecord.begin(), kWorkedRecord.end() - 1))},
      {"variant 3", literal_payload(cat({{0x03, 0x07}, kSourceBytes, {0x00}}))},
      {"error index 1", literal_payload(cat({{0x02, 0x07}, kSourceBytes, {0x01}}))},
      {"error index missing", literal_payload(Bytes(err_record.begin(), err_record.end() - 1))},
      {"lid with 0xFC", literal_payload(long_lid)},
      {"qp_num with 0xFD", literal_payload(wide_qpn)},
      {"marker 0xFE", literal_payload(marker_fe)},
      {"count beyond input", literal_payload(huge_count)},
  };
  for (const Case& c : cases) EXPECT_FALSE(decode_message(c.payload)) << c.name;
}

TEST(ControlProtocolTest, AcceptsWhatTheFormatAllows) {
  Bytes long_form = kWorkedRecord;  // request_id 1 written as FB 01 00
  // The encoder picks the shortest form, but the decoder takes a longer one if its width fits the
  // field.
  long_form.erase(long_form.begin() + 1);
  long_form.insert(long_form.begin() + 1, {0xFB, 0x01, 0x00});
  EXPECT_EQ(decode_message(literal_payload(long_form)), kWorkedExample);
  // N is only an upper bound on the record.
  EXPECT_EQ(decode_message(literal_payload(kWorkedRecord, 100)), kWorkedExample);
  EXPECT_EQ(decode_message(literal_payload(kWorkedRecord, 0xFFFFFFFF)), kWorkedExample);
  // No check beyond the format: request id 0, an empty region list.
  const ControlMessage zero = ConnectResp{0, kSource, {}, {}};
  EXPECT_EQ(decode_message(encode_message(zero)), zero);
  // A block with a match (the second GID copies the first) whose last
  // sequence has an empty literal run.
  Bytes block = {0xFC, 28 - 15};  // 28 literals, then a match of 16 bytes
  // Token FC means 15 literals plus the length byte 13, so 28, and a match of 12 + 4 = 16. The
  // second GID starts at 28 and the first at 2, hence the offset 26. With the last 5 literals that
  // makes 28 + 16 + 5 = 49.
  block.insert(block.end(), kWorkedRecord.begin(), kWorkedRecord.begin() + 28);
  block.insert(block.end(), {26, 0});  // at offset 26
  block.push_back(0x50);               // 5 literals, then the end
  block.insert(block.end(), kWorkedRecord.begin() + 44, kWorkedRecord.end());
  Bytes with_match = {49, 0, 0, 0};
  with_match.insert(with_match.end(), block.begin(), block.end());
  EXPECT_EQ(decode_message(with_match), kWorkedExample);
}

TEST(ControlProtocolTest, Lz4BlockBoundsAreChecked) {
  struct Case {
    const char* name;
    Bytes block;
    std::size_t capacity;
    std::optional<Bytes> out;
  };
  // A match is the low token half plus 4 bytes, with length bytes added after 15: 0x1F with 01
  // copies 15 + 1 + 4 = 20, so 21 bytes come out with the literal. Offset 1 makes source and
  // target overlap, so the copy has to see bytes it has just written. An empty result is a success
  // and differs from nullopt.
  const Case cases[] = {
      {"empty block", {}, 16, std::nullopt},
      {"empty literal run", {0x00}, 16, Bytes{}},
      {"literals", {0x20, 'a', 'b'}, 16, Bytes{'a', 'b'}},
      {"literal run beyond input", {0x30, 'a', 'b'}, 16, std::nullopt},
      {"literal run beyond capacity", {0x20, 'a', 'b'}, 1, std::nullopt},
      {"inside length extension", {0xF0, 0xFF}, 1000, std::nullopt},
      {"inside match offset", {0x10, 'a', 0x01}, 16, std::nullopt},
      {"right after a match", {0x10, 'a', 0x01, 0x00}, 16, std::nullopt},
      {"match then end token", {0x10, 'a', 0x01, 0x00, 0x00}, 16, Bytes(5, 'a')},
      {"offset zero", {0x10, 'a', 0x00, 0x00, 0x00}, 16, std::nullopt},
      {"offset beyond output", {0x10, 'a', 0x02, 0x00, 0x00}, 16, std::nullopt},
      {"match beyond capacity", {0x10, 'a', 0x01, 0x00, 0x00}, 4, std::nullopt},
      {"long match", {0x1F, 'a', 0x01, 0x00, 0x01, 0x00}, 100, Bytes(21, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(lz4_decode_block(c.block, c.capacity), c.out) << c.name;
}

ControlMessage random_message(std::mt19937_64& rng) {
  auto number = [&]() -> std::uint64_t {
    // A width class is drawn first. Plain 64-bit numbers would nearly all take the longest form
    // and leave the short ones out; the casts below cut wider values to the field.
    const int width = static_cast<int>(rng() % 4);
    const std::uint64_t v = rng();
    return width == 0 ? v % 251 : width == 1 ? v % 65536 : width == 2 ? v % (1ull << 32) : v;
  };
  Gid gid;
  for (auto& b : gid) b = static_cast<std::uint8_t>(rng());
  // The order in which these arguments are evaluated is unspecified, so one seed may give other
  // messages with another compiler.
  const DomainAddress src = DomainAddress::from_parts(
      gid, static_cast<std::uint16_t>(number()), static_cast<std::uint32_t>(number()), kQueueKey);
  const RcEndpoint rc{gid, static_cast<std::uint16_t>(number()),
                      static_cast<std::uint32_t>(number()), static_cast<std::uint32_t>(number())};
  switch (rng() % 3) {
    case 0:
      return ConnectReq{number(), src, rc};
    case 1: {
      std::vector<RegisteredMemoryRegion> regions(rng() % 40);
      for (auto& r : regions) r = {number(), number(), static_cast<std::uint32_t>(number())};
      return ConnectResp{number(), src, rc, std::move(regions)};
    }
    default:
      return ConnectRespErr{number(), src, ConnectRespError::kTooManyRegisteredMemoryRegions};
  }
}

TEST(ControlProtocolTest, RandomMessagesRoundTrip) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 2000; ++i) {
    const ControlMessage m = random_message(rng);
    const Bytes payload = encode_message(m);
    ASSERT_EQ(decode_message(payload), m) << message_debug(m);
    // Any valid block of the same record decodes alike.
    ASSERT_EQ(decode_message(literal_payload(record_of(payload))), m);
  }
}

TEST(ControlProtocolTest, DecoderAgreesWithTheReferenceOnCompressorOutput) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 500; ++i) {
    // At least one byte, as the capacity of size - 1 below would wrap around for an empty input.
    Bytes input(rng() % 5000 + 1);
    // Few symbols give long matches, many give mostly literals, so both paths of the decoder run.
    const unsigned alphabet = 1 + static_cast<unsigned>(rng() % 256);
    for (auto& b : input) b = static_cast<std::uint8_t>(rng() % alphabet);
    Bytes block(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(input.size()))));
    const int n = LZ4_compress_default(
        reinterpret_cast<const char*>(input.data()), reinterpret_cast<char*>(block.data()),
        static_cast<int>(input.size()), static_cast<int>(block.size()));
    block.resize(static_cast<std::size_t>(n));
    ASSERT_EQ(lz4_decode_block(block, input.size()), input);
    ASSERT_FALSE(lz4_decode_block(block, input.size() - 1));
  }
}

// Mutated, truncated and random payloads: the decoder must never read or
// write outside its buffers (the sanitizer builds check), never reserve
// from a claimed length, and reject every truncation of a valid payload.
TEST(ControlProtocolTest, RandomizedMalformedInputIsRejectedSafely) {
  std::mt19937_64 rng(1234);
  for (int i = 0; i < 20000; ++i) {
    const Bytes valid = encode_message(random_message(rng));
    Bytes mutated = valid;
    switch (rng() % 5) {
      case 0: {  // truncated: never a message
        // The remainder is below the full length, so at least one byte is gone; a length of 0 can
        // occur.
        mutated.resize(rng() % valid.size());
        ASSERT_FALSE(decode_message(mutated));
        continue;
      }
      case 1:
        for (int k = 1 + static_cast<int>(rng() % 4); k > 0; --k) {
          // The mask lies between 1 and 255, so a single step does change its byte.
          mutated[rng() % mutated.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        }
        break;
      case 2:  // any claimed length
        for (int k = 0; k < 4; ++k)
          mutated[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(rng());
        break;
      case 3:
        mutated.insert(mutated.begin() + static_cast<std::ptrdiff_t>(rng() % mutated.size()),
                       static_cast<std::uint8_t>(rng()));
        break;
      default:
        mutated.resize(rng() % 64);
        for (auto& b : mutated) b = static_cast<std::uint8_t>(rng());
        break;
    }
    // A damaged payload can still be valid, for instance with a larger length prefix, so
    // acceptance is no failure; the result then has to survive another round trip.
    if (const auto decoded = decode_message(mutated)) {
      // Whatever decodes is a well-formed message that encodes again.
      ASSERT_EQ(decode_message(encode_message(*decoded)), decoded);
    }
  }
}

}  // namespace
}  // namespace kvharbor_transfer
