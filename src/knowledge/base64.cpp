#include "knowledge/base64.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "knowledge/errors.hpp"

namespace korvel::knowledge {

namespace {

constexpr unsigned char kNotData = 0xFF;

constexpr std::array<unsigned char, 256> kValue = [] {
  std::array<unsigned char, 256> t{};
  t.fill(kNotData);
  const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (unsigned char v = 0; v < 64; ++v) t[static_cast<unsigned char>(alphabet[v])] = v;
  return t;
}();

}  // namespace

std::size_t decode_base64(std::string_view in, Base64Input kind, ByteSink& out) {
  if (kind == Base64Input::kNonAsciiText) {
    throw InvalidContent("string argument should contain only ASCII characters");
  }
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  char* const start = out.reserve(n / 4 * 3 + 3);
  char* o = start;

  int quad_pos = 0;       // data characters seen of the current quantum
  unsigned leftchar = 0;  // their bits not yet written
  int pads = 0;           // "=" seen since the last data character, counted from quad_pos 2
  std::size_t i = 0;
  while (i < n) {
    if (quad_pos == 0) {
      // Whole quanta of data characters, four at a time; anything else (a line break, a pad,
      // a stray character) drops to the character rules below.
      while (i + 4 <= n) {
        const unsigned a = kValue[p[i]], b = kValue[p[i + 1]], c = kValue[p[i + 2]], d = kValue[p[i + 3]];
        if ((a | b | c | d) & 0xC0) break;
        const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
        o[0] = static_cast<char>(v >> 16);
        o[1] = static_cast<char>(v >> 8);
        o[2] = static_cast<char>(v);
        o += 3;
        i += 4;
      }
      if (i >= n) break;
    }
    const unsigned char ch = p[i++];
    if (ch == '=') {
      // A pad sequence completing a quantum ends the payload; a stray pad is skipped.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return static_cast<std::size_t>(o - start);
      continue;
    }
    const unsigned v = kValue[ch];
    if (v == kNotData) continue;
    pads = 0;
    switch (quad_pos) {
      case 0:
        leftchar = v;
        quad_pos = 1;
        break;
      case 1:
        *o++ = static_cast<char>((leftchar << 2) | (v >> 4));
        leftchar = v & 0x0F;
        quad_pos = 2;
        break;
      case 2:
        *o++ = static_cast<char>((leftchar << 4) | (v >> 2));
        leftchar = v & 0x03;
        quad_pos = 3;
        break;
      default:
        *o++ = static_cast<char>((leftchar << 6) | v);
        leftchar = 0;
        quad_pos = 0;
        break;
    }
  }
  if (quad_pos == 1) {
    const std::size_t data_chars = static_cast<std::size_t>(o - start) / 3 * 4 + 1;
    throw Base64Error("Invalid base64-encoded string: number of data characters (" + std::to_string(data_chars) +
                      ") cannot be 1 more than a multiple of 4");
  }
  if (quad_pos != 0) throw Base64Error("Incorrect padding");
  return static_cast<std::size_t>(o - start);
}

}  // namespace korvel::knowledge
