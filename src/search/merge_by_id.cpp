#include "search/merge_by_id.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace korvel::search {

std::vector<std::size_t> merge_by_id_max(std::span<const ScoredId> scored) {
  std::vector<std::size_t> best;  // in order of first entry
  std::unordered_map<std::string_view, std::size_t> place;
  place.reserve(scored.size());
  for (std::size_t i = 0; i < scored.size(); ++i) {
    const auto [it, entered] = place.try_emplace(scored[i].id, best.size());
    if (entered) best.push_back(i);
    else if (scored[i].score > scored[best[it->second]].score) best[it->second] = i;
  }
  // NaN would break the ordering a sort needs; placed last, it leaves the others' order alone.
  std::stable_sort(best.begin(), best.end(), [&](std::size_t a, std::size_t b) {
    const double x = scored[a].score, y = scored[b].score;
    if (std::isnan(y)) return !std::isnan(x);
    return x > y;
  });
  return best;
}

}  // namespace korvel::search
