#include <gtest/gtest.h>

#include "../case_name.hpp"
#include "fake_database.hpp"
#include "store/connection.hpp"
#include "store/transaction.hpp"

namespace korvel::store {
namespace {

using testing::FakeDatabase;
using Calls = std::vector<std::string>;

// What ran on the database, a statement as its leading words ("SAVEPOINT", "ROLLBACK TO"), so
// that the savepoint's process-wide name does not show.
Calls trace(const FakeDatabase& db) {
  Calls out;
  std::size_t statement = 0;
  for (const std::string& call : db.calls) {
    if (call != "execute") {
      out.push_back(call);
      continue;
    }
    const std::string& sql = db.statements[statement++];
    out.push_back(sql.substr(0, sql.find(" korvel_")));
  }
  return out;
}

// The text of the DatabaseError that `f` throws, and of the error it carries as its context
// ("" for none); "no error" when `f` returns.
std::pair<std::string, std::string> error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const DatabaseError& e) {
    std::string context;
    if (e.context()) {
      try {
        std::rethrow_exception(e.context());
      } catch (const std::exception& c) {
        context = c.what();
      }
    }
    return {e.what(), context};
  }
  return {"no error", ""};
}

struct EndCase {
  const char* name;
  BlockEnd end;
  std::set<int> fail_at;  // numbers of the calls that fail
  Calls calls;            // what ran on the database
  std::string error;      // what reaches the caller
  std::string context;    // that error's context
};

class EndTransaction : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndTransaction, CommitsOrRollsBack) {
  const EndCase& c = GetParam();
  FakeDatabase db(c.fail_at);
  db.transaction_open = true;
  EXPECT_EQ(error_of([&] { end_transaction(db, c.end); }), std::pair(c.error, c.context));
  EXPECT_EQ(db.calls, c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, EndTransaction,
    ::testing::Values(
        EndCase{"NormalCommits", BlockEnd::kNormal, {}, {"commit"}, "no error", ""},
        EndCase{"FailedCommitRollsBackAndRaisesTheCommitsError", BlockEnd::kNormal, {1}, {"commit", "rollback"},
                "commit failed", ""},
        EndCase{"FailedRollbackAfterFailedCommitRaisesTheRollbacksErrorFromTheCommits", BlockEnd::kNormal, {1, 2},
                {"commit", "rollback"}, "rollback failed", "commit failed"},
        EndCase{"ErrorRollsBack", BlockEnd::kError, {}, {"rollback"}, "no error", ""},
        EndCase{"FailedRollbackRaises", BlockEnd::kError, {1}, {"rollback"}, "rollback failed", ""},
        EndCase{"InterruptLeavesTheTransaction", BlockEnd::kInterrupt, {}, {}, "no error", ""}),
    CaseName());

struct ScopeCase {
  const char* name;
  bool open_before;     // a transaction is open when the block begins
  bool begins;          // the connection begins one by itself at a write
  BlockEnd end;
  std::set<int> fail_at;
  bool ended_in_block;  // SQLite rolled the transaction back during the block
  Calls calls;
  std::string error;
  std::string context;
};

class TransactionScopeRules : public ::testing::TestWithParam<ScopeCase> {};

TEST_P(TransactionScopeRules, TakeBackOnlyTheBlocksWrites) {
  const ScopeCase& c = GetParam();
  FakeDatabase db(c.fail_at);
  db.transaction_open = c.open_before;
  db.begins = c.begins;
  EXPECT_EQ(error_of([&] {
              TransactionScope scope(db);
              if (c.ended_in_block) db.transaction_open = false;
              scope.end(c.end);
            }),
            std::pair(c.error, c.context));
  EXPECT_EQ(trace(db), c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, TransactionScopeRules,
    ::testing::Values(
        // The connection begins the transaction at the block's first write: it is the block's alone.
        ScopeCase{"BeginsItselfCommits", false, true, BlockEnd::kNormal, {}, false, {"commit"}, "no error", ""},
        ScopeCase{"BeginsItselfRollsBack", false, true, BlockEnd::kError, {}, false, {"rollback"}, "no error", ""},
        ScopeCase{"BeginsItselfFailedCommitRollsBack", false, true, BlockEnd::kNormal, {1}, false,
                  {"commit", "rollback"}, "commit failed", ""},
        // A connection that runs each statement on its own: the savepoint begins the transaction.
        ScopeCase{"WithoutTransactionsCommits", false, false, BlockEnd::kNormal, {}, false, {"SAVEPOINT", "commit"},
                  "no error", ""},
        ScopeCase{"WithoutTransactionsTakesBack", false, false, BlockEnd::kError, {}, false,
                  {"SAVEPOINT", "ROLLBACK TO", "RELEASE"}, "no error", ""},
        // Inside the caller's transaction: a failure takes back the block's writes and leaves it open.
        ScopeCase{"InsideCommitsTheWhole", true, true, BlockEnd::kNormal, {}, false, {"SAVEPOINT", "commit"},
                  "no error", ""},
        ScopeCase{"InsideTakesBackItsOwn", true, true, BlockEnd::kError, {}, false,
                  {"SAVEPOINT", "ROLLBACK TO", "RELEASE"}, "no error", ""},
        ScopeCase{"InsideFailedCommitTakesBackItsOwn", true, true, BlockEnd::kNormal, {2}, false,
                  {"SAVEPOINT", "commit", "ROLLBACK TO", "RELEASE"}, "commit failed", ""},
        // Rolling back to the savepoint fails: the whole transaction goes.
        ScopeCase{"UndoFailsRollsBackTheWhole", true, true, BlockEnd::kError, {2}, false,
                  {"SAVEPOINT", "ROLLBACK TO", "rollback"}, "no error", ""},
        ScopeCase{"UndoAndRollbackFailRaiseTheRollbacksErrorFromTheCommits", true, true, BlockEnd::kNormal, {2, 3, 4},
                  false, {"SAVEPOINT", "commit", "ROLLBACK TO", "rollback"}, "rollback failed", "commit failed"},
        // SQLite rolled the transaction back: nothing is reopened or rolled back again.
        ScopeCase{"EndedInTheBlockIsLeft", true, true, BlockEnd::kError, {}, true, {"SAVEPOINT"}, "no error", ""},
        ScopeCase{"InterruptLeavesAll", true, false, BlockEnd::kInterrupt, {}, false, {"SAVEPOINT"}, "no error", ""}),
    CaseName());

TEST(Savepoint, RefusesToGoOnOnceItsTransactionEnded) {
  FakeDatabase db;
  Savepoint savepoint(db, "write");
  EXPECT_NO_THROW(savepoint.check_open());
  db.transaction_open = false;
  try {
    savepoint.check_open();
    FAIL() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.error_class(), ErrorClass::kProgramming);
    EXPECT_EQ(e.what(), kTransactionEndedMessage);
  }
}

TEST(Savepoint, NamesAreNeverReused) {
  FakeDatabase db;
  Savepoint first(db, "write"), second(db, "write");
  ASSERT_EQ(db.statements.size(), 2u);
  EXPECT_NE(db.statements[0], db.statements[1]);
}

TEST(TransactionScope, OnSqliteTakesBackTheBlockAndKeepsTheCallersWrites) {
  Connection conn(":memory:");
  conn.execute_script("CREATE TABLE t (x TEXT)");
  conn.execute("INSERT INTO t VALUES ('the caller')", {});
  {
    TransactionScope scope(conn);
    conn.execute("INSERT INTO t VALUES ('the block')", {});
    scope.end(BlockEnd::kError);
  }
  EXPECT_TRUE(conn.in_transaction());
  const ResultSet rows = conn.execute("SELECT x FROM t", {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.at(0, 0), Value{std::string("the caller")});
}

}  // namespace
}  // namespace korvel::store
