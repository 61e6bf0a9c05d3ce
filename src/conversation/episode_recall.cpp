/*
 * Fusion keeps one score record per episode id, shared by the vector and keyword hits: entry()
 * gives each new id the next slot of order_ and records that slot in at_, so a second hit for the
 * same id adds to the first. ranked() and find() read those records after all hits are in.
 */
#include "conversation/episode_recall.hpp"

#include <algorithm>

namespace korvel::conversation {

FusedScores& Fusion::entry(std::int64_t id) {
  // try_emplace inserts only for an unseen id, pairing it with the next slot index, so at_ always
  // points at the matching element of order_.
  auto [it, added] = at_.try_emplace(id, order_.size());
  if (added) order_.emplace_back(id, FusedScores{});
  return order_[it->second].second;
}

void Fusion::add_vector_hit(std::int64_t id, std::size_t rank, double similarity) {
  FusedScores& s = entry(id);
  s.vec = similarity;
  // With k = 60, a hit at rank 0 adds 1/61; an id at rank 0 in both lists ends with 2/61.
  s.rrf += 1.0 / (rrf_k_ + static_cast<double>(rank) + 1.0);
}

void Fusion::add_keyword_hit(std::int64_t id, std::size_t rank, double score) {
  FusedScores& s = entry(id);
  s.bm25 = score;
  s.rrf += 1.0 / (rrf_k_ + static_cast<double>(rank) + 1.0);
}

std::vector<std::int64_t> Fusion::ranked() const {
  std::vector<std::size_t> order(order_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The sort works on slot indices rather than on order_ itself, so at_ stays valid and ties keep
  // their insertion order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return order_[a].second.rrf > order_[b].second.rrf; });
  std::vector<std::int64_t> ids;
  ids.reserve(order.size());
  for (std::size_t i : order) ids.push_back(order_[i].first);
  return ids;
}

const FusedScores* Fusion::find(std::int64_t id) const {
  auto it = at_.find(id);
  return it == at_.end() ? nullptr : &order_[it->second].second;
}

}  // namespace korvel::conversation
