/*
 * Turns JSON text into a Document in one pass without recursion. parse_all is a state machine of
 * goto labels that keeps container nesting in an explicit stack of Frames, so depth is bounded by
 * ParseOptions::max_depth rather than by the C++ call stack. Scalars are appended as nodes as they
 * are met. A container's node is appended when it opens and patched with its item count and
 * subtree end when it closes. String nodes keep an offset, length and flags into the text instead
 * of a copy. Errors throw with Python's messages at byte positions, which char_offset turns into
 * code points.
 */
#include "json/reader.hpp"

#include "json/float_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvel::json {

namespace {

// Marks the bytes that end a run of plain string content: controls below 0x20, the quote and the
// backslash.
constexpr std::array<bool, 256> make_string_stops() {
  std::array<bool, 256> t{};
  for (std::size_t c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}
constexpr std::array<bool, 256> kStringStop = make_string_stops();

// The first quote, backslash or control character at or after j: 16 bytes at a time where
// the target has SSE2 (every x86-64 does), since string contents are most of an archive.
// Sets `high` when a byte of 0x80 or more comes before it.
std::size_t find_string_stop(const char* b, std::size_t j, std::size_t n, bool& high) {
  // Escapes often follow one another (text of other scripts written as \u escapes).
  if (j < n && kStringStop[static_cast<unsigned char>(b[j])]) return j;
#if defined(__SSE2__)
  // A byte is a control when its unsigned minimum with 0x1F equals itself, that is, when it is
  // 0x1F or less. The movemask of the raw bytes gives their top bits, which mark the bytes of 0x80
  // or more.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  while (j + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + j));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                     _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    const unsigned upper = static_cast<unsigned>(_mm_movemask_epi8(v));
    // mask - 1 with mask's own bits cleared keeps only the lanes below the first stop. For mask
    // 0b1100 that is 0b0011, and the stop's lane, ctz(mask), is 2.
    if (mask != 0) {
      // Only the bytes before the stop belong to this string.
      if (upper & (mask - 1) & ~mask) high = true;
      return j + static_cast<std::size_t>(__builtin_ctz(mask));
    }
    if (upper) high = true;
    j += 16;
  }
#endif
  // Scalar loop for a tail under 16 bytes, or for the whole string without SSE2.
  while (j < n && !kStringStop[static_cast<unsigned char>(b[j])]) {
    if (static_cast<unsigned char>(b[j]) >= 0x80) high = true;
    ++j;
  }
  return j;
}

// The width class (as Node::kEscapeWidthShift counts it) of the greatest of some characters,
// from their bits or'ed together: the classes begin at powers of two.
unsigned width_class(unsigned bits) { return bits < 0x80 ? 0 : bits < 0x100 ? 1 : bits < 0x10000 ? 2 : 3; }

// Only the four JSON white space bytes count, as in Python's scanner.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The positions of each error follow Python's scanner exactly, so that a caller reporting
// them in code points gives Python's own message.
class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options)
      : b_(text.data()), n_(text.size()), options_(options) {
    // String and big-integer nodes hold offsets into this text.
    doc_.set_text(text);
    // Archives hold about one value in every 8 to 16 bytes; pages of the reserve that are
    // never written cost no memory, a regrowth copies every node.
    doc_.nodes().reserve(n_ / 8 + 16);
  }

  // Extra data is reported at the first non-blank byte after the top-level value.
  Document run() {
    std::size_t i = skip_ws(0);
    i = parse_all(i);
    i = skip_ws(i);
    if (i != n_) fail("Extra data", i);
    return std::move(doc_);
  }

 private:
  // One open container: its node's index, the items read so far (members for an object), and
  // whether '}' or ']' closes it.
  struct Frame {
    std::uint32_t index;
    std::uint32_t count;
    bool object;
  };

  [[noreturn]] static void fail(const char* msg, std::size_t pos) { throw DecodeError(msg, pos); }

  std::size_t skip_ws(std::size_t i) const {
    while (i < n_ && is_ws(b_[i])) ++i;
    return i;
  }

  // The payload goes into the union's offset. Float and int callers overwrite it through d or i
  // right afterwards.
  void push_node(Kind kind, std::uint8_t flags, std::uint32_t size, std::uint64_t payload) {
    Node node{};
    node.kind = kind;
    node.flags = flags;
    node.size = size;
    node.offset = payload;
    doc_.nodes().push_back(node);
  }

  // One string starting at the quote at `i`; returns the index after the closing quote.
  std::size_t scan_string(std::size_t i) {
    const std::size_t begin = i;
    std::size_t j = i + 1;
    bool escaped = false, high = false;
    unsigned escaped_bits = 0;
    // Each pass jumps to the next stop. A quote ends the string, a control byte is an error, and a
    // backslash escape is checked and skipped.
    for (;;) {
      j = find_string_stop(b_, j, n_, high);
      if (j >= n_) fail("Unterminated string starting at", begin);
      const char c = b_[j];
      if (c == '"') break;
      if (c != '\\') fail("Invalid control character at", j);
      escaped = true;
      if (j + 1 >= n_) fail("Unterminated string starting at", begin);
      const char e = b_[j + 1];
      if (e != 'u') {
        switch (e) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            j += 2;
            continue;
          default:
            fail("Invalid \\escape", j);
        }
      }
      // j is at the backslash, so the four hex digits sit at j+2 to j+5, and the test also
      // requires one byte after them. These errors point at the u.
      if (j + 6 >= n_) fail("Invalid \\uXXXX escape", j + 1);
      char32_t cp = hex4(b_ + j + 2);
      if (cp == kBadHex) fail("Invalid \\uXXXX escape", j + 1);
      j += 6;
      if (cp >= 0xD800 && cp <= 0xDBFF && j + 6 < n_ && b_[j] == '\\' && b_[j + 1] == 'u') {
        const char32_t lo = hex4(b_ + j + 2);
        if (lo == kBadHex) fail("Invalid \\uXXXX escape", j + 1);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          j += 6;
          cp = 0x10000;  // the pair is one character beyond U+FFFF
        }
      }
      // Or'ing instead of taking a maximum is enough for width_class, whose classes start at
      // powers of two: 0xE9 | 0x41 is 0xE9, class 1.
      escaped_bits |= cp;
    }
    const std::size_t len = j - (begin + 1);
    // Node::size holds only 32 bits.
    if (len > std::numeric_limits<std::uint32_t>::max()) fail("String too long", begin);
    std::uint8_t flags = escaped ? Node::kEscaped : 0;
    // kAsciiBytes and the width class are set only when no byte of 0x80 or more was seen. An ASCII
    // string without escapes gets class 0.
    if (!high)
      flags |= static_cast<std::uint8_t>(Node::kAsciiBytes | (width_class(escaped_bits) << Node::kEscapeWidthShift));
    // The node covers the content alone, from after the opening quote to before the closing one.
    push_node(Kind::kString, flags, static_cast<std::uint32_t>(len), begin + 1);
    return j + 1;
  }

  bool literal_at(std::size_t i, std::string_view word) const {
    return i + word.size() <= n_ && std::memcmp(b_ + i, word.data(), word.size()) == 0;
  }

  // A number at `i`, or "Expecting value" there; returns the index after it.
  std::size_t scan_number(std::size_t i) {
    const std::size_t start = i;
    const std::size_t last = n_ - 1;  // Python's end_idx; n_ > i here
    bool negative = false;
    if (b_[i] == '-') {
      negative = true;
      ++i;
      if (i > last) fail("Expecting value", start);
    }
    if (b_[i] >= '1' && b_[i] <= '9') {
      ++i;
      while (i <= last && is_digit(b_[i])) ++i;
    } else if (b_[i] == '0') {
      ++i;
    } else {
      fail("Expecting value", start);
    }
    const std::size_t int_end = i;
    bool is_float = false;
    // A fraction needs the dot and a digit after it. In "1." the dot is left unread, and the
    // caller reports an error at it.
    if (i < last && b_[i] == '.' && is_digit(b_[i + 1])) {
      is_float = true;
      i += 2;
      while (i <= last && is_digit(b_[i])) ++i;
    }
    // An exponent counts only if it ends in a digit. For "1e+x", i returns to the e and the number
    // is the int 1.
    if (i < last && (b_[i] == 'e' || b_[i] == 'E')) {
      const std::size_t e_start = i;
      ++i;
      if (i < last && (b_[i] == '-' || b_[i] == '+')) ++i;
      while (i <= last && is_digit(b_[i])) ++i;
      if (is_digit(b_[i - 1])) is_float = true;
      else i = e_start;
    }
    if (is_float) {
      const double d = parse_double(std::string_view(b_ + start, i - start));
      push_node(Kind::kFloat, 0, 0, 0);
      doc_.nodes().back().d = d;
      return i;
    }
    const std::size_t digits = int_end - start - (negative ? 1 : 0);
    // Eighteen digits are at most 999999999999999999, below the int64 maximum, so this loop cannot
    // overflow.
    if (digits <= 18) {
      std::int64_t v = 0;
      for (std::size_t k = start + (negative ? 1 : 0); k < int_end; ++k) v = v * 10 + (b_[k] - '0');
      push_node(Kind::kInt, 0, 0, 0);
      doc_.nodes().back().i = negative ? -v : v;
      return i;
    }
    // Nineteen digits or more may still fit. from_chars reads the sign too, so
    // -9223372036854775808 becomes an Int, while anything beyond the int64 range fails.
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(b_ + start, b_ + int_end, v);
    if (ec == std::errc() && ptr == b_ + int_end) {
      push_node(Kind::kInt, 0, 0, 0);
      doc_.nodes().back().i = v;
      return i;
    }
    // The digit limit excludes the sign and is checked only for integers outside int64.
    if (options_.max_int_digits != 0 && digits > options_.max_int_digits)
      throw IntDigitsError(digits, options_.max_int_digits);
    // A BigInt node spans the sign and the digits in the text.
    push_node(Kind::kBigInt, 0, static_cast<std::uint32_t>(int_end - start), start);
    return i;
  }

  std::size_t open_container(std::size_t i, bool object) {
    // The check comes before opening, so with max_depth 9998 the 9999th nested container throws.
    if (stack_.size() >= options_.max_depth) throw DepthError(object);
    std::uint32_t index = doc_.open(object ? Kind::kObject : Kind::kArray);
    stack_.push_back(Frame{index, 0, object});
    return i + 1;
  }

  // The labels: value reads one value; close patches and pops the innermost container; after_value
  // counts the finished value in its parent and expects a closer or a comma; key reads a member
  // name and its colon.
  std::size_t parse_all(std::size_t i) {
  value:
    if (i >= n_) fail("Expecting value", i);
    switch (b_[i]) {
      case '"':
        i = scan_string(i);
        goto after_value;
      case '{':
        // An empty container closes at once with a count of 0. Otherwise an object must go on with
        // a key and an array with a value.
        i = skip_ws(open_container(i, true));
        if (i < n_ && b_[i] == '}') {
          ++i;
          goto close;
        }
        goto key;
      case '[':
        i = skip_ws(open_container(i, false));
        if (i < n_ && b_[i] == ']') {
          ++i;
          goto close;
        }
        goto value;
      case 'n':
        if (!literal_at(i, "null")) fail("Expecting value", i);
        push_node(Kind::kNull, 0, 0, 0);
        i += 4;
        goto after_value;
      case 't':
        if (!literal_at(i, "true")) fail("Expecting value", i);
        push_node(Kind::kTrue, 0, 0, 0);
        i += 4;
        goto after_value;
      case 'f':
        if (!literal_at(i, "false")) fail("Expecting value", i);
        push_node(Kind::kFalse, 0, 0, 0);
        i += 5;
        goto after_value;
      // NaN, Infinity and -Infinity are read as floats, as Python accepts them.
      case 'N':
        if (!literal_at(i, "NaN")) fail("Expecting value", i);
        push_node(Kind::kFloat, 0, 0, 0);
        doc_.nodes().back().d = std::numeric_limits<double>::quiet_NaN();
        i += 3;
        goto after_value;
      case 'I':
        if (!literal_at(i, "Infinity")) fail("Expecting value", i);
        push_node(Kind::kFloat, 0, 0, 0);
        doc_.nodes().back().d = std::numeric_limits<double>::infinity();
        i += 8;
        goto after_value;
      case '-':
        // -Infinity is tested before the number scan, which would fail at the I.
        if (literal_at(i, "-Infinity")) {
          push_node(Kind::kFloat, 0, 0, 0);
          doc_.nodes().back().d = -std::numeric_limits<double>::infinity();
          i += 9;
          goto after_value;
        }
        i = scan_number(i);
        goto after_value;
      default:
        // Any other byte goes to scan_number, which reports Expecting value for a byte that cannot
        // start a number.
        i = scan_number(i);
        goto after_value;
    }

  // Records the count and subtree end in the container's node, then falls through, so the closed
  // container counts as one item of its parent.
  close: {
    Frame& f = stack_.back();
    doc_.close(f.index, f.count);
    stack_.pop_back();
  }
  after_value:
    // An empty stack means the top-level value is finished.
    if (stack_.empty()) return i;
    {
      Frame& f = stack_.back();
      // Keys go straight from key to value and never reach this point, so an object's count is its
      // number of members.
      ++f.count;
      i = skip_ws(i);
      const char closer = f.object ? '}' : ']';
      if (i < n_ && b_[i] == closer) {
        ++i;
        goto close;
      }
      if (i >= n_ || b_[i] != ',') fail("Expecting ',' delimiter", i);
      const std::size_t comma = i;
      i = skip_ws(i + 1);
      // The trailing-comma error is placed at the comma, where Python reports it.
      if (i < n_ && b_[i] == closer)
        fail(f.object ? "Illegal trailing comma before end of object"
                      : "Illegal trailing comma before end of array",
             comma);
      // Arrays go on with a value; objects fall through to key.
      if (!f.object) goto value;
    }
  key:
    if (i >= n_ || b_[i] != '"') fail("Expecting property name enclosed in double quotes", i);
    // The key is pushed as a kString node directly before its value's nodes.
    i = skip_ws(scan_string(i));
    if (i >= n_ || b_[i] != ':') fail("Expecting ':' delimiter", i);
    i = skip_ws(i + 1);
    goto value;
  }

  const char* b_;
  std::size_t n_;
  ParseOptions options_;
  Document doc_;
  std::vector<Frame> stack_;
};

}  // namespace

Document parse(std::string_view text, const ParseOptions& options) {
  return Parser(text, options).run();
}

// Counts the bytes before pos that are not UTF-8 continuation bytes (10xxxxxx), stopping at the
// text's end. In "éa", the bytes C3 A9 61 give 2 before byte 3. A lone surrogate's 3-byte form
// counts as one code point.
std::size_t char_offset(std::string_view text, std::size_t pos) {
  std::size_t n = 0;
  for (std::size_t k = 0; k < pos && k < text.size(); ++k)
    n += (static_cast<unsigned char>(text[k]) & 0xC0) != 0x80;
  return n;
}

}  // namespace korvel::json
