/*
 * Converts arrays of 8-, 16- or 32-bit units to UTF-8, taking each unit as a whole code point.
 * utf8_size counts the bytes, and write_utf8 writes into a buffer the caller provides. Both walk
 * the text in ASCII runs, scanned 16 bytes at a time with SSE2 when compiled for it, and encode
 * each other unit in 2 to 4 bytes. An 8-bit 0xE9 becomes 0xC3 0xA9, and a 16-bit surrogate becomes
 * 3 bytes on its own.
 */
#include "text/code_units.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvel::text {

namespace {

#if defined(__SSE2__)
// Whether a & mask is all zero bits (SSE4.1's ptest, in SSE2).
inline bool all_zero_under(__m128i a, __m128i mask) {
  // A movemask of 0xFFFF means each of the 16 masked bytes compared equal to zero.
  return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(a, mask), _mm_setzero_si128())) == 0xFFFF;
}
#endif

// The number of ASCII units from units[i] on: whole 16-byte blocks while they are all ASCII,
// then single units.
template <class Unit> std::size_t ascii_run(const Unit* units, std::size_t i, std::size_t n) {
  const std::size_t start = i;
#if defined(__SSE2__)
  constexpr std::size_t kPerBlock = 16 / sizeof(Unit);
  // A unit is ASCII when no bit at 0x80 or above is set, so the mask is 0x80, 0xFF80 or 0xFFFFFF80
  // by unit width.
  const __m128i high = sizeof(Unit) == 1   ? _mm_set1_epi8(static_cast<char>(0x80))
                       : sizeof(Unit) == 2 ? _mm_set1_epi16(static_cast<short>(0xFF80))
                                           : _mm_set1_epi32(static_cast<int>(0xFFFFFF80));
  while (i + kPerBlock <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i));
    // The first block with a non-ASCII unit stops the SIMD scan, and the scalar loop finds the
    // exact position.
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, high), _mm_setzero_si128())) != 0xFFFF) break;
    i += kPerBlock;
  }
#endif
  while (i < n && units[i] < 0x80) ++i;
  return i - start;
}

// All `count` units must be below 0x80, so saturating packs leave them unchanged; 8-bit units take
// only the scalar loop.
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
      // Signed 32-to-16 packing, then unsigned 16-to-8 packing, turns 64 input bytes into 16
      // output bytes.
      const __m128i ab = _mm_packs_epi32(_mm_loadu_si128(p), _mm_loadu_si128(p + 1));
      const __m128i cd = _mm_packs_epi32(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(ab, cd));
    }
  }
#endif
  for (; k < count; ++k) out[k] = static_cast<char>(units[k]);
  return out + count;
}

// For example, 0x20AC needs 3 bytes.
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
    // After an ASCII run, the unit at `i` is non-ASCII and is counted alone.
    if (i < n) size += encoded_size(units[i++]);
  }
  return size;
}

// 16 units at once when all are ASCII, packed to bytes as they are checked: text is read once.
template <class Unit> bool write_ascii_block(const Unit* units, char* out) {
#if defined(__SSE2__)
  if constexpr (sizeof(Unit) == 2) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + 8));
    const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
    // ORing the two halves lets one test cover all 16 units.
    if (!all_zero_under(_mm_or_si128(a, b), high)) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(a, b));
    return true;
  } else if constexpr (sizeof(Unit) == 4) {
    const auto* p = reinterpret_cast<const __m128i*>(units);
    const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1), c = _mm_loadu_si128(p + 2),
                  d = _mm_loadu_si128(p + 3);
    const __m128i high = _mm_set1_epi32(static_cast<int>(0xFFFFFF80));
    if (!all_zero_under(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)), high)) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d)));
    return true;
  }
#endif
  (void)units;
  (void)out;
  // Without SSE2, or for 8-bit units, the block path always declines, and write falls back to
  // ascii_run.
  return false;
}

template <class Unit> char* write(const Unit* units, std::size_t n, char* out) {
  for (std::size_t i = 0; i < n;) {
    if constexpr (sizeof(Unit) > 1) {
      if (i + 16 <= n && write_ascii_block(units + i, out)) {
        i += 16;
        out += 16;
        continue;
      }
    }
    const std::size_t run = ascii_run(units, i, n);
    out = copy_ascii(units + i, run, out);
    i += run;
    // Text of other scripts: its characters follow one another, with single ASCII ones (a
    // space, a comma) between words.
    while (i < n && (units[i] >= 0x80 || (i + 1 < n && units[i + 1] >= 0x80))) out = encode(units[i++], out);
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
