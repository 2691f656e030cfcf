/*
 * Turns setting texts into device tables with per-port settings, fault rules and ranges of
 * ordinals to drop. The three public parsers cut the text into string_view pieces with split and
 * trim, convert each piece with the small helpers above them, and copy what must outlive the text
 * into the result. Blank text gives an empty list, while the first bad piece ends the parse with a
 * message and no partial result. Nothing is kept between calls.
 */
#include "sim/verbs/config.h"

#include <arpa/inet.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace kvharbor_sim {

namespace {

// Never returns an empty list: text without a separator comes back as one part, and empty text as
// one empty part. Empty parts are kept, so "a;" gives "a" and "", and callers must skip or refuse
// the blank ones. The parts are views into the caller's text and stay valid only as long as it
// does.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Succeeds only if the whole text is one number that fits T. from_chars takes no leading space or
// plus sign, and a minus sign only for signed types. The end check refuses trailing characters,
// but "12x" has by then already stored 12, so `out` means nothing after a false return.
template <typename T>
bool parse_number(std::string_view text, T& out) {
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end && !text.empty();
}

bool parse_gid(std::string_view text, RawGid& out) {
  // inet_pton needs a NUL-terminated string, which a view into a longer text doesn't provide.
  const std::string copy(text);
  in6_addr addr{};
  if (inet_pton(AF_INET6, copy.c_str(), &addr) != 1) return false;
  // inet_pton stores the address in network byte order, the order of a GID's raw bytes, so no
  // swapping is needed.
  std::memcpy(out.data(), &addr, out.size());
  return true;
}

// Bytes not given stay zero. The list must not be longer than a RawGid, since the loop doesn't
// check.
RawGid make_gid(std::initializer_list<std::uint8_t> bytes) {
  RawGid gid{};
  std::size_t i = 0;
  for (std::uint8_t b : bytes) gid[i++] = b;
  return gid;
}

// The table a port gets unless told otherwise: on Ethernet a link-local
// and an IPv4-mapped entry (RoCE), on InfiniBand the subnet-local GID.
std::vector<RawGid> default_gids(std::size_t device, std::size_t port, std::uint8_t link_layer) {
  // `device` counts from 0 and `port` from 1. Both go into the last two bytes of the link-local
  // GID, so that ports get different addresses.
  const auto d = static_cast<std::uint8_t>(device);
  const auto p = static_cast<std::uint8_t>(port);
  const RawGid link_local =
      make_gid({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1a, 0x4b, 0xff, 0xfe, 0x00, d, p});
  // An unspecified link layer falls through and gets the same two entries as Ethernet.
  if (link_layer == IBV_LINK_LAYER_INFINIBAND) return {link_local};
  RawGid mapped = make_gid({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 0});
  // Eight numbers per device, matching the limit of 8 ports, keep neighbours apart: device 0 port
  // 8 ends in 9 and device 1 port 1 in 10.
  mapped[15] = static_cast<std::uint8_t>(1 + device * 8 + port);
  return {link_local, mapped};
}

// Sets one field of `port` from an option whose "pN." prefix is already removed. After an error
// the port may be half changed, so the caller has to drop the device.
std::expected<void, std::string> apply_port_option(PortConfig& port, std::string_view key,
                                                   std::string_view value) {
  if (key == "state") {
    if (value == "down")
      port.state = IBV_PORT_DOWN;
    else if (value == "init")
      port.state = IBV_PORT_INIT;
    else if (value == "armed")
      port.state = IBV_PORT_ARMED;
    else if (value == "active")
      port.state = IBV_PORT_ACTIVE;
    else
      return std::unexpected("unknown port state " + std::string(value));
  } else if (key == "link") {
    if (value == "eth")
      port.link_layer = IBV_LINK_LAYER_ETHERNET;
    else if (value == "ib")
      port.link_layer = IBV_LINK_LAYER_INFINIBAND;
    else if (value == "unspec")
      port.link_layer = IBV_LINK_LAYER_UNSPECIFIED;
    else
      return std::unexpected("unknown link layer " + std::string(value));
  } else if (key == "mtu") {
    int mtu = 0;
    if (!parse_number(value, mtu)) return std::unexpected("bad mtu " + std::string(value));
    switch (mtu) {
      case 256:
        port.mtu = IBV_MTU_256;
        break;
      case 512:
        port.mtu = IBV_MTU_512;
        break;
      case 1024:
        port.mtu = IBV_MTU_1024;
        break;
      case 2048:
        port.mtu = IBV_MTU_2048;
        break;
      case 4096:
        port.mtu = IBV_MTU_4096;
        break;
      default:
        return std::unexpected("bad mtu " + std::string(value));
    }
  } else if (key == "lid") {
    if (!parse_number(value, port.lid)) return std::unexpected("bad lid " + std::string(value));
  } else if (key == "gids") {
    // A given list replaces the default table instead of adding to it. It can't be made empty:
    // "gids=" splits into one empty part, which fails as a bad GID.
    port.gids.clear();
    for (std::string_view text : split(value, ',')) {
      RawGid gid;
      if (!parse_gid(text, gid)) return std::unexpected("bad gid " + std::string(text));
      port.gids.push_back(gid);
    }
  } else {
    return std::unexpected("unknown port option " + std::string(key));
  }
  return {};
}

// Reads "N", "N-M" or "N-". Ordinals count from 1, so 0 is refused, as is "-5", whose first number
// is empty.
std::expected<OrdinalRange, std::string> parse_range(std::string_view text) {
  OrdinalRange range;
  const auto dash = text.find('-');
  if (!parse_number(text.substr(0, dash), range.first) || range.first == 0) {
    return std::unexpected("bad ordinal " + std::string(text));
  }
  // "4" becomes 4 to 4 and "3-5" becomes 3 to 5. "3-" matches neither branch and leaves `last` at
  // the default OrdinalRange gives it. "5-3" is an error.
  if (dash == std::string_view::npos) {
    range.last = range.first;
  } else if (dash + 1 < text.size() &&
             (!parse_number(text.substr(dash + 1), range.last) || range.last < range.first)) {
    return std::unexpected("bad ordinal range " + std::string(text));
  }
  return range;
}

// Accepts a listed name or a positive decimal number. 0 means the text is neither, which is why
// "0" itself can't be used as an error.
int errno_by_name(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"EPERM", EPERM},
      {"ENOENT", ENOENT},
      {"EIO", EIO},
      {"EAGAIN", EAGAIN},
      {"ENOMEM", ENOMEM},
      {"EFAULT", EFAULT},
      {"EBUSY", EBUSY},
      {"ENODEV", ENODEV},
      {"EINVAL", EINVAL},
      {"ENOSYS", ENOSYS},
      {"EOPNOTSUPP", EOPNOTSUPP},
      {"ETIMEDOUT", ETIMEDOUT},
      {"ENETUNREACH", ENETUNREACH},
  };
  for (const auto& [n, value] : kNames) {
    if (n == name) return value;
  }
  int value = 0;
  return parse_number(name, value) && value > 0 ? value : 0;
}

}  // namespace

std::expected<std::vector<DeviceConfig>, std::string> parse_devices(std::string_view text) {
  std::vector<DeviceConfig> devices;
  if (trim(text).empty()) return devices;
  for (std::string_view entry : split(text, ';')) {
    std::vector<std::string_view> words;
    // Only spaces separate words; a tab is trimmed from a word's ends but doesn't split it. Runs
    // of spaces give empty parts, which are skipped.
    for (std::string_view w : split(trim(entry), ' ')) {
      if (!trim(w).empty()) words.push_back(trim(w));
    }
    if (words.empty()) return std::unexpected("empty device entry");
    DeviceConfig device;
    device.name = std::string(words[0]);
    // The limit includes the terminating NUL, so a name of exactly that length doesn't fit.
    if (device.name.size() >= IBV_SYSFS_NAME_MAX) return std::unexpected("device name too long");
    std::size_t port_count = 1;
    // Port options wait here until the whole entry is read, so "ports=" may stand after the
    // options that depend on it.
    std::vector<std::pair<std::string_view, std::string_view>> options;
    for (std::size_t i = 1; i < words.size(); ++i) {
      const auto eq = words[i].find('=');
      if (eq == std::string_view::npos)
        return std::unexpected("option without '=': " + std::string(words[i]));
      const std::string_view key = words[i].substr(0, eq);
      const std::string_view value = words[i].substr(eq + 1);
      if (key == "ports") {
        if (!parse_number(value, port_count) || port_count > 8) return std::unexpected("bad ports");
      } else {
        options.emplace_back(key, value);
      }
    }
    device.ports.resize(port_count);
    // Link layers first: they decide the default LIDs and GIDs.
    for (const auto& [key, value] : options) {
      // Keys that don't fit are passed over here, because the second pass over the options reports
      // them.
      std::size_t port = 0;
      const auto dot = key.find('.');
      if (key.starts_with('p') && dot != std::string_view::npos && key.substr(dot + 1) == "link" &&
          parse_number(key.substr(1, dot - 1), port) && port >= 1 && port <= port_count) {
        if (auto ok = apply_port_option(device.ports[port - 1], "link", value); !ok) {
          return std::unexpected(ok.error());
        }
      }
    }
    // The device's position in the text, from 0, taken before it is appended; the default
    // addresses derive from it.
    const std::size_t index = devices.size();
    for (std::size_t p = 0; p < port_count; ++p) {
      PortConfig& port = device.ports[p];
      port.gids = default_gids(index, p + 1, port.link_layer);
      if (port.link_layer == IBV_LINK_LAYER_INFINIBAND) {
        // Gives each InfiniBand port its own LID: device 0 port 1 (p = 0) gets 17, port 2 gets 18,
        // and device 1 port 1 gets 33.
        port.lid = static_cast<std::uint16_t>(16 * (index + 1) + p + 1);
      }
    }
    // Runs after the defaults are filled in, so explicit "lid" and "gids" values win over them.
    // Link options are applied a second time with the same outcome; of repeated options the last
    // one counts.
    for (const auto& [key, value] : options) {
      if (key == "max_qp_rd_atom") {
        if (!parse_number(value, device.max_qp_rd_atom))
          return std::unexpected("bad max_qp_rd_atom");
        continue;
      }
      if (key == "query_device_ex") {
        // Any value but "0" turns it on, even an empty one.
        device.query_device_ex = value != "0";
        continue;
      }
      std::size_t port = 0;
      const auto dot = key.find('.');
      if (!key.starts_with('p') || dot == std::string_view::npos ||
          !parse_number(key.substr(1, dot - 1), port) || port < 1 || port > port_count) {
        return std::unexpected("unknown device option " + std::string(key));
      }
      if (auto ok = apply_port_option(device.ports[port - 1], key.substr(dot + 1), value); !ok) {
        return std::unexpected(ok.error());
      }
    }
    devices.push_back(std::move(device));
  }
  return devices;
}

// Each rule is "entry", optionally followed by "@range" and then "=errno". It is taken apart from
// the right: "f@3-5=EIO" first yields EIO, then calls 3 to 5, then the entry "f". Parts left out
// keep FaultRule's defaults.
std::expected<std::vector<FaultRule>, std::string> parse_faults(std::string_view text) {
  std::vector<FaultRule> rules;
  if (trim(text).empty()) return rules;
  for (std::string_view item : split(text, ',')) {
    item = trim(item);
    FaultRule rule;
    const auto eq = item.find('=');
    if (eq != std::string_view::npos) {
      rule.error = errno_by_name(item.substr(eq + 1));
      if (rule.error == 0) return std::unexpected("bad errno in " + std::string(item));
      item = item.substr(0, eq);
    }
    const auto at = item.find('@');
    if (at != std::string_view::npos) {
      auto range = parse_range(item.substr(at + 1));
      if (!range) return std::unexpected(range.error());
      rule.calls = *range;
      item = item.substr(0, at);
    }
    if (item.empty()) return std::unexpected("fault rule without entry point");
    rule.entry = std::string(item);
    rules.push_back(std::move(rule));
  }
  return rules;
}

// Ranges keep the order of the text and are neither sorted nor merged. "all" gives a single
// default OrdinalRange and is recognised only as the entire text, not as an item in a list.
std::expected<std::vector<OrdinalRange>, std::string> parse_drops(std::string_view text) {
  std::vector<OrdinalRange> ranges;
  text = trim(text);
  if (text.empty()) return ranges;
  if (text == "all") return std::vector<OrdinalRange>{OrdinalRange{}};
  for (std::string_view item : split(text, ',')) {
    auto range = parse_range(trim(item));
    if (!range) return std::unexpected(range.error());
    ranges.push_back(*range);
  }
  return ranges;
}

}  // namespace kvharbor_sim
