#include "text/code_units.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvel::text {

namespace {

// The number of ASCII units from units[i] on: whole 16-byte blocks while they are all ASCII,
// then single units.
template <class Unit> std::size_t ascii_run(const Unit* units, std::size_t i, std::size_t n) {
  const std::size_t start = i;
#if defined(__SSE2__)
  constexpr std::size_t kPerBlock = 16 / sizeof(Unit);
  const __m128i high = sizeof(Unit) == 1   ? _mm_set1_epi8(static_cast<char>(0x80))
                       : sizeof(Unit) == 2 ? _mm_set1_epi16(static_cast<short>(0xFF80))
                                           : _mm_set1_epi32(static_cast<int>(0xFFFFFF80));
  while (i + kPerBlock <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, high), _mm_setzero_si128())) != 0xFFFF) break;
    i += kPerBlock;
  }
#endif
  while (i < n && units[i] < 0x80) ++i;
  return i - start;
}

template <class Unit> char* copy_ascii(const Unit* units, std::size_t count, char* out) {
  std::size_t k = 0;
#if defined(__SSE2__)
  if constexpr (sizeof(Unit) == 2) {
    for (; k + 16 <= count; k += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + k));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + k + 8));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(a, b));
    }
  } else if constexpr (sizeof(Unit) == 4) {
    for (; k + 16 <= count; k += 16) {
      const auto* p = reinterpret_cast<const __m128i*>(units + k);
      const __m128i ab = _mm_packs_epi32(_mm_loadu_si128(p), _mm_loadu_si128(p + 1));
      const __m128i cd = _mm_packs_epi32(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(ab, cd));
    }
  }
#endif
  for (; k < count; ++k) out[k] = static_cast<char>(units[k]);
  return out + count;
}

std::size_t encoded_size(std::uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

char* encode(std::uint32_t cp, char* out) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

template <class Unit> std::size_t size_of(const Unit* units, std::size_t n) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < n;) {
    const std::size_t run = ascii_run(units, i, n);
    size += run;
    i += run;
    if (i < n) size += encoded_size(units[i++]);
  }
  return size;
}

template <class Unit> char* write(const Unit* units, std::size_t n, char* out) {
  for (std::size_t i = 0; i < n;) {
    const std::size_t run = ascii_run(units, i, n);
    out = copy_ascii(units + i, run, out);
    i += run;
    if (i < n) out = encode(units[i++], out);
  }
  return out;
}

}  // namespace

std::size_t utf8_size(const std::uint8_t* units, std::size_t n) { return size_of(units, n); }
std::size_t utf8_size(const std::uint16_t* units, std::size_t n) { return size_of(units, n); }
std::size_t utf8_size(const std::uint32_t* units, std::size_t n) { return size_of(units, n); }
char* write_utf8(const std::uint8_t* units, std::size_t n, char* out) { return write(units, n, out); }
char* write_utf8(const std::uint16_t* units, std::size_t n, char* out) { return write(units, n, out); }
char* write_utf8(const std::uint32_t* units, std::size_t n, char* out) { return write(units, n, out); }

}  // namespace korvel::text
