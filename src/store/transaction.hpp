#pragma once
// How the store ends and takes back transactions, over any Database: the end of a transaction
// scope (`with tx(conn):`, the connection's own `with`), and the savepoints that hold every write
// of several statements, so that a write that fails is taken back whole, and alone, on every kind
// of connection: one that begins transactions by itself, one that runs each statement on its own
// (sqlite3's isolation_level None, autocommit True), one inside a transaction of its caller's.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "store/database.hpp"

namespace korvel::store {

// How the block of a transaction scope ended.
enum class BlockEnd {
  kNormal,     // ran to its end
  kError,      // raised an ordinary error
  kInterrupt,  // was interrupted, or the process is exiting
};

// The end of the connection's own `with`, which owns the whole transaction: commits after a
// normal end, and when that commit fails, rolls back and lets the commit's error go on. Rolls
// back after an error. A failing rollback's error is raised with the error it was undoing as its
// context. Leaves the transaction as it is after an interrupt: nothing more runs on the
// connection while the process is being stopped.
void end_transaction(Database& db, BlockEnd end);

// The text of the Programming error of a write whose transaction ended under it.
inline constexpr std::string_view kTransactionEndedMessage =
    "Another user of the connection ended the transaction during the write; nothing more of the write was written.";

// A savepoint of the store's own, taken when constructed, with a name used once in the process,
// so that it never stands for another user's savepoint of the same name. Outside a transaction
// it begins one.
class Savepoint {
 public:
  Savepoint(Database& db, std::string_view purpose);
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;

  // Throws the Programming error kTransactionEndedMessage when the transaction that held the
  // savepoint has ended: what the write would issue next would commit on its own.
  void check_open();

  // After `error` made the writes since the savepoint fail: takes them back (ROLLBACK TO, then
  // RELEASE, which also ends the transaction when the savepoint began it). A transaction that has
  // ended already (SQLite rolled it back) is left so: nothing is reopened. When the savepoint
  // cannot be rolled back to, the whole transaction is rolled back rather than left for the next
  // commit with half a write in it; when that fails too, its error is thrown with `error` (when
  // given) as its context. Otherwise returns, and the caller raises its own error.
  void undo(const std::exception_ptr& error);

 private:
  Database& db_;
  std::string name_;
};

// The scope of `with tx(conn):`, whose block is the caller's code.
class TransactionScope {
 public:
  // Takes a savepoint when a transaction is open already (the block's failure then takes back
  // the block's writes and leaves the rest of that transaction to its owner) or when the
  // connection would begin none at the block's first write. Otherwise the connection begins its
  // own there, as its mode says (BEGIN IMMEDIATE, say).
  explicit TransactionScope(Database& db);

  // After a normal end: commits, as the connection's mode needs; a failed commit takes back the
  // block's writes as an error does, and its error goes on. After an error: takes back the
  // block's writes (a rollback when the connection began the transaction at the block's first
  // write). After an interrupt: nothing.
  void end(BlockEnd end);

 private:
  Database& db_;
  std::optional<Savepoint> savepoint_;
};

}  // namespace korvel::store
