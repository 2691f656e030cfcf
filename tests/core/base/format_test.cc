#include "core/base/format.h"

#include <gtest/gtest.h>

namespace kvharbor_core {
namespace {

TEST(DebugQuote, EscapesQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"i0", R"("i0")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string_view("z\0z", 3), R"("z\0z")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},  // printable non-ASCII stays
      // C1 controls are escaped like C0 ones; their neighbours stay.
      // clang-format off
      {"a\xC2\x85" "b", R"("a\u{85}b")"},
      // clang-format on
      {"\xC2\x80\xC2\x9F", R"("\u{80}\u{9f}")"},
      {"\xC2\xA9\xC2\x7F", "\"\xC2\xA9\xC2\\u{7f}\""},  // U+00A9 stays
      {"\xC2\xA0", "\"\xC2\xA0\""},                     // U+00A0, just past the C1 controls, stays
      {"\x7F", R"("\u{7f}")"},
      {"\xC2", "\"\xC2\""},  // a lone lead byte is left as it stands
      {"", R"("")"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
}

TEST(HumanBytes, UsesBinaryUnitsWithOneDecimal) {
  struct Case {
    std::uint64_t bytes;
    std::string_view text;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {30ull << 30, "30.0 GiB"},
      {(1ull << 20) - 1, "1024.0 KiB"},  // rounds up within the unit it is below
      {1ull << 20, "1.0 MiB"},           // a power of 1024 is already in its own unit
      {5ull << 40, "5.0 TiB"},
      {~0ull, "16.0 EiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(human_bytes(c.bytes), c.text) << c.bytes;
}

TEST(LossyUtf8, ReplacesEachMaximalInvalidSequenceOnce) {
  struct Case {
    std::string_view in, out;
    bool valid;
  };
  const Case cases[] = {
      {"plain.cc", "plain.cc", true},
      {"\xC3\xA9", "\xC3\xA9", true},
      {"a\xFFz", "a\xEF\xBF\xBDz", false},
      {"a\xE2\x82z", "a\xEF\xBF\xBDz", false},                          // truncated 3-byte sequence
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", false},                  // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true},  // U+FFFF, U+10FFFF
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},         // overlong 3-byte
      // overlong 4-byte, then one above U+10FFFF
      {"\xF0\x80\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},
      {"\xF5\x80", "\xEF\xBF\xBD\xEF\xBF\xBD", false},  // no such lead byte
      {"a\xF0\x9F\x98", "a\xEF\xBF\xBD", false},        // truncated at the end: one replacement
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << ::testing::PrintToString(c.in);
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << ::testing::PrintToString(c.in);
  }
}

struct Shown {
  std::string display() const { return "shown"; }
  std::string debug() const { return "Shown(\"x\")"; }
};

TEST(FormatGlue, FormatsDisplayAndDebugForms) {
  EXPECT_EQ(fmt::format("[{}] [{}]", Shown{}, Debug(Shown{})), "[shown] [Shown(\"x\")]");
}

}  // namespace
}  // namespace kvharbor_core
