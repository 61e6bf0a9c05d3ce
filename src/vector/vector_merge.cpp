#include "vector/vector_merge.hpp"

#include <faiss/IndexFlatCodes.h>
#include <faiss/impl/IDSelector.h>

#include <vector>

namespace korvel::vector {

void apply_changes(faiss::IndexIDMap2& saved, const FlatRows& own,
                   const std::unordered_set<std::int64_t>& changed) {
  if (changed.empty()) return;
  const std::vector<faiss::Index::idx_t> ids(changed.begin(), changed.end());
  saved.remove_ids(faiss::IDSelectorBatch(ids.size(), ids.data()));

  std::size_t added = 0;
  for (std::size_t pos = 0; pos < own.n; ++pos) added += changed.count(own.ids[pos]);
  if (added == 0) return;
  // Exact room: the merged index is written and kept, and FAISS's own growth could leave up to
  // half of it unused.
  const auto total = static_cast<std::size_t>(saved.ntotal) + added;
  saved.id_map.reserve(total);
  if (auto* flat = dynamic_cast<faiss::IndexFlatCodes*>(saved.index)) flat->codes.reserve(total * flat->code_size);
  // Runs of neighbouring rows go in as they lie in `own`, without a copy.
  for (std::size_t pos = 0; pos < own.n;) {
    if (!changed.count(own.ids[pos])) {
      ++pos;
      continue;
    }
    std::size_t end = pos + 1;
    while (end < own.n && changed.count(own.ids[end])) ++end;
    saved.add_with_ids(static_cast<faiss::Index::idx_t>(end - pos), own.rows + pos * own.d, own.ids + pos);
    pos = end;
  }
}

}  // namespace korvel::vector
