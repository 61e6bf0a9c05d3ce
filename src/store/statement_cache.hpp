#pragma once
// The prepared statements of one connection, kept by their text and lent to one run at a time.
//
// A run (a whole-result statement, or a cursor from its execute until its last row, its next
// execute or its close) borrows a statement and gives it back. The cached statement of a text is
// lent when no run holds it; while one does, another run of the same text gets a statement
// prepared for it alone, finalized when given back, as Python's sqlite3 gives a cursor a new
// statement when the cached one is busy. A statement that leaves the cache while lent (pushed
// out by newer texts) stays with its run until given back.
//
// Thread safety: none of its own. The connection calls it with its lock held.

#include <sqlite3.h>

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvel::store {

struct Statement {
  // Null for a text that holds no statement (blank, or a comment), and once the connection closed.
  sqlite3_stmt* handle = nullptr;
  // Begins with INSERT, UPDATE, DELETE or REPLACE (after blanks and comments), as Python's
  // sqlite3 decides: such a statement opens a transaction and has a change count.
  bool is_dml = false;
  // The column names of its last run, reused from run to run while they stay the same.
  std::shared_ptr<const std::vector<std::string>> columns;

  // The names as SQLite gives them now: read after the first step of a run, which is where SQLite
  // prepares the statement again after a schema change (another column count, other names).
  const std::shared_ptr<const std::vector<std::string>>& current_columns();

 private:
  friend class StatementCache;
  std::string text_;  // its key in the cache
  bool lent_ = false;
  bool cached_ = false;
  std::list<Statement*>::iterator lru_;
};

class StatementCache {
 public:
  StatementCache() = default;
  ~StatementCache();
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The statement of `sql` on `db`, lent to the caller until give_back(). Throws the errors of
  // preparing it: SQLite's, a text too long, a null character, more than one statement.
  Statement* lend(sqlite3* db, std::string_view sql);
  // Back from its run: reset, its parameters unbound; one that is no longer cached is finalized.
  void give_back(Statement* statement);
  // Finalizes every statement, those lent out too: their handles become null, and the runs that
  // hold them give them back as before.
  void finalize_all();

  static constexpr std::size_t kCapacity = 128;

 private:
  static std::unique_ptr<Statement> prepare(sqlite3* db, std::string_view sql);
  void drop(Statement* statement);  // one that nothing refers to any more: finalized and freed

  // Keyed by a view of the statement's own text.
  std::unordered_map<std::string_view, std::unique_ptr<Statement>> cached_;
  std::list<Statement*> lru_;  // the cached statements, most recently lent first
  // Statements lent out and not cached: prepared for one run, or pushed out of the cache.
  std::unordered_map<Statement*, std::unique_ptr<Statement>> loose_;
};

}  // namespace korvel::store
