#pragma once

#include <sqlite3.h>

#include <atomic>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/database.hpp"
#include "store/rlock.hpp"

namespace korvel::store {

// A connection to one SQLite database file.
//
// Thread safety: one Connection may be shared by any number of threads. Every operation takes
// the connection's lock for its whole length, so a statement runs, is stepped to its end and is
// reset before another thread's statement starts, and a result's last row id and change count
// are those of its own statement. A thread may also hold the connection across several of its
// own operations (hold()), keeping every other thread's statements out meanwhile. A transaction
// belongs to the connection, not to a thread.
//
// No code of a caller runs while the lock is held: a query's interrupt check only looks at a
// flag there, and its response runs once the statement has unwound. Should a caller's code still
// reach the connection from inside one of its thread's operations, it is refused with a
// Programming error rather than left waiting for itself.
//
// Transactions are implicit and deferred: an INSERT, UPDATE, DELETE or REPLACE issued while
// none is open first begins one; queries begin none; it lasts until commit() or rollback().
class Connection final : public Database {
 public:
  explicit Connection(const std::string& path);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ResultSet execute(std::string_view sql, const Params& params) override;
  // A read-only statement is asked about stopping while it runs, unless this thread holds the
  // connection (its response would then run with the lock held). A stop resets the statement,
  // keeps nothing it read and leaves an open transaction as it was; then the check responds.
  ResultSet execute_interruptible(std::string_view sql, const Params& params, InterruptCheck* interrupt) override;
  // Runs the statement once per parameter set; returns the summed change count.
  std::int64_t execute_many(std::string_view sql, const std::vector<Params>& param_sets);
  void execute_script(std::string_view sql) override;
  void commit() override;
  void rollback() override;
  std::unique_ptr<Hold> hold() override;
  void close();

  // The statement's parameter names in order, as SQLite gives them (":a", "$b", "?2"), and
  // nothing for a nameless "?": what a caller binding by name looks its values up with.
  std::vector<std::optional<std::string>> parameter_names(std::string_view sql);

  bool in_transaction() override;
  // Implicit, deferred transactions (see above).
  bool begins_transactions() override { return true; }
  // Neither waits for a statement that another thread runs: a cursor asks before it hands out
  // rows it already holds.
  bool closed() const;
  void check_open() const;  // throws the error of any operation on a closed connection
  std::int64_t total_changes();

 private:
  struct Cached {
    sqlite3_stmt* stmt;
    bool is_dml;
    std::list<std::string>::iterator lru;
    std::shared_ptr<const std::vector<std::string>> columns;  // as of the last run
  };
  // Looks statements up by their text without copying it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  class Operation;

  bool take();        // the lock, for the calling thread: whether it held it already
  sqlite3* handle();  // throws when closed
  [[noreturn]] static void raise_closed();
  Cached& prepare(std::string_view sql);
  static std::shared_ptr<const std::vector<std::string>> column_names(Cached& cached);
  void bind(sqlite3_stmt* stmt, const Params& params);
  void begin_if_needed(const Cached& cached);
  void exec_simple(const char* sql);
  [[noreturn]] void raise(int rc);
  // One run of a statement; `stopped` tells whether the interrupt check stopped it.
  ResultSet run(std::string_view sql, const Params& params, InterruptCheck* interrupt, bool& stopped);

  static constexpr std::size_t kCacheCapacity = 128;

  RLock lock_;
  bool busy_ = false;  // an operation runs; read and written only by the lock's holder
  sqlite3* db_ = nullptr;
  std::atomic<bool> open_{false};  // db_ != nullptr, readable without the lock
  std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> cache_;
  std::list<std::string> lru_;  // most recently used first
};

}  // namespace korvel::store
