/*
 * Runs vector recall. Row ids map to the index's vector ids by adding a kind prefix, and the index
 * is searched with either those ids or the kind's range as its filter. The hit rows are read back
 * in one IN statement, then each hit is paired with its row through the row-id column and scored.
 * Id arithmetic is checked, so an id that overflows raises RecallError instead of wrapping.
 */
#include "search/dense_recall.hpp"

#include <string>
#include <unordered_map>

#include "search/recall_error.hpp"

namespace korvel::search {

std::vector<std::int64_t> vector_ids(std::int64_t prefix, std::span<const std::int64_t> row_ids) {
  std::vector<std::int64_t> out;
  out.reserve(row_ids.size());
  for (const std::int64_t row_id : row_ids) {
    std::int64_t id = 0;
    // Example: prefix 1000 and row id 5 give 1005; a sum past the 64-bit maximum throws kOverflow.
    if (__builtin_add_overflow(prefix, row_id, &id))
      throw RecallError(RecallError::Kind::kOverflow, "vector id of row " + std::to_string(row_id) +
                                                         " under prefix " + std::to_string(prefix) +
                                                         " does not fit in 64 bits");
    out.push_back(id);
  }
  return out;
}

Recalled dense_recall(store::Database& db, vector::VectorIndex& index, std::span<const float> qvec,
                      const DenseQuery& q) {
  Recalled out;
  if (qvec.empty()) return out;
  vector::SearchFilter filter;
  // An explicit row list narrows the search to those rows' vectors; otherwise the whole range of
  // the kind is searched.
  if (q.allowed_row_ids) filter = vector_ids(q.prefix, *q.allowed_row_ids);
  else filter = vector::kind_range(q.prefix);
  const std::vector<vector::IndexHit> hits = index.search_vec(qvec, q.limit, filter);
  if (hits.empty()) return out;

  std::string sql = q.select_sql.empty() ? "SELECT t.* FROM " + std::string(q.table) + " t"
                                         : std::string(q.select_sql);
  sql.append(" WHERE t.").append(q.row_id_col).append(" IN (");
  store::Params row_ids;
  row_ids.positional.reserve(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    sql += i ? ",?" : "?";
    std::int64_t row_id = 0;
    // Row ids are bound in hit order, so positional[i] belongs to hits[i] in the pairing loop
    // below.
    if (__builtin_sub_overflow(hits[i].id, q.prefix, &row_id))
      throw RecallError(RecallError::Kind::kOverflow, "row id of vector id " + std::to_string(hits[i].id) +
                                                         " under prefix " + std::to_string(q.prefix) +
                                                         " does not fit in 64 bits");
    row_ids.positional.emplace_back(row_id);
  }
  sql += ")";
  out.rows = db.execute(sql, row_ids);

  std::unordered_map<std::int64_t, std::size_t> by_id;
  if (out.rows.size() > 0) {
    const auto id_column = find_column(*out.rows.columns, q.row_id_col);
    if (!id_column)
      throw RecallError(RecallError::Kind::kMissingColumn, "No item with that key: " + std::string(q.row_id_col));
    for (std::size_t r = 0; r < out.rows.size(); ++r)
      by_id[integer_value(out.rows.at(r, *id_column), q.row_id_col)] = r;  // a later row wins
  }
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const auto it = by_id.find(std::get<std::int64_t>(row_ids.positional[i]));
    if (it != by_id.end())
      out.hits.push_back({it->second, cosine_score_from_distance(1.0 - hits[i].similarity)});
  }
  out.columns = hit_columns(out.rows, !out.hits.empty(), q.id_key);
  return out;
}

}  // namespace korvel::search
