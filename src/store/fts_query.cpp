#include <algorithm>
#include <optional>

#include "store/sqlite_store.hpp"
#include "text/unicode.hpp"

namespace korvel::store {

std::string fts_sanitize(std::string_view query) {
  std::string out;
  std::string token;
  std::size_t token_chars = 0;
  auto flush = [&] {
    // Tokens are kept as they are; fts_match_expression makes them safe for FTS5's syntax.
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

namespace {

bool is_fts_operator(std::string_view word) {
  return word == "AND" || word == "OR" || word == "NOT" || word == "NEAR";
}

void append_fts_string(std::string& out, std::string_view term) {
  out += '"';
  for (char c : term) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

std::string fts_match_expression(std::string_view sanitized) {
  // Terms hold no space, so in the sanitised shape the words alternate: term, OR, term, ...
  std::vector<std::string_view> words;
  for (std::size_t start = 0;;) {
    std::size_t end = sanitized.find(' ', start);
    words.push_back(sanitized.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  bool sanitized_shape = words.size() % 2 == 1;
  for (std::size_t i = 0; sanitized_shape && i < words.size(); ++i)
    sanitized_shape = i % 2 == 1 ? words[i] == "OR" : !words[i].empty();
  if (!sanitized_shape) return std::string(sanitized);

  std::string out;
  out.reserve(sanitized.size() + 8);
  for (std::size_t i = 0; i < words.size(); i += 2) {
    if (i > 0) out += " OR ";
    const std::string_view term = words[i];
    if (term.find('-') != std::string_view::npos || is_fts_operator(term)) append_fts_string(out, term);
    else out += term;
  }
  return out;
}

bool every_hit_has_its_row(Database& db, const ResultSet& hits, std::string_view key_sql,
                           std::string_view from_sql) {
  if (hits.size() == 0) return true;
  std::string sql = "SELECT ";
  sql.append(key_sql).append(" FROM ").append(from_sql).append(" WHERE ").append(key_sql).append(" IN (");
  Params ids;
  ids.positional.reserve(hits.size());
  std::vector<std::int64_t> wanted;
  wanted.reserve(hits.size());
  for (std::size_t r = 0; r < hits.size(); ++r) {
    const auto* id = std::get_if<std::int64_t>(&hits.at(r, 0));
    if (id == nullptr) return false;
    sql += r ? ",?" : "?";
    ids.positional.emplace_back(*id);
    wanted.push_back(*id);
  }
  sql += ")";
  ResultSet found;
  try {
    found = db.execute(sql, ids);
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

namespace {

// The ranking of fts_search_episodes in a form with the same rows in the same order, for this
// library's own connection; nothing when it cannot vouch for them. Without an owner the index
// ranks alone, checked afterwards; with one, the owner's ids come from the owner index
// (idx_ep_owner) as a set that each matching entry is tested against ("+" keeps SQLite from
// turning the set into one index search per id), so no episode row is read.
std::optional<ResultSet> own_fts_ranking(Database& db, const std::string& match, const Value& k,
                                         std::string_view owner) {
  std::string sql =
      "SELECT f.rowid AS rowid, bm25(episodes_fts) AS score FROM episodes_fts f WHERE episodes_fts MATCH ?";
  Params params{match};
  if (!owner.empty()) {
    sql += " AND +f.rowid IN (SELECT id FROM episodes WHERE " + episode_owner_sql() + " = ?)";
    params.positional.emplace_back(std::string(owner));
  }
  sql += " ORDER BY score LIMIT ?";
  params.positional.push_back(k);
  try {
    ResultSet rows = db.execute(sql, params);
    if (owner.empty() && !every_hit_has_its_row(db, rows, "e.id", "episodes e")) return std::nullopt;
    return rows;
  } catch (const DatabaseError&) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<KeywordHit> fts_search_episodes(Database& db, std::string_view query, const Value& k,
                                            std::string_view owner) {
  std::string safe = fts_sanitize(query);
  if (safe.empty()) return {};
  const std::string match = fts_match_expression(safe);
  std::optional<ResultSet> rows;
  if (dynamic_cast<Connection*>(&db) != nullptr) rows = own_fts_ranking(db, match, k, owner);
  if (!rows) {
    std::string sql =
        "SELECT f.rowid AS rowid, bm25(episodes_fts) AS score FROM episodes_fts f "
        "JOIN episodes e ON e.id = f.rowid WHERE episodes_fts MATCH ?";
    Params params{match};
    if (!owner.empty()) {
      sql += " AND " + episode_owner_sql("e") + " = ?";
      params.positional.emplace_back(std::string(owner));
    }
    sql += " ORDER BY score LIMIT ?";
    params.positional.push_back(k);
    try {
      rows = db.execute(sql, params);
    } catch (const DatabaseError& e) {
      // A query FTS5 rejects, a locked database and a missing index all read as "no hits".
      if (e.error_class() == ErrorClass::Operational) return {};
      throw;
    }
  }
  std::vector<KeywordHit> hits;
  hits.reserve(rows->size());
  for (std::size_t r = 0; r < rows->size(); ++r) {
    const Value& score = rows->at(r, 1);
    double s = std::holds_alternative<double>(score) ? std::get<double>(score)
                                                     : static_cast<double>(as_int(score));
    hits.emplace_back(as_int(rows->at(r, 0)), -s);
  }
  return hits;
}

}  // namespace korvel::store
