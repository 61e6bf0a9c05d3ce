/*
 * Converts file names between UTF-8 text and raw bytes. fs_encode turns each escaped surrogate
 * back into the byte it stands for and copies everything else. fs_decode copies ASCII and valid
 * UTF-8 and escapes each other byte as a surrogate.
 */
#include "text/fs_names.hpp"

#include <utf8proc.h>

#include "text/unicode.hpp"

namespace korvel::text {

std::optional<std::string> fs_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t cp = next_code_point_or_surrogate(text, i);
    // U+DC80..U+DCFF stands for one byte: U+DCE9 becomes the byte 0xE9.
    if (cp >= 0xDC80 && cp <= 0xDCFF) {
      out.push_back(static_cast<char>(cp - 0xDC00));
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      return std::nullopt;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::string fs_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      out.push_back(bytes[i++]);
      continue;
    }
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(bytes.data() + i),
                                    static_cast<utf8proc_ssize_t>(bytes.size() - i), &cp);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      // Only one byte is escaped per step, so a broken sequence is escaped byte by byte.
      append_utf8(out, 0xDC00 + static_cast<unsigned char>(bytes[i]));
      ++i;
    }
  }
  return out;
}

}  // namespace korvel::text
