#pragma once
// A cursor of the native connection, as Python's sqlite3 runs one: one statement at a time, its
// rows stepped to as they are fetched, so that a query's rows are never all held at once and a
// statement's parameter sets are run as they come.
//
//   class OneSet final : public store::ParameterSource { ... };   // the caller's parameters
//   store::Cursor cursor(conn);
//   store::CursorState state = cursor.execute("SELECT a FROM t WHERE b > ?", sets);
//   for (store::ResultSet rows; (rows = cursor.fetch(256)).size() > 0;) use(rows);
//
// Like sqlite3's cursor it is one row ahead of its caller: execute() steps to the first row and
// each fetch steps past the rows it returns, so the statement is done (reset, its read of the
// file over) as soon as its last row has been fetched, and SQLite's error at a row is thrown by
// the fetch of the row before it.
//
// Thread safety: every member takes the connection's lock for its own length only, so other
// threads' statements run between two fetches, and a cursor may be used by several threads, one
// call after another. A call that comes while an execute waits for its parameters (from the
// parameters' own code, or another thread) is refused: "Recursive use of cursors not allowed."
// The cursor must not outlive its connection.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/connection.hpp"
#include "store/database.hpp"
#include "store/parameter_binding.hpp"

namespace korvel::store {

// Where an execute takes its parameter sets from, one at a time.
class ParameterSource {
 public:
  virtual ~ParameterSource() = default;
  // The next set for a statement that takes `wanted`, or nothing when there are no more. Asked
  // without the connection's lock: it may run the caller's code, which may use the connection
  // (this cursor excepted).
  virtual std::optional<Params> next(const StatementParameters& wanted) = 0;
};

// What a caller sees of a cursor after a call.
struct CursorState {
  // The statement's columns, named as SQLite names them after its first step; null when it has
  // none (it changes data, or holds no statement) or when the execute failed.
  std::shared_ptr<const std::vector<std::string>> columns;
  // The rows a data-changing statement changed (summed over an execute_many's sets; counted once
  // the last row of a RETURNING statement was fetched), else -1; -1 after an error.
  std::int64_t rowcount = -1;
  // After execute(): the connection's last inserted row id once the statement's first step is
  // done. Nothing after execute_many(), an error, or a text of no statement: the caller keeps
  // the one it had.
  std::optional<std::int64_t> lastrowid;
};

class Cursor {
 public:
  explicit Cursor(Connection& conn) : conn_(conn) {}
  // Gives back its statement; when another thread holds the connection, that one resets it.
  ~Cursor();
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // Runs `sql` with the source's first set, up to its first row. The statement is prepared (and
  // its errors thrown) before the set is asked for, and a data-changing one begins a transaction
  // when none is open before its parameters are bound.
  CursorState execute(std::string_view sql, ParameterSource& source);
  // Runs `sql`, which must change data (SQLite's sqlite3_stmt_readonly says not), once for each
  // set, each as it comes: the sets before one that fails have run.
  CursorState execute_many(std::string_view sql, ParameterSource& source);
  // Runs a script on the connection (Connection::execute_script), leaving the cursor's own
  // statement and rows as they were.
  void execute_script(std::string_view sql);

  // Up to `n` next rows, with the columns and the change count as they are now; no rows when the
  // statement is done. A text cell that is not UTF-8 is an Operational error, and the cursor
  // stays on its row.
  ResultSet fetch(std::size_t n);
  // Lets go of the statement; every later call is refused.
  void close();
  // The state as it is now (no last row id): for a caller whose execute failed.
  CursorState state();

 private:
  CursorState run(std::string_view sql, ParameterSource& source, bool many);
  void check_usable() const;  // with the lock held
  void let_go();              // with the lock held
  void append_checked_row(std::vector<Value>& cells);

  Connection& conn_;
  Statement* statement_ = nullptr;  // lent by the connection while a run needs it
  Params params_;                   // bound to the statement without a copy while it runs
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::int64_t rowcount_ = -1;
  bool has_row_ = false;    // the statement stands on a row not fetched yet
  bool executing_ = false;  // an execute waits for its parameters
  bool closed_ = false;
};

// The Programming error of a use of a cursor from inside one of its own calls, as Python's sqlite3
// words it.
DatabaseError recursive_cursor_use();

// The Operational error of a text cell that is not UTF-8, worded as Python's sqlite3 words it,
// the cell's text with U+FFFD for each invalid part.
DatabaseError undecodable_text(std::string_view column, std::string_view text);

}  // namespace korvel::store
