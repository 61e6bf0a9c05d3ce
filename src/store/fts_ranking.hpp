#pragma once
// The ranked statement under every keyword search: the entries of an FTS5 index that match a
// query and whose content row exists, best bm25 first. Episode search and keyword recall both
// rank through it, so a change to how a ranking runs reaches both.

#include <optional>
#include <span>
#include <string_view>

#include "store/database.hpp"
#include "store/interrupt_check.hpp"

namespace korvel::store {

// One ranking, as the statement
//   SELECT f.rowid AS <id_name>, bm25(<index>) AS <score_name> FROM <index> f
//   JOIN <content> <alias> ON <alias>.<key> = f.rowid WHERE <index> MATCH ?
//   [AND <filter_sql>] ORDER BY <score_name> LIMIT ?
// gives it. Names and SQL texts go into the statements as they are (they are the calling
// program's own); the match expression, the filter's parameters and the limit are bound.
struct FtsRanking {
  std::string_view index{};       // the FTS5 table
  std::string_view content{};     // its content table
  std::string_view alias{};       // the content table's name in `filter_sql`
  std::string_view key{};         // the content table's column that equals the index's rowid
  std::string_view id_name{};     // the names of the two result columns
  std::string_view score_name{};
  std::string_view match{};       // the FTS5 query
  Value limit{};                  // as SQLite's LIMIT reads it: a negative number for no limit
  std::string_view filter_sql{};  // a condition on the content row; empty for none
  std::span<const Value> filter_params{};  // its parameters, unused without it
  // The content keys that pass `filter_sql`, as a SELECT taking the same parameters that an index
  // of the content table answers without reading rows; empty when the condition has no such form.
  std::string_view filter_keys_sql{};
  // Asked while a ranking statement runs on this library's connection, and while each statement
  // waits for another thread's to end; its error stops the statement and propagates, never read
  // as "no hits". Null: not asked.
  InterruptCheck* interrupt = nullptr;
};

// The rows (id, score) of the ranking, or nothing when the database refuses its statement with
// an operational error (a query FTS5 rejects, a missing table, index or column, a condition it
// rejects, a locked database); other errors, and the interrupt check's, propagate.
std::optional<ResultSet> rank_fts_matches(Database& db, const FtsRanking& ranking);

// Whether rank_fts_matches tries the index alone first. The join costs a lookup of the content row
// for every matching entry, which is most of a common word's cost, so on this library's own
// connection, where nobody sees the statements (only their rows), the index ranks alone: without
// a condition, checked afterwards to give the joined statement's rows; with one, tested against
// the set of keys that `filter_keys_sql` reads. Other databases run the joined statement, which
// a host's connection, or a proxy over ours, may watch.
bool ranks_on_index_alone(Database& db, const FtsRanking& ranking);

}  // namespace korvel::store
