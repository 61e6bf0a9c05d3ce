#include "store/connection.hpp"

#include <chrono>
#include <cstring>

namespace korvel::store {

namespace {

ErrorClass class_of(int code) {
  switch (code & 0xFF) {
    case SQLITE_INTERNAL: case SQLITE_NOTFOUND:
      return ErrorClass::kInternal;
    case SQLITE_ERROR: case SQLITE_PERM: case SQLITE_ABORT: case SQLITE_BUSY: case SQLITE_LOCKED:
    case SQLITE_READONLY: case SQLITE_INTERRUPT: case SQLITE_IOERR: case SQLITE_FULL:
    case SQLITE_CANTOPEN: case SQLITE_PROTOCOL: case SQLITE_EMPTY: case SQLITE_SCHEMA:
      return ErrorClass::kOperational;
    case SQLITE_TOOBIG:
      return ErrorClass::kData;
    case SQLITE_CONSTRAINT: case SQLITE_MISMATCH:
      return ErrorClass::kIntegrity;
    case SQLITE_MISUSE: case SQLITE_RANGE:
      return ErrorClass::kInterface;
    default:
      return ErrorClass::kDatabase;
  }
}

// Skips white space and comments, as Python's driver does before it looks at a statement.
const char* skip_blank(const char* p, const char* end) {
  while (p < end) {
    char c = *p;
    if (c == ' ' || c == '\t' || c == '\f' || c == '\n' || c == '\r') {
      ++p;
    } else if (c == '-' && p + 1 < end && p[1] == '-') {
      while (p < end && *p != '\n') ++p;
    } else if (c == '/' && p + 1 < end && p[1] == '*') {
      p += 2;
      while (p + 1 < end && !(p[0] == '*' && p[1] == '/')) ++p;
      p = p + 1 < end ? p + 2 : end;
    } else {
      break;
    }
  }
  return p;
}

bool starts_with_word(const char* p, const char* end, const char* word) {
  std::size_t n = std::strlen(word);
  if (static_cast<std::size_t>(end - p) < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if ((p[i] | 0x20) != word[i]) return false;
  return true;
}

bool is_dml(std::string_view sql) {
  const char* end = sql.data() + sql.size();
  const char* p = skip_blank(sql.data(), end);
  return starts_with_word(p, end, "insert") || starts_with_word(p, end, "update") ||
         starts_with_word(p, end, "delete") || starts_with_word(p, end, "replace");
}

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

// Returns a statement to the cache ready for its next run. Bindings point into the caller's
// parameters, so they are cleared too.
struct StatementReset {
  sqlite3_stmt* stmt;
  ~StatementReset() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

// Asks an InterruptCheck while a statement runs, as SQLite's progress handler of the connection.
// The handler runs every kSteps virtual machine steps, so the clock is read that often and the
// check is asked only once its interval has passed; when it asks for a stop, the statement fails
// with SQLITE_INTERRUPT.
class InterruptWatch {
 public:
  InterruptWatch(sqlite3* db, InterruptCheck* check) : db_(db), check_(check) {
    if (!check_) return;
    next_ = std::chrono::steady_clock::now() + check_->interval();
    sqlite3_progress_handler(db_, kSteps, &InterruptWatch::on_progress, this);
  }
  ~InterruptWatch() {
    if (check_) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  bool stopped() const { return stopped_; }

 private:
  static constexpr int kSteps = 1000;

  static int on_progress(void* self) noexcept {
    auto& watch = *static_cast<InterruptWatch*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (now < watch.next_) return 0;
    watch.stopped_ = watch.check_->requested();
    watch.next_ = std::chrono::steady_clock::now() + watch.check_->interval();
    return watch.stopped_ ? 1 : 0;
  }

  sqlite3* db_;
  InterruptCheck* check_;
  std::chrono::steady_clock::time_point next_{};
  bool stopped_ = false;
};

}  // namespace

SqliteError::SqliteError(int code, const std::string& message)
    : DatabaseError(class_of(code), message), code_(code) {}

const char* SqliteError::code_name() const {
  switch (code_) {
#define KORVEL_SQLITE_CODE(name) \
  case name:                      \
    return #name;
#include "store/sqlite_codes.inc"
#undef KORVEL_SQLITE_CODE
    default:
      return "SQLITE_UNKNOWN";
  }
}

std::size_t ResultSet::column(std::string_view name) const {
  // Column names match without regard to ASCII case, as Python's row objects do.
  for (std::size_t i = 0; i < width(); ++i) {
    const std::string& c = (*columns)[i];
    if (c.size() != name.size()) continue;
    bool same = true;
    for (std::size_t j = 0; j < c.size() && same; ++j) {
      char a = c[j], b = name[j];
      if (a >= 'A' && a <= 'Z') a += 32;
      if (b >= 'A' && b <= 'Z') b += 32;
      same = a == b;
    }
    if (same) return i;
  }
  throw std::out_of_range("No item with that key");
}

// One operation's use of the connection: the lock for its whole length, marked busy, so that a
// use from inside it by the same thread is refused (see take()).
class Connection::Operation {
 public:
  explicit Operation(Connection& conn) : conn_(conn), in_hold_(conn.take()) { conn_.busy_ = true; }
  ~Operation() {
    conn_.busy_ = false;
    conn_.lock_.release();
  }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // Whether the thread held the connection before this operation began.
  bool in_hold() const { return in_hold_; }

 private:
  Connection& conn_;
  bool in_hold_;
};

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

void Connection::raise_closed() {
  throw DatabaseError(ErrorClass::kProgramming, "Cannot operate on a closed database.");
}

bool Connection::take() {
  // A use from inside one of this thread's own operations can only come from code called back
  // while a statement runs; waiting for the lock would be waiting for itself.
  const bool held = lock_.owned_by_caller();
  if (held && busy_)
    throw DatabaseError(ErrorClass::kProgramming,
                        "Recursive use of the connection is not allowed: a statement of this thread is running on it.");
  lock_.acquire();
  return held;
}

std::unique_ptr<Database::Hold> Connection::hold() {
  class Held final : public Hold {
   public:
    explicit Held(Connection& conn) : conn_(conn) { conn_.take(); }
    ~Held() override { conn_.lock_.release(); }

   private:
    Connection& conn_;
  };
  return std::make_unique<Held>(*this);
}

sqlite3* Connection::handle() {
  if (!db_) raise_closed();
  return db_;
}

void Connection::raise(int rc) {
  int code = sqlite3_extended_errcode(db_);
  if ((code & 0xFF) != (rc & 0xFF)) code = rc;
  throw SqliteError(code, sqlite3_errmsg(db_));
}

Connection::Cached& Connection::prepare(std::string_view sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    return it->second;
  }
  std::string key(sql);
  if (key.find('\0') != std::string::npos)
    throw DatabaseError(ErrorClass::kProgramming, "the query contains a null character");
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(handle(), key.data(), static_cast<int>(key.size()) + 1, &stmt, &tail);
  if (rc != SQLITE_OK) raise(rc);
  const char* end = key.data() + key.size();
  if (stmt && tail && skip_blank(tail, end) != end) {
    sqlite3_finalize(stmt);
    throw DatabaseError(ErrorClass::kProgramming, "You can only execute one statement at a time.");
  }
  if (cache_.size() >= kCacheCapacity) {
    auto victim = cache_.find(lru_.back());
    sqlite3_finalize(victim->second.stmt);
    cache_.erase(victim);
    lru_.pop_back();
  }
  lru_.push_front(key);
  auto [it, _] = cache_.emplace(std::move(key), Cached{stmt, is_dml(sql), lru_.begin(), nullptr});
  return it->second;
}

void Connection::bind(sqlite3_stmt* stmt, const Params& params) {
  int count = sqlite3_bind_parameter_count(stmt);
  auto value_for = [&](int i) -> const Value& {
    if (!params.by_name) return params.positional[static_cast<std::size_t>(i - 1)];
    const char* name = sqlite3_bind_parameter_name(stmt, i);
    if (!name)
      throw DatabaseError(ErrorClass::kProgramming,
                          "Binding " + std::to_string(i) +
                              " has no name, but you supplied a dictionary (which has only names).");
    for (const auto& [key, value] : params.named)
      if (key == name + 1) return value;
    throw DatabaseError(ErrorClass::kProgramming,
                        std::string("You did not supply a value for binding parameter ") + name + ".");
  };
  if (!params.by_name && params.positional.size() != static_cast<std::size_t>(count))
    throw DatabaseError(ErrorClass::kProgramming,
                        "Incorrect number of bindings supplied. The current statement uses " +
                            std::to_string(count) + ", and there are " +
                            std::to_string(params.positional.size()) + " supplied.");
  for (int i = 1; i <= count; ++i) {
    const Value& v = value_for(i);
    int rc = SQLITE_OK;
    if (auto* n = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, i, *n);
    } else if (auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, i, *d);
    } else if (auto* s = std::get_if<std::string>(&v)) {
      rc = sqlite3_bind_text64(stmt, i, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else if (auto* b = std::get_if<Blob>(&v)) {
      rc = b->bytes.empty() ? sqlite3_bind_zeroblob(stmt, i, 0)
                            : sqlite3_bind_blob64(stmt, i, b->bytes.data(), b->bytes.size(), SQLITE_STATIC);
    } else {
      rc = sqlite3_bind_null(stmt, i);
    }
    if (rc != SQLITE_OK) raise(rc);
  }
}

void Connection::exec_simple(const char* sql) {
  int rc = sqlite3_exec(handle(), sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) raise(rc);
}

void Connection::begin_if_needed(const Cached& cached) {
  if (cached.is_dml && sqlite3_get_autocommit(db_)) exec_simple("BEGIN ");
}

std::shared_ptr<const std::vector<std::string>> Connection::column_names(Cached& cached) {
  // A statement keeps its columns from run to run unless SQLite re-prepared it after a schema
  // change, so the names made for an earlier run are reused when they still match.
  const auto width = static_cast<std::size_t>(sqlite3_column_count(cached.stmt));
  auto name_at = [&](std::size_t i) {
    const char* name = sqlite3_column_name(cached.stmt, static_cast<int>(i));
    return std::string_view(name ? name : "");
  };
  bool same = cached.columns && cached.columns->size() == width;
  for (std::size_t i = 0; same && i < width; ++i) same = (*cached.columns)[i] == name_at(i);
  if (!same) {
    auto columns = std::make_shared<std::vector<std::string>>();
    columns->reserve(width);
    for (std::size_t i = 0; i < width; ++i) columns->emplace_back(name_at(i));
    cached.columns = std::move(columns);
  }
  return cached.columns;
}

ResultSet Connection::execute(std::string_view sql, const Params& params) {
  bool stopped = false;
  return run(sql, params, nullptr, stopped);
}

ResultSet Connection::execute_interruptible(std::string_view sql, const Params& params, InterruptCheck* interrupt) {
  for (;;) {
    bool stopped = false;
    ResultSet result = run(sql, params, interrupt, stopped);
    if (!stopped) return result;
    // The statement has unwound and the lock is free: the response may run the caller's code,
    // which may use this connection too.
    if (std::exception_ptr reason = interrupt->respond()) std::rethrow_exception(reason);
  }
}

ResultSet Connection::run(std::string_view sql, const Params& params, InterruptCheck* interrupt, bool& stopped) {
  Operation op(*this);
  handle();
  Cached& cached = prepare(sql);
  ResultSet result;
  sqlite3_stmt* stmt = cached.stmt;
  if (!stmt) {
    result.columns = std::make_shared<std::vector<std::string>>();
    return result;
  }
  StatementReset reset{stmt};
  bind(stmt, params);
  begin_if_needed(cached);
  // Stopping a statement that writes may roll back the whole transaction; and within a hold the
  // lock stays taken after the statement, where the response must not run.
  if (op.in_hold() || !sqlite3_stmt_readonly(stmt)) interrupt = nullptr;

  int width = sqlite3_column_count(stmt);
  result.columns = column_names(cached);
  int rc;
  {
    InterruptWatch watch(db_, interrupt);
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
      for (int i = 0; i < width; ++i) result.cells.push_back(column_value(stmt, i));
    stopped = watch.stopped();
  }
  if (stopped) return {};
  if (rc != SQLITE_DONE) raise(rc);
  result.last_insert_rowid = sqlite3_last_insert_rowid(db_);
  result.rowcount = cached.is_dml ? sqlite3_changes64(db_) : -1;
  return result;
}

std::vector<std::optional<std::string>> Connection::parameter_names(std::string_view sql) {
  Operation op(*this);
  handle();
  std::vector<std::optional<std::string>> names;
  sqlite3_stmt* stmt = prepare(sql).stmt;
  if (!stmt) return names;
  const int count = sqlite3_bind_parameter_count(stmt);
  for (int i = 1; i <= count; ++i) {
    const char* name = sqlite3_bind_parameter_name(stmt, i);
    names.push_back(name ? std::optional<std::string>(name) : std::nullopt);
  }
  return names;
}

std::int64_t Connection::execute_many(std::string_view sql, const std::vector<Params>& param_sets) {
  Operation op(*this);
  handle();
  Cached& cached = prepare(sql);
  if (!cached.stmt) return -1;
  if (sqlite3_column_count(cached.stmt) > 0)
    throw DatabaseError(ErrorClass::kProgramming, "executemany() can only execute DML statements.");
  std::int64_t changes = 0;
  for (const Params& params : param_sets) {
    StatementReset reset{cached.stmt};
    bind(cached.stmt, params);
    begin_if_needed(cached);
    int rc;
    while ((rc = sqlite3_step(cached.stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) raise(rc);
    if (cached.is_dml) changes += sqlite3_changes64(db_);
  }
  return cached.is_dml ? changes : -1;
}

void Connection::execute_script(std::string_view sql) {
  Operation op(*this);
  std::string script(sql);
  if (script.find('\0') != std::string::npos)
    throw DatabaseError(ErrorClass::kProgramming, "embedded null character");
  if (!sqlite3_get_autocommit(handle())) exec_simple("COMMIT");
  exec_simple(script.c_str());
}

void Connection::commit() {
  Operation op(*this);
  if (!sqlite3_get_autocommit(handle())) exec_simple("COMMIT");
}

void Connection::rollback() {
  Operation op(*this);
  if (!sqlite3_get_autocommit(handle())) exec_simple("ROLLBACK");
}

void Connection::close() {
  Operation op(*this);
  if (!db_) return;
  for (auto& [_, cached] : cache_) sqlite3_finalize(cached.stmt);
  cache_.clear();
  lru_.clear();
  sqlite3_close_v2(db_);
  db_ = nullptr;
  open_ = false;
}

bool Connection::in_transaction() {
  Operation op(*this);
  return !sqlite3_get_autocommit(handle());
}

bool Connection::closed() const { return !open_; }

void Connection::check_open() const {
  if (closed()) raise_closed();
}

std::int64_t Connection::total_changes() {
  Operation op(*this);
  return sqlite3_total_changes64(handle());
}

}  // namespace korvel::store
