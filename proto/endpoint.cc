/*
 * Leads from the text of a server URI to the socket addresses to connect to, in three steps that
 * share no state. parse_uri checks the syntax and keeps the scheme and authority, server_address
 * accepts only http with a host and works out the port, and resolve asks the system resolver. Both
 * of the first two rely on split_authority, and what the syntax check lets through, such as an
 * empty host or a port too large, is refused in the second step.
 */
#include "proto/endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace kvharbor::rpc {

namespace {

// Spelled out for ASCII, so the result does not depend on the locale and a negative char is
// harmless, unlike with isalpha.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Every character is unreserved, a sub-delimiter, one of `extra`, or part of
// a percent-encoded octet.
bool all_of_class(std::string_view s, std::string_view extra) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both hex digits must be there: "%41" passes, "%4" at the end of the text does not.
      if (i + 2 >= s.size()) return false;
      if (!is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 2;
    } else if (!is_unreserved(c) && !is_sub_delim(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// path-abempty / path-absolute, then "?" query, then "#" fragment.
bool valid_path_query_fragment(std::string_view s) {
  // The fragment is cut off first because it may itself contain "?": in "/a#b?c" the fragment is
  // "b?c" and there is no query.
  const auto hash = s.find('#');
  if (hash != std::string_view::npos) {
    if (!all_of_class(s.substr(hash + 1), ":@/?")) return false;
    s = s.substr(0, hash);
  }
  const auto question = s.find('?');
  if (question != std::string_view::npos) {
    if (!all_of_class(s.substr(question + 1), ":@/?")) return false;
    s = s.substr(0, question);
  }
  return all_of_class(s, ":@/");
}

// Splits "[userinfo@]host[:port]" and checks each part: the host an IP
// literal in brackets or a registered name (IPv4 addresses included), the
// port digits only.
struct AuthorityParts {
  std::string_view host;  // brackets removed
  // nullopt without a colon, empty when nothing follows the colon, as in "host:".
  std::optional<std::string_view> port;
};

std::optional<AuthorityParts> split_authority(std::string_view authority) {
  // Splits at the last "@". An earlier one stays in the userinfo and fails its check, so "a@b@c"
  // is refused.
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (!all_of_class(authority.substr(0, at), ":")) return std::nullopt;
    authority = authority.substr(at + 1);
  }
  AuthorityParts parts;
  std::string_view rest;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = authority.substr(1, close - 1);
    // Only the characters are checked here; whether they form an address shows when the host is
    // resolved.
    if (parts.host.empty() || !all_of_class(parts.host, ":")) return std::nullopt;
    rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
  } else {
    // The first colon ends the host, so an IPv6 address needs brackets: a bare "::1" leaves ":1"
    // as the port, which is not all digits.
    const auto colon = authority.find(':');
    parts.host = authority.substr(0, colon);
    if (!all_of_class(parts.host, "")) return std::nullopt;
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (!rest.empty()) {
    parts.port = rest.substr(1);
    // Neither the range nor an empty port matters yet; server_address deals with both.
    for (char c : *parts.port) {
      if (!is_digit(c)) return std::nullopt;
    }
  }
  return parts;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<Uri> parse_uri(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // This form and a bare path name no server: the Uri comes back without an authority, and
  // server_address refuses it.
  if (text == "*") return Uri{};
  if (text.starts_with('/')) {
    if (!valid_path_query_fragment(text)) return std::nullopt;
    return Uri{};
  }
  Uri uri;
  std::string_view rest = text;
  // A scheme is letters, digits, "+", "-", "." after a first letter, then "://".
  const auto sep = text.find("://");
  // A prefix that is no valid scheme is not cut off. Its slashes then end the authority, and the
  // text is refused below for having no scheme.
  if (sep != std::string_view::npos && sep > 0 && is_alpha(text[0]) &&
      text.substr(0, sep).find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") ==
          std::string_view::npos) {
    uri.scheme = std::string(text.substr(0, sep));
    rest = text.substr(sep + 3);
  }
  const auto authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  // Without a scheme only a bare authority is accepted: "localhost:50051" passes, "localhost/x"
  // does not.
  if (!uri.scheme && authority_end != std::string_view::npos) return std::nullopt;
  if (authority.empty() || !split_authority(authority)) return std::nullopt;
  if (authority_end != std::string_view::npos &&
      !valid_path_query_fragment(rest.substr(authority_end))) {
    return std::nullopt;
  }
  // Kept as written, with any userinfo; the path, query and fragment are checked but dropped.
  uri.authority = std::string(authority);
  return uri;
}

std::optional<ServerAddress> server_address(const Uri& uri) {
  if (!uri.scheme || !equals_ignoring_case(*uri.scheme, "http") || !uri.authority) {
    return std::nullopt;
  }
  const std::optional<AuthorityParts> parts = split_authority(*uri.authority);
  if (!parts || parts->host.empty()) return std::nullopt;
  // The default for http, used when the port is missing or empty.
  std::uint16_t port = 80;
  if (parts->port && !parts->port->empty()) {
    const auto [end, ec] =
        std::from_chars(parts->port->data(), parts->port->data() + parts->port->size(), port);
    // Parsing into 16 bits reports overflow, so 65535 is accepted and 65536 refused.
    if (ec != std::errc() || end != parts->port->data() + parts->port->size()) return std::nullopt;
  }
  std::string_view authority = *uri.authority;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  return ServerAddress{std::string(parts->host), port, std::string(authority)};
}

std::string SocketAddress::text() const {
  // Sized for the longest IPv6 text, which leaves room for IPv4 as well.
  char host[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
  inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(in->sin_port));
}

// Blocks the calling thread while the system resolver works.
Resolution resolve(const ServerAddress& address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Limits the answer to stream sockets; otherwise an address may be listed once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(address.host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    return std::unexpected(
        fmt::format("failed to resolve host {}: {}", address.host, gai_strerror(rc)));
  }
  // Frees the list on every return from here on; after a failed lookup there is none to free.
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
  std::vector<SocketAddress> addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // The length test guards the memcpy into the fixed-size storage below.
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
        a->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    SocketAddress entry;
    std::memcpy(&entry.storage, a->ai_addr, a->ai_addrlen);
    entry.length = a->ai_addrlen;
    if (a->ai_family == AF_INET6) {
      // The lookup was given no service, so the port is filled in here, in network byte order.
      reinterpret_cast<sockaddr_in6*>(&entry.storage)->sin6_port = htons(address.port);
    } else {
      reinterpret_cast<sockaddr_in*>(&entry.storage)->sin_port = htons(address.port);
    }
    const auto same = [&](const SocketAddress& other) {
      return other.length == entry.length &&
             std::memcmp(&other.storage, &entry.storage, entry.length) == 0;
    };
    // Keeps the resolver's order, which matters because Connection::open tries the addresses in
    // turn; a repeated one would take a share of its time.
    if (std::none_of(addresses.begin(), addresses.end(), same)) addresses.push_back(entry);
  }
  if (addresses.empty()) {
    return std::unexpected(fmt::format("no address found for host {}", address.host));
  }
  return addresses;
}

}  // namespace kvharbor::rpc
