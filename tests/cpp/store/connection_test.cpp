/*
 * Exercises store::Connection and store::connect against real SQLite databases: which statements
 * open a transaction, what a result reports, how the statement cache and errors behave, what a
 * closed connection does, and how interrupt checks and holds govern the connection across threads.
 * Most tests use an in-memory database. Those that need a second connection on the same data, or
 * WAL mode, use a fresh file from temp_db. The interrupt tests drive execute_interruptible with a
 * StoppingCheck or a small local InterruptCheck and count its asks and responses, using the
 * recursive query from count_to to run for many steps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "stopping_check.hpp"
#include "store/sqlite_store.hpp"

namespace store = korvel::store;
using store::Value;

namespace {

// Each test gets its own named file in a shared temp folder. The file and its -wal and -shm
// companions are removed first, so a leftover from an earlier run cannot leak old tables or a
// stale log into this one.
std::string temp_db(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / "korvel_connection_test";
  std::filesystem::create_directories(dir);
  auto path = dir / name;
  std::filesystem::remove(path);
  std::filesystem::remove(path.string() + "-wal");
  std::filesystem::remove(path.string() + "-shm");
  return path.string();
}

}  // namespace

// CREATE and SELECT leave no transaction open, while INSERT and REPLACE do. The second text starts
// with spaces, a block comment and a line comment, and its keyword is lowercase, so the detection
// must skip these and ignore case. Each pass rolls back, so the final count is 0.
TEST(Connection, DataChangingStatementsOpenADeferredTransaction) {
  store::Connection conn(":memory:");
  conn.execute("CREATE TABLE t (x)", {});
  EXPECT_FALSE(conn.in_transaction());
  conn.execute("SELECT * FROM t", {});
  EXPECT_FALSE(conn.in_transaction());
  for (const char* sql : {"INSERT INTO t VALUES (?)", "  /* c */ -- line\n replace INTO t VALUES (?)"}) {
    conn.execute(sql, {Value{std::int64_t{1}}});
    EXPECT_TRUE(conn.in_transaction()) << sql;
    conn.rollback();
  }
  EXPECT_EQ(std::get<std::int64_t>(conn.execute("SELECT count(*) FROM t", {}).at(0, 0)), 0);
}

// The INTEGER PRIMARY KEY makes the first row's id 1. A SELECT reports a rowcount of -1 rather
// than a count, and the UPDATE touches the one row there is.
TEST(Connection, RowCountAndLastRowIdBelongToTheStatement) {
  store::Connection conn(":memory:");
  conn.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, x)", {});
  auto r = conn.execute("INSERT INTO t (x) VALUES (?)", {Value{std::string("a")}});
  EXPECT_EQ(r.rowcount, 1);
  EXPECT_EQ(r.last_insert_rowid, 1);
  EXPECT_EQ(conn.execute("SELECT * FROM t", {}).rowcount, -1);
  EXPECT_EQ(conn.execute("UPDATE t SET x = 0", {}).rowcount, 1);
}

// Two connections share one file, so a schema change made by the other connection must still reach
// the statement this connection prepared earlier.
TEST(Connection, AStatementRunAgainAfterASchemaChangeHasTheNewColumns) {
  const std::string path = temp_db("schema_change.db");
  auto conn = store::connect(path);
  auto other = store::connect(path);
  conn->execute_script("CREATE TABLE t (a, b); INSERT INTO t VALUES (1, 2);");
  conn->commit();
  auto columns = [&] { return *conn->execute("SELECT * FROM t", {}).columns; };
  using Names = std::vector<std::string>;
  EXPECT_EQ(columns(), (Names{"a", "b"}));
  // The first change comes from conn itself and the other two from the second connection; each is
  // committed before conn runs its SELECT.
  const std::pair<store::Connection*, const char*> changes[] = {
      {conn.get(), "ALTER TABLE t ADD COLUMN c"},
      {other.get(), "ALTER TABLE t DROP COLUMN a"},
      {other.get(), "ALTER TABLE t RENAME COLUMN b TO renamed"},
  };
  // There is one row, so the number of cells equals the number of columns: 3 after ADD, then 2
  // after DROP, then 2 after RENAME.
  const Names expected[] = {{"a", "b", "c"}, {"b", "c"}, {"renamed", "c"}};
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    changes[i].first->execute(changes[i].second, {});
    changes[i].first->commit();
    const store::ResultSet rows = conn->execute("SELECT * FROM t", {});
    EXPECT_EQ(*rows.columns, expected[i]) << changes[i].second;
    EXPECT_EQ(rows.cells.size(), expected[i].size()) << changes[i].second;
  }
}

// In the second round the evicted texts are prepared again, and each still gives i + 1, for
// example 299 + 1 = 300. A statement that failed for want of a parameter must not break the next
// run of the same text.
TEST(Connection, StatementCacheSurvivesEvictionAndErrors) {
  store::Connection conn(":memory:");
  // More distinct statements than the cache holds, then the first ones again.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 300; ++i) {
      auto r = conn.execute("SELECT " + std::to_string(i) + " + ?", {Value{std::int64_t{1}}});
      ASSERT_EQ(std::get<std::int64_t>(r.at(0, 0)), i + 1);
    }
  EXPECT_THROW(conn.execute("SELECT ?", {}), store::DatabaseError);
  EXPECT_EQ(std::get<std::int64_t>(conn.execute("SELECT ?", {Value{std::int64_t{4}}}).at(0, 0)), 4);
}

// A NOT NULL failure maps to the integrity class and carries the extended code name. A missing
// table maps to the operational class.
TEST(Connection, ErrorsCarryTheirClassAndCode) {
  store::Connection conn(":memory:");
  conn.execute("CREATE TABLE t (x NOT NULL)", {});
  try {
    conn.execute("INSERT INTO t VALUES (NULL)", {});
    FAIL();
  } catch (const store::SqliteError& e) {
    EXPECT_EQ(e.error_class(), store::ErrorClass::kIntegrity);
    EXPECT_STREQ(e.code_name(), "SQLITE_CONSTRAINT_NOTNULL");
  }
  try {
    conn.execute("SELECT * FROM missing", {});
    FAIL();
  } catch (const store::SqliteError& e) {
    EXPECT_EQ(e.error_class(), store::ErrorClass::kOperational);
  }
}

// Every listed operation, in_transaction included, must throw the same programming-class error
// with the same message once the connection is closed.
TEST(Connection, ClosedRefusesEveryOperationWithOneError) {
  store::Connection conn(":memory:");
  EXPECT_FALSE(conn.closed());
  EXPECT_NO_THROW(conn.check_open());
  conn.close();
  EXPECT_TRUE(conn.closed());
  const std::vector<std::function<void()>> operations = {
      [&] { conn.check_open(); }, [&] { conn.execute("SELECT 1", {}); }, [&] { conn.commit(); },
      [&] { conn.in_transaction(); }};
  for (const auto& operation : operations) {
    try {
      operation();
      ADD_FAILURE() << "a closed connection ran an operation";
    } catch (const store::DatabaseError& e) {
      EXPECT_EQ(e.error_class(), store::ErrorClass::kProgramming);
      EXPECT_STREQ(e.what(), "Cannot operate on a closed database.");
    }
  }
  EXPECT_NO_THROW(conn.close());  // closing again is no error
}

// Eight threads run 200 statements each on one connection. Each checks its own value, so a result
// that crossed threads would fail: t = 3, i = 5 binds 3005 and expects 6010.
TEST(Connection, ConcurrentStatementsOnOneConnection) {
  auto conn = store::connect(temp_db("concurrent.db"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto r = conn->execute("SELECT ? * 2", {Value{std::int64_t{t * 1000 + i}}});
        ASSERT_EQ(std::get<std::int64_t>(r.at(0, 0)), 2 * (t * 1000 + i));
      }
    });
  for (auto& th : threads) th.join();
}

namespace {

// Counts to n, one virtual machine step after another: thousands of progress steps.
std::string count_to(int n) {
  // The recursive CTE yields the rows 1..n, so count(*) is n.
  return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(n) +
         ") SELECT count(*) FROM c";
}

std::int64_t count_of(const store::ResultSet& rows) { return std::get<std::int64_t>(rows.at(0, 0)); }

}  // namespace

// The interval is one hour, far longer than the statement runs, so the check is never reached.
TEST(Connection, AStatementShorterThanTheIntervalNeverAsksItsInterruptCheck) {
  store::Connection conn(":memory:");
  store::testing::StoppingCheck check(1, std::chrono::hours(1));
  EXPECT_EQ(count_of(conn.execute_interruptible(count_to(100000), {}, &check)), 100000);
  EXPECT_EQ(check.asks, 0);
}

// This check is asked many times but never names an error, so the statement runs to its full
// count.
TEST(Connection, AnInterruptCheckThatNamesNoErrorLetsTheStatementEnd) {
  store::Connection conn(":memory:");
  store::testing::StoppingCheck check(store::testing::StoppingCheck::kNever);
  EXPECT_EQ(count_of(conn.execute_interruptible(count_to(100000), {}, &check)), 100000);
  EXPECT_GT(check.asks, 10);
}

// The INSERT leaves a transaction open. After the stop on the third ask, that transaction and its
// row must still be there, and the connection must run new statements.
TEST(Connection, AStopUnwindsTheStatementThenThrowsTheResponseAndLeavesTheConnectionAsItWas) {
  store::Connection conn(":memory:");
  conn.execute("CREATE TABLE t (x)", {});
  conn.execute("INSERT INTO t VALUES (1)", {});  // opens the transaction that must stay open
  store::testing::StoppingCheck check(3);
  EXPECT_THROW(conn.execute_interruptible(count_to(100000000), {}, &check), store::testing::Stopped);
  EXPECT_EQ(check.asks, 3);
  EXPECT_EQ(check.responses, 1);
  EXPECT_TRUE(conn.in_transaction());
  EXPECT_EQ(count_of(conn.execute("SELECT count(*) FROM t", {})), 1);
  EXPECT_EQ(count_of(conn.execute(count_to(1000), {})), 1000);  // the same statement again, from its start

  // Its zero interval means it is asked at every progress step. Because respond throws instead of
  // returning an exception_ptr, that exception is the one the caller sees, and the connection
  // stays usable afterwards.
  struct Throwing final : store::InterruptCheck {
    bool requested() noexcept override { return true; }
    std::exception_ptr respond() override { throw std::range_error("the response failed"); }
    std::chrono::steady_clock::duration interval() const override { return {}; }
  } throwing;
  EXPECT_THROW(conn.execute_interruptible(count_to(100000000), {}, &throwing), std::range_error);
  EXPECT_EQ(count_of(conn.execute(count_to(1000), {})), 1000);
}

// A response that returns no error makes the query start over, so the full count of 100000 still
// comes back. The asks keep going past the second.
TEST(Connection, AResponseWithoutErrorRunsTheQueryAgainFromItsStart) {
  store::Connection conn(":memory:");
  store::testing::StoppingCheck check(2, {}, /*go_on=*/true);
  EXPECT_EQ(count_of(conn.execute_interruptible(count_to(100000), {}, &check)), 100000);
  EXPECT_EQ(check.responses, 1);
  EXPECT_GT(check.asks, 2);
}

// requested() tries the connection from inside the running statement and records whether it was
// refused. respond() runs after the statement has unwound and can insert and commit. So the result
// is one row and no transaction left open.
TEST(Connection, TheResponseRunsWithTheConnectionFreeAndTheCheckInsideIsRefusedIt) {
  // The check inside a statement stands for code that must not run there; the response for the
  // caller's code that runs after it, a signal handler say, which may use the connection.
  struct UsingTheConnection final : store::InterruptCheck {
    explicit UsingTheConnection(store::Connection& c) : conn(c) {}
    bool requested() noexcept override {
      try {
        conn.execute("SELECT 1", {});
        inside = "ran";
      } catch (const store::DatabaseError& e) {
        inside = e.error_class() == store::ErrorClass::kProgramming ? "refused" : e.what();
      }
      return true;
    }
    std::exception_ptr respond() override {
      conn.execute("INSERT INTO t VALUES (2)", {});
      conn.commit();
      return std::make_exception_ptr(store::testing::Stopped());
    }
    std::chrono::steady_clock::duration interval() const override { return {}; }
    store::Connection& conn;
    std::string inside;
  };
  store::Connection conn(":memory:");
  conn.execute("CREATE TABLE t (x)", {});
  UsingTheConnection check(conn);
  EXPECT_THROW(conn.execute_interruptible(count_to(100000000), {}, &check), store::testing::Stopped);
  EXPECT_EQ(check.inside, "refused");
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(count_of(conn.execute("SELECT count(*) FROM t", {})), 1);
}

// The check would stop at its first ask, yet asks stays 0: neither the write nor the query inside
// a hold is ever asked. All 100000 inserted rows survive.
TEST(Connection, OnlyAQueryOutsideAHoldIsAsked) {
  store::Connection conn(":memory:");
  conn.execute("CREATE TABLE t (x)", {});
  store::testing::StoppingCheck check(1);
  // A write: stopping it could roll back the whole transaction.
  conn.execute_interruptible(
      "INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000) "
      "SELECT x FROM c",
      {}, &check);
  // Within a hold: the lock stays taken after the statement, where no response may run.
  {
    auto held = conn.hold();
    EXPECT_EQ(count_of(conn.execute_interruptible(count_to(100000), {}, &check)), 100000);
  }
  EXPECT_EQ(check.asks, 0);
  EXPECT_EQ(count_of(conn.execute("SELECT count(*) FROM t", {})), 100000);
}

// The holder thread takes the connection and keeps it until done is set, for at most five seconds,
// so the main thread's statements must wait.
TEST(Connection, AWaitForAnotherThreadsStatementAsksTheInterruptCheck) {
  store::Connection conn(":memory:");
  std::promise<void> held, done;
  std::thread holder([&] {
    auto hold = conn.hold();  // stands for another thread's long statement, of seconds at most
    held.set_value();
    done.get_future().wait_for(std::chrono::seconds(5));
  });
  held.get_future().wait();
  // Asked at each interval of the wait; the third ask stops it, and its response is thrown while
  // the other thread still holds the connection.
  store::testing::StoppingCheck check(3, std::chrono::milliseconds(1));
  EXPECT_THROW(conn.execute_interruptible("SELECT 1", {}, &check), store::testing::Stopped);
  EXPECT_EQ(check.asks, 3);
  EXPECT_EQ(check.responses, 1);
  // A check that lets the query go on: it waits again, and runs once the connection is free.
  store::testing::StoppingCheck going_on(2, std::chrono::milliseconds(1), /*go_on=*/true);
  // Setting done after 50 ms lets the holder drop its hold, so the going-on query can finally run
  // and return 7.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    done.set_value();
  });
  EXPECT_EQ(count_of(conn.execute_interruptible("SELECT 7", {}, &going_on)), 7);
  EXPECT_EQ(going_on.responses, 1);
  EXPECT_GT(going_on.asks, 2);
  release.join();
  holder.join();
}

// The same thread can take a second hold. The other thread's INSERT stays blocked until both holds
// are gone, including across the inserts and sleeps.
TEST(Connection, AHoldKeepsOtherThreadsOutWhileItsThreadGoesOn) {
  store::Connection conn(":memory:");
  conn.execute("CREATE TABLE t (x)", {});
  std::atomic<bool> other_ran{false};
  std::thread other;
  {
    auto held = conn.hold();
    auto again = conn.hold();  // a thread may take its own hold again
    other = std::thread([&] {
      conn.execute("INSERT INTO t VALUES ('other')", {});
      other_ran = true;
    });
    for (int i = 0; i < 20; ++i) {
      conn.execute("INSERT INTO t VALUES (?)", {Value{std::int64_t{i}}});
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(other_ran);
    again.reset();
    conn.execute("INSERT INTO t VALUES ('last')", {});
    EXPECT_FALSE(other_ran);  // the first hold still keeps it out
  }
  other.join();
  // Ordering by rowid from newest shows 'other' after 'last', which proves the other thread's
  // insert ran only once the first hold ended.
  const store::ResultSet rows = conn.execute("SELECT x FROM t ORDER BY rowid DESC LIMIT 2", {});
  EXPECT_EQ(std::get<std::string>(rows.at(0, 0)), "other");
  EXPECT_EQ(std::get<std::string>(rows.at(1, 0)), "last");
}

// Removing the korvel_connect_test tree first makes connect create both nested folders itself. It
// must open in WAL journal mode, create the schema including episodes_fts, and leave no
// transaction open.
TEST(Connect, CreatesFoldersAndSchemaWithNothingOpen) {
  auto dir = std::filesystem::temp_directory_path() / "korvel_connect_test" / "a" / "b";
  std::filesystem::remove_all(dir.parent_path().parent_path());
  auto conn = store::connect((dir / "mem.db").string());
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(std::get<std::string>(conn->execute("PRAGMA journal_mode", {}).at(0, 0)), "wal");
  EXPECT_TRUE(store::has_table(*conn, std::string("episodes_fts")));
}
