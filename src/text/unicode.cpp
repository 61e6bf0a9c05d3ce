#include "text/unicode.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>

namespace korvel::text {

char32_t next_code_point(std::string_view s, std::size_t& i) {
  if (static_cast<unsigned char>(s[i]) < 0x80) return static_cast<unsigned char>(s[i++]);
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) {
    ++i;
    return U'\uFFFD';
  }
  i += static_cast<std::size_t>(n);
  return static_cast<char32_t>(cp);
}

void append_utf8(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

char32_t next_code_point_or_surrogate(std::string_view s, std::size_t& i) {
  if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xED) {
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    const auto b2 = static_cast<unsigned char>(s[i + 2]);
    if (b1 >= 0xA0 && b1 <= 0xBF && (b2 & 0xC0) == 0x80) {
      i += 3;
      return static_cast<char32_t>(0xD000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F));
    }
  }
  return next_code_point(s, i);
}

namespace {

// The UTF-8 sequence that begins at bytes[i] (not ASCII): where it ends, and whether it is one
// that Python's strict decoder takes; an invalid one ends after its maximal invalid subpart.
struct Sequence {
  std::size_t end;
  bool valid;
};

Sequence sequence_at(std::string_view bytes, std::size_t i) {
  const auto lead = static_cast<unsigned char>(bytes[i]);
  // Continuation bytes needed, and the range of the first one (narrower after E0, ED, F0 and F4,
  // which rules out overlong forms, surrogates and code points past U+10FFFF).
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  }
  std::size_t j = i + 1;
  for (int k = 0; k < need && j < bytes.size(); ++k, ++j) {
    const auto b = static_cast<unsigned char>(bytes[j]);
    if (b < (k == 0 ? lo : 0x80) || b > (k == 0 ? hi : 0xBF)) break;
  }
  return {j, need > 0 && j - i == static_cast<std::size_t>(need) + 1};
}

}  // namespace

std::string decode_utf8_replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    const Sequence sequence = sequence_at(bytes, i);
    if (sequence.valid) out.append(bytes.substr(i, sequence.end - i));
    else out += "\xEF\xBF\xBD";
    i = sequence.end;
  }
  return out;
}

bool is_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Sequence sequence = sequence_at(bytes, i);
    if (!sequence.valid) return false;
    i = sequence.end;
  }
  return true;
}

std::size_t code_point_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string_view head(std::string_view s, std::size_t n) {
  std::size_t cut = 0;
  for (std::size_t seen = 0; cut < s.size(); ++cut)
    if ((static_cast<unsigned char>(s[cut]) & 0xC0) != 0x80 && seen++ == n) break;
  return s.substr(0, cut);
}

bool is_space(char32_t cp) {
  // The set of str.isspace(): bidirectional classes WS, B, S and category Zs.
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

static utf8proc_category_t category(char32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp));
}

bool is_alpha(char32_t cp) {
  if (cp < 0x80) return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
  // CJK Extension I (Unicode 15.1, Python's version) is newer than utf8proc's tables.
  if (cp >= 0x2EBF0 && cp <= 0x2EE5D) return true;
  switch (category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool is_decimal(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return category(cp) == UTF8PROC_CATEGORY_ND;
}

bool is_digit(char32_t cp) {
  if (is_decimal(cp)) return true;
  // The digits that are not decimal (superscripts, circled and parenthesised digits, ...): the
  // host's Unicode 15.1 tables list exactly these, and int() refuses them.
  static constexpr char32_t kOtherDigits[][2] = {
      {0xB2, 0xB3},       {0xB9, 0xB9},       {0x1369, 0x1371},   {0x19DA, 0x19DA},
      {0x2070, 0x2070},   {0x2074, 0x2079},   {0x2080, 0x2089},   {0x2460, 0x2468},
      {0x2474, 0x247C},   {0x2488, 0x2490},   {0x24EA, 0x24EA},   {0x24F5, 0x24FD},
      {0x24FF, 0x24FF},   {0x2776, 0x277E},   {0x2780, 0x2788},   {0x278A, 0x2792},
      {0x10A40, 0x10A43}, {0x10E60, 0x10E68}, {0x11052, 0x1105A}, {0x1F100, 0x1F10A},
  };
  for (const auto& [first, last] : kOtherDigits)
    if (cp >= first && cp <= last) return true;
  return false;
}

int decimal_value(char32_t cp) {
  if (!is_decimal(cp)) return -1;
  // Unicode keeps every script's decimal digits as a run of ten, 0 to 9, in code point order;
  // some runs sit back to back, so the value is the distance to the run's start modulo ten.
  char32_t start = cp;
  while (start > 0 && is_decimal(start - 1)) --start;
  return static_cast<int>((cp - start) % 10);
}

bool is_alnum(char32_t cp) {
  if (cp < 0x80) return is_alpha(cp) || (cp >= '0' && cp <= '9');
  if (is_alpha(cp)) return true;
  // str.isnumeric(): the characters with a numeric type, which are those of the N* categories.
  switch (category(cp)) {
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool is_printable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  // Unicode 15.1 (the host's version) is newer than utf8proc's tables: CJK Extension I and
  // five ideographic description characters.
  if ((cp >= 0x2EBF0 && cp <= 0x2EE5D) || (cp >= 0x2FFC && cp <= 0x2FFF) || cp == 0x31EF) return true;
  switch (category(cp)) {
    case UTF8PROC_CATEGORY_CC: case UTF8PROC_CATEGORY_CF: case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO: case UTF8PROC_CATEGORY_CN: case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

bool is_word(char32_t cp) { return cp == '_' || is_alnum(cp); }

namespace {

// Drops leading and trailing code points that are white space: an ASCII one when
// `ascii_space` takes it, any other when str.isspace() does.
template <class AsciiSpace>
std::string_view strip_spaces(std::string_view s, AsciiSpace ascii_space) {
  // An ASCII end (that of nearly every line) is decided without decoding a code point.
  std::size_t begin = 0;
  while (begin < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[begin]);
    if (c < 0x80) {
      if (!ascii_space(c)) break;
      ++begin;
      continue;
    }
    std::size_t next = begin;
    if (!is_space(next_code_point(s, next))) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const unsigned char c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
      if (!ascii_space(c)) break;
      --end;
      continue;
    }
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    if (!is_space(next_code_point(s, probe))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

std::string_view strip(std::string_view s) {
  return strip_spaces(s, [](unsigned char c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  });
}

std::string_view strip_number_text(std::string_view s) {
  return strip_spaces(s, [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); });
}

// Case-ignorable and cased, as the final-sigma rule of str.lower() uses them.
static bool is_case_ignorable(char32_t cp) {
  switch (category(cp)) {
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      return cp == 0x27 || cp == 0x2E || cp == 0x3A || cp == 0x5E || cp == 0x60 || cp == 0xA8 ||
             cp == 0xAD || cp == 0xAF || cp == 0xB4 || cp == 0xB7 || cp == 0xB8 || cp == 0x2019;
  }
}

static bool is_cased(char32_t cp) {
  if (cp < 0x80) return is_alpha(cp);
  auto c = category(cp);
  if (c == UTF8PROC_CATEGORY_LU || c == UTF8PROC_CATEGORY_LL || c == UTF8PROC_CATEGORY_LT)
    return true;
  auto cpi = static_cast<utf8proc_int32_t>(cp);
  return utf8proc_tolower(cpi) != cpi || utf8proc_toupper(cpi) != cpi;
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
      continue;
    }
    std::size_t at = i;
    char32_t cp = next_code_point(s, i);
    if (cp == 0x130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE lowers to two code points
      out += "i\xCC\x87";
      continue;
    }
    if (cp == 0x3A3) {  // GREEK CAPITAL SIGMA: final form after a cased letter, not before one
      bool before = false;
      for (std::size_t j = at; j > 0;) {
        std::size_t start = j - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t probe = start;
        char32_t prev = next_code_point(s, probe);
        j = start;
        if (is_case_ignorable(prev)) continue;
        before = is_cased(prev);
        break;
      }
      bool after = false;
      for (std::size_t j = i; j < s.size();) {
        char32_t next = next_code_point(s, j);
        if (is_case_ignorable(next)) continue;
        after = is_cased(next);
        break;
      }
      append_utf8(out, before && !after ? 0x3C2 : 0x3C3);
      continue;
    }
    append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
  }
  return out;
}

namespace {

struct SpecialUpper {
  char32_t cp;
  std::array<char32_t, 3> out;  // unused places are 0
};

constexpr SpecialUpper kSpecialUpper[] = {
#include "text/upper_special.inc"
};

}  // namespace

std::string upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
      ++i;
      continue;
    }
    char32_t cp = next_code_point_or_surrogate(s, i);
    const auto* special = std::lower_bound(std::begin(kSpecialUpper), std::end(kSpecialUpper), cp,
                                           [](const SpecialUpper& e, char32_t v) { return e.cp < v; });
    if (special != std::end(kSpecialUpper) && special->cp == cp) {
      for (char32_t part : special->out) {
        if (part != 0) append_utf8(out, part);
      }
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp))));
    }
  }
  return out;
}

}  // namespace korvel::text
