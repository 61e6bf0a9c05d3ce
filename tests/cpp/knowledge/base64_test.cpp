// Lenient base64: the decoded bytes and the errors of Python's base64.b64decode.

#include <gtest/gtest.h>

#include <string>

#include "../case_name.hpp"
#include "knowledge/base64.hpp"
#include "knowledge/errors.hpp"
#include "string_sink.hpp"

namespace korvel::knowledge {
namespace {

using testing::StringSink;

struct DecodeCase {
  const char* name;
  std::string in;
  std::string out;
};

class Decodes : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decodes, AsPythonDoes) {
  StringSink sink;
  // decode_base64 returns how many bytes it produced, and that count is passed to written, so the
  // comparison covers exactly what the decoder reports.
  const std::size_t n = decode_base64(GetParam().in, Base64Input::kBytes, sink);
  EXPECT_EQ(sink.written(n), GetParam().out);
}

// Whitespace, high bytes and other characters outside the alphabet are skipped. A pad after zero
// or one data characters of a quantum is skipped, while a pad after two or three ends decoding, so
// "QUJ=D" yields only the first two bytes and data after the pads is ignored. In pad_count_resets
// each skipped pad leaves the count at one character, so the four Q's decode as one quantum.
INSTANTIATE_TEST_SUITE_P(
    Cases, Decodes,
    ::testing::Values(DecodeCase{"empty", "", ""},
                      DecodeCase{"one_quantum", "QUJD", "ABC"},
                      DecodeCase{"two_pads", "QUJDRA==", "ABCD"},
                      DecodeCase{"one_pad", "QUJDREU=", "ABCDE"},
                      DecodeCase{"line_breaks", "QUJD\nREVG\r\n", "ABCDEF"},
                      DecodeCase{"spaces", "Q U J D", "ABC"},
                      DecodeCase{"data_after_pad_ignored", "QUJDRA==garbage", "ABCD"},
                      DecodeCase{"leading_pad_skipped", "=QUJD", "ABC"},
                      DecodeCase{"pad_after_one_char_skipped", "QU=JD", "ABC"},
                      DecodeCase{"pad_after_three_chars_ends", "QUJ=D", "AB"},
                      DecodeCase{"pads_split_by_a_break", "QUJDRA=\n=", "ABCD"},
                      DecodeCase{"pads_after_whole_quantum_skipped", "QUJD==", "ABC"},
                      DecodeCase{"pad_count_resets", "Q=Q=Q=Q", std::string("A\x04", 2)},
                      DecodeCase{"stops_at_first_pad_sequence", "QQ==QUJD", "A"},
                      DecodeCase{"high_bytes_skipped", "Q\xffU\x80JD", "ABC"},
                      DecodeCase{"only_strangers", "!@#$", ""},
                      DecodeCase{"all_values", "+/+/", "\xfb\xff\xbf"}),
    CaseName());

struct ErrorCase {
  const char* name;
  std::string in;
  // Which input type the host was given; kNonAsciiText fails before any decoding, whatever the
  // characters.
  Base64Input kind;
  std::string message;
};

class Refuses : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Refuses, WithPythonsMessage) {
  StringSink sink;
  try {
    decode_base64(GetParam().in, GetParam().kind, sink);
    FAIL() << "decoded";
  } catch (const InvalidContent& e) {
    // what() is compared as a std::string against the host's exact message, including the
    // data-character count in one_extra_char.
    EXPECT_EQ(e.what(), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refuses,
    ::testing::Values(
        ErrorCase{"two_short", "QUJDRA", Base64Input::kBytes, "Incorrect padding"},
        ErrorCase{"one_pad_short", "QUJDRA=", Base64Input::kBytes, "Incorrect padding"},
        ErrorCase{"half_quantum", "QQ=", Base64Input::kAsciiText, "Incorrect padding"},
        ErrorCase{"one_extra_char", "QUJDR", Base64Input::kBytes,
                  "Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a multiple of 4"},
        ErrorCase{"non_ascii_text", "QUJD", Base64Input::kNonAsciiText,
                  "string argument should contain only ASCII characters"}),
    CaseName());

// Base64Error is caught before InvalidContent so that, should the non-ASCII case throw the
// decoder's class, the test fails instead of passing through the wider handler.
TEST(Base64, OnlyDecodingErrorsAreTheDecodersOwnClass) {
  StringSink sink;
  EXPECT_THROW(decode_base64("QQ", Base64Input::kBytes, sink), Base64Error);
  try {
    decode_base64("QQ==", Base64Input::kNonAsciiText, sink);
    FAIL() << "decoded";
  } catch (const Base64Error&) {
    FAIL() << "non-ASCII text is a plain value error";
  } catch (const InvalidContent&) {
  }
}

TEST(Base64, LongPayloadWithBreaksAnywhereMatchesTheUnbrokenOne) {
  std::string plain, broken;
  for (int i = 0; i < 5000; ++i) plain += "QUJDREVGR0gh";  // ABCDEFGH!
  // Breaks every 7 characters never line up with the 4-character quanta, so the decoder must skip
  // CRLF in the middle of a quantum.
  for (std::size_t i = 0; i < plain.size(); i += 7) broken += plain.substr(i, 7) + "\r\n";
  StringSink a, b;
  const std::size_t na = decode_base64(plain, Base64Input::kAsciiText, a);
  const std::size_t nb = decode_base64(broken, Base64Input::kAsciiText, b);
  // 5000 groups of 12 characters, each decoding to 9 bytes, give 45000.
  EXPECT_EQ(na, 45000u);
  EXPECT_EQ(a.written(na), b.written(nb));
  EXPECT_EQ(a.written(9), "ABCDEFGH!");
}

}  // namespace
}  // namespace korvel::knowledge
