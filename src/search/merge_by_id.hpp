#pragma once
// The merge of two candidate lists into one list with one candidate per id.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace korvel::search {

struct ScoredId {
  std::string_view id;
  double score;
};

// Merges `scored`, the first list followed by the second: per id the candidate of highest
// score (the earlier one on equal scores), each id at the place where it first came; then sorted
// by score, highest first, equal scores keeping that order. Scores are compared as they are, a
// keyword score and a vector score alike. A NaN score never replaces a held candidate and sorts
// last. Returns positions into `scored`.
std::vector<std::size_t> merge_by_id_max(std::span<const ScoredId> scored);

}  // namespace korvel::search
