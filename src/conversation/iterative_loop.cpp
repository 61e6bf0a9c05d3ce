/*
 * Counts how often each session id occurs and orders the ids by count, highest first.
 */
#include "conversation/iterative_loop.hpp"

namespace korvel::conversation {

std::vector<std::string> rank_sessions(const std::vector<std::optional<std::string>>& sessions) {
  std::vector<std::pair<std::string, std::int64_t>> counts;  // in order of first appearance
  std::unordered_map<std::string, std::size_t> at;
  for (const std::optional<std::string>& sid : sessions) {
    if (!sid || sid->empty()) continue;
    auto [it, added] = at.try_emplace(*sid, counts.size());
    if (added) counts.emplace_back(*sid, 0);
    ++counts[it->second].second;
  }
  // Stable sort keeps first-appearance order among equal counts: for a, b, a, c it gives a (count
  // 2), then b, then c.
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> ranked;
  ranked.reserve(counts.size());
  for (auto& entry : counts) ranked.push_back(std::move(entry.first));
  return ranked;
}

}  // namespace korvel::conversation
