#include "conversation/run_report.hpp"

namespace korvel::conversation {

std::string skip_line(std::size_t cell_idx, std::string_view session_id, std::string_view error_class,
                      std::string_view error_text) {
  // Counted by lead bytes, so that a lone surrogate passed through in its three-byte form counts
  // once, as the host counts it, and is never cut in two.
  std::size_t cut = 0;
  for (std::size_t n = 0; cut < error_text.size(); ++cut)
    if ((static_cast<unsigned char>(error_text[cut]) & 0xC0) != 0x80 && n++ == kSkipErrorChars) break;
  std::string line = "[extract] skip cell ";
  line += std::to_string(cell_idx);
  line += " of ";
  line += session_id;
  line += ": ";
  line += error_class;
  line += ": ";
  line += error_text.substr(0, cut);
  line += '\n';
  return line;
}

}  // namespace korvel::conversation
