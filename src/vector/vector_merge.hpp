#pragma once
// How a store's own changes go into the index file that another store has saved since this one
// read or wrote it.

#include <faiss/IndexIDMap.h>

#include <cstdint>
#include <unordered_set>

#include "vector/vector_search.hpp"

namespace korvel::vector {

// Applies to `saved`, the index as the file holds it now, this store's changes: `changed` holds
// the ids the store stored or removed since it last read or wrote the file, and `own` its rows.
// Each changed id ends with exactly the rows `own` holds for it, none when the store removed
// it, whatever `saved` held; every other id keeps what `saved` holds, even when `own` holds an
// older row for it or none (another store changed it since). So of two stores' changes to one
// id, the one saved last wins, and nothing else another store saved is lost. The added rows
// keep their order in `own`. `saved` must have the width of `own`.
void apply_changes(faiss::IndexIDMap2& saved, const FlatRows& own,
                   const std::unordered_set<std::int64_t>& changed);

}  // namespace korvel::vector
