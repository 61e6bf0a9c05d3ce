/*
 * Forwards a search to the wrapped VectorStore and turns each hit into an IndexHit, widening its
 * score to double and keeping the store's order.
 */
#include "vector/vector_index.hpp"

namespace korvel::vector {

std::vector<IndexHit> StoreVectorIndex::search_vec(std::span<const float> query, std::int64_t k,
                                                   const SearchFilter& filter) {
  // `k` and `filter` pass unchanged, so the store's search handles `k` below 1 and empty id lists.
  const std::vector<VectorHit> hits = store_.search(query.data(), query.size(), k, filter);
  std::vector<IndexHit> out;
  out.reserve(hits.size());
  for (const VectorHit& h : hits) out.push_back({h.id, static_cast<double>(h.score)});
  return out;
}

}  // namespace korvel::vector
