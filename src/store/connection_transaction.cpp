// The connection's transactions: the implicit BEGIN before a data-changing statement, commit,
// rollback, and the commit that a script begins with.
#include <string>

#include "store/connection.hpp"
#include "store/connection_lock.hpp"

namespace korvel::store {

void Connection::exec_simple(const char* sql) {
  int rc = sqlite3_exec(handle(), sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) raise(rc);
}

void Connection::begin_if_needed(const Statement& statement) {
  if (statement.is_dml && sqlite3_get_autocommit(db_)) exec_simple("BEGIN ");
}

void Connection::execute_script(std::string_view sql) {
  Operation op(*this);
  execute_script_locked(sql);
}

void Connection::execute_script_locked(std::string_view sql) {
  sqlite3* db = handle();
  if (sql.size() > static_cast<std::size_t>(sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, -1)))
    throw DatabaseError(ErrorClass::kData, "query string is too large");
  // SQLite would read the script only up to the null character.
  const std::string script(sql);
  if (script.find('\0') != std::string::npos) throw DatabaseError(ErrorClass::kProgramming, "embedded null character");
  if (!sqlite3_get_autocommit(db)) exec_simple("COMMIT");
  exec_simple(script.c_str());
}

void Connection::commit() {
  // A cursor that is still being read goes on, as Python's sqlite3 leaves its cursors: SQLite
  // decides what becomes of a statement whose transaction ends under it.
  Operation op(*this);
  if (!sqlite3_get_autocommit(handle())) exec_simple("COMMIT");
}

void Connection::rollback() {
  Operation op(*this);
  if (!sqlite3_get_autocommit(handle())) exec_simple("ROLLBACK");
}

bool Connection::in_transaction() {
  Operation op(*this);
  return !sqlite3_get_autocommit(handle());
}

}  // namespace korvel::store
