/*
 * Turns control messages into byte payloads and back, and renders them as text for debugging.
 * Encoding writes a record of variant index, request id, source address and body, compresses it as
 * one LZ4 block and puts the uncompressed size in front as four little-endian bytes. Decoding
 * reverses those steps with a bounds-checked block decoder written here, and returns nullopt for
 * input that is cut short, malformed or followed by extra bytes. The record carries no field names
 * or types, so writer and reader must agree on field order and integer widths.
 */
#include "transfer/control_protocol.h"

#include <lz4.h>

#include <algorithm>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

namespace kvharbor_transfer {

std::string RcEndpoint::debug() const {
  return fmt::format("RcEndpoint {{ gid: {}, lid: {}, qp_num: {}, psn: {} }}", gid_debug(gid), lid,
                     qp_num, psn);
}

std::string RegisteredMemoryRegion::debug() const {
  return fmt::format("RegisteredMemoryRegion {{ base_ptr: {}, len: {}, rkey: {} }}", base_ptr, len,
                     rkey);
}

std::string_view connect_resp_error_debug(ConnectRespError error) {
  switch (error) {
    case ConnectRespError::kTooManyRegisteredMemoryRegions:
      return "TooManyRegisteredMemoryRegions";
  }
  return "TooManyRegisteredMemoryRegions";
}

std::string_view message_kind(const ControlMessage& message) {
  static constexpr std::string_view kKinds[] = {"connect_req", "connect_resp", "connect_resp_err"};
  // The names are looked up by variant index, so their order must match the order of the
  // alternatives in ControlMessage.
  return kKinds[message.index()];
}

std::uint64_t message_request_id(const ControlMessage& message) {
  return std::visit([](const auto& m) { return m.request_id; }, message);
}

const DomainAddress& message_src_ud(const ControlMessage& message) {
  // The explicit reference return type matters: with a deduced one the lambda would return a copy,
  // and this function would hand back a dangling reference. The result is valid only as long as
  // the message.
  return std::visit([](const auto& m) -> const DomainAddress& { return m.src_ud; }, message);
}

std::string message_debug(const ControlMessage& message) {
  return std::visit(
      [](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, ConnectReq>) {
          return fmt::format("ConnectReq {{ request_id: {}, src_ud: {}, rc: {} }}", m.request_id,
                             m.src_ud.debug(), m.rc.debug());
        } else if constexpr (std::is_same_v<T, ConnectResp>) {
          std::vector<std::string> regions;
          regions.reserve(m.remote_memory_regions.size());
          for (const auto& r : m.remote_memory_regions) regions.push_back(r.debug());
          return fmt::format(
              "ConnectResp {{ request_id: {}, src_ud: {}, rc: {}, remote_memory_regions: [{}] }}",
              m.request_id, m.src_ud.debug(), m.rc.debug(), fmt::join(regions, ", "));
        } else {
          return fmt::format("ConnectRespErr {{ request_id: {}, src_ud: {}, error: {} }}",
                             m.request_id, m.src_ud.debug(), connect_resp_error_debug(m.error));
        }
      },
      message);
}

namespace control_protocol {
namespace {

// A first byte up to 250 is the value itself; these three markers announce a little-endian integer
// of 2, 4 or 8 bytes after them.
constexpr std::uint8_t kMarker16 = 0xFB;
constexpr std::uint8_t kMarker32 = 0xFC;
constexpr std::uint8_t kMarker64 = 0xFD;

class RecordWriter {
 public:
  explicit RecordWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  // Picks the shortest form that holds the value: 250 becomes the single byte FA, 251 becomes FB
  // FB 00, and 65536 becomes FC 00 00 01 00.
  void varint(std::uint64_t v) {
    if (v <= 250) {
      out_.push_back(static_cast<std::uint8_t>(v));
    } else if (v <= 0xFFFF) {
      out_.push_back(kMarker16);
      little_endian(v, 2);
    } else if (v <= 0xFFFFFFFF) {
      out_.push_back(kMarker32);
      little_endian(v, 4);
    } else {
      out_.push_back(kMarker64);
      little_endian(v, 8);
    }
  }

  // Writes no length, so the reader has to know the size beforehand.
  void raw(std::span<const std::uint8_t> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }

  void endpoint(const RcEndpoint& rc) {
    raw(rc.gid);
    varint(rc.lid);
    varint(rc.qp_num);
    varint(rc.psn);
  }

 private:
  void little_endian(std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  // Held by reference, so the vector must outlive the writer.
  std::vector<std::uint8_t>& out_;
};

// Reads a record; every read checks the remaining length first.
class RecordReader {
 public:
  explicit RecordReader(std::span<const std::uint8_t> in) : in_(in) {}

  // Consumes the marker before checking the rest and does not step back on failure, so a caller
  // must give up on the record after a nullopt. T sets the widest form accepted: a 32-bit marker
  // read as uint16_t fails even if its value would fit.
  template <typename T>
  std::optional<T> varint() {
    static_assert(std::is_unsigned_v<T>);
    if (pos_ >= in_.size()) return std::nullopt;
    const std::uint8_t first = in_[pos_++];
    if (first <= 250) return static_cast<T>(first);
    std::size_t width = 0;
    switch (first) {
      case kMarker16:
        width = 2;
        break;
      case kMarker32:
        width = 4;
        break;
      case kMarker64:
        width = 8;
        break;
      default:
        return std::nullopt;  // 0xFE and 0xFF are never valid
    }
    // The subtraction cannot wrap because pos_ never passes the end of the input.
    if (width > sizeof(T) || in_.size() - pos_ < width) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{in_[pos_ + i]} << (8 * i);
    pos_ += width;
    return static_cast<T>(v);
  }

  template <std::size_t N>
  std::optional<std::array<std::uint8_t, N>> raw() {
    if (in_.size() - pos_ < N) return std::nullopt;
    std::array<std::uint8_t, N> out;
    std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(pos_), N, out.begin());
    pos_ += N;
    return out;
  }

  std::optional<RcEndpoint> endpoint() {
    auto gid = raw<16>();
    if (!gid) return std::nullopt;
    auto lid = varint<std::uint16_t>();
    if (!lid) return std::nullopt;
    auto qp_num = varint<std::uint32_t>();
    if (!qp_num) return std::nullopt;
    auto psn = varint<std::uint32_t>();
    if (!psn) return std::nullopt;
    return RcEndpoint{*gid, *lid, *qp_num, *psn};
  }

  std::optional<std::vector<RegisteredMemoryRegion>> regions() {
    auto count = varint<std::uint64_t>();
    if (!count) return std::nullopt;
    std::vector<RegisteredMemoryRegion> out;
    // A count may claim more than follows: room grows only as elements do.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, kMaxListReservation)));
    // An element takes at least three bytes, so a count larger than the input can satisfy ends in
    // nullopt once the bytes run out.
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto base = varint<std::uint64_t>();
      if (!base) return std::nullopt;
      auto len = varint<std::uint64_t>();
      if (!len) return std::nullopt;
      auto rkey = varint<std::uint32_t>();
      if (!rkey) return std::nullopt;
      out.push_back({*base, *len, *rkey});
    }
    return out;
  }

  bool at_end() const { return pos_ == in_.size(); }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

std::optional<ControlMessage> decode_record(std::span<const std::uint8_t> record) {
  RecordReader reader(record);
  const auto index = reader.varint<std::uint32_t>();
  // Indexes 0, 1 and 2 stand for the request, the response and the error response, matching the
  // variant index that encode_message writes.
  if (!index || *index > 2) return std::nullopt;
  const auto request_id = reader.varint<std::uint64_t>();
  if (!request_id) return std::nullopt;
  const auto src = reader.raw<DomainAddress::kSize>();
  if (!src) return std::nullopt;
  const DomainAddress src_ud = DomainAddress::from_array(*src);

  std::optional<ControlMessage> message;
  if (*index == 2) {
    const auto error = reader.varint<std::uint32_t>();
    // Zero is the only error code accepted, so a new enumerator needs a change here as well.
    if (!error || *error != 0) return std::nullopt;
    message =
        ConnectRespErr{*request_id, src_ud, ConnectRespError::kTooManyRegisteredMemoryRegions};
  } else {
    auto rc = reader.endpoint();
    if (!rc) return std::nullopt;
    if (*index == 0) {
      message = ConnectReq{*request_id, src_ud, *rc};
    } else {
      auto regions = reader.regions();
      if (!regions) return std::nullopt;
      message = ConnectResp{*request_id, src_ud, *rc, std::move(*regions)};
    }
  }
  // A valid record must be used up exactly; leftover bytes reject the whole message.
  if (!reader.at_end()) return std::nullopt;
  return message;
}

// Reads an LZ4 length extension onto `length`: bytes of 255 continue it.
bool read_length_extension(std::span<const std::uint8_t> in, std::size_t& pos,
                           std::size_t& length) {
  // The first byte below 255 is added too and ends the run. A nibble of 15 followed by 255 and 10
  // gives 15 + 255 + 10 = 280, and a length of exactly 15 needs a closing 0 byte.
  while (true) {
    if (pos >= in.size()) return false;
    const std::uint8_t b = in[pos++];
    length += b;
    if (b != 255) return true;
  }
}

}  // namespace

// Decodes one raw LZ4 block by looping over sequences of literals followed by a match. The output
// never grows past capacity, and empty input is an error, since even an empty result takes one
// token byte.
std::optional<std::vector<std::uint8_t>> lz4_decode_block(std::span<const std::uint8_t> in,
                                                          std::size_t capacity) {
  if (in.empty()) return std::nullopt;
  // A block expands at most 255-fold, so the reservation is bounded by the
  // input whatever the caller's capacity says.
  std::vector<std::uint8_t> out;
  out.reserve(std::min(capacity, in.size() * 255));
  std::size_t pos = 0;
  while (true) {
    if (pos >= in.size()) return std::nullopt;  // ended right after a match
    const std::uint8_t token = in[pos++];
    // The high nibble counts literals and the low one the match: token 0x52 means 5 literals, then
    // a match of 2 + 4 = 6 bytes.
    std::size_t literals = token >> 4;
    if (literals == 15 && !read_length_extension(in, pos, literals)) return std::nullopt;
    // Both limits are checked before copying. Since out never exceeds capacity, neither
    // subtraction can wrap.
    if (literals > in.size() - pos || literals > capacity - out.size()) return std::nullopt;
    out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(pos),
               in.begin() + static_cast<std::ptrdiff_t>(pos + literals));
    pos += literals;
    // This is the only successful exit, and it must come before the offset is read because the
    // final sequence has none.
    if (pos == in.size()) return out;  // the last sequence: literals only
    if (in.size() - pos < 2) return std::nullopt;
    const std::size_t offset = std::size_t{in[pos]} | (std::size_t{in[pos + 1]} << 8);
    pos += 2;
    // The offset counts back from the end of the output, so it must be at least 1 and stay within
    // what has been produced.
    if (offset == 0 || offset > out.size()) return std::nullopt;
    std::size_t match = token & 0x0F;
    if (match == 15 && !read_length_extension(in, pos, match)) return std::nullopt;
    // LZ4 stores match lengths less the minimum of 4, and the extension bytes are added before
    // this step.
    match += 4;
    if (match > capacity - out.size()) return std::nullopt;
    // Byte by byte: a match may overlap the bytes it is producing.
    std::size_t from = out.size() - offset;
    // With "ab" already written, offset 2 and length 6 give "abababab", because later steps read
    // bytes pushed by earlier ones. Indexing from a fixed start also stays valid if the vector
    // reallocates.
    for (std::size_t i = 0; i < match; ++i) out.push_back(out[from + i]);
  }
}

std::vector<std::uint8_t> encode_message(const ControlMessage& message) {
  std::vector<std::uint8_t> record;
  RecordWriter writer(record);
  // The variant index goes on the wire, so reordering the alternatives of ControlMessage changes
  // the format.
  writer.varint(message.index());
  writer.varint(message_request_id(message));
  writer.raw(message_src_ud(message).bytes());
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, ConnectRespErr>) {
          writer.varint(static_cast<std::uint32_t>(m.error));
        } else {
          writer.endpoint(m.rc);
          if constexpr (std::is_same_v<T, ConnectResp>) {
            // The count comes before the elements because the reader has no other way to know
            // where the list stops.
            writer.varint(m.remote_memory_regions.size());
            for (const auto& r : m.remote_memory_regions) {
              writer.varint(r.base_ptr);
              writer.varint(r.len);
              writer.varint(r.rkey);
            }
          }
        }
      },
      message);

  const auto n = static_cast<std::uint32_t>(record.size());
  // Sized for the worst case, as data that does not compress can come out larger than the record;
  // the resize below trims it to the bytes really written.
  std::vector<std::uint8_t> payload(
      4 + static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(n))));
  for (int i = 0; i < 4; ++i)
    payload[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  const int block = LZ4_compress_default(reinterpret_cast<const char*>(record.data()),
                                         reinterpret_cast<char*>(payload.data() + 4),
                                         static_cast<int>(n), static_cast<int>(payload.size() - 4));
  payload.resize(4 + static_cast<std::size_t>(block));
  return payload;
}

std::optional<ControlMessage> decode_message(std::span<const std::uint8_t> payload) {
  if (payload.size() < 4) return std::nullopt;
  // Each byte is widened to 32 bits before shifting, so a high top byte does not land in the sign
  // bit of an int. Bytes 2C 01 00 00 give 300.
  const std::uint32_t n = std::uint32_t{payload[0]} | (std::uint32_t{payload[1]} << 8) |
                          (std::uint32_t{payload[2]} << 16) | (std::uint32_t{payload[3]} << 24);
  // The size from the prefix serves as the decoder's capacity, so a block that would expand beyond
  // it is rejected.
  const auto record = lz4_decode_block(payload.subspan(4), n);
  if (!record) return std::nullopt;
  return decode_record(*record);
}

}  // namespace control_protocol
}  // namespace kvharbor_transfer
