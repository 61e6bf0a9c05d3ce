#include "store/sqlite_store.hpp"
#include "text/unicode.hpp"

namespace korvel::store {

std::string fts_sanitize(std::string_view query) {
  std::string out;
  std::string token;
  std::size_t token_chars = 0;
  auto flush = [&] {
    // Tokens are never quoted, so FTS5 reads each kept one with its own query syntax.
    if (token_chars >= 2) {
      if (!out.empty()) out += " OR ";
      out += token;
    }
    token.clear();
    token_chars = 0;
  };
  std::size_t i = 0;
  while (i < query.size()) {
    std::size_t start = i;
    char32_t cp = text::next_code_point(query, i);
    if (text::is_space(cp)) {
      flush();
    } else if (cp == '_' || cp == '-' || text::is_alnum(cp)) {
      token.append(query.substr(start, i - start));
      ++token_chars;
    }
  }
  flush();
  return out;
}

std::vector<KeywordHit> fts_search_episodes(Database& db, std::string_view query, const Value& k,
                                            std::string_view owner) {
  std::string safe = fts_sanitize(query);
  if (safe.empty()) return {};
  std::string sql =
      "SELECT f.rowid AS rowid, bm25(episodes_fts) AS score FROM episodes_fts f "
      "JOIN episodes e ON e.id = f.rowid WHERE episodes_fts MATCH ?";
  Params params{safe};
  if (!owner.empty()) {
    sql += " AND " + episode_owner_sql("e") + " = ?";
    params.positional.emplace_back(std::string(owner));
  }
  sql += " ORDER BY score LIMIT ?";
  params.positional.push_back(k);
  ResultSet rows;
  try {
    rows = db.execute(sql, params);
  } catch (const DatabaseError& e) {
    // A query FTS5 rejects, a locked database and a missing index all read as "no hits".
    if (e.error_class() == ErrorClass::Operational) return {};
    throw;
  }
  std::vector<KeywordHit> hits;
  hits.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Value& score = rows.at(r, 1);
    double s = std::holds_alternative<double>(score) ? std::get<double>(score)
                                                     : static_cast<double>(as_int(score));
    hits.emplace_back(as_int(rows.at(r, 0)), -s);
  }
  return hits;
}

}  // namespace korvel::store
