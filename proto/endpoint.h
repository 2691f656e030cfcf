// The engine server's endpoint: the URI text the caller gives, checked and
// turned into the addresses the client connects to.
//
// The text is read as a URI reference in the generic syntax: an absolute URI
// ("http://127.0.0.1:50055/"), an authority alone ("localhost:50055") or an
// absolute path ("/x"). Only an absolute "http" URI with a host can be
// connected to; plain-text HTTP/2 is the only transport.
//
// Thread-safety: stateless functions, safe from any thread. resolve() blocks
// on the system resolver.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvharbor::rpc {

// The endpoint used when the caller names none.
inline constexpr std::string_view kDefaultEndpoint = "http://127.0.0.1:50055";

// The parts of a URI reference that connecting needs; absent parts are
// nullopt.
struct Uri {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;  // as written, userinfo included
};

// nullopt when `text` is not a URI reference.
std::optional<Uri> parse_uri(std::string_view text);

// Where to connect: the host (IPv6 literals without brackets), the port and
// the ":authority" the requests carry (host and port as written).
struct ServerAddress {
  std::string host;
  std::uint16_t port;
  std::string authority;
};

// The address of an absolute "http" URI (scheme compared without regard to
// case; port 80 when none is written), or nullopt when the URI cannot be
// connected to: another or no scheme, no host, a port above 65535.
std::optional<ServerAddress> server_address(const Uri& uri);

// One address a connection may be made to, port included.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
  // "127.0.0.1:50055", "[::1]:50055".
  std::string text() const;
};

// Where a host name leads: every address, in the order to try them.
using Resolution = std::expected<std::vector<SocketAddress>, std::string>;

// Finds the addresses of a server's host.
using Resolver = std::function<Resolution(const ServerAddress&)>;

// The system resolver: every address of the host, IPv6 and IPv4 alike, in
// the order getaddrinfo gives them (the host table's or the system's
// preference), each once, with the server's port. The error is the
// resolver's text.
Resolution resolve(const ServerAddress& address);

}  // namespace kvharbor::rpc
