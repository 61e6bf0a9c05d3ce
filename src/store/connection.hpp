#pragma once

#include <sqlite3.h>

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "store/database.hpp"

namespace korvel::store {

// A connection to one SQLite database file.
//
// Thread safety: one Connection may be shared by any number of threads. Every operation takes
// the connection's mutex for its whole length, so a statement runs, is stepped to its end and is
// reset before another thread's statement starts, and a result's last row id and change count
// are those of its own statement. A transaction belongs to the connection, not to a thread.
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
  // Stopped when `interrupt` (if given) names an error while the statement runs: the statement
  // is reset, nothing it read is returned, and that error is thrown. A read-only statement leaves
  // an open transaction as it was.
  ResultSet execute_interruptible(std::string_view sql, const Params& params, InterruptCheck* interrupt) override;
  // Runs the statement once per parameter set; returns the summed change count.
  std::int64_t execute_many(std::string_view sql, const std::vector<Params>& param_sets);
  void execute_script(std::string_view sql) override;
  void commit() override;
  void rollback() override;
  void close();

  bool in_transaction() override;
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

  sqlite3* handle();  // throws when closed
  [[noreturn]] static void raise_closed();
  Cached& prepare(std::string_view sql);
  static std::shared_ptr<const std::vector<std::string>> column_names(Cached& cached);
  void bind(sqlite3_stmt* stmt, const Params& params);
  void begin_if_needed(const Cached& cached);
  void exec_simple(const char* sql);
  [[noreturn]] void raise(int rc);

  static constexpr std::size_t kCacheCapacity = 128;

  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  std::atomic<bool> open_{false};  // db_ != nullptr, readable without mutex_
  std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> cache_;
  std::list<std::string> lru_;  // most recently used first
};

}  // namespace korvel::store
