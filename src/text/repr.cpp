/*
 * Builds Python's repr() of a UTF-8 str. The quote is chosen first by scanning for both quote
 * characters. Then each code point is escaped if it is the backslash, the chosen quote, a tab,
 * newline or carriage return, copied if printable, and otherwise written as a hex escape sized by
 * its value.
 */
#include "text/repr.hpp"

#include "text/unicode.hpp"

namespace korvel::text {

namespace {

void append_hex(std::string& out, char32_t cp, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Writes `digits` lowercase hex digits, high nibble first: U+200B with 4 digits gives "200b".
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
}

}  // namespace

std::string repr(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t cp = next_code_point_or_surrogate(s, i);
    if (cp == static_cast<char32_t>(quote) || cp == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (is_printable(cp)) {
      append_utf8(out, cp);
    } else if (cp <= 0xFF) {
      out += "\\x";
      append_hex(out, cp, 2);
    } else if (cp <= 0xFFFF) {
      out += "\\u";
      append_hex(out, cp, 4);
    } else {
      out += "\\U";
      append_hex(out, cp, 8);
    }
  }
  out.push_back(quote);
  return out;
}

}  // namespace korvel::text
