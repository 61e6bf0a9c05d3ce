#pragma once
// A string's content as fixed-width code units (1, 2 or 4 bytes each, the widths a host string
// stores), written straight from its UTF-8 and, for JSON strings, from its escapes: no
// intermediate UTF-8 copy. measure_units gives the length and greatest code point, so that the
// caller allocates once at the narrowest width; decode_units then fills that buffer.
//
//   StringUnits shape = measure_units(raw, /*json_escapes=*/true);
//   if (shape.valid) decode_units(raw, true, buffer_of<std::uint16_t>(shape.length));
//
// UTF-8 is read as the host reads it with "surrogatepass": a lone surrogate in its 3-byte form
// is one code point; two such surrogates stay two code points. A \uXXXX escape of a high
// surrogate directly followed by one of a low surrogate is one astral code point, as json.loads
// joins them; any other surrogate escape stays a lone surrogate.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvel::json {

namespace detail {
constexpr std::array<std::int8_t, 256> make_hex_values() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t c = 0; c < 10; ++c) t['0' + c] = static_cast<std::int8_t>(c);
  for (std::size_t c = 0; c < 6; ++c) t['a' + c] = t['A' + c] = static_cast<std::int8_t>(10 + c);
  return t;
}
inline constexpr std::array<std::int8_t, 256> kHexValue = make_hex_values();
}  // namespace detail

// The value of the four hex digits at p (of a \uXXXX escape), or kBadHex. A table rather
// than comparisons: digits and letters mix in such escapes, and branches on them mispredict.
inline constexpr char32_t kBadHex = 0xFFFFFFFF;
inline char32_t hex4(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  const int a = detail::kHexValue[u[0]], b = detail::kHexValue[u[1]], c = detail::kHexValue[u[2]],
            d = detail::kHexValue[u[3]];
  if ((a | b | c | d) < 0) return kBadHex;
  return static_cast<char32_t>((a << 12) | (b << 8) | (c << 4) | d);
}

// A greatest character not known without measuring.
inline constexpr char32_t kUnmeasured = 0xFFFFFFFF;

struct StringUnits {
  std::size_t length = 0;   // code points
  // The greatest code point, as far as a width needs it: text whose greatest is ASCII may
  // give 0x7F; 0 for an empty string.
  char32_t max_char = 0;
  bool valid = true;        // false: malformed UTF-8 or escape; length and max_char are partial
};

// `json_escapes`: `raw` is a JSON string's content as written, backslash escapes unresolved.
StringUnits measure_units(std::string_view raw, bool json_escapes);

// Writes the code units of `raw` to `out`, which holds room for measure_units' length and a
// width that fits its max_char; `raw` must have measured valid. Returns the end of the output.
std::uint8_t* decode_units(std::string_view raw, bool json_escapes, std::uint8_t* out);
std::uint16_t* decode_units(std::string_view raw, bool json_escapes, std::uint16_t* out);
std::uint32_t* decode_units(std::string_view raw, bool json_escapes, std::uint32_t* out);

// decode_units into one byte per unit, for an output with room for raw.size() units whatever
// the text decodes to (the caller knows its greatest character is below U+0100 without
// measuring): plain text is copied a block at a time while it is searched.
std::uint8_t* decode_units_in_room(std::string_view raw, bool json_escapes, std::uint8_t* out);

}  // namespace korvel::json
