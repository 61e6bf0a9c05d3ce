#include "store/savepoint.hpp"

#include <string_view>

namespace korvel::store {

namespace {

// One name serves every use: a nested savepoint of the same name is the one ROLLBACK TO and
// RELEASE find first.
constexpr std::string_view kBegin = "SAVEPOINT korvel_write";
constexpr std::string_view kRollbackTo = "ROLLBACK TO korvel_write";
constexpr std::string_view kRelease = "RELEASE korvel_write";

void undo(Database& db) noexcept {
  try {
    // SQLite rolls a transaction back by itself after some failures (a full disk, an I/O
    // error, an interrupt); the savepoint and everything written after it are gone already.
    if (!db.in_transaction()) return;
    try {
      db.execute(kRollbackTo, {});
      db.execute(kRelease, {});
    } catch (...) {
      db.rollback();
    }
  } catch (...) {
  }
}

// Releasing is a commit when the savepoint began the transaction, and may fail as one.
void release(Database& db) {
  try {
    db.execute(kRelease, {});
  } catch (...) {
    try {
      db.execute(kRollbackTo, {});
    } catch (...) {
      // No savepoint: the body's commit ended it, and a writer the caller's lock does not keep
      // out has begun a transaction since, which is not this write's to end.
      return;
    }
    throw;
  }
}

}  // namespace

void in_savepoint(Database& db, const std::function<void()>& body) {
  db.execute(kBegin, {});
  try {
    body();
    if (db.in_transaction()) release(db);
  } catch (...) {
    undo(db);
    throw;
  }
}

}  // namespace korvel::store
