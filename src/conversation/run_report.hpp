#pragma once
// What an extraction run reports: its counts, and one line on standard output per skipped cell.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::conversation {

// Keys in this order: "episodes", "cells", then "failed_cells" once a cell has failed.
struct ExtractionCounts {
  std::int64_t episodes = 0;
  std::int64_t cells = 0;
  std::optional<std::int64_t> failed_cells;

  void cell_failed() { failed_cells = failed_cells.value_or(0) + 1; }
};

inline constexpr std::size_t kSkipErrorChars = 80;

// "[extract] skip cell <idx> of <session_id>: <error class>: <first 80 code points of the
// error text>" and a line feed.
std::string skip_line(std::size_t cell_idx, std::string_view session_id, std::string_view error_class,
                      std::string_view error_text);

}  // namespace korvel::conversation
