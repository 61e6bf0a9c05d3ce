#include "store/fts_ranking.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "store/connection.hpp"

namespace korvel::store {

namespace {

// "SELECT f.rowid AS <id>, bm25(<index>) AS <score> FROM <index> f"
std::string ranking_head(const FtsRanking& r) {
  std::string sql = "SELECT f.rowid AS ";
  sql.append(r.id_name).append(", bm25(").append(r.index).append(") AS ").append(r.score_name);
  sql.append(" FROM ").append(r.index).append(" f");
  return sql;
}

Params ranking_params(const FtsRanking& r) {
  Params params{std::string(r.match)};
  if (!r.filter_sql.empty())
    params.positional.insert(params.positional.end(), r.filter_params.begin(), r.filter_params.end());
  params.positional.push_back(r.limit);
  return params;
}

// A ranking statement's rows, asking the ranking's interrupt check while it runs.
ResultSet run_ranking(Database& db, const std::string& sql, const FtsRanking& r) {
  return db.execute_interruptible(sql, ranking_params(r), r.interrupt);
}

// Whether every hit (its row id an integer in column 0; FTS5 gives each once) names exactly one
// content row. Then the join keeps every hit, and an entry it would drop could only have ranked
// after them, so the index's own ranking is the joined statement's. False also when the check
// itself fails.
bool every_hit_has_its_row(Database& db, const ResultSet& hits, const FtsRanking& r) {
  if (hits.size() == 0) return true;
  std::string key(r.alias);
  key.append(".").append(r.key);
  std::string sql = "SELECT " + key + " FROM ";
  sql.append(r.content).append(" ").append(r.alias).append(" WHERE ").append(key).append(" IN (");
  Params ids;
  ids.positional.reserve(hits.size());
  std::vector<std::int64_t> wanted;
  wanted.reserve(hits.size());
  for (std::size_t row = 0; row < hits.size(); ++row) {
    const auto* id = std::get_if<std::int64_t>(&hits.at(row, 0));
    if (id == nullptr) return false;
    sql += row ? ",?" : "?";
    ids.positional.emplace_back(*id);
    wanted.push_back(*id);
  }
  sql += ")";
  ResultSet found;
  try {
    found = db.execute_interruptible(sql, ids, r.interrupt);
  } catch (const DatabaseError&) {
    return false;
  }
  if (found.width() != 1 || found.size() != wanted.size()) return false;
  std::vector<std::int64_t> got;
  got.reserve(found.size());
  for (const Value& v : found.cells) {
    const auto* id = std::get_if<std::int64_t>(&v);
    if (id == nullptr) return false;
    got.push_back(*id);
  }
  std::sort(got.begin(), got.end());
  std::sort(wanted.begin(), wanted.end());
  return got == wanted;
}

// The ranking read from the index alone, or nothing when it cannot vouch for the joined
// statement's rows. The filter's keys form a set that each matching entry is tested against:
// "+" keeps SQLite from turning the set into one index search per key.
std::optional<ResultSet> ranking_on_index_alone(Database& db, const FtsRanking& r) {
  std::string sql = ranking_head(r);
  sql.append(" WHERE ").append(r.index).append(" MATCH ?");
  const bool filtered = !r.filter_sql.empty();
  if (filtered) sql.append(" AND +f.rowid IN (").append(r.filter_keys_sql).append(")");
  sql.append(" ORDER BY ").append(r.score_name).append(" LIMIT ?");
  try {
    ResultSet rows = run_ranking(db, sql, r);
    if (rows.width() != 2 || (!filtered && !every_hit_has_its_row(db, rows, r))) return std::nullopt;
    return rows;
  } catch (const DatabaseError&) {
    return std::nullopt;
  }
}

}  // namespace

bool ranks_on_index_alone(Database& db, const FtsRanking& ranking) {
  return dynamic_cast<Connection*>(&db) != nullptr &&
         (ranking.filter_sql.empty() || !ranking.filter_keys_sql.empty());
}

std::optional<ResultSet> rank_fts_matches(Database& db, const FtsRanking& ranking) {
  if (ranks_on_index_alone(db, ranking)) {
    if (auto rows = ranking_on_index_alone(db, ranking)) return rows;
  }
  std::string sql = ranking_head(ranking);
  sql.append(" JOIN ").append(ranking.content).append(" ").append(ranking.alias).append(" ON ");
  sql.append(ranking.alias).append(".").append(ranking.key).append(" = f.rowid WHERE ");
  sql.append(ranking.index).append(" MATCH ?");
  if (!ranking.filter_sql.empty()) sql.append(" AND ").append(ranking.filter_sql);
  sql.append(" ORDER BY ").append(ranking.score_name).append(" LIMIT ?");
  try {
    return run_ranking(db, sql, ranking);
  } catch (const DatabaseError& e) {
    if (e.error_class() == ErrorClass::kOperational) return std::nullopt;
    throw;
  }
}

}  // namespace korvel::store
