#include "store/statement_run.hpp"

#include "store/connection.hpp"
#include "store/connection_lock.hpp"
#include "store/parameter_binding.hpp"

namespace korvel::store {

Value column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT: {
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    }
    case SQLITE_BLOB: {
      auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
      return Blob{n ? std::string(p, n) : std::string()};
    }
    default:
      return std::monostate{};
  }
}

void append_row(sqlite3_stmt* stmt, std::size_t width, std::vector<Value>& cells) {
  for (std::size_t i = 0; i < width; ++i) cells.push_back(column_value(stmt, static_cast<int>(i)));
}

InterruptWatch::InterruptWatch(sqlite3* db, InterruptCheck* check) : db_(db), check_(check), pacing_(check) {
  if (check_) sqlite3_progress_handler(db_, kSteps, &InterruptWatch::on_progress, this);
}

InterruptWatch::~InterruptWatch() {
  if (check_) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
}

int InterruptWatch::on_progress(void* self) noexcept {
  auto& watch = *static_cast<InterruptWatch*>(self);
  if (watch.pacing_.stop_requested()) watch.stopped_ = true;
  return watch.stopped_ ? 1 : 0;
}

namespace {

// Gives a lent statement back when the run ends, however it ends.
class Lent {
 public:
  Lent(StatementCache& cache, Statement* statement) : cache_(cache), statement_(statement) {}
  ~Lent() { cache_.give_back(statement_); }
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;
  Statement& operator*() const { return *statement_; }

 private:
  StatementCache& cache_;
  Statement* statement_;
};

}  // namespace

ResultSet Connection::execute(std::string_view sql, const Params& params) {
  bool stopped = false;
  return run(sql, params, nullptr, stopped);
}

ResultSet Connection::execute_interruptible(std::string_view sql, const Params& params, InterruptCheck* interrupt) {
  for (;;) {
    bool stopped = false;
    ResultSet result = run(sql, params, interrupt, stopped);
    if (!stopped) return result;
    // The statement has unwound, or was never begun, and the lock is free: the response may run
    // the caller's code, which may use this connection too.
    if (std::exception_ptr reason = interrupt->respond()) std::rethrow_exception(reason);
  }
}

ResultSet Connection::run(std::string_view sql, const Params& params, InterruptCheck* interrupt, bool& stopped) {
  Operation op(*this, interrupt);
  if (op.stopped()) {
    stopped = true;
    return {};
  }
  sqlite3* db = handle();
  Lent statement(statements_, statements_.lend(db, sql));
  ResultSet result;
  sqlite3_stmt* stmt = (*statement).handle;
  if (!stmt) {
    result.columns = std::make_shared<std::vector<std::string>>();
    return result;
  }
  bind_parameters(db, stmt, params);
  begin_if_needed(*statement);
  // Stopping a statement that writes may roll back the whole transaction; and within a hold the
  // lock stays taken after the statement, where the response must not run.
  if (op.in_hold() || !sqlite3_stmt_readonly(stmt)) interrupt = nullptr;

  int rc;
  {
    InterruptWatch watch(db, interrupt);
    rc = sqlite3_step(stmt);
    // The columns as of this run: the first step is where SQLite prepares the statement again
    // when the schema changed since the last run.
    result.columns = (*statement).current_columns();
    const std::size_t width = result.width();
    for (; rc == SQLITE_ROW; rc = sqlite3_step(stmt)) append_row(stmt, width, result.cells);
    stopped = watch.stopped();
  }
  if (stopped) return {};
  if (rc != SQLITE_DONE) raise(rc);
  result.last_insert_rowid = sqlite3_last_insert_rowid(db);
  result.rowcount = (*statement).is_dml ? sqlite3_changes64(db) : -1;
  return result;
}

}  // namespace korvel::store
