// Python's text rules used in error messages and file names: repr(), upper(), int(), fsencode/fsdecode.

#include <gtest/gtest.h>

#include <climits>

#include "text/fs_names.hpp"
#include "text/python_int.hpp"
#include "text/repr.hpp"
#include "text/unicode.hpp"

namespace text = korvel::text;

struct ReprCase {
  const char* name;
  std::string in;
  std::string out;
};
class Repr : public testing::TestWithParam<ReprCase> {};
TEST_P(Repr, MatchesPythonsRepr) { EXPECT_EQ(text::repr(GetParam().in), GetParam().out); }
INSTANTIATE_TEST_SUITE_P(
    Cases, Repr,
    testing::Values(ReprCase{"plain", "abc", "'abc'"},
                    ReprCase{"empty", "", "''"},
                    ReprCase{"single_quote", "it's", "\"it's\""},
                    ReprCase{"both_quotes", "it's \"x\"", "'it\\'s \"x\"'"},
                    ReprCase{"double_only", "a\"b", "'a\"b'"},
                    ReprCase{"backslash", "a\\b", "'a\\\\b'"},
                    ReprCase{"tab_newline_return", "\t\n\r", "'\\t\\n\\r'"},
                    ReprCase{"control", std::string("\x00\x1f\x7f", 3), "'\\x00\\x1f\\x7f'"},
                    ReprCase{"latin1_control", "\xc2\x85", "'\\x85'"},
                    ReprCase{"no_break_space", "\xc2\xa0", "'\\xa0'"},
                    ReprCase{"printable_letters", "caf\xc3\xa9 \xe4\xb8\x80", "'caf\xc3\xa9 \xe4\xb8\x80'"},
                    ReprCase{"line_separator", "\xe2\x80\xa8", "'\\u2028'"},
                    ReprCase{"zero_width_joiner", "\xe2\x80\x8d", "'\\u200d'"},
                    ReprCase{"lone_surrogate", "a\xed\xb2\x80", "'a\\udc80'"},
                    ReprCase{"private_use_plane", "\xf3\xb0\x80\x80", "'\\U000f0000'"},
                    ReprCase{"emoji", "\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"}),
    [](const auto& info) { return std::string(info.param.name); });

struct UpperCase {
  const char* name;
  std::string in;
  std::string out;
};
class Upper : public testing::TestWithParam<UpperCase> {};
TEST_P(Upper, MatchesPythonsUpper) { EXPECT_EQ(text::upper(GetParam().in), GetParam().out); }
INSTANTIATE_TEST_SUITE_P(
    Cases, Upper,
    testing::Values(UpperCase{"ascii", "image/png 2x", "IMAGE/PNG 2X"},
                    UpperCase{"sharp_s", "stra\xc3\x9f" "e", "STRASSE"},
                    UpperCase{"ligature", "\xef\xac\x81le", "FILE"},
                    UpperCase{"greek", "\xce\xb1\xce\xb2", "\xce\x91\xce\x92"},
                    UpperCase{"lone_surrogate", "a\xed\xb2\x80", "A\xed\xb2\x80"}),
    [](const auto& info) { return std::string(info.param.name); });

struct IntCase {
  const char* name;
  std::string in;
  bool is_integer;
  std::optional<std::int64_t> value;
  std::string decimal;
};
class PythonInt : public testing::TestWithParam<IntCase> {};
TEST_P(PythonInt, ReadsAsPythonsInt) {
  const auto& c = GetParam();
  const text::PythonInt got = text::parse_python_int(c.in);
  EXPECT_EQ(got.is_integer, c.is_integer);
  EXPECT_EQ(got.value, c.value);
  EXPECT_EQ(got.decimal, c.decimal);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, PythonInt,
    testing::Values(IntCase{"plain", "52428800", true, 52428800, "52428800"},
                    IntCase{"blanks_and_sign", " \t+12\n", true, 12, "12"},
                    IntCase{"negative", "-5", true, -5, "-5"},
                    IntCase{"negative_zero", "-0", true, 0, "0"},
                    IntCase{"leading_zeros", "007", true, 7, "7"},
                    IntCase{"underscores", "1_000", true, 1000, "1000"},
                    IntCase{"arabic_indic", "\xd9\xa3", true, 3, "3"},
                    IntCase{"lowest", "-9223372036854775808", true, INT64_MIN, "-9223372036854775808"},
                    IntCase{"beyond_64_bits", "99999999999999999999", true, std::nullopt, "99999999999999999999"},
                    IntCase{"just_beyond", "9223372036854775808", true, std::nullopt, "9223372036854775808"},
                    IntCase{"hex", "0x10", false, std::nullopt, ""},
                    IntCase{"double_underscore", "1__0", false, std::nullopt, ""},
                    IntCase{"trailing_underscore", "10_", false, std::nullopt, ""},
                    IntCase{"float", "1.5", false, std::nullopt, ""},
                    IntCase{"empty", "", false, std::nullopt, ""},
                    IntCase{"sign_only", "-", false, std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FsNames, EncodeMapsEscapedBytesAndRefusesOtherSurrogates) {
  EXPECT_EQ(text::fs_encode("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(text::fs_encode("a\xed\xb2\x80z"), std::string("a\x80z"));  // U+DC80
  EXPECT_EQ(text::fs_encode("a\xed\xb3\xbfz"), std::string("a\xffz"));  // U+DCFF
  EXPECT_EQ(text::fs_encode("a\xed\xa0\x80"), std::nullopt);           // U+D800
}

TEST(FsNames, DecodeEscapesEveryByteThatIsNotUtf8) {
  EXPECT_EQ(text::fs_decode("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(text::fs_decode("a\xff"), "a\xed\xb3\xbf");
  EXPECT_EQ(text::fs_decode("\xe2\x82" "A"), "\xed\xb3\xa2\xed\xb2\x82" "A");  // a cut sequence, byte by byte
  EXPECT_EQ(text::fs_decode("\xed\xa0\x80"), "\xed\xb3\xad\xed\xb2\xa0\xed\xb2\x80");  // an encoded surrogate is no UTF-8
  for (std::string raw : {std::string("x\x80y\xfe"), std::string("plain"), std::string("\xc3\xa9\xc3")}) {
    EXPECT_EQ(text::fs_encode(text::fs_decode(raw)), raw);
  }
}
