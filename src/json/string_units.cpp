#include "json/string_units.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvel::json {

namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

#define KORVEL_INLINE inline __attribute__((always_inline))

static_assert(kBadHex == kInvalid);

KORVEL_INLINE bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The character at b[i], which is not a plain ASCII byte (a byte of 0x80 or more, or a
// backslash when escapes are read); advances i past it. kInvalid for malformed input, the
// sequences "surrogatepass" refuses included: overlong forms and code points beyond U+10FFFF.
KORVEL_INLINE char32_t special_at(const unsigned char* b, std::size_t n, std::size_t& i, bool json_escapes) {
  const unsigned char c = b[i];
  if (c == '\\' && json_escapes) {
    if (i + 1 >= n) return kInvalid;
    const unsigned char e = b[i + 1];
    i += 2;
    // Text of other scripts is mostly \u escapes: they are tested for first.
    if (e != 'u') switch (e) {
      case '"': case '\\': case '/': return e;
      case 'b': return '\b';
      case 'f': return '\f';
      case 'n': return '\n';
      case 'r': return '\r';
      case 't': return '\t';
      default: return kInvalid;
    }
    if (i + 4 > n) return kInvalid;
    char32_t cp = hex4(reinterpret_cast<const char*>(b + i));
    i += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 <= n && b[i] == '\\' && b[i + 1] == 'u') {
      const char32_t lo = hex4(reinterpret_cast<const char*>(b + i + 2));
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        cp = 0x10000 + (((cp - 0xD800) << 10) | (lo - 0xDC00));
        i += 6;
      }
    }
    return cp;
  }
  if (c < 0x80) {
    ++i;
    return c;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    if (i + 1 >= n || !continuation(b[i + 1])) return kInvalid;
    const char32_t cp = (static_cast<char32_t>(c & 0x1F) << 6) | (b[i + 1] & 0x3F);
    i += 2;
    return cp;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (i + 2 >= n || !continuation(b[i + 1]) || !continuation(b[i + 2])) return kInvalid;
    if (c == 0xE0 && b[i + 1] < 0xA0) return kInvalid;  // overlong
    const char32_t cp = (static_cast<char32_t>(c & 0x0F) << 12) |
                        (static_cast<char32_t>(b[i + 1] & 0x3F) << 6) | (b[i + 2] & 0x3F);
    i += 3;
    return cp;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (i + 3 >= n || !continuation(b[i + 1]) || !continuation(b[i + 2]) || !continuation(b[i + 3]))
      return kInvalid;
    if ((c == 0xF0 && b[i + 1] < 0x90) || (c == 0xF4 && b[i + 1] >= 0x90)) return kInvalid;
    const char32_t cp = (static_cast<char32_t>(c & 0x07) << 18) |
                        (static_cast<char32_t>(b[i + 1] & 0x3F) << 12) |
                        (static_cast<char32_t>(b[i + 2] & 0x3F) << 6) | (b[i + 3] & 0x3F);
    i += 4;
    return cp;
  }
  return kInvalid;
}

// The number of plain ASCII bytes (below 0x80, and no backslash when escapes are read) from
// b[i] on, counted 16 at a time while the whole block is plain; then up to 15 more.
KORVEL_INLINE std::size_t plain_run(const unsigned char* b, std::size_t i, std::size_t n, bool json_escapes) {
  // Escapes and non-ASCII characters often come in runs: no block is read for those.
  if (i < n && (b[i] >= 0x80 || (json_escapes && b[i] == '\\'))) return 0;
  const std::size_t start = i;
#if defined(__SSE2__)
  const __m128i backslash = _mm_set1_epi8('\\');
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    int mask = _mm_movemask_epi8(v);
    if (json_escapes) mask |= _mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash));
    if (mask != 0) return i - start + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < n && b[i] < 0x80 && !(json_escapes && b[i] == '\\')) ++i;
  return i - start;
}

// Copies `count` ASCII bytes into units of the output's width.
template <class Unit> KORVEL_INLINE Unit* widen(const unsigned char* b, std::size_t count, Unit* out) {
  if constexpr (sizeof(Unit) == 1) {
    std::memcpy(out, b, count);
    return out + count;
  } else {
    std::size_t k = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; k + 16 <= count; k += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
      const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
      if constexpr (sizeof(Unit) == 2) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k + 8), hi);
      } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_unpacklo_epi16(lo, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k + 4), _mm_unpackhi_epi16(lo, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k + 8), _mm_unpacklo_epi16(hi, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k + 12), _mm_unpackhi_epi16(hi, zero));
      }
    }
#endif
    for (; k < count; ++k) out[k] = b[k];
    return out + count;
  }
}

template <class Unit> Unit* decode(std::string_view raw, bool json_escapes, Unit* out) {
  const auto* b = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t n = raw.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t run = plain_run(b, i, n, json_escapes);
    out = widen(b + i, run, out);
    i += run;
    // Escapes and non-ASCII characters often follow one another: their run is read here.
    while (i < n && (b[i] >= 0x80 || (json_escapes && b[i] == '\\'))) {
      const char32_t cp = special_at(b, n, i, json_escapes);
      // A caller that skipped measuring gets no write past what a valid text would give.
      if (cp == kInvalid) return out;
      *out++ = static_cast<Unit>(cp);
    }
  }
  return out;
}

KORVEL_INLINE bool is_plain(unsigned char c, bool json_escapes) { return c < 0x80 && !(json_escapes && c == '\\'); }

}  // namespace

std::uint8_t* decode_units_in_room(std::string_view raw, bool json_escapes, std::uint8_t* out) {
  const auto* b = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t n = raw.size();
  std::size_t i = 0;
  // The output never runs ahead of the input (each character takes at least one byte), so a
  // whole block may be stored before it is known how much of it is plain.
  while (i < n) {
#if defined(__SSE2__)
    const __m128i backslash = _mm_set1_epi8('\\');
    while (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
      int mask = _mm_movemask_epi8(v);
      if (json_escapes) mask |= _mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash));
      if (mask != 0) {
        const auto k = static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        i += k;
        out += k;
        break;
      }
      i += 16;
      out += 16;
    }
#endif
    while (i < n && is_plain(b[i], json_escapes)) *out++ = b[i++];
    while (i < n && !is_plain(b[i], json_escapes)) {
      const char32_t cp = special_at(b, n, i, json_escapes);
      if (cp == kInvalid) return out;
      *out++ = static_cast<std::uint8_t>(cp);
    }
  }
  return out;
}

StringUnits measure_units(std::string_view raw, bool json_escapes) {
  const auto* b = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t n = raw.size();
  StringUnits s;
  std::size_t i = 0;
  while (i < n) {
    const std::size_t run = plain_run(b, i, n, json_escapes);
    if (run) {
      s.length += run;
      s.max_char = std::max<char32_t>(s.max_char, 0x7F);
      i += run;
      if (i >= n) break;
    }
    const char32_t cp = special_at(b, n, i, json_escapes);
    if (cp == kInvalid) {
      s.valid = false;
      return s;
    }
    ++s.length;
    s.max_char = std::max(s.max_char, cp);
  }
  return s;
}

std::uint8_t* decode_units(std::string_view raw, bool json_escapes, std::uint8_t* out) {
  return decode(raw, json_escapes, out);
}
std::uint16_t* decode_units(std::string_view raw, bool json_escapes, std::uint16_t* out) {
  return decode(raw, json_escapes, out);
}
std::uint32_t* decode_units(std::string_view raw, bool json_escapes, std::uint32_t* out) {
  return decode(raw, json_escapes, out);
}

}  // namespace korvel::json
