#pragma once
// The statement interface that every store operation runs on. The native `Connection` is one
// implementation; the bindings add one over a Python connection object, so that the
// operations work on either.

#include <compare>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/invalid_value.hpp"
#include "store/interrupt_check.hpp"

struct sqlite3;

namespace korvel::store {

struct Blob {
  std::string bytes;
  auto operator<=>(const Blob&) const = default;
};

// One SQLite value with its storage class: NULL, INTEGER, REAL, TEXT or BLOB.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

inline bool is_null(const Value& v) { return std::holds_alternative<std::monostate>(v); }

// Reads an integer cell, as Python's int() would for the storage classes SQLite returns.
inline std::int64_t as_int(const Value& v) {
  if (auto* n = std::get_if<std::int64_t>(&v)) return *n;
  if (auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  if (auto* s = std::get_if<std::string>(&v)) return std::stoll(*s);
  throw InvalidValue("expected an integer value");
}

// Statement parameters: positional ("?") or by name (":name" without its prefix character).
struct Params {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> named;
  bool by_name = false;

  Params() = default;
  Params(std::initializer_list<Value> values) : positional(values) {}
  explicit Params(std::vector<Value> values) : positional(std::move(values)) {}
};

// Rows of one statement in row-major order: all of them (Database::execute), or those of one
// fetch of a cursor (cursor.hpp).
struct ResultSet {
  std::shared_ptr<const std::vector<std::string>> columns;
  std::vector<Value> cells;
  std::int64_t last_insert_rowid = 0;
  std::int64_t rowcount = -1;  // rows changed by a data-changing statement, else -1

  std::size_t width() const { return columns ? columns->size() : 0; }
  std::size_t size() const { return width() ? cells.size() / width() : 0; }
  const Value& at(std::size_t row, std::size_t col) const { return cells[row * width() + col]; }
  std::size_t column(std::string_view name) const;  // throws std::out_of_range
};

// What kind of database error occurred, in the classes of Python's database API.
enum class ErrorClass {
  kOperational,
  kIntegrity,
  kProgramming,
  kInterface,
  kData,
  kInternal,
  kNotSupported,
  kDatabase,
};

// Base of every error raised by a `Database`.
class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(ErrorClass cls, const std::string& message) : std::runtime_error(message), cls_(cls) {}
  ErrorClass error_class() const { return cls_; }

  // The error this one was raised while handling, if any (a rollback that failed after the
  // write it was undoing): the host shows it as this error's context.
  const std::exception_ptr& context() const { return context_; }
  void set_context(std::exception_ptr context) { context_ = std::move(context); }

 private:
  ErrorClass cls_;
  std::exception_ptr context_;
};

// An error reported by SQLite itself, with its (extended) result code.
class SqliteError : public DatabaseError {
 public:
  SqliteError(int code, const std::string& message);
  // The error of `rc`, which a call on `db` returned, with the connection's message.
  static SqliteError of(sqlite3* db, int rc);
  int code() const { return code_; }
  const char* code_name() const;

 private:
  int code_;
};

class Database {
 public:
  virtual ~Database() = default;
  // Runs one statement and returns all its rows.
  virtual ResultSet execute(std::string_view sql, const Params& params) = 0;
  // The same for a query, asking `interrupt` (when given) now and then while it runs, and while it
  // waits for another thread's statement to end, where the database can: a stop unwinds the
  // statement (or gives up the wait), then the check's response is thrown, or the query runs
  // again when there is none. One that cannot runs the statement unasked, and so does a statement
  // that writes (stopping it could roll back the whole transaction).
  virtual ResultSet execute_interruptible(std::string_view sql, const Params& params, InterruptCheck* interrupt) {
    (void)interrupt;
    return execute(sql, params);
  }
  // Runs a script of statements, committing any open transaction first.
  virtual void execute_script(std::string_view sql) = 0;
  // End the open transaction, if any, as the connection's mode of transaction control needs.
  virtual void commit() = 0;
  virtual void rollback() = 0;
  // Whether a transaction is open (the connection is not in SQLite's autocommit mode).
  virtual bool in_transaction() = 0;
  // Whether the connection begins a transaction by itself when a write comes while none is open.
  // Where it does not, every statement outside an explicit transaction commits on its own.
  virtual bool begins_transactions() = 0;

  // While a Hold lives, no other thread's statement runs on the database, and the thread that
  // took it goes on using the database as before.
  class Hold {
   public:
    virtual ~Hold() = default;
  };
  // A hold, or null where the database cannot keep other users out (a host's own connection,
  // whose users must keep out of each other's way themselves).
  virtual std::unique_ptr<Hold> hold() { return nullptr; }
};

}  // namespace korvel::store
