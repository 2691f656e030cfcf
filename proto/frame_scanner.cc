/*
 * Filters the HTTP/2 bytes coming from the server so that gRPC messages above a size limit never
 * reach gRPC. InboundScanner::feed() collects each frame header, passes other frames through and
 * takes DATA apart into message prefixes and bodies, which flush_data() packs into new frames. An
 * oversized message ends its stream with made-up trailers towards gRPC and a reset towards the
 * server. Bytes that gRPC does not see are counted and their flow-control window is returned.
 * OutboundScanner tracks frame boundaries in the other direction. Both keep state between calls,
 * so input may be cut anywhere but must arrive in order.
 */
#include "proto/frame_scanner.h"

#include <algorithm>
#include <cstring>

#include "proto/rpc_status.h"

namespace kvharbor::rpc {

namespace {

constexpr std::uint8_t kData = 0x0;
constexpr std::uint8_t kHeaders = 0x1;
constexpr std::uint8_t kRstStream = 0x3;
constexpr std::uint8_t kSettings = 0x4;
constexpr std::uint8_t kGoaway = 0x7;
constexpr std::uint8_t kWindowUpdate = 0x8;

// Flags mean something only together with the frame type: kEndStream and kAck are the same bit, so
// the type has to be tested as well.
constexpr std::uint8_t kEndStream = 0x1;
constexpr std::uint8_t kAck = 0x1;
constexpr std::uint8_t kEndHeaders = 0x4;
constexpr std::uint8_t kPadded = 0x8;

// Two separate number spaces: kCancel is an HTTP/2 error code for RST_STREAM, kOutOfRange a gRPC
// status for the trailers.
constexpr std::uint32_t kCancel = 0x8;
constexpr int kOutOfRange = 11;

// The largest frame every HTTP/2 peer must accept.
constexpr std::size_t kMaxFrame = 16384;
constexpr std::uint64_t kMaxWindowIncrement = 0x7fffffff;

std::uint32_t read_u24(const std::uint8_t* p) { return (p[0] << 16) | (p[1] << 8) | p[2]; }

// The first byte is widened before the shift; as a plain int, a value of 0x80 or more would run
// into the sign bit.
std::uint32_t read_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

void append_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void append_frame_header(std::string& out, std::size_t length, std::uint8_t type,
                         std::uint8_t flags, std::uint32_t stream) {
  out.push_back(static_cast<char>(length >> 16));
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  append_u32(out, stream & 0x7fffffff);
}

// Writes nothing for n = 0, as HTTP/2 forbids an increment of zero. A larger n than one frame can
// carry is split: 0x80000000 becomes 0x7fffffff and then 1.
void append_window_update(std::string& out, std::uint32_t stream, std::uint64_t n) {
  while (n > 0) {
    const std::uint64_t step = std::min(n, kMaxWindowIncrement);
    append_frame_header(out, 4, kWindowUpdate, 0, stream);
    append_u32(out, static_cast<std::uint32_t>(step));
    n -= step;
  }
}

void append_rst_stream(std::string& out, std::uint32_t stream, std::uint32_t code) {
  append_frame_header(out, 4, kRstStream, 0, stream);
  append_u32(out, code);
}

// An HPACK integer with an n-bit prefix whose other bits are 0 (RFC 7541
// section 5.1).
void append_hpack_int(std::string& out, std::uint64_t value, int prefix_bits) {
  const std::uint64_t max = (1u << prefix_bits) - 1;
  if (value < max) {
    out.push_back(static_cast<char>(value));
    return;
  }
  // With a 7-bit prefix, 11 fits in one byte, while 300 becomes 7f ad 01: 127 first, then the
  // remaining 173 in groups of seven bits, lowest first, the high bit marking that more follow.
  // The last byte is written even when it is 0, as for 127 itself (7f 00).
  out.push_back(static_cast<char>(max));
  for (value -= max; value >= 128; value >>= 7) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
  }
  out.push_back(static_cast<char>(value));
}

// A literal field without indexing and with a literal name (RFC 7541
// section 6.2.2): it leaves gRPC's dynamic table as it was, so the server's
// own header blocks still decode after it.
void append_literal(std::string& out, std::string_view name, std::string_view value) {
  out.push_back(0x00);
  // A 7-bit prefix leaves the top bit 0, which tells the decoder that the string is raw and not
  // Huffman-coded.
  append_hpack_int(out, name.size(), 7);
  out.append(name);
  append_hpack_int(out, value.size(), 7);
  out.append(value);
}

// grpc-message carries its text percent-encoded: every byte outside
// printable ASCII, and "%" itself.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Unsigned, because a negative char would give a wrong index into kHex. "a%b" becomes "a%25b".
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b <= 0x7e && b != '%') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xf]);
    }
  }
  return out;
}

// The block has no ":status", so it can only follow response headers already sent. It goes out as
// one frame with END_HEADERS, without CONTINUATION, so it must stay within the peer's frame size.
void append_trailers(std::string& out, std::uint32_t stream, int code, std::string_view message) {
  std::string block;
  append_literal(block, "grpc-status", std::to_string(code));
  append_literal(block, "grpc-message", percent_encode(message));
  append_frame_header(out, block.size(), kHeaders, kEndStream | kEndHeaders, stream);
  out += block;
}

}  // namespace

void InboundScanner::feed(std::span<const std::uint8_t> bytes, Output& out) {
  while (!bytes.empty()) {
    if (header_fill_ < header_.size()) {
      const std::size_t n = std::min(header_.size() - header_fill_, bytes.size());
      std::memcpy(header_.data() + header_fill_, bytes.data(), n);
      header_fill_ += n;
      bytes = bytes.subspan(n);
      if (header_fill_ < header_.size()) break;
      begin_frame(out);
      // An empty frame has no payload to end it, so it ends here; otherwise an empty DATA frame
      // with END_STREAM at the end of the input would wait for later bytes.
      if (left_ == 0) end_frame(out);
      continue;
    }
    const std::size_t n = std::min<std::size_t>(left_, bytes.size());
    if (data_frame_) {
      data_bytes(bytes.first(n), out);
    } else {
      out.to_client.append(reinterpret_cast<const char*>(bytes.data()), n);
    }
    left_ -= static_cast<std::uint32_t>(n);
    bytes = bytes.subspan(n);
    if (left_ == 0) end_frame(out);
  }
  // Nothing waits for the rest of a frame: gRPC gets what has come.
  if (data_frame_) flush_data(out, false);
  give_back(out);
}

void InboundScanner::begin_frame(Output& out) {
  const std::uint8_t* h = header_.data();
  length_ = read_u24(h);
  type_ = h[3];
  flags_ = h[4];
  stream_id_ = read_u32(h + 5) & 0x7fffffff;
  left_ = length_;
  if (first_frame_) {
    first_frame_ = false;
    // A server must open with a SETTINGS frame that is no acknowledgement. Anything else sets
    // not_http2_, but scanning itself goes on.
    settings_seen_ = type_ == kSettings && (flags_ & kAck) == 0 && stream_id_ == 0;
    not_http2_ = !settings_seen_;
  }
  if (type_ == kGoaway) goaway_seen_ = true;
  // The header of a DATA frame is held back, since flush_data() writes new ones. DATA on stream 0
  // is invalid and is passed on as it came.
  data_frame_ = type_ == kData && stream_id_ != 0;
  if (!data_frame_) {
    out.to_client.append(reinterpret_cast<const char*>(h), header_.size());
    const bool stream_over =
        type_ == kRstStream || (type_ == kHeaders && (flags_ & kEndStream) != 0);
    if (stream_over) {
      if (const auto it = streams_.find(stream_id_); it != streams_.end()) {
        // A prefix half held back now never reaches gRPC.
        unseen_connection_ += it->second.prefix_fill;
        streams_.erase(it);
      }
    }
    return;
  }
  // The pointer is used until end_frame(). Frames do not interleave, so no other frame can erase
  // the entry in between.
  stream_ = &streams_[stream_id_];
  need_pad_length_ = (flags_ & kPadded) != 0;
  data_left_ = need_pad_length_ ? 0 : length_;
  padding_left_ = 0;
  unseen_stream_ = 0;
}

// The server has charged these bytes to its windows, but gRPC will not return what it never saw. A
// dropped stream has been reset, so only the connection's window still matters.
void InboundScanner::unseen(std::uint64_t n) {
  unseen_connection_ += n;
  if (!stream_->dropped) unseen_stream_ += n;
}

void InboundScanner::data_bytes(std::span<const std::uint8_t> bytes, Output& out) {
  while (!bytes.empty()) {
    if (need_pad_length_) {
      const std::uint32_t body = length_ - 1;
      // For length_ 10 and a pad length of 3, body is 9, data 6 and padding 3. A pad length of 20
      // is cut to 9, so data_left_ cannot wrap below zero. length_ is at least 1 here, as this
      // byte belongs to it.
      padding_left_ = std::min<std::uint32_t>(bytes[0], body);
      data_left_ = body - padding_left_;
      need_pad_length_ = false;
      unseen(1);
      bytes = bytes.subspan(1);
    } else if (data_left_ > 0) {
      const std::size_t n = std::min<std::size_t>(data_left_, bytes.size());
      message_bytes(bytes.first(n), out);
      data_left_ -= static_cast<std::uint32_t>(n);
      bytes = bytes.subspan(n);
    } else {
      const std::size_t n = std::min<std::size_t>(padding_left_, bytes.size());
      unseen(n);
      padding_left_ -= static_cast<std::uint32_t>(n);
      bytes = bytes.subspan(n);
    }
  }
}

void InboundScanner::message_bytes(std::span<const std::uint8_t> bytes, Output& out) {
  Stream& s = *stream_;
  while (!bytes.empty()) {
    if (s.dropped) {
      unseen_connection_ += bytes.size();
      return;
    }
    if (s.body_left > 0) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(s.body_left, bytes.size()));
      data_.append(reinterpret_cast<const char*>(bytes.data()), n);
      s.body_left -= n;
      bytes = bytes.subspan(n);
      continue;
    }
    // The prefix is five bytes, a compression flag and a big-endian length, and may be spread over
    // several frames. It is held back until whole, because the decision to drop depends on it.
    const std::size_t n = std::min(s.prefix.size() - s.prefix_fill, bytes.size());
    std::memcpy(s.prefix.data() + s.prefix_fill, bytes.data(), n);
    s.prefix_fill += n;
    bytes = bytes.subspan(n);
    if (s.prefix_fill < s.prefix.size()) continue;
    s.prefix_fill = 0;
    const std::uint64_t length = read_u32(s.prefix.data() + 1);
    if (length > max_message_) {
      // What came before the prefix still reaches gRPC, then the stream
      // ends for it; the prefix itself never does.
      flush_data(out, false);
      // The entry stays in streams_ so that DATA still arriving for the stream is recognized,
      // discarded and returned to the connection's window.
      s.dropped = true;
      unseen_connection_ += s.prefix.size();
      append_trailers(out.to_client, stream_id_, kOutOfRange,
                      message_too_large("decoded", length, max_message_));
      append_rst_stream(out.to_server, stream_id_, kCancel);
      continue;
    }
    data_.append(reinterpret_cast<const char*>(s.prefix.data()), s.prefix.size());
    s.body_left = length;
  }
}

void InboundScanner::flush_data(Output& out, bool end_stream) {
  if (data_.empty() && !end_stream) return;
  std::size_t off = 0;
  // Runs at least once, so END_STREAM without data still yields an empty frame. 40000 bytes become
  // frames of 16384, 16384 and 7232, and only the last may carry END_STREAM.
  do {
    const std::size_t n = std::min(kMaxFrame, data_.size() - off);
    const bool last = off + n == data_.size();
    append_frame_header(out.to_client, n, kData, last && end_stream ? kEndStream : 0, stream_id_);
    out.to_client.append(data_, off, n);
    off += n;
  } while (off < data_.size());
  data_.clear();
}

void InboundScanner::end_frame(Output& out) {
  header_fill_ = 0;
  if (!data_frame_) return;
  data_frame_ = false;
  const bool end_stream = (flags_ & kEndStream) != 0;
  Stream& s = *stream_;
  if (!s.dropped) {
    if (end_stream && s.prefix_fill > 0) {
      // The stream ends inside a prefix: gRPC judges the cut message itself.
      data_.append(reinterpret_cast<const char*>(s.prefix.data()), s.prefix_fill);
      s.prefix_fill = 0;
    }
    flush_data(out, end_stream);
    // A stream that has ended needs no more window, so the update is skipped then.
    if (!end_stream) append_window_update(out.to_server, stream_id_, unseen_stream_);
  }
  unseen_stream_ = 0;
  stream_ = nullptr;
  if (end_stream) streams_.erase(stream_id_);
}

// Runs once per feed(), after all its frames, so the connection gets one total; stream windows are
// returned frame by frame.
void InboundScanner::give_back(Output& out) {
  append_window_update(out.to_server, 0, unseen_connection_);
  unseen_connection_ = 0;
}

// Returns the offset of the first frame boundary in bytes, or nullopt when there is none. With 5
// payload bytes outstanding and 20 given, that is 5; at a boundary already, it is 0. The end of
// the preface counts too. The loop goes on after the first find, since the state must cover all
// the input.
std::optional<std::size_t> OutboundScanner::feed(std::span<const std::uint8_t> bytes) {
  std::optional<std::size_t> first;
  if (at_boundary()) first = 0;
  std::size_t pos = 0;
  const auto boundary = [&] {
    if (!first) first = pos;
  };
  while (pos < bytes.size()) {
    const std::size_t rest = bytes.size() - pos;
    if (preface_left_ > 0) {
      const std::size_t n = std::min(preface_left_, rest);
      preface_left_ -= n;
      pos += n;
      if (preface_left_ == 0) boundary();
    } else if (left_ > 0) {
      const std::size_t n = std::min<std::size_t>(left_, rest);
      left_ -= static_cast<std::uint32_t>(n);
      pos += n;
      if (left_ == 0) boundary();
    } else {
      const std::size_t n = std::min(header_.size() - header_fill_, rest);
      std::memcpy(header_.data() + header_fill_, bytes.data() + pos, n);
      header_fill_ += n;
      pos += n;
      if (header_fill_ == header_.size()) {
        header_fill_ = 0;
        left_ = read_u24(header_.data());
        // A frame without payload ends with its header, so the boundary is noted here.
        if (left_ == 0) boundary();
      }
    }
  }
  return first;
}

}  // namespace kvharbor::rpc
