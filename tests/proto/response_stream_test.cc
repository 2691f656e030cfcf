// ResponseStream fed byte by byte and in odd pieces: the messages it keeps
// and drops, the size cut at the prefix, and the status it ends with.
#include "proto/response_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kvharbor::rpc::percent_decode;
using kvharbor::rpc::ResponseStream;
using kvharbor::rpc::RpcStatus;

// Puts the five-byte gRPC prefix before the message: a zero flag byte, then the length with its
// highest byte first. For "first" the prefix is 0, 0, 0, 0, 5.
std::string framed(const std::string& message) {
  const auto n = static_cast<std::uint32_t>(message.size());
  std::string out = {'\0', static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + message;
}

// Feeds `bytes` in pieces of `piece` bytes; false once the stream refused.
bool feed(ResponseStream& stream, const std::string& bytes, std::size_t piece) {
  // The piece size must be above zero or the loop would never advance. Empty input makes no
  // on_data call and counts as accepted.
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    // substr shortens the last piece to what is left. The copy lives for one iteration only, so a
    // message spread over several pieces comes out right only if the stream stores the bytes
    // itself.
    const std::string part = bytes.substr(at, piece);
    if (!stream.on_data({reinterpret_cast<const std::uint8_t*>(part.data()), part.size()})) {
      return false;
    }
  }
  return true;
}

// The three messages take 10 + 5 + 15 = 30 bytes framed, so piece sizes 1 to 30 cut at every kind
// of place: inside a prefix, inside a body, and with several messages in one piece. The empty and
// second messages must not replace the first.
TEST(ResponseStream, KeepsTheFirstMessageWhateverThePieces) {
  const std::string data = framed("first") + framed("") + framed("second one");
  for (std::size_t piece = 1; piece <= data.size(); ++piece) {
    SCOPED_TRACE(piece);
    ResponseStream stream(64);
    ASSERT_TRUE(feed(stream, data, piece));
    // The status arrives after the data, as gRPC trailers do.
    stream.on_header("grpc-status", "0");
    ASSERT_TRUE(stream.message().has_value());
    EXPECT_EQ(*stream.message(), "first");
    EXPECT_EQ(stream.status_at_end(), RpcStatus(0, ""));
  }
}

TEST(ResponseStream, RefusesAMessageAboveTheLimitAtItsPrefix) {
  ResponseStream stream(10);
  // The prefix alone, claiming 11 bytes: refused before any body byte.
  EXPECT_FALSE(feed(stream, framed(std::string(11, 'x')).substr(0, 5), 1));
  // The fatal check keeps the next line from dereferencing an empty optional.
  ASSERT_TRUE(stream.refusal().has_value());
  EXPECT_EQ(*stream.refusal(),
            RpcStatus(11,
                      "Error, decoded message length too large: found 11 bytes, the limit is: 10 "
                      "bytes"));
  // The limit is inclusive: exactly 10 bytes pass. With pieces of 3, the second piece holds the
  // last two prefix bytes and the first body byte.
  ResponseStream at_limit(10);
  EXPECT_TRUE(feed(at_limit, framed(std::string(10, 'x')), 3));
  EXPECT_FALSE(at_limit.refusal().has_value());
}

TEST(ResponseStream, StatusAtTheEnd) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string data;
    RpcStatus status;
  };
  // Codes outside 0 to 16, and text that is not wholly a number, become 2 with an empty message.
  // An HTTP error decides the status only when no grpc-status came: 503 alone gives 14, but with
  // grpc-status 3 it gives 3. Seven bytes of framed("whole") are the prefix and two of five body
  // bytes, so even status 0 ends as 13.
  const std::vector<Case> cases = {
      {"ok", {{":status", "200"}, {"grpc-status", "0"}}, framed("m"), RpcStatus(0, "")},
      {"an error, its message decoded",
       {{":status", "200"}, {"grpc-status", "5"}, {"grpc-message", "no%20%22x%22 100%"}},
       "",
       RpcStatus(5, "no \"x\" 100%")},
      {"a code past 16", {{"grpc-status", "17"}}, "", RpcStatus(2, "")},
      {"a negative code", {{"grpc-status", "-1"}}, "", RpcStatus(2, "")},
      {"not a number", {{"grpc-status", "1x"}}, "", RpcStatus(2, "")},
      {"empty", {{"grpc-status", ""}}, "", RpcStatus(2, "")},
      {"an HTTP error without grpc-status",
       {{":status", "503"}},
       "",
       RpcStatus(14, "Received http2 header with status: 503")},
      {"an HTTP error with grpc-status",
       {{":status", "503"}, {"grpc-status", "3"}},
       "",
       RpcStatus(3, "")},
      {"ok but inside a message",
       {{":status", "200"}, {"grpc-status", "0"}},
       framed("whole").substr(0, 7),
       RpcStatus(13, "the response ended inside a message")},
      {"no grpc-status",
       {{":status", "200"}},
       "",
       RpcStatus(2, "the response ended without a grpc-status")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseStream stream(64);
    // Here the headers all precede the data, unlike in the first test, so a grpc-status seen early
    // must still be weighed against how the data ends.
    for (const auto& [name, value] : c.headers) stream.on_header(name, value);
    ASSERT_TRUE(feed(stream, c.data, 2));
    EXPECT_EQ(stream.status_at_end(), c.status);
  }
}

// An escape that is cut short or has non-hex digits stays as written, so "a%4" and "%zz" come back
// unchanged. Decoding works byte by byte: three escapes yield the three UTF-8 bytes of one
// character.
TEST(ResponseStream, PercentDecoding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"plain", "plain"}, {"%41%62", "Ab"}, {"%", "%"},
      {"%4", "%4"},     {"a%4", "a%4"},     {"%zz", "%zz"},   {"%e2%9c%93", "\xe2\x9c\x93"},
      {"100%", "100%"},
  };
  for (const auto& [text, decoded] : cases) EXPECT_EQ(percent_decode(text), decoded) << text;
}

}  // namespace
