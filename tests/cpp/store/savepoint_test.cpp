/*
 * Exercises in_savepoint against a real SQLite file and against FakeDatabase. A trigger aborts any
 * insert of a negative number with "disk full", which is how a "bad" step fails. Each WriteCase
 * runs a body of inserts and commits, with or without a transaction already open. It compares what
 * the writer sees, what a second connection sees, and whether a transaction stays open. Each
 * UndoCase sets which fake calls fail and checks the order of savepoint statements and rollbacks.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_database.hpp"
#include "store/connection.hpp"
#include "store/savepoint.hpp"

namespace korvel::store {
namespace {

using Ints = std::vector<std::int64_t>;
using Strings = std::vector<std::string>;

// Removes the database and its -wal and -shm files so each case starts empty; remove only returns
// false for an absent file.
std::string temp_db(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / "korvel_savepoint_test";
  std::filesystem::create_directories(dir);
  auto path = dir / name;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
  return path.string();
}

// std::get throws if a value in x is not an integer.
Ints rows(Connection& conn) {
  Ints out;
  ResultSet r = conn.execute("SELECT x FROM t ORDER BY x", {});
  for (std::size_t i = 0; i < r.size(); ++i) out.push_back(std::get<std::int64_t>(r.at(i, 0)));
  return out;
}

struct WriteCase {
  std::string name;
  bool open_before;  // a transaction holding the row 0 is open when the write starts
  Strings body;      // numbers to insert, "commit", or "bad" (a statement that fails)
  bool raises;
  Ints rows;         // as the writing connection sees them afterwards
  Ints committed;    // as another connection sees them
  bool open_after;
};

class InSavepoint : public ::testing::TestWithParam<WriteCase> {};

TEST_P(InSavepoint, LeavesNothingOfAFailedWriteAndNoTransactionItBegan) {
  const WriteCase& c = GetParam();
  const std::string path = temp_db(c.name + ".db");
  Connection conn(path);
  conn.execute_script(
      "PRAGMA journal_mode=WAL; CREATE TABLE t (x INTEGER);"
      "CREATE TRIGGER no_bad BEFORE INSERT ON t WHEN NEW.x < 0 BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  // Left uncommitted, this row stands for the caller's transaction around in_savepoint.
  if (c.open_before) conn.execute("INSERT INTO t VALUES (0)", {});

  // "bad" inserts -1, which the trigger aborts; std::stoll throws on any other non-numeric step.
  const auto body = [&] {
    for (const std::string& step : c.body) {
      if (step == "commit")
        conn.commit();
      else
        conn.execute("INSERT INTO t VALUES (?)", {Value{step == "bad" ? std::int64_t{-1} : std::stoll(step)}});
    }
  };
  if (c.raises) {
    try {
      // The trigger's SqliteError must come through with its message.
      in_savepoint(conn, body);
      FAIL() << c.name << ": no error";
    } catch (const SqliteError& e) {
      EXPECT_STREQ(e.what(), "disk full") << c.name;
    }
  } else {
    in_savepoint(conn, body);
  }

  EXPECT_EQ(rows(conn), c.rows) << c.name;
  EXPECT_EQ(conn.in_transaction(), c.open_after) << c.name;
  // A second connection sees only committed rows. The insert below runs only when the writer left
  // no transaction open, showing the database is free for another writer.
  Connection other(path);
  EXPECT_EQ(rows(other), c.committed) << c.name;
  if (!c.open_after) {
    EXPECT_NO_THROW(other.execute("INSERT INTO t VALUES (9)", {})) << c.name;
    other.commit();
  }
}

// In AFailureAfterTheBodysCommit the body's own commit ends the transaction, so row 1 stays and
// only row 2 is lost. With a transaction already open, a failure takes back only the body's row,
// leaving row 0 uncommitted and the transaction open. A body that commits commits row 0 too. One
// that leaves its write open hands it to the caller's transaction.
INSTANTIATE_TEST_SUITE_P(
    Writes, InSavepoint,
    ::testing::Values(
        WriteCase{"ACommittingWrite", false, {"1", "2", "commit"}, false, {1, 2}, {1, 2}, false},
        WriteCase{"AStatementFailingAfterAWrite", false, {"1", "2", "bad"}, true, {}, {}, false},
        WriteCase{"AFirstStatementFailing", false, {"bad"}, true, {}, {}, false},
        WriteCase{"AFailureAfterTheBodysCommit", false, {"1", "commit", "2", "bad"}, true, {1}, {1}, false},
        WriteCase{"AWriteLeftOpenIsCommitted", false, {"1"}, false, {1}, {1}, false},
        WriteCase{"AnOpenTransactionKeepsItsWrites", true, {"1", "bad"}, true, {0}, {}, true},
        WriteCase{"AnOpenTransactionCommittedByTheWrite", true, {"1", "commit"}, false, {0, 1}, {0, 1}, false},
        WriteCase{"AnOpenTransactionTakesAWriteLeftOpen", true, {"1"}, false, {0, 1}, {}, true}),
    [](const auto& test) { return test.param.name; });

struct UndoCase {
  const char* name;
  bool body_fails;
  bool open_after_body;  // what in_transaction answers
  // Numbers of the fake database's calls that fail, counted from 1.
  std::set<int> fail_at;
  Strings statements;
  const char* raised;  // nullptr: none
};

class InSavepointUndo : public ::testing::TestWithParam<UndoCase> {};

TEST_P(InSavepointUndo, FallsBackAndRaisesTheWritesError) {
  const UndoCase& c = GetParam();
  testing::FakeDatabase db(c.fail_at);
  // The fake answers in_transaction with this flag, as if the body had left a transaction open or
  // not.
  db.transaction_open = c.open_after_body;
  const auto body = [&] {
    if (c.body_fails) throw std::runtime_error("body failed");
  };
  if (c.raised) {
    try {
      in_savepoint(db, body);
      FAIL() << "no error";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.raised);
    }
  } else {
    EXPECT_NO_THROW(in_savepoint(db, body));
  }
  // The statements, and the rollbacks where they ran among them.
  Strings ran;
  // Each call other than rollback takes the next recorded statement, so a rollback shows where it
  // fell between statements.
  for (std::size_t call = 0, statement = 0; call < db.calls.size(); ++call)
    ran.push_back(db.calls[call] == "rollback" ? "(rollback)" : db.statements[statement++]);
  EXPECT_EQ(ran, c.statements);
}

// Call 2 is the one after SAVEPOINT. If ROLLBACK TO fails, the whole transaction is rolled back,
// and the body's error is still raised, even when that rollback fails too. After a successful
// body, a failing RELEASE is followed by rolling back to the savepoint, and "execute failed" is
// raised. When ROLLBACK TO fails as well, no whole rollback runs and nothing is raised. With no
// transaction open after the body, only SAVEPOINT runs.
INSTANTIATE_TEST_SUITE_P(
    Undo, InSavepointUndo,
    ::testing::Values(
        UndoCase{"SqliteEndedTheTransactionItself", true, false, {}, {"SAVEPOINT korvel_write"}, "body failed"},
        UndoCase{"RolledBackToAndReleased", true, true, {},
                 {"SAVEPOINT korvel_write", "ROLLBACK TO korvel_write", "RELEASE korvel_write"}, "body failed"},
        UndoCase{"NoSavepointToRollBackTo", true, true, {2},
                 {"SAVEPOINT korvel_write", "ROLLBACK TO korvel_write", "(rollback)"}, "body failed"},
        UndoCase{"AFailingUndoLeavesTheBodysError", true, true, {2, 3},
                 {"SAVEPOINT korvel_write", "ROLLBACK TO korvel_write", "(rollback)"}, "body failed"},
        UndoCase{"AFailingReleaseIsUndone", false, true, {2},
                 {"SAVEPOINT korvel_write", "RELEASE korvel_write", "ROLLBACK TO korvel_write",
                  "ROLLBACK TO korvel_write", "RELEASE korvel_write"},
                 "execute failed"},
        UndoCase{"AnotherWritersTransactionIsLeftAlone", false, true, {2, 3},
                 {"SAVEPOINT korvel_write", "RELEASE korvel_write", "ROLLBACK TO korvel_write"}, nullptr},
        UndoCase{"TheBodyCommitted", false, false, {}, {"SAVEPOINT korvel_write"}, nullptr}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace korvel::store
