/*
 * Checks utf8_size and write_utf8 against known UTF-8 encodings for code units held in 8-, 16- and
 * 32-bit integers. Each case is converted into units of every width that can hold its largest code
 * point. It is sized with utf8_size and written into a buffer with one trailing guard byte. The
 * guard and the returned end pointer show that write_utf8 writes exactly the bytes it counted.
 */
#include "text/code_units.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::text {
namespace {

template <class Unit> std::string utf8_of(const std::u32string& cps) {
  // Each code point is narrowed to Unit; the loop below only picks widths whose range holds every
  // code point of the case.
  std::vector<Unit> units(cps.begin(), cps.end());
  std::string out(utf8_size(units.data(), units.size()) + 1, '#');  // one guard byte
  char* end = write_utf8(units.data(), units.size(), out.data());
  // The returned pointer must end exactly where the counted bytes end, one byte before the guard.
  EXPECT_EQ(static_cast<std::size_t>(end - out.data()), out.size() - 1);
  EXPECT_EQ(out.back(), '#');
  out.pop_back();
  return out;
}

TEST(CodeUnits, EncodesEveryWidthAsUtf8WithLoneSurrogatesPassed) {
  const std::u32string ascii = U"the quick brown fox jumps over the lazy dog 0123456789";
  struct Case {
    std::u32string text;
    std::string utf8;
  };
  const std::vector<Case> cases = {
      {U"", ""},
      {ascii, std::string(ascii.begin(), ascii.end())},
      {ascii + U"\u00e9" + ascii, std::string(ascii.begin(), ascii.end()) + "\xC3\xA9" +
                                      std::string(ascii.begin(), ascii.end())},
      {U"\u00ff\u0100\u07ff\u0800\uffff", "\xC3\xBF\xC4\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {std::u32string{0xD83D, 0xDE00}, "\xED\xA0\xBD\xED\xB8\x80"},
      {U"\U0001F600\U0010FFFF", "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      // Units read 16 at a time: one that is no ASCII at either end of a block, or whose low
      // byte alone would look like ASCII.
      {U"\u0080abcdefghijklmnopqrstuvwxyz", "\xC2\x80" "abcdefghijklmnopqrstuvwxyz"},
      {U"abcdefghijklmno\u00e9pqrstuvwxyz", "abcdefghijklmno\xC3\xA9pqrstuvwxyz"},
      {U"abcdefghijklmnop\u00e9qrstuvwxyz", "abcdefghijklmnop\xC3\xA9qrstuvwxyz"},
      {U"abcdefghijklmno\u0141pqrstuvwxyz", "abcdefghijklmno\xC5\x81pqrstuvwxyz"},
      {U"abcdefghijklmno\U00010041pqrstuvwxyz", "abcdefghijklmno\xF0\x90\x81\x81pqrstuvwxyz"},
      {U"abcdefghijklmnop\u7f41", "abcdefghijklmnop\xE7\xBD\x81"},
  };
  for (const Case& c : cases) {
    char32_t max_char = 0;
    for (char32_t cp : c.text) max_char = std::max(max_char, cp);
    EXPECT_EQ(utf8_of<std::uint32_t>(c.text), c.utf8);
    // 16-bit units are used only when every code point is below 0x10000. The pair 0xD83D, 0xDE00
    // qualifies, so it also runs as two separate 16-bit units, and each unit is encoded alone into
    // three bytes, six in all.
    if (max_char < 0x10000) { EXPECT_EQ(utf8_of<std::uint16_t>(c.text), c.utf8); }
    // 8-bit units are used only when every code point is below 0x100, as in the empty, ASCII and
    // ASCII-plus-é cases.
    if (max_char < 0x100) { EXPECT_EQ(utf8_of<std::uint8_t>(c.text), c.utf8); }
  }
}

}  // namespace
}  // namespace korvel::text
