#pragma once
// Keyword recall over any table with an FTS5 index: one ranked statement per index column, the
// best score of every row kept, then one statement that reads the chosen rows back.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "search/candidate.hpp"
#include "store/database.hpp"
#include "store/interrupt_check.hpp"

namespace korvel::search {

// "{column} : (sanitized)": a sanitised query limited to one index column, or nothing when the
// query kept no term.
std::string fts_column_query(std::string_view sanitized, std::string_view column);

struct SparseQuery {
  std::string_view table;                 // content table, alias t
  std::span<const std::string> columns;   // index columns, searched in this order
  std::string_view sanitized;             // the query as `fts_sanitize` gives it
  std::int64_t limit = 0;                 // most rows returned, and read by each column's statement
  std::string_view where_sql;             // extra condition on t and f; empty for none
  std::span<const store::Value> where_params;  // its parameters (unused without a condition)
  std::string_view fts_table;             // the index; empty for `table` + "_fts"
  std::string_view id_key = "id";         // the column that gives a candidate's id
  std::string_view select_sql;            // head of the read-back statement; empty for the default
  // Asked while the query is prepared, while a column's statement runs (FtsRanking), and while
  // each statement waits for the connection.
  store::InterruptCheck* interrupt = nullptr;
};

// The rows whose index matches, best first, each with the best negated bm25 it got in any column
// (a row keeps the place where it first entered). A column whose statement the database refuses
// with an operational error (a table, index or column that does not exist, a condition it
// rejects) adds nothing; other errors propagate. Table, column and SQL texts go into the
// statements as they are: they are the calling program's own; the query and values are bound.
// A negative limit reads as 0. A query of more than 8 terms first reads the index's declaration
// from the schema, so that its words are counted with the index's own tokenizer.
Recalled sparse_recall(store::Database& db, const SparseQuery& query);

}  // namespace korvel::search
