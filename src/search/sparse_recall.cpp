/*
 * Runs keyword recall over an FTS5 index. A match expression is built from the sanitised query,
 * and each index column is ranked by bm25 in its own statement. Each row keeps its best negated
 * score at the place where it first entered. The rows are then sorted, cut to the limit and read
 * back by rowid, aliased as _rid so that hits can be paired with rows; that helper column is
 * dropped from the candidate's keys.
 */
#include "search/sparse_recall.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "search/recall_error.hpp"
#include "store/fts5_declaration.hpp"
#include "store/fts_ranking.hpp"
#include "store/sqlite_store.hpp"

namespace korvel::search {

namespace {

// bm25 normally comes back as a real; an integer or an integer text goes through integer_value,
// and any other value throws.
double real_value(const store::Value& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  return static_cast<double>(integer_value(v, "bm25 score"));
}

}  // namespace

std::string fts_column_query(std::string_view sanitized, std::string_view column) {
  if (sanitized.empty()) return {};
  std::string out = "{";
  out.append(column).append("} : (").append(sanitized).append(")");
  return out;
}

Recalled sparse_recall(store::Database& db, const SparseQuery& q) {
  if (q.columns.empty() || q.sanitized.empty()) return {};
  // Clamping keeps the later size_t casts off negative numbers.
  const std::int64_t limit = std::max<std::int64_t>(q.limit, 0);
  const std::string fts = q.fts_table.empty() ? std::string(q.table) + "_fts" : std::string(q.fts_table);
  // Hyphenated words and upper-case operator words would make FTS5 refuse the whole statement.
  // Words are counted as the index's own declaration says it tokenizes them.
  const std::string terms = store::fts_match_expression(
      q.sanitized, [&] { return store::fts_index_tokenizer(db, fts, q.interrupt); }, q.interrupt);

  const std::string where = q.where_sql.empty() ? std::string() : "(" + std::string(q.where_sql) + ")";
  store::FtsRanking ranking{.index = fts, .content = q.table, .alias = "t", .key = "rowid", .id_name = "rid",
                            .score_name = "s", .limit = limit, .filter_sql = where,
                            .filter_params = q.where_params, .interrupt = q.interrupt};

  std::vector<std::pair<std::int64_t, double>> best;  // in order of first entry
  std::unordered_map<std::int64_t, std::size_t> place;
  for (const std::string& column : q.columns) {
    const std::string match = fts_column_query(terms, column);
    // An empty expression means no term survived, so no column statement runs.
    if (match.empty()) continue;
    ranking.match = match;
    const std::optional<store::ResultSet> rows = store::rank_fts_matches(db, ranking);
    if (!rows) continue;
    for (std::size_t r = 0; r < rows->size(); ++r) {
      // bm25 is lower for better matches, so negating it makes higher better: bm25 -3.2 scores
      // 3.2.
      const double score = -real_value(rows->at(r, 1));
      const std::int64_t rid = integer_value(rows->at(r, 0), "rid");
      if (auto it = place.find(rid); it == place.end()) {
        // Only a score above -inf enters, as a comparison with the default -inf would have it.
        if (score > -std::numeric_limits<double>::infinity()) {
          place.emplace(rid, best.size());
          best.emplace_back(rid, score);
        }
      } else if (score > best[it->second].second) {
        best[it->second].second = score;
      }
    }
  }
  Recalled out;
  if (best.empty()) return out;

  // The sort is stable, so equal scores keep the order in which their rows first entered.
  std::stable_sort(best.begin(), best.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // Each column reads up to limit rows, so the merge can hold more: limit 5 over two columns may
  // hold 10 rows before this cut.
  if (best.size() > static_cast<std::size_t>(limit)) best.resize(static_cast<std::size_t>(limit));

  std::string sql = q.select_sql.empty() ? "SELECT t.*, t.rowid AS _rid FROM " + std::string(q.table) + " t"
                                         : std::string(q.select_sql);
  sql += " WHERE t.rowid IN (";
  store::Params ids;
  ids.positional.reserve(best.size());
  for (std::size_t i = 0; i < best.size(); ++i) {
    sql += i ? ",?" : "?";
    ids.positional.emplace_back(best[i].first);
  }
  sql += ")";
  out.rows = db.execute_interruptible(sql, ids, q.interrupt);

  std::unordered_map<std::int64_t, std::size_t> by_rid;
  if (out.rows.size() > 0) {
    const auto rid_column = find_column(*out.rows.columns, "_rid");
    if (!rid_column) throw RecallError(RecallError::Kind::kMissingColumn, "No item with that key: _rid");
    for (std::size_t r = 0; r < out.rows.size(); ++r)
      by_rid[integer_value(out.rows.at(r, *rid_column), "_rid")] = r;  // a later row wins
  }
  for (const auto& [rid, score] : best)
    if (auto it = by_rid.find(rid); it != by_rid.end()) out.hits.push_back({it->second, score});
  // Dropping _rid keeps the helper column out of the metadata. A custom select_sql must still
  // alias rowid as _rid, or a non-empty result throws kMissingColumn.
  out.columns = hit_columns(out.rows, !out.hits.empty(), q.id_key, "_rid");
  return out;
}

}  // namespace korvel::search
