#pragma once
// What the readers of the vector index need of it: `search_vec`. The store's own `VectorStore`
// is one implementation (`StoreVectorIndex`); the bindings add one over a host object with a
// `search_vec` method, so that recall works on either.

#include <cstdint>
#include <span>
#include <vector>

#include "vector/vector_store.hpp"

namespace korvel::vector {

// One hit of a search: the embedding id and its raw inner-product similarity.
struct IndexHit {
  std::int64_t id;
  double similarity;
  bool operator==(const IndexHit&) const = default;
};

class VectorIndex {
 public:
  virtual ~VectorIndex() = default;
  // The `k` stored vectors nearest to `query` among those `filter` admits, best first. Nothing
  // when the index is empty or an id list is empty; `k` below 1 asks for one hit.
  virtual std::vector<IndexHit> search_vec(std::span<const float> query, std::int64_t k,
                                           const SearchFilter& filter) = 0;
};

class StoreVectorIndex final : public VectorIndex {
 public:
  explicit StoreVectorIndex(const VectorStore& store) : store_(store) {}
  std::vector<IndexHit> search_vec(std::span<const float> query, std::int64_t k,
                                   const SearchFilter& filter) override;

 private:
  const VectorStore& store_;
};

}  // namespace korvel::vector
