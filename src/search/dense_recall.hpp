#pragma once
// Vector recall over any table whose rows have vectors in the shared index: the nearest vectors
// of one kind (or of given rows), then one statement that reads their rows.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "search/candidate.hpp"
#include "store/database.hpp"
#include "vector/vector_index.hpp"

namespace korvel::search {

struct DenseQuery {
  std::string_view table;     // alias t
  std::int64_t prefix = 0;    // kind prefix of the table's vector ids: vector id = prefix + row id
  std::int64_t limit = 0;     // how many nearest vectors to ask the index for
  std::optional<std::vector<std::int64_t>> allowed_row_ids;  // when given, only these rows
  std::string_view id_key = "id";      // the column that gives a candidate's id
  std::string_view row_id_col = "id";  // the column holding the row id of the vector ids
  std::string_view select_sql;         // head of the read statement; empty for the default
};

// The vector ids of `row_ids` under `prefix`; RecallError when one does not fit in 64 bits.
std::vector<std::int64_t> vector_ids(std::int64_t prefix, std::span<const std::int64_t> row_ids);

// The rows nearest to `qvec`, in the order of the index's hits, each scored by its similarity
// clamped to [0, 1]. An empty `qvec` searches nothing. A hit whose row is gone is left out.
// Errors of the index and of the statement propagate.
Recalled dense_recall(store::Database& db, vector::VectorIndex& index, std::span<const float> qvec,
                      const DenseQuery& query);

}  // namespace korvel::search
