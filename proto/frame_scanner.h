// The relay's reading of the HTTP/2 bytes between gRPC and the engine
// server (see proto/relay.h).
//
// gRPC assembles a whole response message before it checks the message's
// size, so a server whose length prefix announces 4 GiB makes it hold 4 GiB.
// InboundScanner reads every frame the server sends on its way to gRPC,
// follows each stream's length-prefixed gRPC messages through its DATA
// frames and, at the prefix of a message above the limit, ends that stream
// for gRPC with trailers carrying grpc-status 11 and the limit text, resets
// the stream at the server, and from then on drops what the server still
// sends for it. The connection's flow-control window gets back every byte
// gRPC never sees (dropped data, padding), so the connection's other
// streams keep flowing. Everything else passes unchanged, but for DATA
// frames, which are re-framed: a message prefix split across two frames is
// held until it is whole, and padding is left out.
//
// OutboundScanner follows the frame boundaries of what gRPC sends, so that
// the relay's own frames for the server go between two of gRPC's.
//
// Thread-safety: externally synchronized; each relay owns its scanners.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

namespace kvharbor::rpc {

class InboundScanner {
 public:
  explicit InboundScanner(std::uint64_t max_message_bytes) : max_message_(max_message_bytes) {}

  struct Output {
    std::string to_client;  // bytes for gRPC, in order
    std::string to_server;  // whole frames for the server
  };

  // Consumes the next bytes from the server (split anywhere) and appends
  // what they lead to.
  void feed(std::span<const std::uint8_t> bytes, Output& out);

  // The server's first frame was its SETTINGS: it speaks HTTP/2.
  bool settings_seen() const { return settings_seen_; }
  // The first frame was something else: not an HTTP/2 server.
  bool not_http2() const { return not_http2_; }
  // The server has sent GOAWAY: it takes no new streams.
  bool goaway_seen() const { return goaway_seen_; }

 private:
  // Where a stream is in its gRPC messages.
  struct Stream {
    std::array<std::uint8_t, 5> prefix{};
    std::size_t prefix_fill = 0;  // bytes of the next prefix held back
    std::uint64_t body_left = 0;  // bytes of the current message to come
    bool dropped = false;         // ended for gRPC: nothing more goes through
  };

  void begin_frame(Output& out);
  void end_frame(Output& out);
  void data_bytes(std::span<const std::uint8_t> bytes, Output& out);
  void message_bytes(std::span<const std::uint8_t> bytes, Output& out);
  void unseen(std::uint64_t n);
  // Hands the data gathered for the current DATA frame to gRPC.
  void flush_data(Output& out, bool end_stream);
  void give_back(Output& out);

  const std::uint64_t max_message_;
  std::array<std::uint8_t, 9> header_{};
  std::size_t header_fill_ = 0;
  std::uint32_t length_ = 0;
  std::uint8_t type_ = 0;
  std::uint8_t flags_ = 0;
  std::uint32_t stream_id_ = 0;
  std::uint32_t left_ = 0;  // payload bytes of the current frame to come

  // The current DATA frame.
  bool data_frame_ = false;
  bool need_pad_length_ = false;
  std::uint32_t data_left_ = 0;  // message bytes of the frame to come
  std::uint32_t padding_left_ = 0;
  std::string data_;  // gathered for gRPC, not yet handed over
  Stream* stream_ = nullptr;
  // Payload bytes gRPC will never see: returned to the connection window,
  // and those of a live stream to the stream window too.
  std::uint64_t unseen_connection_ = 0;
  std::uint64_t unseen_stream_ = 0;

  std::unordered_map<std::uint32_t, Stream> streams_;
  bool first_frame_ = true;
  bool settings_seen_ = false;
  bool not_http2_ = false;
  bool goaway_seen_ = false;
};

class OutboundScanner {
 public:
  // Consumes the next bytes gRPC sends. Returns the first offset within
  // them, 0 to size, at which gRPC has just completed a frame (or the
  // connection preface), or nullopt when there is none.
  std::optional<std::size_t> feed(std::span<const std::uint8_t> bytes);

  // Everything fed so far ends at a frame boundary.
  bool at_boundary() const { return preface_left_ == 0 && header_fill_ == 0 && left_ == 0; }

 private:
  std::size_t preface_left_ = 24;  // "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
  std::array<std::uint8_t, 9> header_{};
  std::size_t header_fill_ = 0;
  std::uint32_t left_ = 0;
};

}  // namespace kvharbor::rpc
