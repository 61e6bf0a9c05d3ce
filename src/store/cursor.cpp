/*
 * Runs one SQL statement at a time for a cursor, keeping SQLite one row ahead of the caller. Every
 * public call holds Connection::Operation only for its own length. run() takes it three times:
 * once to prepare the statement and begin a transaction, once for each parameter set, and once to
 * finish. Between those, it asks the ParameterSource with the lock released and executing_ set, so
 * check_usable refuses a call made from there. The statement is borrowed from the connection's
 * statements_, and let_go gives it back when it is done, fails or is closed.
 */
#include "store/cursor.hpp"

#include "store/connection_lock.hpp"
#include "store/statement_run.hpp"
#include "text/unicode.hpp"

namespace korvel::store {

DatabaseError undecodable_text(std::string_view column, std::string_view text) {
  return DatabaseError(ErrorClass::kOperational, "Could not decode to UTF-8 column '" + std::string(column) +
                                                     "' with text '" + text::decode_utf8_replace(text) + "'");
}

DatabaseError recursive_cursor_use() {
  return DatabaseError(ErrorClass::kProgramming, "Recursive use of cursors not allowed.");
}

Cursor::~Cursor() {
  // No Operation is taken here, so the give-back goes through give_back_any_time rather than
  // let_go.
  if (statement_) conn_.give_back_any_time(statement_);
}

void Cursor::check_usable() const {
  // In the order of Python's sqlite3.
  if (closed_) throw DatabaseError(ErrorClass::kProgramming, "Cannot operate on a closed cursor.");
  if (executing_) throw recursive_cursor_use();
  // Called only for its checks on the connection; the handle itself is not used.
  conn_.handle();
}

void Cursor::let_go() {
  has_row_ = false;
  if (!statement_) return;
  conn_.statements_.give_back(statement_);
  statement_ = nullptr;
  // params_ is reset only after the give-back, because a bound statement reads these values in
  // place.
  params_ = Params();  // unbound by the give-back
}

CursorState Cursor::execute(std::string_view sql, ParameterSource& source) { return run(sql, source, false); }

CursorState Cursor::execute_many(std::string_view sql, ParameterSource& source) { return run(sql, source, true); }

CursorState Cursor::run(std::string_view sql, ParameterSource& source, bool many) {
  // Computed under the lock, before the lock is released to ask the source.
  StatementParameters wanted;
  {
    Connection::Operation op(conn_);
    check_usable();
    let_go();
    columns_.reset();
    rowcount_ = -1;
    statement_ = conn_.statements_.lend(conn_.db_, sql);
    if (many && sqlite3_stmt_readonly(statement_->handle)) {  // true of a text of no statement too
      let_go();
      throw DatabaseError(ErrorClass::kProgramming, "executemany() can only execute DML statements.");
    }
    // DML starts at 0 so that execute_many can add each set's changes: for example, sets changing
    // 3 and then 2 rows give 5.
    rowcount_ = statement_->is_dml ? 0 : -1;
    try {
      // The transaction begins before any parameters are bound; if BEGIN fails, the statement goes
      // back and rowcount returns to -1.
      conn_.begin_if_needed(*statement_);
    } catch (...) {
      let_go();
      rowcount_ = -1;
      throw;
    }
    wanted = parameters_of(statement_->handle);
    // Set before the lock is released, so a call made while the source runs is refused.
    executing_ = true;
  }

  std::optional<std::int64_t> lastrowid;
  try {
    // Python's sqlite3 binds a text of no statement (counting its parameters: none) and steps
    // nothing: no error, and no last row id.
    while (std::optional<Params> params = source.next(wanted)) {
      Connection::Operation op(conn_);
      sqlite3* db = conn_.handle();  // closed by the source's code, say
      sqlite3_stmt* stmt = statement_->handle;
      // Moved into the member so the values outlive the bind for as long as the statement steps.
      params_ = std::move(*params);
      bind_parameters(db, stmt, params_);
      // A null handle is a text with no statement: the source is still asked, but nothing is
      // stepped.
      if (stmt) {
        const int rc = sqlite3_step(stmt);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) conn_.raise(rc);
        // Named after the first step, where SQLite prepares the statement again when the schema
        // changed since its last run.
        if (!columns_ && sqlite3_column_count(stmt) > 0) columns_ = statement_->current_columns();
        has_row_ = rc == SQLITE_ROW;
        if (rc == SQLITE_DONE) {
          if (statement_->is_dml) rowcount_ += sqlite3_changes64(db);
          // The change count is read only at SQLITE_DONE, and the reset lets the next set run the
          // statement again.
          sqlite3_reset(stmt);
        }
        // execute_many never sets it, so the caller keeps the id it had.
        if (!many) lastrowid = sqlite3_last_insert_rowid(db);
      }
      if (!many) break;
    }
  } catch (...) {
    // Errors from the source land here too; the lock is taken again to give back the statement and
    // mark the count unknown.
    Connection::Operation op(conn_);
    executing_ = false;
    let_go();
    rowcount_ = -1;
    throw;
  }
  Connection::Operation op(conn_);
  executing_ = false;
  // A statement standing on an unfetched row is kept for fetch; any other is given back now.
  if (!has_row_) let_go();
  return CursorState{columns_, rowcount_, lastrowid};
}

CursorState Cursor::state() {
  Connection::Operation op(conn_);
  return CursorState{columns_, rowcount_, std::nullopt};
}

void Cursor::execute_script(std::string_view sql) {
  Connection::Operation op(conn_);
  check_usable();
  // Runs under this call's operation and leaves statement_, columns_ and rowcount_ untouched.
  conn_.execute_script_locked(sql);
}

void Cursor::append_checked_row(std::vector<Value>& cells) {
  sqlite3_stmt* stmt = statement_->handle;
  const std::size_t width = columns_ ? columns_->size() : 0;
  const std::size_t start = cells.size();
  append_row(stmt, width, cells);
  for (std::size_t i = 0; i < width; ++i) {
    const auto* text = std::get_if<std::string>(&cells[start + i]);
    if (text && !text::is_utf8(*text)) {
      const std::string column = (*columns_)[i];
      const std::string bad = *text;
      // The partial row is trimmed so earlier rows stay whole; the cursor is not stepped, so the
      // next fetch tries this row again.
      cells.resize(start);
      throw undecodable_text(column, bad);
    }
  }
}

ResultSet Cursor::fetch(std::size_t n) {
  Connection::Operation op(conn_);
  check_usable();
  ResultSet rows;
  rows.columns = columns_;
  // Each pass appends the current row and then steps: with n = 2 and three rows, rows 1 and 2 are
  // returned and the cursor stands on row 3.
  for (; n > 0 && has_row_; --n) {
    append_checked_row(rows.cells);
    sqlite3_stmt* stmt = statement_->handle;
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) continue;
    if (rc != SQLITE_DONE) {
      // The error is read before let_go gives back and resets the statement.
      const SqliteError error = SqliteError::of(conn_.db_, rc);
      let_go();
      throw error;
    }
    // Assigned, not added: this is the last step's change count, counted once a RETURNING
    // statement's rows are all fetched.
    if (statement_->is_dml) rowcount_ = sqlite3_changes64(conn_.db_);
    let_go();
  }
  rows.rowcount = rowcount_;
  return rows;
}

void Cursor::close() {
  Connection::Operation op(conn_);
  // Python's sqlite3 closes a closed cursor again without complaint.
  if (executing_) throw recursive_cursor_use();
  conn_.handle();
  let_go();
  closed_ = true;
}

}  // namespace korvel::store
