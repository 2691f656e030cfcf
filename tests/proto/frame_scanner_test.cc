// What the relay's scanners make of HTTP/2 bytes: frames pass unchanged, a
// response message passes whole however its frames split it, and a message
// above the limit ends its stream at the prefix without disturbing others.
#include "proto/frame_scanner.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using kvharbor::rpc::InboundScanner;
using kvharbor::rpc::OutboundScanner;

constexpr std::uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6,
                       kGoaway = 7, kWindowUpdate = 8;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4, kPadded = 0x8;
constexpr std::uint64_t kLimit = 100;

std::string u32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  const std::string& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  return std::string{static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n),
                     static_cast<char>(type), static_cast<char>(flags)} +
         u32(stream) + payload;
}

// A length-prefixed gRPC message of `size` bytes.
std::string message(std::uint32_t size, char fill = 'm') {
  return std::string(1, '\0') + u32(size) + std::string(size, fill);
}

const std::string kSettingsFrame = frame(kSettings, 0, 0, "");

struct Frame {
  std::uint8_t type;
  std::uint8_t flags;
  std::uint32_t stream;
  std::string payload;
  bool operator==(const Frame&) const = default;
};

std::vector<Frame> frames_of(const std::string& bytes) {
  std::vector<Frame> out;
  for (std::size_t i = 0; i + 9 <= bytes.size();) {
    const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[i + k]); };
    const std::uint32_t n = (b(0) << 16) | (b(1) << 8) | b(2);
    const std::uint32_t stream = ((b(5) & 0x7f) << 24) | (b(6) << 16) | (b(7) << 8) | b(8);
    out.push_back({b(3), b(4), stream, bytes.substr(i + 9, n)});
    i += 9 + n;
  }
  return out;
}

// Feeds `input` whole, or one byte at a time, into a fresh scanner.
struct Fed {
  InboundScanner scanner{kLimit};
  InboundScanner::Output out;
};

Fed feed(const std::string& input, bool bytewise) {
  Fed fed;
  const auto* p = reinterpret_cast<const std::uint8_t*>(input.data());
  if (!bytewise) {
    fed.scanner.feed({p, input.size()}, fed.out);
  } else {
    for (std::size_t i = 0; i < input.size(); ++i) fed.scanner.feed({p + i, 1}, fed.out);
  }
  return fed;
}

// What gRPC gets per stream: the DATA payload joined, and whether the last
// DATA frame ended the stream.
struct StreamData {
  std::string bytes;
  bool ended = false;
};

std::map<std::uint32_t, StreamData> data_by_stream(const std::string& to_client) {
  std::map<std::uint32_t, StreamData> out;
  for (const Frame& f : frames_of(to_client)) {
    if (f.type != kData) continue;
    out[f.stream].bytes += f.payload;
    out[f.stream].ended = (f.flags & kEndStream) != 0;
  }
  return out;
}

// Window increments the scanner gave back, per stream (0: the connection).
std::map<std::uint32_t, std::uint64_t> windows_given_back(const std::string& to_server) {
  std::map<std::uint32_t, std::uint64_t> out;
  for (const Frame& f : frames_of(to_server)) {
    if (f.type != kWindowUpdate) continue;
    const auto* p = reinterpret_cast<const std::uint8_t*>(f.payload.data());
    out[f.stream] += (std::uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
  }
  return out;
}

// The fields of a header block made of literal fields without indexing
// (names and values shorter than 127 bytes), as the scanner writes them.
std::map<std::string, std::string> literal_fields(const std::string& block) {
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < block.size();) {
    EXPECT_EQ(block[i], '\0');
    const std::size_t name_size = static_cast<std::uint8_t>(block[i + 1]);
    const std::string name = block.substr(i + 2, name_size);
    const std::size_t value_size = static_cast<std::uint8_t>(block[i + 2 + name_size]);
    out[name] = block.substr(i + 3 + name_size, value_size);
    i += 3 + name_size + value_size;
  }
  return out;
}

TEST(InboundScanner, FramesOtherThanDataPassUnchanged) {
  const std::string input =
      kSettingsFrame + frame(kSettings, 0x1, 0, "") + frame(kHeaders, kEndHeaders, 1, "\x88") +
      frame(kPing, 0, 0, std::string(8, 'p')) + frame(kWindowUpdate, 0, 0, u32(1000)) +
      frame(kHeaders, kEndStream | kEndHeaders, 1, "\x40\x01x\x01y") +
      frame(kGoaway, 0, 0, u32(1) + u32(0));
  for (const bool bytewise : {false, true}) {
    SCOPED_TRACE(bytewise ? "byte by byte" : "whole");
    const Fed fed = feed(input, bytewise);
    EXPECT_EQ(fed.out.to_client, input);
    EXPECT_EQ(fed.out.to_server, "");
    EXPECT_TRUE(fed.scanner.settings_seen());
    EXPECT_FALSE(fed.scanner.not_http2());
    EXPECT_TRUE(fed.scanner.goaway_seen());
  }
}

TEST(InboundScanner, AServerFirstSendsItsSettings) {
  for (const std::string& first :
       {frame(kHeaders, kEndHeaders, 1, "\x88"), frame(kSettings, 0x1, 0, ""),
        std::string("HTTP/1.1 400 Bad Request\r\n\r\n")}) {
    const Fed fed = feed(first, false);
    EXPECT_FALSE(fed.scanner.settings_seen());
    EXPECT_TRUE(fed.scanner.not_http2());
    EXPECT_EQ(fed.out.to_client, first);  // gRPC judges the bytes itself
  }
}

struct SplitCase {
  const char* name;
  std::vector<std::string> frames;  // after the server's SETTINGS
  std::string stream1;              // what gRPC must get on stream 1
  std::uint64_t unseen;             // padding given back
};

std::vector<SplitCase> split_cases() {
  const std::string limit = message(kLimit);
  std::vector<SplitCase> cases = {
      {"an empty message", {frame(kData, kEndStream, 1, message(0))}, message(0), 0},
      {"a message of the limit", {frame(kData, kEndStream, 1, limit)}, limit, 0},
      {"two messages in one frame",
       {frame(kData, kEndStream, 1, message(3) + message(4))},
       message(3) + message(4),
       0},
      {"a message over three frames",
       {frame(kData, 0, 1, limit.substr(0, 30)), frame(kData, 0, 1, limit.substr(30, 40)),
        frame(kData, kEndStream, 1, limit.substr(70))},
       limit,
       0},
      {"an empty frame ends the stream",
       {frame(kData, 0, 1, message(2)), frame(kData, kEndStream, 1, "")},
       message(2),
       0},
      {"padding is left out and given back",
       {frame(kData, kPadded, 1, std::string(1, '\x03') + message(2) + "pad"),
        frame(kData, kPadded | kEndStream, 1, std::string(1, '\0') + message(1))},
       message(2) + message(1),
       4 + 1},
  };
  // The prefix of the second message cut after every one of its bytes.
  const std::string two = message(5) + message(6);
  for (std::size_t cut = 5 + 5 + 1; cut < 5 + 5 + 5; ++cut) {
    cases.push_back(
        {"a prefix split between frames",
         {frame(kData, 0, 1, two.substr(0, cut)), frame(kData, kEndStream, 1, two.substr(cut))},
         two,
         0});
  }
  return cases;
}

TEST(InboundScanner, MessagesWithinTheLimitReachGrpcWhole) {
  for (const SplitCase& c : split_cases()) {
    std::string input = kSettingsFrame;
    for (const std::string& f : c.frames) input += f;
    for (const bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bytewise ? ", byte by byte" : ", whole"));
      const Fed fed = feed(input, bytewise);
      const auto data = data_by_stream(fed.out.to_client);
      ASSERT_EQ(data.count(1), 1u);
      EXPECT_EQ(data.at(1).bytes, c.stream1);
      EXPECT_TRUE(data.at(1).ended);
      for (const Frame& f : frames_of(fed.out.to_client)) {
        EXPECT_LE(f.payload.size(), 16384u);
        EXPECT_EQ(f.flags & kPadded, 0);
      }
      const auto windows = windows_given_back(fed.out.to_server);
      EXPECT_EQ(windows.contains(0) ? windows.at(0) : 0, c.unseen);
    }
  }
}

TEST(InboundScanner, AMessageAboveTheLimitEndsItsStreamAtThePrefix) {
  // Stream 1: a message within the limit, then one that claims limit + 1
  // (its prefix split between two frames), then more of it; stream 3 goes
  // on meanwhile; the server then ends stream 1 with trailers.
  const std::string over = std::string(1, '\0') + u32(kLimit + 1) + std::string(20, 'x');
  const std::string headers3 = frame(kHeaders, kEndHeaders, 3, "\x88");
  const std::string trailers1 = frame(kHeaders, kEndStream | kEndHeaders, 1, "\x40\x01x\x01y");
  const std::string input =
      kSettingsFrame + frame(kHeaders, kEndHeaders, 1, "\x88") + headers3 +
      frame(kData, 0, 1, message(3) + over.substr(0, 2)) + frame(kData, 0, 1, over.substr(2)) +
      frame(kData, kEndStream, 3, message(4)) +
      frame(kData, kPadded, 1, std::string(1, '\x02') + "yyy" + "pp") + trailers1;
  for (const bool bytewise : {false, true}) {
    SCOPED_TRACE(bytewise ? "byte by byte" : "whole");
    const Fed fed = feed(input, bytewise);
    const auto data = data_by_stream(fed.out.to_client);
    EXPECT_EQ(data.at(1).bytes, message(3));
    EXPECT_FALSE(data.at(1).ended);
    EXPECT_EQ(data.at(3).bytes, message(4));
    EXPECT_TRUE(data.at(3).ended);
    // gRPC's stream 1 ends with the limit's trailers, before anything of
    // the message above it; the server's own trailers still follow, for
    // gRPC's header table.
    std::vector<Frame> trailers;
    for (const Frame& f : frames_of(fed.out.to_client)) {
      if (f.type == kHeaders && f.stream == 1 && (f.flags & kEndStream)) trailers.push_back(f);
    }
    ASSERT_EQ(trailers.size(), 2u);
    EXPECT_EQ(trailers[0].flags, kEndStream | kEndHeaders);
    EXPECT_EQ(literal_fields(trailers[0].payload),
              (std::map<std::string, std::string>{
                  {"grpc-status", "11"},
                  {"grpc-message",
                   "Error, decoded message length too large: found 101 bytes, the limit is: 100 "
                   "bytes"}}));
    EXPECT_EQ(trailers[1].payload, frames_of(trailers1)[0].payload);
    // The server is told to stop, and gets back every byte gRPC never saw:
    // the prefix, the 20 bytes after it and the whole padded frame.
    std::vector<Frame> resets;
    for (const Frame& f : frames_of(fed.out.to_server)) {
      if (f.type == kRstStream) resets.push_back(f);
    }
    EXPECT_EQ(resets, (std::vector<Frame>{{kRstStream, 0, 1, u32(0x8)}}));
    EXPECT_EQ(windows_given_back(fed.out.to_server),
              (std::map<std::uint32_t, std::uint64_t>{{0, 5 + 20 + 6}}));
  }
}

TEST(InboundScanner, TheLargestLengthAPrefixCanClaimIsCaught) {
  const std::string input = kSettingsFrame + frame(kHeaders, kEndHeaders, 1, "\x88") +
                            frame(kData, 0, 1, std::string(1, '\0') + u32(0xffffffff));
  const Fed fed = feed(input, false);
  EXPECT_NE(fed.out.to_client.find("found 4294967295 bytes"), std::string::npos);
  EXPECT_TRUE(data_by_stream(fed.out.to_client).empty());
}

TEST(OutboundScanner, FindsWhereGrpcsFramesEnd) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string settings = frame(kSettings, 0, 0, std::string(6, 's'));
  const std::string headers = frame(kHeaders, kEndHeaders, 1, std::string(10, 'h'));
  const std::string stream = preface + settings + headers;
  struct Case {
    std::vector<std::size_t> chunks;  // sizes fed in turn
    std::vector<std::optional<std::size_t>> boundaries;
  };
  const std::size_t p = preface.size(), s = settings.size(), h = headers.size();
  const Case cases[] = {
      {{stream.size()}, {p}},
      {{p, s, h}, {p, 0, 0}},  // each chunk starts where a frame ended
      {{p - 1, 1 + s + 3, h - 3}, {std::nullopt, 1, h - 3}},
      {{p + 4, s - 4 + 2, h - 2}, {p, s - 4, h - 2}},
  };
  for (const Case& c : cases) {
    OutboundScanner scanner;
    EXPECT_FALSE(scanner.at_boundary());
    std::size_t at = 0;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(stream.data()) + at;
      EXPECT_EQ(scanner.feed({bytes, c.chunks[i]}), c.boundaries[i]) << "chunk " << i;
      at += c.chunks[i];
    }
    EXPECT_TRUE(scanner.at_boundary());
    // At a boundary, the next bytes may follow at once.
    EXPECT_EQ(scanner.feed({reinterpret_cast<const std::uint8_t*>(headers.data()), 3}), 0u);
    EXPECT_FALSE(scanner.at_boundary());
  }
}

}  // namespace
