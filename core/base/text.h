// Small text helpers for reading the platform's own outputs (sysfs files,
// tool output, /proc): white-space trimming and strict unsigned decimal
// parsing with the error texts users see in warnings.
//
// Thread-safety: stateless functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kvharbor_core {

// `text` without Unicode white space (the White_Space property: ASCII
// space, tab, line feed, vertical tab, form feed, carriage return, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000)
// at either end. REQUIRES: `text` is UTF-8; other bytes are kept.
std::string_view trim_whitespace(std::string_view text);

// The text up to the first line feed, without it and without one carriage
// return before it; the empty text for an empty input.
std::string_view first_line(std::string_view text);

// Why a text is not an unsigned decimal number.
class IntParseError {
 public:
  enum class Kind {
    kEmpty,         // "cannot parse integer from empty string"
    kInvalidDigit,  // "invalid digit found in string"
    kPosOverflow,   // "number too large to fit in target type"
  };

  explicit IntParseError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string display() const;

  friend bool operator==(const IntParseError&, const IntParseError&) = default;

 private:
  Kind kind_;
};

// Parses an optional leading "+" followed by one or more ASCII digits, and
// nothing else, as a number of at most `max`. Digits are read left to
// right; the first non-digit fails with kInvalidDigit and the first digit
// that takes the value above `max` fails with kPosOverflow. A lone "+" or
// "-" is kInvalidDigit, the empty text kEmpty.
std::expected<std::uint64_t, IntParseError> parse_unsigned(std::string_view text,
                                                           std::uint64_t max);

inline std::expected<std::uint32_t, IntParseError> parse_u32(std::string_view text) {
  auto value = parse_unsigned(text, UINT32_MAX);
  if (!value) return std::unexpected(value.error());
  return static_cast<std::uint32_t>(*value);
}

inline std::expected<std::uint64_t, IntParseError> parse_u64(std::string_view text) {
  return parse_unsigned(text, UINT64_MAX);
}

}  // namespace kvharbor_core
