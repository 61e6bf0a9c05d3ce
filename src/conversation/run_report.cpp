#include "conversation/run_report.hpp"

#include "text/unicode.hpp"

namespace korvel::conversation {

std::string skip_line(std::size_t cell_idx, std::string_view session_id, std::string_view error_class,
                      std::string_view error_text) {
  std::size_t cut = 0;
  for (std::size_t n = 0; cut < error_text.size() && n < kSkipErrorChars; ++n) text::next_code_point(error_text, cut);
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
