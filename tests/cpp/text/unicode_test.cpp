#include <gtest/gtest.h>

#include "text/unicode.hpp"

namespace text = korvel::text;

TEST(Unicode, StripUsesTheHostsWhiteSpace) {
  EXPECT_EQ(text::strip(" \t\n\x1c" "a b\xe2\x80\x83\xe3\x80\x80"), "a b");
  EXPECT_EQ(text::strip("\xc2\xa0\xc2\x85x"), "x");
  EXPECT_EQ(text::strip("\xe2\x80\x8b" "x"), "\xe2\x80\x8b" "x");  // zero-width space is not white space
  EXPECT_EQ(text::strip("   "), "");
}

struct LowerCase {
  const char* in;
  const char* out;
};
class Lower : public testing::TestWithParam<LowerCase> {};
TEST_P(Lower, MatchesTheHostsLower) { EXPECT_EQ(text::lower(GetParam().in), GetParam().out); }
INSTANTIATE_TEST_SUITE_P(
    Cases, Lower,
    testing::Values(LowerCase{"ABC xyz", "abc xyz"},
                    LowerCase{"\xc3\x84" "RGER", "\xc3\xa4rger"},
                    LowerCase{"\xc4\xb0", "i\xcc\x87"},                                // dotted capital I
                    LowerCase{"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82"},  // final sigma
                    LowerCase{"\xce\xa3", "\xcf\x83"},                                 // lone sigma
                    LowerCase{"\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"}));                 // initial sigma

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
