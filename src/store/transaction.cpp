#include "store/transaction.hpp"

#include <atomic>
#include <cstdint>

namespace korvel::store {

namespace {

// Rolls the whole transaction back after `error`; a failing rollback's error goes on with
// `error` as its context.
void roll_back_after(Database& db, const std::exception_ptr& error) {
  try {
    db.rollback();
  } catch (DatabaseError& failed) {
    if (error) failed.set_context(error);
    throw;
  }
}

}  // namespace

void end_transaction(Database& db, BlockEnd end) {
  switch (end) {
    case BlockEnd::kNormal:
      try {
        db.commit();
      } catch (const DatabaseError&) {
        roll_back_after(db, std::current_exception());
        throw;
      }
      return;
    case BlockEnd::kError:
      db.rollback();
      return;
    case BlockEnd::kInterrupt:
      return;
  }
}

Savepoint::Savepoint(Database& db, std::string_view purpose) : db_(db) {
  static std::atomic<std::uint64_t> taken{0};
  name_ = "korvel_" + std::string(purpose) + "_" + std::to_string(taken.fetch_add(1, std::memory_order_relaxed));
  db_.execute("SAVEPOINT " + name_, {});
}

void Savepoint::check_open() {
  if (!db_.in_transaction()) throw DatabaseError(ErrorClass::kProgramming, std::string(kTransactionEndedMessage));
}

void Savepoint::undo(const std::exception_ptr& error) {
  try {
    if (!db_.in_transaction()) return;
    try {
      db_.execute("ROLLBACK TO " + name_, {});
      db_.execute("RELEASE " + name_, {});
    } catch (const DatabaseError&) {
      db_.rollback();
    }
  } catch (DatabaseError& failed) {
    if (error) failed.set_context(error);
    throw;
  }
}

TransactionScope::TransactionScope(Database& db) : db_(db) {
  if (db_.in_transaction() || !db_.begins_transactions()) savepoint_.emplace(db_, "tx");
}

void TransactionScope::end(BlockEnd end) {
  // Without a savepoint the transaction is the block's own, begun at its first write.
  if (!savepoint_) return end_transaction(db_, end);
  switch (end) {
    case BlockEnd::kNormal:
      try {
        db_.commit();  // with the savepoint, if one is still open
      } catch (const DatabaseError&) {
        savepoint_->undo(std::current_exception());
        throw;
      }
      return;
    case BlockEnd::kError:
      savepoint_->undo(nullptr);
      return;
    case BlockEnd::kInterrupt:
      return;
  }
}

}  // namespace korvel::store
