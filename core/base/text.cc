/*
 * Trims white space, cuts out a first line and parses bounded unsigned decimals. The trimming and
 * line functions return views into the caller's storage, so that storage must outlive the result.
 * Parse failures come back as IntParseError values, whose display gives the message.
 */
#include "core/base/text.h"

#include <array>

namespace kvharbor_core {
namespace {

// The multi-byte White_Space code points, as UTF-8.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the white-space code point at the start (or the end) of
// `text`, 0 if there is none.
std::size_t space_at(std::string_view text, bool at_end) {
  // Ends both trimming loops once the text is used up, and keeps front() and back() off an empty
  // view.
  if (text.empty()) return 0;
  if (is_ascii_space(at_end ? text.back() : text.front())) return 1;
  for (std::string_view space : kWideSpaces) {
    // Each entry begins with a UTF-8 lead byte, so a suffix match in valid UTF-8 cannot start
    // inside another character.
    if (at_end ? text.ends_with(space) : text.starts_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
  while (std::size_t n = space_at(text, false)) text.remove_prefix(n);
  while (std::size_t n = space_at(text, true)) text.remove_suffix(n);
  return text;
}

std::string_view first_line(std::string_view text) {
  // Without a line feed, find gives npos and substr keeps the whole text.
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::string IntParseError::display() const {
  switch (kind_) {
    case Kind::kEmpty:
      return "cannot parse integer from empty string";
    case Kind::kInvalidDigit:
      return "invalid digit found in string";
    case Kind::kPosOverflow:
      return "number too large to fit in target type";
  }
  return "invalid integer";
}

std::expected<std::uint64_t, IntParseError> parse_unsigned(std::string_view text,
                                                           std::uint64_t max) {
  using Kind = IntParseError::Kind;
  if (text.empty()) return std::unexpected(IntParseError(Kind::kEmpty));
  if (text.front() == '+') {
    text.remove_prefix(1);
    // A sign with nothing after it is not a number, but not empty either.
    if (text.empty()) return std::unexpected(IntParseError(Kind::kInvalidDigit));
  }
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(IntParseError(Kind::kInvalidDigit));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. With max 4294967295 and value 429496729,
    // digit 5 gives a limit of 429496729 and passes, while digit 6 gives 429496728 and fails.
    if (value > (max - digit) / 10) return std::unexpected(IntParseError(Kind::kPosOverflow));
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace kvharbor_core
