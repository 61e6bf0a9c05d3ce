/*
 * Tests the JSON reader: the tree it builds, what it records of each string's greatest character,
 * key lookup, truthiness, and how it fails. Good texts are parsed and written back through dump
 * with a JsonWriter, so one expected string states the whole tree. Bad texts must throw a
 * DecodeError whose message and position (counted in code points) match the host's json.loads.
 * ParseOptions cases check the depth and integer-digit limits, which throw their own error
 * classes. Each table suite uses CaseName to name its instances.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../case_name.hpp"
#include "json/json_writer.hpp"

namespace korvel::json {
namespace {

// Writes a parsed value back in the host's json.dumps form, so that one string states a tree.
void dump(Value v, JsonWriter& w) {
  switch (v.kind()) {
    case Kind::kNull: w.null(); break;
    case Kind::kTrue: w.boolean(true); break;
    case Kind::kFalse: w.boolean(false); break;
    case Kind::kInt: w.integer(v.as_int()); break;
    // Big integers are written from their raw digits rather than through as_int, so a value such
    // as 9223372036854775808, one past the int64 range, comes out digit for digit.
    case Kind::kBigInt: w.integer_digits(v.raw()); break;
    case Kind::kFloat: w.number(v.as_double()); break;
    case Kind::kString: w.string(v.str()); break;
    case Kind::kArray:
      w.begin_array();
      // Recurses once per element, so dump's call depth follows the nesting depth of the tree.
      v.for_each_element([&](Value e) { dump(e, w); });
      w.end_array();
      break;
    case Kind::kObject:
      w.begin_object();
      v.for_each_member([&](Value k, Value e) {
        // Keys are written from their decoded str, so a key given with escapes is dumped in its
        // plain form.
        w.key(k.str());
        dump(e, w);
      });
      w.end_object();
      break;
    // An opaque value has no form of its own here and is written as null.
    case Kind::kOpaque: w.null(); break;
  }
}

// Any parse error propagates out as an exception, which fails the calling test rather than
// yielding a string.
std::string roundtrip(std::string_view text) {
  Document doc = parse(text);
  JsonWriter w;
  // doc stays alive for the whole dump, so the Value taken from doc.root() is only used while its
  // Document exists.
  dump(doc.root(), w);
  return w.take();
}

// name labels the test instance, text is fed to parse, and dumped is the expected json.dumps form
// of the result.
struct GoodCase {
  const char* name;
  const char* text;
  const char* dumped;
};

class ReaderGood : public ::testing::TestWithParam<GoodCase> {};

TEST_P(ReaderGood, ReadsAsTheHostDoes) {
  EXPECT_EQ(roundtrip(GetParam().text), GetParam().dumped) << GetParam().text;
}

// In number_forms the integer -0 becomes 0 while the float -0.0 keeps its sign, and 1e2 is a
// float, 100.0. Exponents beyond double saturate to Infinity, -Infinity or 0.0, and NaN and the
// infinities are accepted and written back as such.
INSTANTIATE_TEST_SUITE_P(
    Table, ReaderGood,
    ::testing::Values(
        GoodCase{"number_forms", " [1, -0, 2.5, -0.0, 1e2, 1E-2] ", "[1, 0, 2.5, -0.0, 100.0, 0.01]"},
        GoodCase{"integer_beyond_64_bits", "123456789012345678901234567890", "123456789012345678901234567890"},
        GoodCase{"lowest_int64", "-9223372036854775808", "-9223372036854775808"},
        GoodCase{"one_past_the_highest_int64", "9223372036854775808", "9223372036854775808"},
        GoodCase{"nan_and_infinities", "[NaN, Infinity, -Infinity]", "[NaN, Infinity, -Infinity]"},
        GoodCase{"exponents_beyond_double", "[1e400, -1e400, 1e-400]", "[Infinity, -Infinity, 0.0]"},
        GoodCase{"literals", "[true, false, null]", "[true, false, null]"},
        GoodCase{"escapes", R"("a\"\\\/\b\f\n\r\t\u00e9\u4e2d")", "\"a\\\"\\\\/\\b\\f\\n\\r\\t\xC3\xA9\xE4\xB8\xAD\""},
        GoodCase{"surrogate_pair", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
        // A lone surrogate stays, in its 3-byte form.
        GoodCase{"lone_surrogate", R"("\ud800A")", "\"\xED\xA0\x80" "A\""},
        GoodCase{"nested_containers", R"({"a": 1, "b": {}, "c": [[]]})", R"({"a": 1, "b": {}, "c": [[]]})"},
        GoodCase{"blanks_around_punctuation", "{\"k\" : 1 ,\n\"l\":2}", R"({"k": 1, "l": 2})"},
        GoodCase{"raw_non_ascii_text", "\"\xE2\x80\xA8 \xC3\xA9\"", "\"\xE2\x80\xA8 \xC3\xA9\""}),
    CaseName());

// A repeated key keeps only its last value, so "a" reads 3, not 1.
TEST(Reader, RepeatedKeyKeepsItsLastValue) {
  Document doc = parse(R"({"a": 1, "b": 2, "a": 3})");
  EXPECT_EQ(doc.root().get("a").as_int(), 3);
  // get on an absent key does not throw; it yields a value that reports both missing() and
  // is_null().
  EXPECT_TRUE(doc.root().get("zz").missing());
  EXPECT_TRUE(doc.root().get("zz").is_null());
}

TEST(Reader, EscapedKeysMatchTheirText) {
  Document doc = parse(R"({"m\u0061pping": 7})");
  EXPECT_EQ(doc.root().get("mapping").as_int(), 7);
}

// What the reader records of each string's greatest character decides the width of the str
// built from it without measuring, so it must match the decoded text exactly.
struct MaxCharCase {
  const char* name;
  const char* text;   // an array whose strings are checked in order
  // One entry per element of text, in order; kUnmeasured stands where the reader left a string to
  // be measured later.
  std::vector<char32_t> max_chars;
};

class ReaderMaxChar : public ::testing::TestWithParam<MaxCharCase> {};

TEST_P(ReaderMaxChar, RecordsTheGreatestCharacterOfEachString) {
  Document doc = parse(GetParam().text);
  std::vector<char32_t> got;
  // Only top-level elements are visited, and each is expected to be a string.
  doc.root().for_each_element([&](Value v) { got.push_back(v.known_max_char()); });
  EXPECT_EQ(got, GetParam().max_chars) << GetParam().text;
}

// ASCII strings, the empty one included, report 0x7F rather than their true maximum. Escapes up to
// 0xFF report 0xFF, anything above reports 0xFFFF, and only a properly joined surrogate pair
// reports 0x10FFFF.
INSTANTIATE_TEST_SUITE_P(
    Table, ReaderMaxChar,
    ::testing::Values(
        MaxCharCase{"ascii_strings", R"(["", "plain", "a\n\"b\u0041"])", {0x7F, 0x7F, 0x7F}},
        MaxCharCase{"latin1", R"(["\u007f", "\u0080", "caf\u00e9", "\u00ff\u0041"])", {0x7F, 0xFF, 0xFF, 0xFF}},
        MaxCharCase{"beyond_latin1", R"(["\u0100", "\u4e2d\u00e9", "\uffff"])", {0xFFFF, 0xFFFF, 0xFFFF}},
        // A joined pair is one character beyond U+FFFF; a lone surrogate is one of two bytes.
        MaxCharCase{"surrogates", R"(["\ud83d\ude00", "x\ud83d", "\ud83dx", "\ude00\ud83d", "\ud83d\u0041"])",
                    {0x10FFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}},
        // Bytes of 0x80 or more leave the string to be measured; only those of the string itself
        // count, whether it ends within the same 16 bytes or beyond them.
        MaxCharCase{"raw_non_ascii_bytes",
                    "[\"caf\xC3\xA9\", \"a\", \"\xE4\xB8\xAD\"]", {kUnmeasured, 0x7F, kUnmeasured}},
        MaxCharCase{"raw_non_ascii_past_16_bytes",
                    "[\"0123456789abcdefgh\xC3\xA9\", \"0123456789abcdefghij\", \"\xC3\xA9\"]",
                    {kUnmeasured, 0x7F, kUnmeasured}},
        MaxCharCase{"escape_then_raw_non_ascii", "[\"\\u4e2d\xC3\xA9\"]", {kUnmeasured}}),
    CaseName());

TEST(Reader, KeysAreFoundByTheirText) {
  struct Case {
    const char* key;
    int found;  // -1: missing
  };
  // The keys probe the empty key and lengths on either side of "abc". "ab" appears twice, with 6
  // last, and a nested {"ab": 9} sits inside "x" so that it must not be found from the root.
  Document doc = parse(R"({"": 1, "ab": 2, "abc": 3, "a\u0062cd": 4, "abcde": 5, "x": [1, {"ab": 9}], "ab": 6})");
  for (const Case& c : {Case{"", 1}, Case{"ab", 6}, Case{"abc", 3}, Case{"abcd", 4}, Case{"abcde", 5},
                        Case{"a", -1}, Case{"abcdef", -1}, Case{"b", -1}}) {
    Value v = doc.root().get(c.key);
    // missing() is checked before as_int, so as_int is only called on values that were found.
    EXPECT_EQ(v.missing() ? -1 : static_cast<int>(v.as_int()), c.found) << c.key;
  }
  // get on an array root yields a missing value rather than throwing.
  EXPECT_TRUE(parse("[1]").root().get("a").missing());
}

// empty() follows Python truthiness: null, false, 0, 0.0, "", [] and {} are empty. Everything
// after them, NaN included, is not, giving seven E then six n.
TEST(Reader, EmptinessFollowsTheHostsTruthiness) {
  Document doc = parse(R"([null, false, 0, 0.0, "", [], {}, true, 1, "x", [0], {"a": 0}, NaN])");
  std::string got;
  doc.root().for_each_element([&](Value v) { got += v.empty() ? 'E' : 'n'; });
  EXPECT_EQ(got, "EEEEEEEnnnnnn");
}

struct BadCase {
  const char* name;
  const char* text;
  const char* msg;
  // Expected position in code points from the start of text, compared after char_offset converts
  // the error's pos().
  std::size_t char_pos;
};

class ReaderBad : public ::testing::TestWithParam<BadCase> {};

// Messages and positions as the host's json.loads reports them.
TEST_P(ReaderBad, FailsAsTheHostDoes) {
  const BadCase& c = GetParam();
  try {
    parse(c.text);
    // Reached only if parse returned normally, which counts as a failure for every bad case.
    FAIL() << "no error for " << c.text;
  } catch (const DecodeError& e) {
    EXPECT_EQ(e.msg(), c.msg) << c.text;
    EXPECT_EQ(char_offset(c.text, e.pos()), c.char_pos) << c.text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReaderBad,
    ::testing::Values(
        BadCase{"empty_text", "", "Expecting value", 0}, BadCase{"only_blanks", " ", "Expecting value", 1},
        BadCase{"lone_minus", "-", "Expecting value", 0}, BadCase{"cut_literal", "tru", "Expecting value", 0},
        BadCase{"lower_case_nan", "nan", "Expecting value", 0}, BadCase{"minus_inf", "-inf", "Expecting value", 0},
        BadCase{"leading_zero", "01", "Extra data", 1}, BadCase{"dot_without_fraction", "1.", "Extra data", 1},
        BadCase{"exponent_without_digits", "1e+", "Extra data", 1}, BadCase{"two_values", "1 2", "Extra data", 2},
        BadCase{"control_character_in_string", "\"a\x01\"", "Invalid control character at", 2},
        BadCase{"unknown_escape", R"("\q")", "Invalid \\escape", 1},
        BadCase{"short_unicode_escape", R"("\u12")", "Invalid \\uXXXX escape", 2},
        BadCase{"unicode_escape_with_non_hex", R"("\u12G4")", "Invalid \\uXXXX escape", 2},
        BadCase{"unicode_escape_at_the_end", R"("\u1234)", "Invalid \\uXXXX escape", 2},
        BadCase{"short_escape_after_a_high_surrogate", R"(["\ud800\u12", 1])", "Invalid \\uXXXX escape", 9},
        BadCase{"unterminated_string", "\"abc", "Unterminated string starting at", 0},
        BadCase{"unterminated_after_backslash", "\"\\", "Unterminated string starting at", 0},
        BadCase{"trailing_comma_in_array", "[1,]", "Illegal trailing comma before end of array", 2},
        BadCase{"trailing_comma_in_object", "{\"a\":1,}", "Illegal trailing comma before end of object", 6},
        BadCase{"missing_colon", "{\"a\" 1}", "Expecting ':' delimiter", 5},
        BadCase{"key_alone", "{\"a\"}", "Expecting ':' delimiter", 4},
        BadCase{"number_as_key", "{1:2}", "Expecting property name enclosed in double quotes", 1},
        BadCase{"open_object", "{", "Expecting property name enclosed in double quotes", 1},
        BadCase{"missing_comma_in_array", "[1 2]", "Expecting ',' delimiter", 3},
        BadCase{"missing_comma_in_object", "{\"a\":1 \"b\":2}", "Expecting ',' delimiter", 7},
        BadCase{"open_array", "[", "Expecting value", 1},
        BadCase{"colon_without_value", "{\"a\":", "Expecting value", 5},
        BadCase{"bare_word_in_array", "[1, x]", "Expecting value", 4},
        // Positions count code points, not bytes.
        BadCase{"position_counts_code_points", "[\"\xC3\xA9\xE4\xB8\xAD\", x]", "Expecting value", 7}),
    CaseName());

// With max_depth 3, three nested arrays parse and a fourth level throws DepthError; in_object()
// tells that the container that went too deep was an object.
TEST(Reader, NestingBeyondTheLimitIsADepthError) {
  ParseOptions options;
  options.max_depth = 3;
  EXPECT_NO_THROW(parse("[[[]]]", options));
  EXPECT_THROW(parse("[[[[]]]]", options), DepthError);
  try {
    parse(R"({"a": {"b": {"c": {}}}})", options);
    FAIL();
  } catch (const DepthError& e) {
    EXPECT_TRUE(e.in_object());
  }
}

// The minus sign does not count toward max_int_digits, so the 20 digits of -12345678901234567890
// pass while 21 unsigned digits throw. The limit applies only to integers, so a 21-digit number
// with a fraction parses.
TEST(Reader, IntegerDigitsLimit) {
  ParseOptions options;
  options.max_int_digits = 20;
  EXPECT_NO_THROW(parse("-12345678901234567890", options));
  EXPECT_THROW(parse("123456789012345678901", options), IntDigitsError);
  EXPECT_NO_THROW(parse("123456789012345678901.5", options));
}

}  // namespace
}  // namespace korvel::json
