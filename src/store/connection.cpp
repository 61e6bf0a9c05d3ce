#include "store/connection.hpp"

#include "store/connection_lock.hpp"

namespace korvel::store {

Connection::Connection(const std::string& path) {
  // Every use of the handle runs under lock_, so SQLite's own per-call locking is not needed.
  int rc = sqlite3_open_v2(path.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw SqliteError(rc, message);
  }
  sqlite3_extended_result_codes(db_, 1);
  // The same wait for another connection's lock as Python's own driver uses by default.
  sqlite3_busy_timeout(db_, 5000);
  open_ = true;
}

Connection::~Connection() { close(); }

void Connection::close() {
  Operation op(*this);
  if (!db_) return;
  give_back_waiting();
  statements_.finalize_all();
  sqlite3_close_v2(db_);
  db_ = nullptr;
  open_ = false;
}

void Connection::raise_closed() {
  throw DatabaseError(ErrorClass::kProgramming, "Cannot operate on a closed database.");
}

sqlite3* Connection::handle() {
  if (!db_) raise_closed();
  return db_;
}

void Connection::raise(int rc) { throw SqliteError::of(db_, rc); }

bool Connection::closed() const { return !open_; }

void Connection::check_open() const {
  if (closed()) raise_closed();
}

std::int64_t Connection::total_changes() {
  Operation op(*this);
  return sqlite3_total_changes64(handle());
}

}  // namespace korvel::store
