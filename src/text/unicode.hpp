#pragma once
// Unicode rules as Python's str methods apply them, so that text handled here
// splits, strips, matches and lower-cases exactly as Python's own code would.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::text {

// Decodes the code point at s[i] and advances i past it. Invalid UTF-8 yields U+FFFD for
// one byte, so a scan never stalls.
char32_t next_code_point(std::string_view s, std::size_t& i);

// Surrogates are written in their 3-byte "surrogatepass" form.
void append_utf8(std::string& out, char32_t cp);

// As next_code_point, but a lone surrogate in its "surrogatepass" form (ED A0..BF 80..BF)
// decodes to the surrogate itself, as Python reads such text back.
char32_t next_code_point_or_surrogate(std::string_view s, std::size_t& i);

// bytes.decode("utf-8", "replace"): each maximal invalid subpart becomes one U+FFFD.
std::string decode_utf8_replace(std::string_view bytes);

// Whether bytes.decode("utf-8") takes `bytes`: no surrogates, overlong forms or code points past
// U+10FFFF.
bool is_utf8(std::string_view bytes);

// Number of code points in valid UTF-8.
std::size_t code_point_count(std::string_view s);

// The first `n` code points of `s` (all of `s` when it holds fewer), never cutting one in two. A
// lone surrogate in its three-byte form counts once, as the host counts it.
std::string_view head(std::string_view s, std::size_t n);

// str.isspace for one code point.
bool is_space(char32_t cp);

// str.isalpha / str.isalnum / str.isdecimal / str.isdigit for one code point.
bool is_alpha(char32_t cp);
bool is_alnum(char32_t cp);
bool is_decimal(char32_t cp);
bool is_digit(char32_t cp);

// str.isprintable for one code point: everything but the categories Cc, Cf, Cs, Co, Cn, Zl,
// Zp and Zs, the ASCII space excepted. repr() escapes the others.
bool is_printable(char32_t cp);

// The digit value 0-9 of a code point for which is_decimal holds (any script), else -1.
int decimal_value(char32_t cp);

// \w of Python's regular expressions: str.isalnum() or "_".
bool is_word(char32_t cp);

// str.strip(): drops leading and trailing white space.
std::string_view strip(std::string_view s);

// What int() and float() drop around a number's text: they read ASCII as it is and turn only
// other white space into blanks, so they strip " \t\n\v\f\r" and every non-ASCII code point
// that str.isspace() takes, but not U+001C..U+001F, which str.strip() drops.
std::string_view strip_number_text(std::string_view s);

// str.lower(): full lower-case mapping, with the final-sigma rule.
std::string lower(std::string_view s);

// str.upper(): full upper-case mapping ("\u00DF" becomes "SS").
std::string upper(std::string_view s);

}  // namespace korvel::text
