#pragma once

#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/database.hpp"
#include "store/rlock.hpp"
#include "store/statement_cache.hpp"

namespace korvel::store {

// A connection to one SQLite database file.
//
// Thread safety: one Connection may be shared by any number of threads. Every operation takes
// the connection's lock for its whole length: a whole-result statement runs, is stepped to its
// end and is reset before another thread's statement starts, so that a result's last row id and
// change count are those of its own statement; a cursor (cursor.hpp) takes it for each fetch and
// each parameter set, and lets go in between. A thread may also hold the connection across
// several of its own operations (hold()), keeping every other thread's statements out meanwhile.
// A transaction belongs to the connection, not to a thread.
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
  // Every cursor of the connection must be gone first.
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ResultSet execute(std::string_view sql, const Params& params) override;
  // A read-only statement is asked about stopping while it runs, and the wait for another
  // thread's statement to end is asked too, unless this thread holds the connection (its
  // response would then run with the lock held). A stop resets the statement, keeps nothing it
  // read and leaves an open transaction as it was; then the check responds.
  ResultSet execute_interruptible(std::string_view sql, const Params& params, InterruptCheck* interrupt) override;
  void execute_script(std::string_view sql) override;
  void commit() override;
  void rollback() override;
  std::unique_ptr<Hold> hold() override;
  // Finalizes every statement, those of open cursors too, whose further use is refused.
  void close();

  bool in_transaction() override;
  // Implicit, deferred transactions (see above).
  bool begins_transactions() override { return true; }
  // Neither waits for a statement that another thread runs: a caller asks before it hands out
  // what it holds already.
  bool closed() const;
  void check_open() const;  // throws the error of any operation on a closed connection
  std::int64_t total_changes();

 private:
  friend class Cursor;
  class Operation;  // connection_lock.hpp

  // The lock, for the calling thread; false, and nothing taken, when `interrupt` (when given)
  // asked to stop while it waited. `held` tells whether the thread held it already.
  bool take(InterruptCheck* interrupt, bool& held);
  // Lets go of the lock once; statements that cursors gave back meanwhile are reset first.
  void release();
  // A statement that its cursor let go of at a time when it could not take the lock (a cursor
  // freed while another thread's statement runs): reset by whoever holds the lock next.
  void give_back_any_time(Statement* statement);
  void give_back_waiting();  // with the lock held

  sqlite3* handle();  // throws when closed
  [[noreturn]] static void raise_closed();
  [[noreturn]] void raise(int rc);
  void exec_simple(const char* sql);
  void begin_if_needed(const Statement& statement);
  void execute_script_locked(std::string_view sql);
  // One run of a statement, whole; `stopped` tells whether the interrupt check stopped it.
  ResultSet run(std::string_view sql, const Params& params, InterruptCheck* interrupt, bool& stopped);

  RLock lock_;
  bool busy_ = false;  // an operation runs; read and written only by the lock's holder
  sqlite3* db_ = nullptr;
  std::atomic<bool> open_{false};  // db_ != nullptr, readable without the lock
  StatementCache statements_;      // used with the lock held

  std::mutex given_back_mutex_;
  std::vector<Statement*> given_back_;  // see give_back_any_time
  std::atomic<bool> any_given_back_{false};
};

}  // namespace korvel::store
