#include "core/base/format.h"

#include <array>

namespace kvharbor_core {

namespace {

// Scans the UTF-8 sequence starting at `s[i]`. Returns its length and
// whether it is valid; an invalid one reports the length of its maximal
// valid prefix (at least 1), which one replacement character stands for, as
// the Unicode standard recommends. Overlong forms and surrogates are invalid.
struct Utf8Scan {
  std::size_t length;
  bool valid;
};

Utf8Scan scan_utf8(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {1, true};
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k < len; ++k) {
    const bool ok = i + k < s.size() && (k == 1 ? byte(i + k) >= lo && byte(i + k) <= hi
                                                : (byte(i + k) & 0xC0) == 0x80);
    if (!ok) return {k, false};
  }
  return {len, true};
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default: {
        const unsigned next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (u < 0x20 || u == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else if (u == 0xC2 && next >= 0x80 && next <= 0x9F) {
          // The C1 controls U+0080 to U+009F are encoded C2 80 to C2 9F.
          out += fmt::format("\\u{{{:x}}}", next);
          ++i;
        } else {
          out.push_back(c);
        }
      }
    }
  }
  out.push_back('"');
  return out;
}

std::string human_bytes(std::uint64_t bytes) {
  static constexpr std::array<char, 6> kUnits = {'K', 'M', 'G', 'T', 'P', 'E'};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  std::size_t power = 0;
  std::uint64_t scale = 1024;
  while (power + 1 < kUnits.size() && bytes / scale >= 1024) {
    scale *= 1024;
    ++power;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(bytes) / static_cast<double>(scale),
                     kUnits[power]);
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Scan scan = scan_utf8(bytes, i);
    if (scan.valid) {
      out.append(bytes.substr(i, scan.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += scan.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Scan scan = scan_utf8(bytes, i);
    if (!scan.valid) return false;
    i += scan.length;
  }
  return true;
}

}  // namespace kvharbor_core
