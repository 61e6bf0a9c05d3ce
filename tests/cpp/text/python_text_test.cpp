// Python's text rules used in error messages and file names: repr(), upper(), int(), fsencode/fsdecode.

#include <gtest/gtest.h>

#include <climits>

#include "../case_name.hpp"
#include "text/fs_names.hpp"
#include "text/python_int.hpp"
#include "text/repr.hpp"
#include "text/unicode.hpp"

namespace text = korvel::text;

// One repr case: a test name, UTF-8 input, and the text Python's repr() gives for it, also as
// UTF-8.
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
    CaseName());

// One upper() case; the result can be longer than the input, as the sharp s becomes SS, and a lone
// surrogate passes through unchanged.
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
    CaseName());

namespace {

// "1_1_..._1": `n` digits with an underscore between each two.
std::string underscored_ones(std::size_t n) {
  std::string out = "1";
  // For n = 3 the steps give "1", then "1_1", then "1_1_1"; n = 0 also gives "1".
  for (std::size_t i = 1; i < n; ++i) out += "_1";
  return out;
}

}  // namespace

// One int() case for parse_python_int: the expected kind of read, the int64 value, the decimal
// text, the digit count and the digit limit to pass.
struct IntCase {
  const char* name;
  std::string in;
  text::IntRead read;
  // Empty unless the text is an integer that fits in int64; just_beyond shows 9223372036854775808
  // reads as an integer yet has no value.
  std::optional<std::int64_t> value;
  // Sign kept, leading zeros and underscores dropped, and -0 shown as 0; "007" gives "7". It is
  // empty when the text is not an integer or has too many digits.
  std::string decimal;
  // Digits in the input, leading zeros counted and underscores not: "007" counts 3 and "1_000"
  // counts 4.
  std::size_t digits = 0;
  // lower_limit passes 640, and no_limit passes 0, under which 5001 digits still read.
  std::size_t max_digits = 4300;  // the host's default limit
};
class PythonInt : public testing::TestWithParam<IntCase> {};
TEST_P(PythonInt, ReadsAsPythonsInt) {
  const auto& c = GetParam();
  const text::PythonInt got = text::parse_python_int(c.in, c.max_digits);
  EXPECT_EQ(got.read, c.read);
  EXPECT_EQ(got.value, c.value);
  EXPECT_EQ(got.decimal, c.decimal);
  // Digit counts are compared only for text read as an integer or as having too many digits.
  if (c.read != text::IntRead::kNotInteger) { EXPECT_EQ(got.digits, c.digits); }
}
constexpr auto kInt = text::IntRead::kInteger;
constexpr auto kNotInt = text::IntRead::kNotInteger;
constexpr auto kTooLong = text::IntRead::kTooManyDigits;
// At 4300, 4300 digits read but 5001 do not, even when 5000 of them are zeros. Blanks and a sign
// don't count toward the limit. Malformed text past the limit is still reported as not an integer.
INSTANTIATE_TEST_SUITE_P(
    Cases, PythonInt,
    testing::Values(IntCase{"plain", "52428800", kInt, 52428800, "52428800", 8},
                    IntCase{"blanks_and_sign", " \t+12\n", kInt, 12, "12", 2},
                    IntCase{"negative", "-5", kInt, -5, "-5", 1},
                    IntCase{"negative_zero", "-0", kInt, 0, "0", 1},
                    IntCase{"leading_zeros", "007", kInt, 7, "7", 3},
                    IntCase{"underscores", "1_000", kInt, 1000, "1000", 4},
                    IntCase{"arabic_indic", "\xd9\xa3", kInt, 3, "3", 1},
                    IntCase{"lowest", "-9223372036854775808", kInt, INT64_MIN, "-9223372036854775808", 19},
                    IntCase{"beyond_64_bits", "99999999999999999999", kInt, std::nullopt, "99999999999999999999", 20},
                    IntCase{"just_beyond", "9223372036854775808", kInt, std::nullopt, "9223372036854775808", 19},
                    IntCase{"unicode_blanks", "\xc2\xa0\xe3\x80\x80" "8\xe2\x80\xa8\xc2\x85", kInt, 8, "8", 1},
                    // str.strip() drops the information separators U+001C..U+001F; int() does not.
                    IntCase{"file_separator_before", "\x1c" "8", kNotInt, std::nullopt, ""},
                    IntCase{"unit_separator_after", "8\x1f", kNotInt, std::nullopt, ""},
                    IntCase{"hex", "0x10", kNotInt, std::nullopt, ""},
                    IntCase{"double_underscore", "1__0", kNotInt, std::nullopt, ""},
                    IntCase{"trailing_underscore", "10_", kNotInt, std::nullopt, ""},
                    IntCase{"float", "1.5", kNotInt, std::nullopt, ""},
                    IntCase{"empty", "", kNotInt, std::nullopt, ""},
                    IntCase{"sign_only", "-", kNotInt, std::nullopt, ""},
                    // The host's limit counts digits, leading zeros too, underscores not.
                    IntCase{"at_the_limit", std::string(4299, '0') + "7", kInt, 7, "7", 4300},
                    IntCase{"leading_zeros_beyond_the_limit", std::string(5000, '0') + "1", kTooLong, std::nullopt, "", 5001},
                    IntCase{"underscores_not_counted", underscored_ones(4300), kInt, std::nullopt, std::string(4300, '1'), 4300},
                    IntCase{"signed_beyond_the_limit", " -" + std::string(4301, '9') + " ", kTooLong, std::nullopt, "", 4301},
                    IntCase{"malformed_beyond_the_limit", std::string(5000, '1') + "x", kNotInt, std::nullopt, ""},
                    IntCase{"lower_limit", std::string(641, '1'), kTooLong, std::nullopt, "", 641, 640},
                    IntCase{"no_limit", std::string(5000, '0') + "1", kInt, 1, "1", 5001, 0}),
    CaseName());

// A long literal's repr is cut to 200 characters: the opening quote, the two dashes and 197 ones.
TEST(PythonIntMessages, AreTheHosts) {
  EXPECT_EQ(text::int_digits_message(5001, 4300),
            "Exceeds the limit (4300 digits) for integer string conversion: value has 5001 digits; "
            "use sys.set_int_max_str_digits() to increase the limit");
  EXPECT_EQ(text::invalid_int_message("4 KB"), "invalid literal for int() with base 10: '4 KB'");
  // The literal is quoted as repr() quotes it, so a text with a single quote appears in double
  // quotes.
  EXPECT_EQ(text::invalid_int_message("it's"), "invalid literal for int() with base 10: \"it's\"");
  // int() shows no more than 200 characters of the repr, closing quote included.
  EXPECT_EQ(text::invalid_int_message("--" + std::string(300, '1')),
            "invalid literal for int() with base 10: '--" + std::string(197, '1'));
}

// fs_encode turns text back into file-name bytes: U+DC80..U+DCFF become the single bytes
// 0x80..0xFF, and any other surrogate gives nullopt.
TEST(FsNames, EncodeMapsEscapedBytesAndRefusesOtherSurrogates) {
  EXPECT_EQ(text::fs_encode("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(text::fs_encode("a\xed\xb2\x80z"), std::string("a\x80z"));  // U+DC80
  EXPECT_EQ(text::fs_encode("a\xed\xb3\xbfz"), std::string("a\xffz"));  // U+DCFF
  EXPECT_EQ(text::fs_encode("a\xed\xa0\x80"), std::nullopt);           // U+D800
}

// fs_decode keeps valid UTF-8 as it is and turns each other byte into its own escaping surrogate,
// written in three bytes. This holds even for bytes of a cut sequence or of an encoded surrogate.
TEST(FsNames, DecodeEscapesEveryByteThatIsNotUtf8) {
  EXPECT_EQ(text::fs_decode("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(text::fs_decode("a\xff"), "a\xed\xb3\xbf");
  EXPECT_EQ(text::fs_decode("\xe2\x82" "A"), "\xed\xb3\xa2\xed\xb2\x82" "A");  // a cut sequence, byte by byte
  EXPECT_EQ(text::fs_decode("\xed\xa0\x80"), "\xed\xb3\xad\xed\xb2\xa0\xed\xb2\x80");  // an encoded surrogate is no UTF-8
  // Raw bytes with stray high bytes, plain ASCII and a trailing cut sequence come back unchanged
  // through fs_decode and then fs_encode.
  for (std::string raw : {std::string("x\x80y\xfe"), std::string("plain"), std::string("\xc3\xa9\xc3")}) {
    EXPECT_EQ(text::fs_encode(text::fs_decode(raw)), raw);
  }
}
