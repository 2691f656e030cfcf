// Which endpoint texts are URIs, which can be connected to, and where to.
#include "proto/endpoint.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using kvharbor::rpc::parse_uri;
using kvharbor::rpc::resolve;
using kvharbor::rpc::server_address;
using kvharbor::rpc::ServerAddress;

// Being a URI reference is less than being connectable: "/path" parses here and has no server
// address in the next test.
TEST(Endpoint, UriReferences) {
  for (const char* text :
       {"http://127.0.0.1:50055", "http://127.0.0.1:50055/", "HTTP://h:1", "https://h:1/a/b?x=1#f",
        "ftp://h", "localhost:50055", "localhost", "/path", "*", "http://[::1]:50055",
        "http://u:p@h:1", "h:", "http://h/%41", "unix-abstract://x"}) {
    EXPECT_TRUE(parse_uri(text).has_value()) << text;
  }
  for (const char* text :
       {"", "http://127.0.0.1 :50055", "a b", "http://[::1", "http://h:1:2", "http://h:port",
        "http://", "h/x", "http://h/%4", "http://h/\x01", "http://h/<", "http://\xc3\xa9"}) {
    EXPECT_FALSE(parse_uri(text).has_value()) << text;
  }
}

TEST(Endpoint, OnlyHttpUrisWithAHostConnect) {
  struct Case {
    const char* text;
    // nullopt means that the text parses but gives nowhere to connect.
    std::optional<ServerAddress> address;
  };
  const Case cases[] = {
      {"http://127.0.0.1:50055", ServerAddress{"127.0.0.1", 50055, "127.0.0.1:50055"}},
      {"http://127.0.0.1:50055/", ServerAddress{"127.0.0.1", 50055, "127.0.0.1:50055"}},
      {"Http://localhost", ServerAddress{"localhost", 80, "localhost"}},
      {"http://h:", ServerAddress{"h", 80, "h:"}},
      {"http://[::1]:9", ServerAddress{"::1", 9, "[::1]:9"}},
      {"http://user@h:9", ServerAddress{"h", 9, "h:9"}},
      {"https://h:9", std::nullopt},
      {"ftp://h:9", std::nullopt},
      {"h:9", std::nullopt},
      {"/path", std::nullopt},
      {"http://h:65536", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto uri = parse_uri(c.text);
    // Requiring the parse to succeed makes a nullopt below the answer of server_address itself.
    ASSERT_TRUE(uri.has_value());
    const auto address = server_address(*uri);
    ASSERT_EQ(address.has_value(), c.address.has_value());
    if (!address) continue;
    EXPECT_EQ(address->host, c.address->host);
    EXPECT_EQ(address->port, c.address->port);
    EXPECT_EQ(address->authority, c.address->authority);
  }
}

// Expects a successful resolution: value() throws on an error, which fails the calling test.
std::vector<std::string> texts(const kvharbor::rpc::Resolution& found) {
  std::vector<std::string> out;
  for (const auto& address : found.value()) out.push_back(address.text());
  return out;
}

TEST(Endpoint, ResolvesEveryAddressWithThePort) {
  EXPECT_EQ(texts(resolve({"127.0.0.1", 50055, ""})), std::vector<std::string>{"127.0.0.1:50055"});
  EXPECT_EQ(texts(resolve({"::1", 7, ""})), std::vector<std::string>{"[::1]:7"});
  // localhost is the loopback of one family or both, each address once.
  const auto local = resolve({"localhost", 7, ""});
  ASSERT_TRUE(local.has_value()) << local.error();
  for (const std::string& text : texts(local)) {
    EXPECT_TRUE(text == "127.0.0.1:7" || text == "[::1]:7") << text;
  }
  const std::vector<std::string> all = texts(local);
  // A set drops duplicates, so equal sizes mean that no address was listed twice.
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
  // The .invalid domain is reserved, so the name has no address. The end of the error text is left
  // open, as the reason can differ between systems.
  const auto missing = resolve({"no-such-host.invalid", 7, ""});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("failed to resolve host no-such-host.invalid: "))
      << missing.error();
}

}  // namespace
