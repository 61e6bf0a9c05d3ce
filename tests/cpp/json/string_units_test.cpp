#include "json/string_units.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::json {
namespace {

// The code points of `raw` as decode_units writes them at width Unit.
template <class Unit> std::u32string decoded(std::string_view raw, bool escapes, std::size_t length) {
  std::vector<Unit> out(length + 1, Unit(0x5A));  // one guard unit after the end
  Unit* end = decode_units(raw, escapes, out.data());
  EXPECT_EQ(static_cast<std::size_t>(end - out.data()), length) << raw;
  EXPECT_EQ(out[length], Unit(0x5A)) << "wrote past the measured length: " << raw;
  return std::u32string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length));
}

struct Case {
  std::string raw;
  bool escapes;
  std::u32string expected;
};

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int k = 0; k < n; ++k) out += s;
  return out;
}

TEST(StringUnits, DecodesEveryFormAtEveryWideEnoughWidth) {
  const std::string long_ascii = repeat("abcdefghij", 7);  // crosses several 16-byte blocks
  const std::vector<Case> cases = {
      {"", true, U""},
      {"plain", false, U"plain"},
      {long_ascii, true, std::u32string(long_ascii.begin(), long_ascii.end())},
      {long_ascii + "\\n" + long_ascii, true,
       std::u32string(long_ascii.begin(), long_ascii.end()) + U"\n" +
           std::u32string(long_ascii.begin(), long_ascii.end())},
      {R"(a\"b\\c\/d\be\ff\ng\rh\ti)", true, U"a\"b\\c/d\be\ff\ng\rh\ti"},
      // a backslash is plain text when escapes are not read
      {R"(a\nb)", false, U"a\\nb"},
      {"caf\xC3\xA9", false, U"caf\u00e9"},
      {"caf\\u00e9", true, U"caf\u00e9"},
      {"\\u4e2d\\u6587 \xE4\xB8\xAD", true, U"\u4e2d\u6587 \u4e2d"},
      // an escaped surrogate pair is one astral character; raw astral UTF-8 is one too
      {"\\ud83d\\ude00!", true, U"\U0001F600!"},
      {"\\uD83D\\uDE00", true, U"\U0001F600"},
      {"\xF0\x9F\x98\x80", false, U"\U0001F600"},
      // lone surrogate escapes stay lone, in either order
      {"a\\ud83d", true, U"a\xD83D"},
      {"\\ude00\\ud83d", true, std::u32string{0xDE00, 0xD83D}},
      {"\\ud83dx\\ude00", true, std::u32string{0xD83D, U'x', 0xDE00}},
      {"\\ud83d\\u0041", true, std::u32string{0xD83D, U'A'}},
      // lone surrogates in their 3-byte form, even as a pair, stay two characters
      {"\xED\xA0\xBD\xED\xB8\x80", false, std::u32string{0xD83D, 0xDE00}},
      {"\\u0000", true, std::u32string(1, U'\0')},
      {"\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF", false,
       std::u32string{0x80, 0x7FF, 0x800, 0xFFFF, 0x10FFFF}},
  };
  for (const Case& c : cases) {
    const StringUnits units = measure_units(c.raw, c.escapes);
    ASSERT_TRUE(units.valid) << c.raw;
    ASSERT_EQ(units.length, c.expected.size()) << c.raw;
    char32_t max_char = 0;
    for (char32_t cp : c.expected) max_char = std::max(max_char, cp);
    // Only the width matters: ASCII text may measure as 0x7F.
    if (max_char >= 0x80) EXPECT_EQ(units.max_char, max_char) << c.raw;
    else EXPECT_LE(units.max_char, 0x7Fu) << c.raw;
    EXPECT_EQ(decoded<std::uint32_t>(c.raw, c.escapes, units.length), c.expected) << c.raw;
    if (max_char < 0x10000) { EXPECT_EQ(decoded<std::uint16_t>(c.raw, c.escapes, units.length), c.expected); }
    if (max_char < 0x100) { EXPECT_EQ(decoded<std::uint8_t>(c.raw, c.escapes, units.length), c.expected); }
    if (max_char < 0x100) {
      // Into room for the raw length only, a guard unit after it: blocks stored ahead of the
      // text's end must stay inside.
      std::vector<std::uint8_t> out(c.raw.size() + 1, 0x5A);
      std::uint8_t* end = decode_units_in_room(c.raw, c.escapes, out.data());
      EXPECT_EQ(std::u32string(out.data(), end), c.expected) << c.raw;
      EXPECT_EQ(out.back(), 0x5A) << c.raw;
    }
  }
}

TEST(StringUnits, DecodingInRoomStaysInsideAtEveryBlockOffset) {
  // An escape or a non-ASCII character at each offset of a 16-byte block, in a text long
  // enough that blocks are stored ahead of it.
  for (std::size_t at = 0; at < 40; ++at) {
    for (const auto& [special, expected] : {std::pair<std::string, char32_t>{"\\n", U'\n'},
                                             {"\\u00e9", U'\u00e9'},
                                             {"\xC3\xA9", U'\u00e9'}}) {
      const bool escapes = special[0] == '\\';
      const std::string raw = std::string(at, 'a') + special + std::string(40 - at, 'b');
      std::u32string want = std::u32string(at, U'a') + expected + std::u32string(40 - at, U'b');
      std::vector<std::uint8_t> out(raw.size() + 1, 0x5A);
      std::uint8_t* end = decode_units_in_room(raw, escapes, out.data());
      EXPECT_EQ(std::u32string(out.data(), end), want) << raw;
      EXPECT_EQ(out.back(), 0x5A) << raw;
    }
  }
}

TEST(StringUnits, MalformedInputMeasuresInvalid) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"\x80", false},                  // continuation byte alone
      {"ab\xC3", false},                // cut sequence at the end
      {"\xC0\xAF", false},              // overlong
      {"\xE0\x80\xAF", false},          // overlong
      {"\xF0\x80\x80\xAF", false},      // overlong
      {"\xF4\x90\x80\x80", false},      // beyond U+10FFFF
      {"\xF8\x88\x80\x80\x80", false},  // no such lead byte
      {"\xE4\xB8", false},
      {"a\\", true},
      {"\\u12", true},
      {"\\uZZZZ", true},
      {"\\x", true},
  };
  for (const auto& [raw, escapes] : cases) EXPECT_FALSE(measure_units(raw, escapes).valid) << raw;
}

}  // namespace
}  // namespace korvel::json
