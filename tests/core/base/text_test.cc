/*
 * Checks trimming, first-line extraction and unsigned parsing on literal inputs. Trimming and line
 * extraction are judged by the returned text alone, while parsing yields either a number or an
 * error whose kind and display text are pinned in separate tests. The tests share no state, so
 * their order does not matter.
 */
#include "core/base/text.h"

#include <gtest/gtest.h>

namespace kvharbor_core {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(trim_whitespace("  2\r\n"), "2");
  EXPECT_EQ(trim_whitespace("\t\v\f 1 2 \n"), "1 2");
  EXPECT_EQ(trim_whitespace("\u00A0\u3000x\u2028"), "x");
  EXPECT_EQ(trim_whitespace(" \n "), "");
  EXPECT_EQ(trim_whitespace("\xC2"), "\xC2");  // a broken sequence is not white space
}

TEST(Text, FirstLineDropsTheLineFeedAndOneCarriageReturn) {
  EXPECT_EQ(first_line(""), "");
  EXPECT_EQ(first_line("2\n3\n"), "2");
  EXPECT_EQ(first_line("2\r\n"), "2");
  // Only the carriage return next to the line feed goes, so one of the two stays.
  EXPECT_EQ(first_line("2\r\r\n"), "2\r");
  EXPECT_EQ(first_line("no newline"), "no newline");
}

TEST(Text, ParseUnsignedGrammarAndErrors) {
  using Kind = IntParseError::Kind;
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> value;
    // Read only for rows without a value, so rows that parse leave it at its default.
    Kind error = Kind::kEmpty;
  };
  const Case cases[] = {
      {"0", 0u},
      {"+7", 7u},
      {"0042", 42u},
      {"4294967295", 4294967295u},
      {"", std::nullopt, Kind::kEmpty},
      {"+", std::nullopt, Kind::kInvalidDigit},
      {"-", std::nullopt, Kind::kInvalidDigit},
      {"-1", std::nullopt, Kind::kInvalidDigit},
      {"++1", std::nullopt, Kind::kInvalidDigit},
      {" 1", std::nullopt, Kind::kInvalidDigit},
      {"1a", std::nullopt, Kind::kInvalidDigit},
      {"4294967296", std::nullopt, Kind::kPosOverflow},
      // Digits are read left to right: the overflow comes before the letter.
      {"99999999999x", std::nullopt, Kind::kPosOverflow},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_u32(c.text);
    if (c.value) {
      // This must stop the test on failure, because the next line dereferences the result.
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(*parsed, *c.value) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error().kind(), c.error) << c.text;
    }
  }
  // 2^64 - 1 is the last value that fits; one more must fail, not wrap to 0.
  EXPECT_EQ(*parse_u64("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(parse_u64("18446744073709551616").has_value());
}

TEST(Text, ParseErrorTexts) {
  EXPECT_EQ(parse_u32("").error().display(), "cannot parse integer from empty string");
  EXPECT_EQ(parse_u32("x").error().display(), "invalid digit found in string");
  EXPECT_EQ(parse_u32("5000000000").error().display(), "number too large to fit in target type");
}

}  // namespace
}  // namespace kvharbor_core
