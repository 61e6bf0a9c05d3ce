/*
 * SQL helpers for the episodes table: insert, lookup, embedding updates and listings by owner. The
 * owner is the speaker, or else the subject, with an empty value counting as absent. Rows fetched
 * for a list of ids come back from SQL in no set order, so order_by_ids puts them back in the
 * list's order. It keys values the way a Python dict does, so 3 and 3.0 match.
 */
#include <cmath>
#include <map>
#include <optional>

#include "store/sqlite_store.hpp"

namespace korvel::store {

namespace {

// Python's truth test, as `speaker or subject` applies it.
bool truthy(const Value& v) {
  if (auto* n = std::get_if<std::int64_t>(&v)) return *n != 0;
  if (auto* d = std::get_if<double>(&v)) return *d != 0.0;
  if (auto* s = std::get_if<std::string>(&v)) return !s->empty();
  if (auto* b = std::get_if<Blob>(&v)) return !b->bytes.empty();
  // NULL is false.
  return false;
}

// Map key under which 3 and 3.0 are one id, as they are one key of a Python dict. No value for
// NaN, which equals nothing.
std::optional<Value> lookup_key(const Value& v) {
  if (auto* d = std::get_if<double>(&v)) {
    // NaN yields no key, so a NaN id never matches and a NaN row key is never stored.
    if (std::isnan(*d)) return std::nullopt;
    // Only doubles inside the 64-bit range can equal an integer key (and convert without UB).
    if (*d >= -0x1p63 && *d < 0x1p63) {
      const auto n = static_cast<std::int64_t>(*d);
      if (static_cast<double>(n) == *d) return n;
    }
  }
  return v;
}

std::string placeholders(std::size_t n) {
  std::string out;
  out.reserve(2 * n);
  // For example, n = 3 gives "?,?,?".
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

}  // namespace

std::string episode_owner_sql(std::string_view alias) {
  std::string prefix = alias.empty() ? std::string() : std::string(alias) + ".";
  // With alias "e", this gives COALESCE(NULLIF(e.speaker, ''), NULLIF(e.subject, ''), ''); an
  // empty alias leaves the columns unqualified.
  return "COALESCE(NULLIF(" + prefix + "speaker, ''), NULLIF(" + prefix + "subject, ''), '')";
}

std::optional<std::int64_t> upsert_episode(Database& db, EpisodeInput e) {
  // A NULL, 0 or empty speaker takes the subject's value.
  Value speaker = truthy(e.speaker) ? std::move(e.speaker) : e.subject;
  Params params;
  params.by_name = true;
  params.named = {{"title", std::move(e.title)},
                  {"content", std::move(e.content)},
                  {"subject", std::move(e.subject)},
                  {"speaker", std::move(speaker)},
                  {"cell_idx", std::move(e.cell_idx)},
                  {"session_id", std::move(e.session_id)},
                  {"session_date", std::move(e.session_date)},
                  {"created_at", std::move(e.created_at)},
                  {"content_hash", std::move(e.content_hash)}};
  ResultSet r = db.execute(
      "INSERT OR IGNORE INTO episodes (title, content, subject, speaker, cell_idx, session_id, "
      "session_date, created_at, content_hash) VALUES (:title, :content, :subject, :speaker, "
      ":cell_idx, :session_id, :session_date, :created_at, :content_hash)",
      params);
  // A row skipped by OR IGNORE changes 0 rows and yields no id; <= 0 also covers -1.
  if (r.rowcount <= 0) return std::nullopt;
  return r.last_insert_rowid;
}

ResultSet episode_at(Database& db, const Value& session_id, const Value& subject, const Value& cell_idx) {
  return db.execute(
      "SELECT id, content, embedding_id FROM episodes WHERE session_id = ? AND subject = ? AND cell_idx = ?",
      {session_id, subject, cell_idx});
}

void set_episode_embedding(Database& db, const Value& episode_id, const Value& embedding_id) {
  Params params;
  params.by_name = true;
  params.named = {{"embedding_id", embedding_id}, {"episode_id", episode_id}};
  db.execute("UPDATE episodes SET embedding_id = :embedding_id WHERE id = :episode_id", params);
}

ResultSet get_episodes(Database& db, std::span<const Value> ids) {
  if (ids.empty()) return {};
  Params params{std::vector<Value>(ids.begin(), ids.end())};
  ResultSet rows =
      db.execute("SELECT * FROM episodes WHERE id IN (" + placeholders(ids.size()) + ")", params);
  // The SELECT returns rows in no given order, so they are matched back to the order of ids.
  return order_by_ids(rows, ids, "id");
}

std::vector<std::size_t> order_by_ids(std::span<const Value> row_keys, std::span<const Value> ids) {
  std::map<Value, std::size_t> by_key;
  for (std::size_t r = 0; r < row_keys.size(); ++r)
    if (auto k = lookup_key(row_keys[r])) by_key[std::move(*k)] = r;
  std::vector<std::size_t> out;
  out.reserve(ids.size());
  for (const Value& id : ids) {
    auto k = lookup_key(id);
    if (!k) continue;
    // An id that repeats repeats its row; an id with no row is skipped.
    if (auto it = by_key.find(*k); it != by_key.end()) out.push_back(it->second);
  }
  return out;
}

ResultSet order_by_ids(const ResultSet& rows, std::span<const Value> ids, std::string_view key) {
  ResultSet out;
  out.columns = rows.columns;
  // Without columns there are no rows, and column() is never asked.
  if (!rows.columns) return out;
  // Throws std::out_of_range when no column matches key, ignoring ASCII case.
  const std::size_t col = rows.column(key);
  std::vector<Value> keys;
  keys.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) keys.push_back(rows.at(r, col));
  for (std::size_t r : order_by_ids(keys, ids)) {
    // Row r occupies cells r*width up to (r+1)*width in row-major order.
    auto first = rows.cells.begin() + static_cast<std::ptrdiff_t>(r * rows.width());
    out.cells.insert(out.cells.end(), first, first + static_cast<std::ptrdiff_t>(rows.width()));
  }
  return out;
}

ResultSet recent_episodes(Database& db, const Value& limit, std::string_view owner) {
  std::string sql = "SELECT * FROM episodes";
  Params params;
  if (!owner.empty()) {
    // An empty owner means every owner; otherwise the owner is matched against the same expression
    // episode_owner_sql builds.
    sql += " WHERE " + episode_owner_sql() + " = ?";
    params.positional.emplace_back(std::string(owner));
  }
  // Newest session date first, with id breaking ties; the limit is bound last to match the
  // placeholder order.
  sql += " ORDER BY session_date DESC, id DESC LIMIT ?";
  params.positional.push_back(limit);
  return db.execute(sql, params);
}

std::vector<std::int64_t> episode_embedding_ids(Database& db, const Value& owner) {
  ResultSet rows = db.execute("SELECT embedding_id FROM episodes WHERE " + episode_owner_sql() +
                                  " = ? AND embedding_id IS NOT NULL",
                              {owner});
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  // The query drops NULLs, but as_int still throws on a blob and std::stoll on non-numeric text.
  for (std::size_t r = 0; r < rows.size(); ++r) ids.push_back(as_int(rows.at(r, 0)));
  return ids;
}

}  // namespace korvel::store
