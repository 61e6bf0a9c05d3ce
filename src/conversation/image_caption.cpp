/*
 * Removes image captions by copying the text between them: each marker with its closing bracket,
 * and the white space after it, is skipped.
 */
#include "conversation/image_caption.hpp"

#include "text/unicode.hpp"

namespace korvel::conversation {

std::string strip_image_captions(std::string_view text) {
  static constexpr std::string_view kMarker = "[Shared image:";
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = text.find(kMarker, pos);
    if (open == std::string_view::npos) break;
    // The search starts after the marker, so an opening bracket or a line break inside the caption
    // does not end it.
    const std::size_t close = text.find(']', open + kMarker.size());
    // Without a closing bracket no later marker can complete either.
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    std::size_t end = close + 1;
    // Consumes white space one code point at a time; end stays just past the last space. "a
    // [Shared image: x]  b" becomes "a b".
    for (std::size_t i = end; i < text.size();) {
      const std::size_t at = i;
      if (!text::is_space(text::next_code_point(text, i))) {
        i = at;
        break;
      }
      end = i;
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace korvel::conversation
