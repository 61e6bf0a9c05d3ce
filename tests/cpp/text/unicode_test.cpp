/*
 * Checks the Unicode helpers on fixed inputs: two strip variants that differ on the information
 * separators, lower() with its special cases, and the character classes. It also covers head
 * counted in code points, decimal values across scripts, strict UTF-8 validation, and decoding
 * with replacement characters. Inputs and expected outputs are written as UTF-8 bytes.
 */
#include <gtest/gtest.h>

#include "../case_name.hpp"
#include "text/unicode.hpp"

namespace text = korvel::text;

// strip drops U+001C along with tabs, newlines, U+0085, no-break, em and ideographic spaces, and
// an all-blank text becomes empty.
TEST(Unicode, StripUsesTheHostsWhiteSpace) {
  EXPECT_EQ(text::strip(" \t\n\x1c" "a b\xe2\x80\x83\xe3\x80\x80"), "a b");
  EXPECT_EQ(text::strip("\xc2\xa0\xc2\x85x"), "x");
  EXPECT_EQ(text::strip("\xe2\x80\x8b" "x"), "\xe2\x80\x8b" "x");  // zero-width space is not white space
  EXPECT_EQ(text::strip("   "), "");
}

// strip_number_text drops ordinary and Unicode blanks, U+0085 included, but keeps U+001C..U+001F
// at either end, as int() does.
TEST(Unicode, NumberTextsKeepTheInformationSeparators) {
  EXPECT_EQ(text::strip_number_text(" \t\n\v\f\r" "1 2\xc2\xa0\xe3\x80\x80"), "1 2");
  EXPECT_EQ(text::strip_number_text("\x1c" "1\x1f"), "\x1c" "1\x1f");
  EXPECT_EQ(text::strip_number_text("\xc2\x85" "\x1e"), "\x1e");
  EXPECT_EQ(text::strip_number_text(" \xe2\x80\xa9 "), "");
}

struct LowerCase {
  const char* name;
  const char* in;
  const char* out;
};
class Lower : public testing::TestWithParam<LowerCase> {};
TEST_P(Lower, MatchesTheHostsLower) { EXPECT_EQ(text::lower(GetParam().in), GetParam().out); }
INSTANTIATE_TEST_SUITE_P(
    Cases, Lower,
    testing::Values(LowerCase{"ascii", "ABC xyz", "abc xyz"},
                    LowerCase{"umlaut", "\xc3\x84" "RGER", "\xc3\xa4rger"},
                    LowerCase{"dotted_capital_i", "\xc4\xb0", "i\xcc\x87"},
                    LowerCase{"final_sigma", "\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82"},
                    LowerCase{"lone_sigma", "\xce\xa3", "\xcf\x83"},
                    LowerCase{"initial_sigma", "\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"}),
    CaseName());

// The underscore is a word character but not alphanumeric. Superscript two is alphanumeric and a
// digit, yet has no decimal value.
TEST(Unicode, Classes) {
  EXPECT_TRUE(text::is_alnum(U'\u00B2'));
  EXPECT_TRUE(text::is_alnum(U'\u4E00'));
  EXPECT_TRUE(text::is_alnum(U'\U0002EBF0'));  // CJK Extension I, Unicode 15.1
  EXPECT_FALSE(text::is_alnum(U'\U0002EE5E'));
  EXPECT_FALSE(text::is_alnum(U'_'));
  EXPECT_TRUE(text::is_word(U'_'));
  EXPECT_TRUE(text::is_decimal(U'\u0663'));
  EXPECT_FALSE(text::is_decimal(U'\u00B2'));
  EXPECT_TRUE(text::is_digit(U'\u0663'));
  EXPECT_TRUE(text::is_digit(U'\u00B2'));       // superscript two: a digit, not decimal
  EXPECT_TRUE(text::is_digit(U'\U0001F10A'));   // last of the host's non-decimal digits
  EXPECT_FALSE(text::is_digit(U'\u2150'));      // a vulgar fraction is numeric, not a digit
  EXPECT_FALSE(text::is_digit(U'x'));
  EXPECT_TRUE(text::is_space(U'\u2028'));
  EXPECT_FALSE(text::is_space(U'\u200B'));
}

// head keeps the first n code points whole: é counts once for its two bytes, n past the end
// returns all, and n = 0 returns nothing.
TEST(Unicode, HeadCountsCodePoints) {
  const std::string surrogate = "\xED\xA0\xBD";  // a lone surrogate, passed through in three bytes
  const struct {
    std::string in;
    std::size_t n;
    std::string out;
  } cases[] = {
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"abc", 9, "abc"},
      {"", 4, ""},
      {"abc", 0, ""},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
      {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},
      {"a" + surrogate + "b", 2, "a" + surrogate},
  };
  for (const auto& c : cases) EXPECT_EQ(text::head(c.in, c.n), c.out) << c.in << " " << c.n;
}

// decimal_value gives 0..9 for decimal digits of any script and -1 otherwise, even for non-decimal
// digits such as superscript two.
TEST(Unicode, DecimalValueOfAnyScript) {
  const std::pair<char32_t, int> cases[] = {
      {U'0', 0},          {U'7', 7},          {U'\u0663', 3},  // ARABIC-INDIC DIGIT THREE
      {U'\u0ED9', 9},     {U'\uFF15', 5},                      // LAO NINE, FULLWIDTH FIVE
      {U'\U0001D7D8', 0}, {U'\U0001D7E1', 9},                  // runs of mathematical digits, back to back
      {U'a', -1},         {U'\u00B2', -1},    {U'\u2164', -1},  // a letter, SUPERSCRIPT TWO, ROMAN NUMERAL FIVE
  };
  for (const auto& [cp, value] : cases) EXPECT_EQ(text::decimal_value(cp), value) << static_cast<std::uint32_t>(cp);
}

TEST(Unicode, StrictUtf8IsWhatTheHostsDecoderTakes) {
  struct Case {
    const char* bytes;
    bool decodes;
  };
  for (const Case& c : {Case{"", true}, Case{"plain", true}, Case{"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80", true},
                        Case{"\xf4\x8f\xbf\xbf", true},    // U+10FFFF
                        Case{"\xff", false}, Case{"a\xc3", false},  // a cut sequence
                        Case{"\xc0\xaf", false},            // overlong
                        Case{"\xed\xa0\x80", false},        // a lone surrogate
                        Case{"\xf4\x90\x80\x80", false},    // past U+10FFFF
                        Case{"\x80", false}})
    EXPECT_EQ(text::is_utf8(c.bytes), c.decodes) << c.bytes;
  // One U+FFFD replaces a stray byte, three replace an encoded surrogate (one per byte), and one
  // replaces the trailing cut sequence as a whole.
  EXPECT_EQ(text::decode_utf8_replace("a\xff" "b\xed\xa0\x80" "c\xe2\x82"), "a\uFFFDb\uFFFD\uFFFD\uFFFDc\uFFFD");
}
